// Option records built by hand inside a boot, on devices whose handles carry
// the device paths a case needs, for the ranking, filtering and placement
// steps that look only at those paths, BBS entries and priorities.
#pragma once

#include <deque>
#include <map>

#include "bootselect/core/shared_services.h"
#include "machine.h"
#include "sim/devices/device_path_nodes.h"
#include "sim/fv/fv_image.h"
#include "uefi/protocol/legacy_bios.h"
#include "zynboot/firmware_load_file.h"
#include "zynboot/platform_data.h"

namespace options_test {

namespace nodes = sim::devices::nodes;

// The device kinds the cases put options on.
enum class Kind {
  None,
  SataDisk,
  SataCd,
  UsbDisk,
  UsbCd,
  UsbBare,
  UsbClass,
  Network,
  UsbNetwork,
  UsbClassNetwork,
  IdeCd,
  Shell,
  NoPath
};

// Root is the PCI root bridge UID, so several devices of one kind differ.
inline dp::Bytes KindPath(Kind kind, uint32_t root = 0) {
  static const uint8_t sig[16] = {1, 2, 3, 4};
  static const uint8_t mac[6] = {0x00, 0x15, 0x5D, 0x01, 0x02, 0x03};
  const dp::Bytes disk = nodes::HardDrive(1, 0x800, 0x10000, sig, 2, 2);
  const dp::Bytes cd = nodes::CdRom(1, 40, 400);
  const dp::Bytes sata = dp::Pci(0x17, 0), xhci = dp::Pci(0x14, 0);
  const uint8_t usbClass[7] = {0xFF, 0xFF, 0xFF, 0xFF, 0x08, 0x06, 0x50};
  switch (kind) {
    case Kind::SataDisk:
      return dp::Path({dp::PciRoot(root), sata, nodes::Sata(0), disk});
    case Kind::SataCd:
      return dp::Path({dp::PciRoot(root), sata, nodes::Sata(1), cd});
    case Kind::UsbDisk:
      return dp::Path({dp::PciRoot(root), xhci, nodes::Usb(3), disk});
    case Kind::UsbCd:
      return dp::Path({dp::PciRoot(root), xhci, nodes::Usb(3), cd});
    case Kind::UsbBare:
      return dp::Path({dp::PciRoot(root), xhci, nodes::Usb(4)});
    case Kind::UsbClass:
      return dp::Path({dp::PciRoot(root), xhci, dp::Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, usbClass, 7)});
    case Kind::Network:
      return dp::Path({dp::PciRoot(root), dp::Pci(0x1F, 6), nodes::Mac(mac), nodes::Ipv4()});
    case Kind::UsbNetwork:
      return dp::Path({dp::PciRoot(root), xhci, nodes::Usb(2), nodes::Mac(mac), nodes::Ipv4()});
    case Kind::UsbClassNetwork:
      return dp::Path({dp::PciRoot(root), xhci, dp::Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, usbClass, 7),
                       nodes::Mac(mac), nodes::Ipv4()});
    case Kind::IdeCd:
      return dp::Path({dp::PciRoot(root), sata, nodes::Atapi(1, 0), cd});
    case Kind::Shell:
      return dp::Path({dp::Vendor(MEDIA_DEVICE_PATH, FirmwareImageLoadFileGuid)});
    case Kind::None:
    case Kind::NoPath:
      break;
  }
  return {};
}

// A BBS node of the device type, as legacy options begin.
inline dp::Bytes BbsPath(uint16_t deviceType) {
  const uint8_t body[5] = {static_cast<uint8_t>(deviceType), static_cast<uint8_t>(deviceType >> 8), 0, 0, 0};
  return dp::Path({dp::Node(BBS_DEVICE_PATH, BBS_BBS_DP, body, sizeof(body))});
}

// A legacy device: BBS type, PCI class and subclass.
struct Legacy {
  uint16_t deviceType = 0;
  uint8_t classCode = 0x01;
  uint8_t subClass = 0x06;
};

class PlacementTest : public MachineTest {
 public:
  // Inside a boot: a handle with Kind's device path (none for Kind::None,
  // a handle without a path for Kind::NoPath).
  EFI_HANDLE Handle(Kind kind) {
    if (kind == Kind::None) return nullptr;
    static int token;
    if (kind == Kind::NoPath) return p_.AddHandle({{MakeGuid("0C1E9D27-6B35-4F08-9A2C-5D7E3B1F8A46"), &token}});
    return p_.AddHandle(KindPath(kind, nextRoot_++));
  }
  BBS_TABLE *Entry(const Legacy &legacy) {
    BBS_TABLE &entry = entries_.emplace_back();
    entry.DeviceType = legacy.deviceType;
    entry.Class = legacy.classCode;
    entry.SubClass = legacy.subClass;
    return &entry;
  }
  // Inside a boot: an option record at the tail of the list. A UEFI option
  // on a shell device carries the shell's path as its own.
  bootselect::BootOption *Add(uint16_t number, uint32_t priority, Kind kind, std::optional<Legacy> legacy = {},
                              bool withEntry = true) {
    bootselect::BootOption *option = bootselect::BootOptionNew(&bootselect::Options());
    option->BootOptionNumber = number;
    option->Priority = priority;
    option->DeviceHandle = Handle(kind);
    dp::Bytes path = legacy ? BbsPath(legacy->deviceType) : (kind == Kind::Shell ? KindPath(kind) : dp::Bytes{});
    if (legacy && withEntry) option->BbsEntry = Entry(*legacy);
    if (!path.empty()) {
      option->FilePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(bootselect::PoolAllocCopy(path.size(), path.data()));
      option->FilePathLength = path.size();
    } else {
      // A UEFI option's own path; only its address matters to these steps.
      dp::Bytes own = dp::Path({dp::FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")});
      option->FilePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(bootselect::PoolAllocCopy(own.size(), own.data()));
      option->FilePathLength = own.size();
    }
    return option;
  }
  // "Setup" with the boot-device bytes on and the given bytes over them.
  void SetSetup(const std::map<size_t, uint8_t> &bytes) {
    Bytes setup = BootSetup();
    for (auto [offset, value] : bytes) setup[offset] = value;
    p_.Variables().Preload(u"Setup", SetupVariableGuid, 0x7, setup);
  }
  void DeleteSetup() { p_.Variables().Remove(u"Setup", SetupVariableGuid); }
  void SetPolicy(uint8_t policy) {
    p_.Variables().Preload(u"NewOptionPolicy", NewOptionPolicyGuid, 0x7, Bytes{policy});
  }
  // Inside a boot: a firmware volume holding the device-type order file.
  void AddOrderFile(std::initializer_list<uint16_t> codes, const EFI_GUID &subtype = DeviceTypeOrderSectionGuid) {
    Bytes data;
    Put16(data, static_cast<uint16_t>(codes.size()));
    for (uint16_t c : codes) Put16(data, c);
    sim::FvSpec spec;
    spec.files.push_back(
        {DeviceTypeOrderFileGuid, EFI_FV_FILETYPE_FREEFORM, {sim::FvSection::FreeformSubtype(subtype, data)}});
    p_.AddFirmwareVolume(spec);
  }
  static std::vector<uint32_t> Priorities() {
    std::vector<uint32_t> out;
    for (auto *o : Records()) out.push_back(o->Priority);
    return out;
  }
  static std::vector<uint16_t> Numbers() {
    std::vector<uint16_t> out;
    for (auto *o : Records()) out.push_back(o->BootOptionNumber);
    return out;
  }

 private:
  std::deque<BBS_TABLE> entries_;
  uint32_t nextRoot_ = 0;
};

}  // namespace options_test
