// A small machine for the discovery, naming and boot tests: a fixed GPT
// disk on SATA, a USB stick, a PXE network adapter, as the device models
// build them, with the driver's string package published on its image.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bootselect/options/option_discovery.h"
#include "bootselect/resources/string_package.h"
#include "options_fixture.h"
#include "sim/devices/devices.h"
#include "sim/image/pe_builder.h"
#include "sim/storage/disk_builder.h"

namespace options_test {

struct DiskFiles {
  std::vector<std::vector<sim::storage::FatFile>> partitions;  // one FAT partition each
  EFI_GUID diskGuid = MakeGuid("5A0E8D3C-2B7F-4E51-9C6A-3D1F0B2E4A77");
};

// One FAT partition holding the given files.
inline std::vector<sim::storage::FatFile> Partition(std::initializer_list<std::pair<std::u16string, Bytes>> files) {
  std::vector<sim::storage::FatFile> out;
  for (auto &[path, bytes] : files) out.push_back({path, bytes});
  return out;
}

// A small PE image of the subsystem; the marker makes its bytes its own, so
// each file can be given a behaviour of its own.
inline Bytes PeImage(uint16_t subsystem, uint8_t marker) {
  return sim::PeBuilder()
      .Subsystem(subsystem)
      .AddSection(".text", {0xC3, marker}, EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE | EFI_IMAGE_SCN_MEM_READ)
      .Build();
}

inline sim::storage::DiskBackingPtr GptDisk(const DiskFiles &layout) {
  sim::storage::DiskSpec spec;
  spec.diskGuid = layout.diskGuid;
  for (auto &files : layout.partitions) {
    sim::storage::PartitionSpec partition;
    partition.sizeBytes = 8u << 20;
    partition.files = files;
    spec.partitions.push_back(partition);
  }
  std::string error;
  auto bytes = sim::storage::BuildDisk(spec, &error);
  EXPECT_TRUE(bytes.has_value()) << error;
  return sim::storage::MakeMemoryDisk(bytes ? *bytes : std::vector<uint8_t>{});
}

class MachineTest : public OptionsTest {
 public:
  // Runs body in a boot after the driver entry, the device connection and
  // the string package's publication on the driver's image; how it ended.
  sim::BootEnd RunMachineBoot(const std::function<void()> &body) {
    return machine_.RunBoot([&] {
      image_ = p_.CreateDriverImage(u"bootselect");
      EFI_HANDLE handle = image_;
      p_.Protocols().Install(&handle, &EFI_HII_PACKAGE_LIST_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                             const_cast<uint8_t *>(bootselect::StringPackageList.Bytes));
      BootSelectEntryPoint(image_, p_.SystemTable());
      devices_.ConnectAll();
      body();
    });
  }
  void InMachineBoot(const std::function<void()> &body) {
    sim::BootEnd end = RunMachineBoot(body);
    ASSERT_EQ(end.kind, sim::BootEnd::Kind::Returned) << end.haltReason;
  }
  // The device path of the first handle with Protocol whose path text
  // contains Text.
  dp::Bytes PathOf(const EFI_GUID &protocol, const std::string &text) {
    for (EFI_HANDLE h : p_.Protocols().HandlesWith(protocol)) {
      auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p_.Protocols().Find(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
      if (path != nullptr && dp::ToText(path).find(text) != std::string::npos) return dp::Copy(path);
    }
    ADD_FAILURE() << "no handle with " << text;
    return dp::Path({});
  }
  EFI_HANDLE HandleOf(const EFI_GUID &protocol, const std::string &text) {
    for (EFI_HANDLE h : p_.Protocols().HandlesWith(protocol)) {
      auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p_.Protocols().Find(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
      if (path != nullptr && dp::ToText(path).find(text) != std::string::npos) return h;
    }
    return nullptr;
  }

  // The option steps from the list set-up to the write-back, as the boot
  // flow runs them; afterNewOptions runs where the OS loader scan would
  // register the options it created.
  static void RunOptionSteps(const std::function<void()> &afterNewOptions = {}) {
    using namespace bootselect;
    PrepareBootOptionLists();
    ReadBootOptions();
    CollectBootDevices();
    FilterBootDevices();
    CreateBuiltInShellOption();
    MatchDevicesToBootOptions();
    RemoveUnmatchedFixedMedia();
    CreateBootOptionsForDevices();
    if (afterNewOptions) afterNewOptions();
    DetectFirstBoot();
    RemoveShellOptionUnderSecureBoot();
    AssignDeviceClassTags();
    RefreshFirmwareBootOptions();
    SaveProtectedAbsentOptions();
    DeleteOptionsWithoutDevice();
    RestoreProtectedOptions();
    NumberNewBootOptions();
    DemoteNetworkOptions();
    DeleteEmptyGroupHeaders();
    ApplyDeviceTypeOrder();
    ApplyNewOptionPolicy();
    WriteDefaultOrderVariables();
    WriteBootOptions();
  }

  // Description of each stored option, in "BootOrder" order.
  std::vector<std::u16string> StoredNames() {
    std::vector<std::u16string> names;
    for (uint16_t n : StoredOrder()) {
      const sim::StoredVariable *v = Stored(BootName(n));
      if (v == nullptr) continue;
      std::u16string name;
      for (size_t i = 6; i + 1 < v->data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(v->data[i] | (v->data[i + 1] << 8));
        if (c == 0) break;
        name.push_back(c);
      }
      names.push_back(name);
    }
    return names;
  }

  sim::devices::Devices &devices_ = machine_.Devices();
};

}  // namespace options_test
