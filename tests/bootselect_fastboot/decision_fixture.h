// A machine for the fast-boot decision, the last-boot records and the checks
// of the last boot device: a SATA disk with a GPT (a loader on partition 1,
// the removable-media file on partition 2), a USB stick formatted as one FAT
// volume over the whole medium, a PXE network adapter and, when a test asks,
// the compatibility module with BBS entries. The policy is a packed record
// in pool, installed under its GUID as the publishing component would.
#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootselect/boot/fast_boot.h"
#include "bootselect_options/machine.h"
#include "common/host/devicepath_text_host.h"
#include "sim/components/legacy_bios.h"
#include "sim/storage/fat_builder.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/disk_info.h"
#include "uefi/protocol/status_code.h"
#include "zynboot/pcd_tokens.h"

namespace fastboot_test {

using namespace options_test;
namespace dp = sim::dp;

inline constexpr char kSataSerial[] = "SIMSATA00000000000A1";
inline constexpr char kSataPort[] = "Sata(0x0,0xFFFF,0x0)";
inline constexpr char kUsbPort[] = "USB(0x3,0x0)";

inline Bytes U16(uint16_t v) {
  Bytes b;
  Put16(b, v);
  return b;
}
inline Bytes U32(uint32_t v) {
  Bytes b;
  Put32(b, v);
  return b;
}
inline uint16_t Get16(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// "FastBootOption" of a UEFI boot: the path, its optional data's size and
// the data.
inline Bytes UefiRecord(const Bytes &path, const Bytes &optional = {}) {
  Bytes b = path;
  Append(b, U32(static_cast<uint32_t>(optional.size())));
  Append(b, optional);
  return b;
}

// The hard-drive node that ends a partition's path.
inline Bytes LastNode(const Bytes &path) {
  const EFI_DEVICE_PATH_PROTOCOL *last = dp::AsPath(path);
  for (const EFI_DEVICE_PATH_PROTOCOL *n = last; !dp::IsEnd(n); n = dp::NextNode(n)) last = n;
  const auto *bytes = reinterpret_cast<const uint8_t *>(last);
  return Bytes(bytes, bytes + dp::NodeLength(last));
}

inline Bytes MacNode() {
  Bytes mac(33, 0);
  mac[32] = 1;
  return dp::Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, mac.data(), mac.size());
}
inline Bytes BbsNode(uint16_t type) {
  Bytes body;
  Put16(body, type);
  Put16(body, 0);
  body.push_back(0);
  return dp::Node(BBS_DEVICE_PATH, BBS_BBS_DP, body.data(), body.size());
}

// What the boot driver reported as the fast-boot outcome, decoded by the
// test from the status code's extended data.
struct ReportedOutcome {
  uint32_t kind;
  uint32_t number;
  uint64_t status;
  bool operator==(const ReportedOutcome &) const = default;
};

class DecisionTest : public MachineTest {
 public:
  DecisionTest() {
    devices_.AddSata().AddDisk(0, {.backing = GptDisk({{Partition({{u"\\EFI\\os\\loader.efi", loader_}}),
                                                        Partition({{u"\\EFI\\BOOT\\BOOTX64.EFI", loader_}})}}),
                                   .serial = kSataSerial});
    devices_.AddXhci().AddMassStorage(3, {.backing = UsbStick(true), .removable = true});
    devices_.AddNic();
    devices_.Install();
    machine_.AddPerBootHook([this](sim::machine::BootSetup &setup) {
      setup.hobs.BootMode(bootMode_);
      if (capsuleHob_) setup.hobs.Capsule(0x00200000, 0x1000);
    });
    policy_.FastBootEnabled = 1;
    policy_.LastBootValid = 1;
  }

  // A whole-medium FAT volume, with or without the removable-media file.
  Bytes UsbStickImage(bool withLoader) {
    sim::storage::FatLayout layout;
    layout.sizeBytes = 8u << 20;
    std::vector<sim::storage::FatFile> files;
    if (withLoader) files.push_back({u"\\EFI\\BOOT\\BOOTX64.EFI", loader_});
    std::string error;
    auto volume = sim::storage::BuildFatVolume(layout, files, &error);
    EXPECT_TRUE(volume.has_value()) << error;
    return volume.value_or(Bytes{});
  }
  sim::storage::DiskBackingPtr UsbStick(bool withLoader) {
    return sim::storage::MakeMemoryDisk(UsbStickImage(withLoader));
  }

  // Pool of exactly the bytes given, as another component would hand over
  // its record. Inside a boot.
  uint8_t *InPool(const Bytes &bytes) {
    void *buffer = nullptr;
    EXPECT_EQ(p_.BootServices()->AllocatePool(EfiBootServicesData, bytes.size(), &buffer), EFI_SUCCESS);
    std::memcpy(buffer, bytes.data(), bytes.size());
    return static_cast<uint8_t *>(buffer);
  }
  // policy_ (with record_ as LastBootRecord when set) in pool under the
  // policy GUID. Inside a boot.
  FastBootPolicy *InstallPolicy() {
    auto *policy = reinterpret_cast<FastBootPolicy *>(
        InPool(Bytes(reinterpret_cast<uint8_t *>(&policy_), reinterpret_cast<uint8_t *>(&policy_) + sizeof(policy_))));
    policy->LastBootRecord = record_ ? InPool(*record_) : nullptr;
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(p_.BootServices()->InstallProtocolInterface(&handle, &FastBootPolicyGuid, EFI_NATIVE_INTERFACE, policy),
              EFI_SUCCESS);
    return policy;
  }
  // The policy installed and taken as step 21 takes it, for the functions
  // the fast-boot path calls after the gate.
  FastBootPolicy *UsePolicy() {
    FastBootPolicy *policy = InstallPolicy();
    bootselect::State().FastBoot.Policy = policy;
    return policy;
  }

