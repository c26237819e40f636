/*
 * Builds a flat list of devices from the platform's handle database. Each handle's device path is
 * cut into nodes, named by its last node, and searched for loaders if the handle carries a file
 * system. The entries are then sorted by path length and each is linked to the nearest earlier
 * entry whose path is a prefix of its own. A parent is an index into the returned vector, so that
 * vector must not be reordered afterwards.
 */
#include "device_tree.h"

#include <algorithm>
#include <cstring>

#include "common/host/devicepath_text_host.h"
#include "sim/core/protocol_db.h"
#include "uefi/device_path.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/simple_file_system.h"

namespace bootsim {
namespace {

// The bytes are a copy, but last points into the installed device path and is valid only while
// that stays in place. It is null for a path that has just an end node.
struct Path {
  std::vector<uint8_t> bytes;  // without the end node
  const EFI_DEVICE_PATH_PROTOCOL *last = nullptr;
};

// The nodes up to the end of the first instance; nullopt for a path that
// runs off its own lengths.
std::optional<Path> Nodes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  Path out;
  const auto *p = reinterpret_cast<const uint8_t *>(path);
  // The limit of 512 nodes ends the walk on a path that has no end node.
  for (size_t at = 0, nodes = 0; nodes < 512; ++nodes) {
    // The length is put together from single bytes, low byte first, because nodes are packed and
    // may lie at odd addresses. Bytes 0C 00 give 12.
    const uint16_t length = static_cast<uint16_t>(p[at + 2] | (p[at + 3] << 8));
    // The node header alone takes four bytes. A length of 0 would also keep the walk on the same
    // node.
    if (length < 4) return std::nullopt;
    // The subtype is not looked at, so the end of an instance stops the walk just as the end of
    // the whole path does.
    if (p[at] == END_DEVICE_PATH_TYPE) {
      out.bytes.assign(p, p + at);
      return out;
    }
    out.last = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p + at);
    at += length;
  }
  return std::nullopt;
}

// The rules come before the block I/O test, so a partition, which also offers block I/O, is called
// a partition and not a disk.
std::string Kind(const EFI_DEVICE_PATH_PROTOCOL *node, bool blockIo) {
  struct Rule {
    uint8_t type, subType;
    const char *kind;
  };
  static const Rule rules[] = {
      {ACPI_DEVICE_PATH, ACPI_DP, "root bridge"},
      {HARDWARE_DEVICE_PATH, HW_PCI_DP, "PCI function"},
      {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, "partition"},
      {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, "partition"},
      {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, "network"},
      {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, "network"},
      {MESSAGING_DEVICE_PATH, MSG_IPv6_DP, "network"},
      {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, "firmware volume"},
  };
  if (node == nullptr) return "root";
  for (const Rule &r : rules)
    if (node->Type == r.type && node->SubType == r.subType) return r.kind;
  if (blockIo) return "disk";
  if (node->Type == MESSAGING_DEVICE_PATH) return "device";
  if (node->Type == HARDWARE_DEVICE_PATH || node->Type == ACPI_DEVICE_PATH) return "controller";
  return "other";
}

