// Image origin from the device path: each rule of the table, trust in
// firmware volumes from the firmware area table, parent volumes and the
// HOBs of extracted volumes, and the freeze at ready to boot.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "machine.h"
#include "sim/hob/firmware_area_table.h"
#include "sim/hob/hob_builder.h"

namespace decisions_test {
namespace {

using imageauth::ImageOrigin;

// The names themselves carry no trust. TrustedVolume counts as trusted only in cases whose area
// table lists it with FW_AREA_TRUSTED, and one case lists it without the flag.
constexpr EFI_GUID TrustedVolume = MakeGuid("2B1F0C3A-5D4E-4F60-8172-93A4B5C6D7E8");
constexpr EFI_GUID PlainVolume = MakeGuid("3C2E1D4B-6E5F-4071-9283-A4B5C6D7E8F9");
constexpr EFI_GUID InnerVolume = MakeGuid("4D3F2E5C-7F60-4182-A394-B5C6D7E8F90A");
constexpr EFI_GUID DriverFile = MakeGuid("5E40F3D6-8071-4293-B4A5-C6D7E8F90A1B");

using Area = sim::FirmwareArea;

Bytes AreaTableData(const std::vector<Area> &areas) { return sim::FirmwareAreaTableData(areas); }

// Each volume holds the same single driver file, so cases differ only in the volume around it.
// Without a name the volume can be matched by its address alone.
sim::FvSpec Volume(std::optional<EFI_GUID> name) {
  sim::FvFileSpec file;
  file.name = DriverFile;
  file.type = EFI_FV_FILETYPE_DRIVER;
  file.sections = {sim::FvSection::Pe32(SampleImage())};
  sim::FvSpec spec;
  spec.name = name;
  spec.files = {file};
  return spec;
}

EFI_DEVICE_PATH_PROTOCOL *FileIn(Machine &m, sim::FirmwareVolume &fv) {
  return m.Platform().KeepPath(fv.FileDevicePath(DriverFile));
}

// Starts imageauth on a machine whose HOB list carries the area table (and
// any other HOBs given), as the previous phase hands it over.
void StartWithAreas(Machine &m, const std::vector<Area> &areas, sim::HobBuilder hobs = sim::HobBuilder()) {
  // The area table is added to whatever HOBs the caller passed. The list is a local, while a
  // configuration table is only a pointer, so the bytes are handed to the platform to keep. The
  // table must be installed before Start, which is when imageauth reads it.
  sim::HobList list = hobs.GuidHob(FirmwareAreaTableGuid, AreaTableData(areas)).Build();
  void *kept = m.Platform().Keep(Bytes(list.Bytes().begin(), list.Bytes().end()));
  m.Platform().InstallConfigurationTable(&EFI_HOB_LIST_GUID, kept);
  m.Start();
}

// The scene both prepares and starts the machine, because cases differ in what has to exist before
// the driver entry and what has to appear after it. It returns the path to classify.
struct OriginCase {
  const char *name;
  std::function<EFI_DEVICE_PATH_PROTOCOL *(Machine &)> scene;
  ImageOrigin expected;
};

const OriginCase OriginCases[] = {
    {"FixedDiskFile",
     [](Machine &m) {
       m.Start();
       return m.FixedDiskFile();
     },
     imageauth::ORIGIN_FIXED},
    {"UsbStickFile",
     [](Machine &m) {
       m.Start();
       return m.UsbStickFile();
     },
     imageauth::ORIGIN_REMOVABLE},
    {"FileWithoutBlockIo",
     [](Machine &m) {
       m.Start();
       return m.NoBlockIoFile();
     },
     imageauth::ORIGIN_OTHER},
    {"EmbeddedPciRom",
     [](Machine &m) {
       m.Start();
       return m.EmbeddedRom();
     },
     imageauth::ORIGIN_FIRMWARE},
    {"AddInCardRom",
     [](Machine &m) {
       m.Start();
       return m.AddInRom();
     },
     imageauth::ORIGIN_OPTION_ROM},
    {"NetworkMacNode",
     [](Machine &m) {
       m.Start();
       return m.NetworkImage();
     },
     imageauth::ORIGIN_REMOVABLE},
    {"FirmwareLoadFile",
     [](Machine &m) {
       m.Start();
       return m.LoadFileImage(false);
     },
     imageauth::ORIGIN_FIRMWARE},
    {"FirmwareLoadFileWithFvFile",
     [](Machine &m) {
       m.Start();
       return m.LoadFileImage(true);
     },
     imageauth::ORIGIN_FIRMWARE},
    {"LoadFileNodeNotFirst",
     [](Machine &m) {
       m.Start();
       // The same vendor node as in the firmware load-file cases, but behind a PciRoot node; the
       // rule applies only when it opens the path.
       return m.Platform().KeepPath(
           sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Vendor(MEDIA_DEVICE_PATH, FirmwareImageLoadFileGuid)}));
     },
     imageauth::ORIGIN_OTHER},
    {"NoRecognisedNode",
     [](Machine &m) {
       m.Start();
       return m.Platform().KeepPath(sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x17, 0)}));
     },
     imageauth::ORIGIN_OTHER},
    {"MalformedPath",
     [](Machine &m) {
       m.Start();
       // Works on a copy, so the machine's own disk path stays intact. Bytes 2 and 3 are the node
       // length; 0 is less than the 4-byte node header, and a walk that added it would never
       // advance.
       sim::dp::Bytes path = m.FixedDiskPath();
       path[2] = 0;  // first node's length 0
       path[3] = 0;
       return m.Platform().KeepPath(path);
     },
     imageauth::ORIGIN_OTHER},
    {"VolumeOfTrustedAreaInstalledLater",
     [](Machine &m) {
       // Address and size are 0, so the area can match by volume name only. The volume appears
       // after Start, so the driver has to pick it up when it is installed.
       StartWithAreas(m, {{TrustedVolume, 0, 0, FW_AREA_TRUSTED}});
       return FileIn(m, m.Platform().AddFirmwareVolume(Volume(TrustedVolume)));
     },
     imageauth::ORIGIN_FIRMWARE},
    {"VolumeOfAreaWithoutTrust",
     [](Machine &m) {
       // Identical to the case above except for the missing flag: being listed in an area is not
       // enough.
       StartWithAreas(m, {{TrustedVolume, 0, 0, 0}});
       return FileIn(m, m.Platform().AddFirmwareVolume(Volume(TrustedVolume)));
     },
     imageauth::ORIGIN_OTHER},
    {"VolumeOutsideEveryArea",
     [](Machine &m) {
       StartWithAreas(m, {{TrustedVolume, 0, 0, FW_AREA_TRUSTED}});
       return FileIn(m, m.Platform().AddFirmwareVolume(Volume(PlainVolume)));
     },
     imageauth::ORIGIN_OTHER},
    {"MemoryMappedVolumeAtTheEndOfATrustedArea",
     [](Machine &m) {
       // An unnamed volume has a memory-mapped path; its base is exactly
       // Address + Size of the area, which still counts as inside.
       sim::FirmwareVolume &fv = m.Platform().AddFirmwareVolume(Volume(std::nullopt));
       // The volume is added before Start because its base is needed to write the table. The area
       // bears another volume's name, so only the address range can match.
       StartWithAreas(m, {{PlainVolume, fv.Base() - 0x1000, 0x1000, FW_AREA_TRUSTED}});
       return FileIn(m, fv);
     },
     imageauth::ORIGIN_FIRMWARE},
    {"MemoryMappedVolumeJustPastATrustedArea",
     [](Machine &m) {
       sim::FirmwareVolume &fv = m.Platform().AddFirmwareVolume(Volume(std::nullopt));
       // One byte shorter than in the case above: the area ends at Base - 1, so the volume's base
       // is outside it.
       StartWithAreas(m, {{PlainVolume, fv.Base() - 0x1000, 0xFFF, FW_AREA_TRUSTED}});
       return FileIn(m, fv);
     },
     imageauth::ORIGIN_OTHER},
    {"VolumeExtractedFromATrustedVolume",
     [](Machine &m) {
       m.Platform().AddFirmwareVolume(Volume(TrustedVolume));
       sim::FirmwareVolume &inner = m.Platform().AddFirmwareVolume(Volume(InnerVolume));
       // The inner volume's name is in no area. The FV3 HOB ties its base and length to a file of
       // TrustedVolume and marks it as extracted, and trust comes through that link alone.
       StartWithAreas(m, {{TrustedVolume, 0, 0, FW_AREA_TRUSTED}},
                      sim::HobBuilder().Fv3(inner.Base(), inner.Length(), 0, true, TrustedVolume, DriverFile));
       return FileIn(m, inner);
     },
     imageauth::ORIGIN_FIRMWARE},
    {"VolumeOfAFileNotMarkedExtracted",
     [](Machine &m) {
       m.Platform().AddFirmwareVolume(Volume(TrustedVolume));
       sim::FirmwareVolume &inner = m.Platform().AddFirmwareVolume(Volume(InnerVolume));
       // Only the extracted flag differs from the case above, and without it the link to
       // TrustedVolume gives no trust.
       StartWithAreas(m, {{TrustedVolume, 0, 0, FW_AREA_TRUSTED}},
                      sim::HobBuilder().Fv3(inner.Base(), inner.Length(), 0, false, TrustedVolume, DriverFile));
       return FileIn(m, inner);
     },
     imageauth::ORIGIN_OTHER},
    {"VolumeNamedByAnFv2HobOfATrustedVolume",
     [](Machine &m) {
       m.Platform().AddFirmwareVolume(Volume(TrustedVolume));
       sim::FirmwareVolume &inner = m.Platform().AddFirmwareVolume(Volume(InnerVolume));
       // An FV2 HOB has no extracted flag, so naming the trusted volume is sufficient here.
       StartWithAreas(m, {{TrustedVolume, 0, 0, FW_AREA_TRUSTED}},
                      sim::HobBuilder().Fv2(inner.Base(), inner.Length(), TrustedVolume, DriverFile));
       return FileIn(m, inner);
     },
     imageauth::ORIGIN_FIRMWARE},
    {"ChildOfATrustedVolume",
     [](Machine &m) {
       sim::FirmwareVolume &outer = m.Platform().AddFirmwareVolume(Volume(TrustedVolume));
       sim::FirmwareVolume &inner = m.Platform().AddFirmwareVolume(Volume(InnerVolume));
       // No HOB describes the inner volume in this case; trust has to come from following its
       // parent handle to the outer one.
       inner.SetParentHandle(outer.Handle());
       StartWithAreas(m, {{TrustedVolume, 0, 0, FW_AREA_TRUSTED}});
       return FileIn(m, inner);
     },
     imageauth::ORIGIN_FIRMWARE},
    {"VolumesThatAreEachOthersParent",
     [](Machine &m) {
       sim::FirmwareVolume &a = m.Platform().AddFirmwareVolume(Volume(PlainVolume));
       sim::FirmwareVolume &b = m.Platform().AddFirmwareVolume(Volume(InnerVolume));
       // The parent handles form a loop, a to b to a, and with an empty area table nothing on it
       // is trusted. A search upwards has to notice this and end, or the test would hang.
       a.SetParentHandle(b.Handle());
       b.SetParentHandle(a.Handle());
       StartWithAreas(m, {});
       return FileIn(m, a);
     },
     imageauth::ORIGIN_OTHER},
    {"VolumeInstalledAfterReadyToBoot",
     [](Machine &m) {
       StartWithAreas(m, {{TrustedVolume, 0, 0, FW_AREA_TRUSTED}});
       // The area and volume are those of VolumeOfTrustedAreaInstalledLater, which yields
       // ORIGIN_FIRMWARE. Only this signal before the installation changes the result.
       m.ReadyToBoot();
       return FileIn(m, m.Platform().AddFirmwareVolume(Volume(TrustedVolume)));
     },
     imageauth::ORIGIN_OTHER},
};

