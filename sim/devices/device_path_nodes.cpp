/*
 * Builds single UEFI device path nodes as byte strings. Most builders fill the matching packed
 * UEFI record and hand it to FromRecord, which passes type, subtype and payload on to dp::Node;
 * the caller joins the nodes into a path.
 */
#include "sim/devices/device_path_nodes.h"

#include <cstring>

namespace sim::devices::nodes {
namespace {

// Only the bytes after the four-byte header are passed as payload, with their size, so the
// builders leave the header's Length empty. A SATA record of 10 bytes gives a payload of 6.
template <class Node>
dp::Bytes FromRecord(const Node &n) {
  const auto *p = reinterpret_cast<const uint8_t *>(&n) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  return dp::Node(n.Header.Type, n.Header.SubType, p, sizeof(Node) - sizeof(EFI_DEVICE_PATH_PROTOCOL));
}

}  // namespace

dp::Bytes Sata(uint16_t hbaPort, uint16_t multiplierPort, uint16_t lun) {
  SATA_DEVICE_PATH n{{MESSAGING_DEVICE_PATH, MSG_SATA_DP, {}}, hbaPort, multiplierPort, lun};
  return FromRecord(n);
}
dp::Bytes Atapi(uint8_t primarySecondary, uint8_t slaveMaster, uint16_t lun) {
  ATAPI_DEVICE_PATH n{{MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, {}}, primarySecondary, slaveMaster, lun};
  return FromRecord(n);
}
dp::Bytes Nvme(uint32_t namespaceId, uint64_t eui64) {
  NVME_NAMESPACE_DEVICE_PATH n{{MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, {}}, namespaceId, eui64};
  return FromRecord(n);
}
dp::Bytes Usb(uint8_t parentPort, uint8_t interfaceNumber) {
  USB_DEVICE_PATH n{{MESSAGING_DEVICE_PATH, MSG_USB_DP, {}}, parentPort, interfaceNumber};
  return FromRecord(n);
}
dp::Bytes HardDrive(uint32_t number, uint64_t start, uint64_t size, const uint8_t signature[16], uint8_t mbrType,
                    uint8_t signatureType) {
  HARDDRIVE_DEVICE_PATH n{};
  n.Header = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, {}};
  n.PartitionNumber = number;
  n.PartitionStart = start;
  n.PartitionSize = size;
  // All 16 bytes are read whatever signatureType says, so a shorter signature must come padded.
  std::memcpy(n.Signature, signature, 16);
  n.MBRType = mbrType;
  n.SignatureType = signatureType;
  return FromRecord(n);
}
dp::Bytes CdRom(uint32_t bootEntry, uint64_t start, uint64_t size) {
  CDROM_DEVICE_PATH n{{MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, {}}, bootEntry, start, size};
  return FromRecord(n);
}
dp::Bytes Mac(const uint8_t mac[6], uint8_t ifType) {
  MAC_ADDR_DEVICE_PATH n{};
  n.Header = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, {}};
  // Six bytes are copied; the rest of the longer address field stays zero from the initializer.
  std::memcpy(n.MacAddress, mac, 6);
  n.IfType = ifType;
  return FromRecord(n);
}
dp::Bytes Ipv4() {
  IPv4_DEVICE_PATH n{};
  n.Header = {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, {}};
  return FromRecord(n);
}
dp::Bytes Ipv6() {
  IPv6_DEVICE_PATH n{};
  n.Header = {MESSAGING_DEVICE_PATH, MSG_IPv6_DP, {}};
  return FromRecord(n);
}
// The text is the whole payload, without a terminator, so an empty uri gives a node with no
// payload.
dp::Bytes Uri(std::string_view uri) { return dp::Node(MESSAGING_DEVICE_PATH, MSG_URI_DP, uri.data(), uri.size()); }
dp::Bytes AcpiAdr(uint32_t adr) {
  ACPI_ADR_DEVICE_PATH n{{ACPI_DEVICE_PATH, ACPI_ADR_DP, {}}, adr};
  return FromRecord(n);
}
dp::Bytes Acpi(uint32_t hid, uint32_t uid) {
  ACPI_HID_DEVICE_PATH n{{ACPI_DEVICE_PATH, ACPI_DP, {}}, hid, uid};
  return FromRecord(n);
}

// The length is checked before the cast, so HID is not read from a shorter node. Length is
// little-endian: bytes 0C 00 make 12.
uint32_t AcpiHidOf(const EFI_DEVICE_PATH_PROTOCOL *node) {
  if (node->Type != ACPI_DEVICE_PATH || node->SubType != ACPI_DP) return 0;
  if ((node->Length[0] | node->Length[1] << 8) != sizeof(ACPI_HID_DEVICE_PATH)) return 0;
  return reinterpret_cast<const ACPI_HID_DEVICE_PATH *>(node)->HID;
}

}  // namespace sim::devices::nodes