// The .efi files under \EFI, two levels deep as loaders are installed.
void FindLoaders(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs, std::vector<std::string> &out) {
  EFI_FILE_PROTOCOL *root = nullptr;
  if (fs == nullptr || EFI_ERROR(fs->OpenVolume(fs, &root)) || root == nullptr) return;
  // A lambda cannot name itself, so it is passed to itself as self. Depth is 1 in \EFI and
  // directories are opened while it is below 3, so \EFI\a\b\x.efi is found and anything deeper is
  // not.
  auto walk = [&](auto &self, EFI_FILE_PROTOCOL *dir, const std::u16string &path, unsigned depth) -> void {
    alignas(8) uint8_t buffer[1024];
    for (unsigned entries = 0; entries < 4096; ++entries) {
      UINTN size = sizeof(buffer);
      // At the end of a directory Read succeeds with a size of 0, so it is the size test that
      // normally ends the loop.
      if (EFI_ERROR(dir->Read(dir, &size, buffer)) || size < SIZE_OF_EFI_FILE_INFO) break;
      const auto *info = reinterpret_cast<const EFI_FILE_INFO *>(buffer);
      std::u16string name;
      // Both bytes of a character must lie within what Read returned. With 6 bytes after the fixed
      // part, i runs over 0, 1 and 2.
      for (size_t i = 0; SIZE_OF_EFI_FILE_INFO + 2 * i + 1 < size; ++i) {
        char16_t c;
        std::memcpy(&c, buffer + SIZE_OF_EFI_FILE_INFO + 2 * i, 2);
        if (c == 0) break;
        name.push_back(c);
      }
      // Following these two entries would walk the same directories again.
      if (name == u"." || name == u"..") continue;
      const std::u16string child = path + u"\\" + name;
      if ((info->Attribute & EFI_FILE_DIRECTORY) != 0) {
        EFI_FILE_PROTOCOL *sub = nullptr;
        if (depth < 3 &&
            !EFI_ERROR(dir->Open(dir, &sub, reinterpret_cast<const CHAR16 *>(name.c_str()), EFI_FILE_MODE_READ, 0))) {
          self(self, sub, child, depth + 1);
          sub->Close(sub);
        }
      } else if (name.size() > 4) {
        // The extension is compared in ASCII capitals, so "bootx64.efi" matches as well. A file
        // named just ".efi" is too short to get here.
        std::u16string ext = name.substr(name.size() - 4);
        for (char16_t &c : ext) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
        if (ext == u".EFI") {
          std::string text;
          for (char16_t c : child) text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
          out.push_back(text);
        }
      }
    }
  };
  EFI_FILE_PROTOCOL *efi = nullptr;
  if (!EFI_ERROR(root->Open(root, &efi, reinterpret_cast<const CHAR16 *>(u"EFI"), EFI_FILE_MODE_READ, 0))) {
    walk(walk, efi, u"\\EFI", 1);
    efi->Close(efi);
  }
  root->Close(root);
}

}  // namespace

std::vector<DeviceNode> ReadDeviceTree(sim::Platform &platform) {
  sim::ProtocolDatabase &db = platform.Protocols();
  struct Entry {
    Path path;
    DeviceNode node;
  };
  std::vector<Entry> entries;
  for (EFI_HANDLE handle : db.AllHandles()) {
    auto *dp = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(db.Find(handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
    if (dp == nullptr) continue;
    std::optional<Path> path = Nodes(dp);
    if (!path || path->last == nullptr) continue;
    Entry e{*path, {}};
    e.node.path = common::host::DevicePathToUtf8(dp).value_or("(malformed path)");
    // The last node is copied and given an end node of its own, so that the text converter can
    // read it as a complete path.
    std::vector<uint8_t> last(
        reinterpret_cast<const uint8_t *>(path->last),
        reinterpret_cast<const uint8_t *>(path->last) + (path->last->Length[0] | (path->last->Length[1] << 8)));
    last.insert(last.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    e.node.node =
        common::host::DevicePathToUtf8(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(last.data())).value_or("?");
    e.node.kind = Kind(path->last, db.Find(handle, EFI_BLOCK_IO_PROTOCOL_GUID) != nullptr);
    auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(db.Find(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
    e.node.fileSystem = fs != nullptr;
    FindLoaders(fs, e.node.loaders);
    entries.push_back(std::move(e));
  }
  // Shorter paths first, so that every parent comes before its children.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry &a, const Entry &b) { return a.path.bytes.size() < b.path.bytes.size(); });
  std::vector<DeviceNode> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    DeviceNode node = entries[i].node;
    // Searching backwards from i meets longer paths first, so the first prefix found is the
    // longest. For a child behind an 18-byte PCI path on a 12-byte root path, the 18-byte entry is
    // tried first. Handles with equal paths do not become each other's parent, because the prefix
    // must be strictly shorter.
    for (size_t j = i; j-- > 0;) {
      const auto &p = entries[j].path.bytes, &c = entries[i].path.bytes;
      if (p.size() < c.size() && std::equal(p.begin(), p.end(), c.begin())) {
        node.parent = static_cast<int>(j);
        break;
      }
    }
    // Only a root's ACPI node is a host bridge; below one it is a device
    // on the bus (a keyboard controller, a serial port).
    if (node.kind == "root bridge" && node.parent >= 0) node.kind = "ACPI device";
    out.push_back(std::move(node));
  }
  return out;
}

}  // namespace bootsim
