/*
 * Walks, compares, builds and prints UEFI device paths, which are runs of nodes that start with a
 * type, a subtype and a two-byte length. Size checks the node lengths against a limit, and Equal,
 * Copy, Append and ToText call it before they touch the bytes. The builders go through Node for
 * the header, while Path and Append add the end node that closes a path.
 */
#include "sim/core/device_path_util.h"

#include <fmt/format.h>

#include <cstring>

namespace sim::dp {

// The low byte comes first and the header is counted: bytes 2C 01 give 300. Reading bytes also
// avoids any alignment need.
uint16_t NodeLength(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return static_cast<uint16_t>(node->Length[0] | (node->Length[1] << 8));
}

// Both fields matter, because a node that ends just one instance shares the type but has another
// subtype.
bool IsEnd(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// Steps by the node's own length without checking it. A length of zero would return the same node,
// so loops must check lengths first.
const EFI_DEVICE_PATH_PROTOCOL *NextNode(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const uint8_t *>(node) + NodeLength(node));
}

size_t Size(const EFI_DEVICE_PATH_PROTOCOL *path, size_t limit) {
  if (!path) return 0;
  size_t total = 0;
  const EFI_DEVICE_PATH_PROTOCOL *n = path;
  for (;;) {
    // The four header bytes must fit inside the limit before the length field is read.
    if (total + sizeof(EFI_DEVICE_PATH_PROTOCOL) > limit) return 0;
    uint16_t len = NodeLength(n);
    if (len < sizeof(EFI_DEVICE_PATH_PROTOCOL) || total + len > limit) return 0;
    total += len;
    if (IsEnd(n)) return total;
    n = NextNode(n);
  }
}

// Stops at either kind of end node. There is no byte limit here and path must not be null; a node
// shorter than its header ends the count with the sum so far.
size_t FirstInstanceSize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  size_t total = 0;
  const EFI_DEVICE_PATH_PROTOCOL *n = path;
  while (n->Type != END_DEVICE_PATH_TYPE) {
    uint16_t len = NodeLength(n);
    if (len < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
    total += len;
    n = NextNode(n);
  }
  return total;
}

bool Equal(const EFI_DEVICE_PATH_PROTOCOL *a, const EFI_DEVICE_PATH_PROTOCOL *b) {
  size_t sa = Size(a), sb = Size(b);
  // A size of zero means null or malformed, so two such paths do not compare equal. Equal sizes
  // keep memcmp inside both paths.
  return sa != 0 && sa == sb && std::memcmp(a, b, sa) == 0;
}

// A null or malformed path has size 0 and gives an empty vector.
Bytes Copy(const EFI_DEVICE_PATH_PROTOCOL *path) {
  size_t s = Size(path);
  auto p = reinterpret_cast<const uint8_t *>(path);
  return Bytes(p, p + s);
}

Bytes Node(uint8_t type, uint8_t subType, const void *body, size_t bodySize) {
  Bytes b(4 + bodySize);
  b[0] = type;
  b[1] = subType;
  // The stored length includes the header: an 8-byte body gives 12, written as 0C 00.
  b[2] = static_cast<uint8_t>((4 + bodySize) & 0xFF);
  b[3] = static_cast<uint8_t>((4 + bodySize) >> 8);
  if (bodySize) std::memcpy(b.data() + 4, body, bodySize);
  return b;
}

Bytes Pci(uint8_t device, uint8_t function) {
  // The function byte precedes the device byte, so Pci(0x1F, 2) stores 02 1F. ToText swaps them
  // back.
  uint8_t body[2] = {function, device};
  return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, body, 2);
}

Bytes PciRoot(uint32_t uid) {
  uint32_t body[2] = {0x0A0341D0u, uid};  // EISA PNP0A03
  return Node(ACPI_DEVICE_PATH, ACPI_DP, body, 8);
}

Bytes Vendor(uint8_t type, const EFI_GUID &guid, const Bytes &data) {
  Bytes body(sizeof(EFI_GUID) + data.size());
  std::memcpy(body.data(), &guid, sizeof guid);
  if (!data.empty()) std::memcpy(body.data() + sizeof guid, data.data(), data.size());
  // A type other than hardware or messaging gets the media subtype.
  uint8_t sub = type == HARDWARE_DEVICE_PATH    ? HW_VENDOR_DP
                : type == MESSAGING_DEVICE_PATH ? MSG_VENDOR_DP
                                                : MEDIA_VENDOR_DP;
  return Node(type, sub, body.data(), body.size());
}

