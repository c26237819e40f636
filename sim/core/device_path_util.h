// Host helpers for device paths: size, comparison, building and a readable
// text form for traces and failure messages. Paths built here are byte
// vectors; their data() is what gets installed on a handle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/uefi.h"

namespace sim::dp {

using Bytes = std::vector<uint8_t>;

// Size in bytes including the end-of-entire-path node, or 0 when the path
// runs past `limit` bytes or has a node shorter than its header.
size_t Size(const EFI_DEVICE_PATH_PROTOCOL *path, size_t limit = 1u << 20);
// Size of the first instance without its end node.
size_t FirstInstanceSize(const EFI_DEVICE_PATH_PROTOCOL *path);
uint16_t NodeLength(const EFI_DEVICE_PATH_PROTOCOL *node);
const EFI_DEVICE_PATH_PROTOCOL *NextNode(const EFI_DEVICE_PATH_PROTOCOL *node);
bool IsEnd(const EFI_DEVICE_PATH_PROTOCOL *node);
bool Equal(const EFI_DEVICE_PATH_PROTOCOL *a, const EFI_DEVICE_PATH_PROTOCOL *b);
Bytes Copy(const EFI_DEVICE_PATH_PROTOCOL *path);
inline const EFI_DEVICE_PATH_PROTOCOL *AsPath(const Bytes &b) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(b.data());
}

// Builders: each returns a single node; Path() joins nodes and ends the path.
Bytes Node(uint8_t type, uint8_t subType, const void *body = nullptr, size_t bodySize = 0);
Bytes Pci(uint8_t device, uint8_t function);
Bytes PciRoot(uint32_t uid);
Bytes Vendor(uint8_t type, const EFI_GUID &guid, const Bytes &data = {});
Bytes FilePath(std::u16string_view path);
Bytes FvVolume(const EFI_GUID &fvName);
Bytes FvFile(const EFI_GUID &fileName);
Bytes End();
Bytes Path(std::initializer_list<Bytes> nodes);
Bytes Append(const EFI_DEVICE_PATH_PROTOCOL *path, const Bytes &node);

// "PciRoot(0x0)/Pci(0x1F,0x2)/..." for the nodes this knows; others as
// Path(type,subtype,hex).
std::string ToText(const EFI_DEVICE_PATH_PROTOCOL *path);

std::string GuidText(const EFI_GUID &guid);
std::string Utf8(const CHAR16 *text);
std::u16string Ucs2(std::string_view text);

}  // namespace sim::dp
