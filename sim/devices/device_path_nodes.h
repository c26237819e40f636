// Device path nodes as the simulated bus drivers produce them, byte for
// byte as real firmware writes them.
#pragma once

#include <cstdint>
#include <string_view>

#include "sim/core/device_path_util.h"

namespace sim::devices::nodes {

dp::Bytes Sata(uint16_t hbaPort, uint16_t multiplierPort = 0xFFFF, uint16_t lun = 0);
dp::Bytes Atapi(uint8_t primarySecondary, uint8_t slaveMaster, uint16_t lun = 0);
dp::Bytes Nvme(uint32_t namespaceId, uint64_t eui64);
dp::Bytes Usb(uint8_t parentPort, uint8_t interfaceNumber = 0);
dp::Bytes HardDrive(uint32_t number, uint64_t start, uint64_t size, const uint8_t signature[16], uint8_t mbrType,
                    uint8_t signatureType);
dp::Bytes CdRom(uint32_t bootEntry, uint64_t start, uint64_t size);
dp::Bytes Mac(const uint8_t mac[6], uint8_t ifType = 0x01);
dp::Bytes Ipv4();  // DHCP-configured, as network boot children carry it
dp::Bytes Ipv6();
dp::Bytes Uri(std::string_view uri = {});
dp::Bytes AcpiAdr(uint32_t adr);
dp::Bytes Acpi(uint32_t hid, uint32_t uid);
// The HID of an ACPI node (2/1, 12 bytes) as bus drivers read a remaining
// device path; 0 for any other node.
uint32_t AcpiHidOf(const EFI_DEVICE_PATH_PROTOCOL *node);

}  // namespace sim::devices::nodes