  void PreloadFast(std::u16string_view name, const Bytes &data, uint32_t attributes = 0x7) {
    p_.Variables().Preload(name, FastBootVariableGuid, attributes, data);
  }
  const sim::StoredVariable *Fast(std::u16string_view name) { return p_.Variables().Find(name, FastBootVariableGuid); }

  // Partition and disk paths as the device models build them. Inside a boot,
  // after the devices are connected.
  static std::string Text(const EFI_DEVICE_PATH_PROTOCOL *path) {
    return path != nullptr ? common::host::DevicePathToUtf8(path).value_or("") : "";
  }
  std::string HandleText(EFI_HANDLE h) {
    return Text(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p_.Protocols().Find(h, EFI_DEVICE_PATH_PROTOCOL_GUID)));
  }
  // The path of the first block device whose UEFI text contains `part`.
  Bytes BlockPathWith(const std::string &part) {
    for (EFI_HANDLE h : p_.Protocols().HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID)) {
      if (HandleText(h).find(part) == std::string::npos) continue;
      return dp::Copy(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p_.Protocols().Find(h, EFI_DEVICE_PATH_PROTOCOL_GUID)));
    }
    ADD_FAILURE() << "no block device at " << part;
    return dp::Path({});
  }
  Bytes Partition1() { return BlockPathWith("/HD(1,"); }
  Bytes Partition2() { return BlockPathWith("/HD(2,"); }
  Bytes LoaderPath() { return dp::Append(dp::AsPath(Partition1()), dp::FilePath(u"\\EFI\\os\\loader.efi")); }
  // The whole disk whose path ends at the port (its partitions go on).
  EFI_HANDLE DiskHandle(const std::string &port) {
    for (EFI_HANDLE h : p_.Protocols().HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID)) {
      std::string text = HandleText(h);
      if (text.size() >= port.size() && text.compare(text.size() - port.size(), port.size(), port) == 0) return h;
    }
    ADD_FAILURE() << "no disk at " << port;
    return nullptr;
  }
  Bytes DiskPath(const std::string &port) {
    EFI_HANDLE disk = DiskHandle(port);
    auto *path = disk != nullptr
                     ? static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p_.Protocols().Find(disk, EFI_DEVICE_PATH_PROTOCOL_GUID))
                     : nullptr;
    return path != nullptr ? dp::Copy(path) : dp::Path({});
  }
  Bytes SataDiskPath() { return DiskPath(kSataPort); }
  Bytes UsbDiskPath() { return DiskPath(kUsbPort); }

  // Bytes 20 to 39 of the identify data the disk answers, read here through
  // its own disk information.
  Bytes SerialBytesOf(const std::string &portText) {
    EFI_HANDLE disk = DiskHandle(portText);
    auto *info = static_cast<EFI_DISK_INFO_PROTOCOL *>(p_.Protocols().Find(disk, EFI_DISK_INFO_PROTOCOL_GUID));
    if (info == nullptr) {
      ADD_FAILURE() << "no disk information at " << portText;
      return {};
    }
    Bytes identify(512, 0);
    UINT32 size = 512;
    EXPECT_EQ(info->Identify(info, identify.data(), &size), EFI_SUCCESS);
    return Bytes(identify.begin() + 20, identify.begin() + 40);
  }

  // The compatibility module with the given entries, from the next boot on.
  void WithBios(std::vector<sim::components::BbsEntrySpec> entries) {
    sim::components::LegacyBiosSpec spec;
    spec.entries = std::move(entries);
    if (bios_ == nullptr) bios_ = std::make_unique<sim::components::LegacyBios>(p_, spec);
    bios_->Configure(spec);
    machine_.Reboot();
  }

  std::vector<ReportedOutcome> Outcomes() {
    std::vector<ReportedOutcome> out;
    for (const sim::StatusCodeRecord &r : p_.StatusCode().Records()) {
      if (r.value != FastBootOutcomeProgressCode) continue;
      EXPECT_EQ(r.type & EFI_STATUS_CODE_TYPE_MASK, EFI_PROGRESS_CODE);
      EXPECT_EQ(r.data.size(), sizeof(EFI_STATUS_CODE_DATA) + sizeof(FastBootOutcome));
      if (r.data.size() != sizeof(EFI_STATUS_CODE_DATA) + sizeof(FastBootOutcome)) continue;
      EFI_STATUS_CODE_DATA header;
      std::memcpy(&header, r.data.data(), sizeof(header));
      EXPECT_EQ(header.HeaderSize, sizeof(EFI_STATUS_CODE_DATA));
      EXPECT_EQ(header.Size, sizeof(FastBootOutcome));
      EXPECT_TRUE(header.Type == FastBootOutcomeDataGuid);
      ReportedOutcome o{};
      const uint8_t *at = r.data.data() + sizeof(header);
      std::memcpy(&o.kind, at, 4);
      std::memcpy(&o.number, at + 4, 4);
      std::memcpy(&o.status, at + 8, 8);
      out.push_back(o);
    }
    return out;
  }

  Bytes loader_ = PeImage(EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, 1);
  FastBootPolicy policy_{};
  std::optional<Bytes> record_;
  EFI_BOOT_MODE bootMode_ = BOOT_WITH_FULL_CONFIGURATION;
  bool capsuleHob_ = false;
  std::unique_ptr<sim::components::LegacyBios> bios_;
};

}  // namespace fastboot_test