Bytes FilePath(std::u16string_view path) {
  std::u16string s(path);
  // The terminating null is part of the body, so a two-character path takes 6 bytes.
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, s.c_str(), (s.size() + 1) * 2);
}

Bytes FvVolume(const EFI_GUID &fvName) { return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, &fvName, 16); }
Bytes FvFile(const EFI_GUID &fileName) { return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, &fileName, 16); }
Bytes End() { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE); }

Bytes Path(std::initializer_list<Bytes> nodes) {
  Bytes out;
  for (auto &n : nodes) out.insert(out.end(), n.begin(), n.end());
  Bytes e = End();
  out.insert(out.end(), e.begin(), e.end());
  return out;
}

Bytes Append(const EFI_DEVICE_PATH_PROTOCOL *path, const Bytes &node) {
  Bytes out;
  if (path) {
    size_t s = Size(path);
    if (s >= 4) {
      auto p = reinterpret_cast<const uint8_t *>(path);
      // Drops the old four-byte end node so that the new node comes before the end. A null or
      // malformed path adds nothing, leaving just the new node and an end.
      out.assign(p, p + s - 4);
    }
  }
  out.insert(out.end(), node.begin(), node.end());
  Bytes e = End();
  out.insert(out.end(), e.begin(), e.end());
  return out;
}

std::string GuidText(const EFI_GUID &g) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", g.Data1, g.Data2,
                     g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                     g.Data4[7]);
}

std::string Utf8(const CHAR16 *text) {
  std::string out;
  if (!text) return out;
  for (; *text; ++text) {
    char16_t c = *text;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two bytes carry the upper 5 and lower 6 bits: 0x00E9 becomes C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string Ucs2(std::string_view text) {
  std::u16string out;
  // The unsigned loop variable prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
  for (unsigned char c : text) out += static_cast<char16_t>(c);
  return out;
}

std::string ToText(const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (!path) return "<null>";
  size_t total = Size(path);
  if (!total) return "<malformed>";
  std::string out;
  const EFI_DEVICE_PATH_PROTOCOL *n = path;
  while (!IsEnd(n)) {
    auto body = reinterpret_cast<const uint8_t *>(n) + 4;
    size_t bodyLen = NodeLength(n) - 4u;
    if (!out.empty()) out += '/';
    // IsEnd has already ruled out the end of the whole path, so this node separates instances.
    if (n->Type == END_DEVICE_PATH_TYPE) {
      out += ",";
    } else if (n->Type == HARDWARE_DEVICE_PATH && n->SubType == HW_PCI_DP && bodyLen >= 2) {
      out += fmt::format("Pci(0x{:X},0x{:X})", body[1], body[0]);
    } else if (n->Type == ACPI_DEVICE_PATH && n->SubType == ACPI_DP && bodyLen >= 8) {
      uint32_t hid, uid;
      // Copied out because a node body may not be aligned for a 32-bit read.
      std::memcpy(&hid, body, 4);
      std::memcpy(&uid, body + 4, 4);
      if (hid == 0x0A0341D0u || hid == 0x0A0841D0u)
        out += fmt::format("PciRoot(0x{:X})", uid);
      else
        out += fmt::format("Acpi(0x{:08X},0x{:X})", hid, uid);
    } else if (n->Type == MEDIA_DEVICE_PATH && n->SubType == MEDIA_FILEPATH_DP) {
      std::u16string s;
      // Stops at a null or at the end of the body, and ignores an odd last byte.
      for (size_t i = 0; i + 1 < bodyLen; i += 2) {
        char16_t c = static_cast<char16_t>(body[i] | (body[i + 1] << 8));
        if (!c) break;
        s += c;
      }
      out += Utf8(s.c_str());
    } else if (n->Type == MEDIA_DEVICE_PATH &&
               (n->SubType == MEDIA_PIWG_FW_FILE_DP || n->SubType == MEDIA_PIWG_FW_VOL_DP) && bodyLen >= 16) {
      EFI_GUID g;
      std::memcpy(&g, body, 16);
      out += fmt::format("{}({})", n->SubType == MEDIA_PIWG_FW_FILE_DP ? "FvFile" : "Fv", GuidText(g));
    } else {
      std::string hex;
      // Known nodes with too short a body also land here, since the branches above test bodyLen.
      for (size_t i = 0; i < bodyLen; ++i) hex += fmt::format("{:02X}", body[i]);
      out += fmt::format("Path({},{},{})", n->Type, n->SubType, hex);
    }
    n = NextNode(n);
  }
  return out;
}

}  // namespace sim::dp