class OriginTest : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginTest, ClassifiesThePath) {
  // The machine has to outlive the classification, since the path and the protocols found through
  // it belong to its platform.
  Machine m;
  EFI_DEVICE_PATH_PROTOCOL *path = GetParam().scene(m);
  EXPECT_EQ(imageauth::ClassifyImageOrigin(path), GetParam().expected) << sim::dp::ToText(path);
}

// The case name becomes part of the test name, so it has to be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Paths, OriginTest, ::testing::ValuesIn(OriginCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The table from the HOB is published for later drivers as a runtime copy.
TEST(FirmwareAreaTable, HobIsCopiedToARuntimeConfigurationTable) {
  Machine m;
  m.Platform().SetHobList(
      sim::HobBuilder()
          .GuidHob(FirmwareAreaTableGuid, AreaTableData({{TrustedVolume, 0x1000, 0x2000, FW_AREA_TRUSTED}}))
          .Build());
  // The HOB list is set first, then the reboot, then the driver entry, so that the entry runs in a
  // boot that starts with this list.
  m.Platform().Reboot();
  m.Start();
  auto *copy = static_cast<const uint8_t *>(m.Platform().FindConfigurationTable(FirmwareAreaTableGuid));
  ASSERT_NE(copy, nullptr);
  // The published copy begins with the HOB header, not with the table data, which is why the GUID
  // is looked for at the Name offset.
  EXPECT_EQ(std::memcmp(copy + offsetof(EFI_HOB_GUID_TYPE, Name), &FirmwareAreaTableGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(imageauth::Decisions().AreaCount, 1u);
}

// Sizes read from the table are checked before any entry is copied; the
// table is still republished as it was written, for those who read it
// their own way.
TEST(FirmwareAreaTable, InconsistentSizesLeaveTheTableEmptyAndRepublishIt) {
  struct Sizes {
    uint32_t dataSize, stride;
  };
  // In the first two pairs the stride, 0 or 4, is smaller than the data size of 40. In the last
  // two the stride of 48 is larger than the data sizes of 44 and 16. Each pair has to leave
  // AreaCount at 0.
  for (Sizes s : {Sizes{40, 0}, Sizes{40, 4}, Sizes{44, 48}, Sizes{16, 48}}) {
    SCOPED_TRACE(std::to_string(s.dataSize) + "/" + std::to_string(s.stride));
    Machine m;
    // Starts from a well-formed table with one trusted entry and overwrites just the two size
    // fields, so nothing else can explain the empty result.
    Bytes data = AreaTableData({{TrustedVolume, 0, 0, FW_AREA_TRUSTED}});
    std::memcpy(data.data() + sim::FirmwareAreaTableDataOffset(offsetof(FIRMWARE_AREA_TABLE_HEADER, EntryDataSize)),
                &s.dataSize, sizeof(s.dataSize));
    std::memcpy(data.data() + sim::FirmwareAreaTableDataOffset(offsetof(FIRMWARE_AREA_TABLE_HEADER, EntryStride)),
                &s.stride, sizeof(s.stride));
    m.Platform().SetHobList(sim::HobBuilder().GuidHob(FirmwareAreaTableGuid, data).Build());
    m.Platform().Reboot();
    m.Start();
    EXPECT_EQ(imageauth::Decisions().AreaCount, 0u);
    auto *copy = static_cast<const uint8_t *>(m.Platform().FindConfigurationTable(FirmwareAreaTableGuid));
    ASSERT_NE(copy, nullptr);
    uint16_t hobLength = 0;
    std::memcpy(&hobLength, copy + offsetof(EFI_HOB_GENERIC_HEADER, HobLength), sizeof(hobLength));
    // HobLength counts the HOB header as well as the data. It has to be right before the next line
    // uses it as the end of the bytes to compare.
    ASSERT_EQ(hobLength, sizeof(EFI_HOB_GUID_TYPE) + data.size());
    EXPECT_EQ(Bytes(copy + sizeof(EFI_HOB_GUID_TYPE), copy + hobLength), data);
  }
}

}  // namespace
}  // namespace decisions_test
