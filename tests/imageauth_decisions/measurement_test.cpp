// What the measured-boot driver is asked to measure: the image with its
// preferred address and subsystem, and before it the partition table of the
// disk it comes from when PCD 505 or the TCG protocol asks for it.
#include <gtest/gtest.h>

#include "machine.h"
#include "sim/devices/block_device.h"
#include "sim/devices/device_path_nodes.h"
#include "sim/image/pe_builder.h"
#include "sim/components/component_trace.h"
#include "sim/components/image_measurement_driver.h"
#include "sim/storage/disk_builder.h"

namespace decisions_test {
namespace {

using Kind = sim::MeasurementEvent::Kind;

// Builds a 4 MiB memory disk holding a GPT with one unformatted partition. A build failure is
// reported through EXPECT, which does not stop the test, so the zero-filled disk of the same size
// stands in and keeps the empty optional from being dereferenced.
sim::devices::Media GptDisk() {
  sim::storage::DiskSpec spec;
  spec.sizeBytes = 4ull << 20;
  sim::storage::PartitionSpec partition;
  partition.format = false;
  spec.partitions.push_back(partition);
  std::string error;
  auto bytes = sim::storage::BuildDisk(spec, &error);
  EXPECT_TRUE(bytes) << error;
  sim::devices::Media media;
  media.backing = sim::storage::MakeMemoryDisk(bytes ? *bytes : Bytes(4 << 20));
  return media;
}

// One mebibyte of zeros has neither a protective MBR nor a GPT header, so measuring its partition
// table ends in EFI_UNSUPPORTED.
sim::devices::Media BlankDisk() {
  sim::devices::Media media;
  media.backing = sim::storage::MakeMemoryDisk(Bytes(1 << 20, 0));
  return media;
}

// The values are arbitrary: they only fill the hard-drive nodes, and no test compares them.
const uint8_t PartitionSignature[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

class MeasurementTest : public ::testing::Test {
 protected:
  // A disk whose whole-disk block I/O sits at PciRoot/Pci(0x1D)/NVMe.
  void AddDisk(sim::devices::Media media, const sim::dp::Bytes &path) {
    disks_.push_back(std::make_unique<sim::devices::BlockDevice>(media));
    m_.Platform().AddHandle(path, {{EFI_BLOCK_IO_PROTOCOL_GUID, disks_.back()->BlockIo()}});
  }
  sim::dp::Bytes DiskPath() {
    return sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x1D, 0), sim::devices::nodes::Nvme(1, 0)});
  }
  sim::dp::Bytes WithNodes(const sim::dp::Bytes &path, std::initializer_list<sim::dp::Bytes> nodes) {
    // The last 4 bytes are the end node. They are cut off, the new nodes go in their place and a
    // fresh end node closes the path, so path must already be terminated and the nodes must not
    // bring end nodes of their own.
    sim::dp::Bytes out(path.begin(), path.end() - 4);
    for (const auto &n : nodes) out.insert(out.end(), n.begin(), n.end());
    sim::dp::Bytes end = sim::dp::End();
    out.insert(out.end(), end.begin(), end.end());
    return out;
  }
  sim::dp::Bytes Hd(uint32_t number) {
    return sim::devices::nodes::HardDrive(number, 2048, 4096, PartitionSignature, 2, 2);
  }
  void Boot() {
    // The measurement driver is installed before imageauth starts. Tests add their disks, PCD 505
    // or the TCG protocol before calling this, so all of it is in place when the entry point runs.
    measured_.Install(m_.Bs());
    m_.Start();
    m_.EndOfDxe();
  }
  std::vector<Kind> Kinds() const {
    std::vector<Kind> kinds;
    // Keeps only the order of the events. Tests assert on this list first, so that a missing event
    // stops them before they index Events().
    for (const auto &e : measured_.Events()) kinds.push_back(e.kind);
    return kinds;
  }

  Machine m_;
  sim::ImageMeasurementDriver measured_;
  // Held by pointer so that each device stays at its address when the vector grows; the platform
  // was given the block I/O pointer inside it.
  std::vector<std::unique_ptr<sim::devices::BlockDevice>> disks_;
};

TEST_F(MeasurementTest, PartitionTableBeforeTheImageWhenThePcdAsks) {
  AddDisk(GptDisk(), DiskPath());
  m_.Platform().Pcd().SetBool(505, true);
  Boot();
  // The base lies above 4 GiB, so a value cut to 32 bits would arrive as 0x80000000 and fail the
  // linkTimeBase check below.
  Bytes image = sim::PeBuilder()
                    .ImageBase(0x180000000)
                    .Subsystem(EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER)
                    .AddSection(".text", Bytes(0x200, 0xC3))
                    .Build();
  sim::dp::Bytes file = WithNodes(DiskPath(), {Hd(1), sim::dp::FilePath(u"\\EFI\\app.efi")});
  ASSERT_EQ(m_.Authenticate(m_.Platform().KeepPath(file), image), EFI_SUCCESS);
  ASSERT_EQ(Kinds(), (std::vector<Kind>{Kind::GptTable, Kind::PeImage}));
  const sim::MeasurementEvent &table = measured_.Events()[0];
  // The table event carries the path up to, but not including, the hard-drive node: the whole
  // disk, not the partition or the file.
  EXPECT_EQ(table.path, sim::dp::ToText(sim::dp::AsPath(DiskPath())));
  EXPECT_EQ(table.status, EFI_SUCCESS);
  EXPECT_EQ(table.partitionEntries, 128u);
  const sim::MeasurementEvent &pe = measured_.Events()[1];
  EXPECT_EQ(pe.path, sim::dp::ToText(sim::dp::AsPath(file)));
  EXPECT_EQ(pe.imageSize, image.size());
  EXPECT_EQ(pe.linkTimeBase, 0x180000000u);
  EXPECT_EQ(pe.imageType, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  // Both calls are in the platform trace, where bootsim --trace shows them.
  std::vector<std::string> calls;
  // The trace holds other services too, so only component calls are kept before the order is
  // compared.
  for (const auto &t : m_.Platform().Trace())
    if (sim::components::IsComponentCall(t.service)) calls.push_back(t.service);
  EXPECT_EQ(calls, (std::vector<std::string>{"component:ImageMeasurement.MeasureGptTable",
                                             "component:ImageMeasurement.MeasurePeImage"}));
}

TEST_F(MeasurementTest, OnlyTheImageWithoutPcdOrTcg) {
  // The disk does carry a GPT, so the missing table event can only come from nobody asking for it.
  AddDisk(GptDisk(), DiskPath());
  Boot();
  sim::dp::Bytes file = WithNodes(DiskPath(), {Hd(1), sim::dp::FilePath(u"\\EFI\\app.efi")});
  ASSERT_EQ(m_.Authenticate(m_.Platform().KeepPath(file), SampleImage()), EFI_SUCCESS);
  EXPECT_EQ(Kinds(), (std::vector<Kind>{Kind::PeImage}));
}

TEST_F(MeasurementTest, TcgProtocolAloneAsksForThePartitionTable) {
  AddDisk(GptDisk(), DiskPath());
  // The interface is just the address of an int with no functions behind it: the presence of the
  // protocol has to be enough. PCD 505 is left alone here, so this is the only request for the
  // table.
  static int tcg = 0;
  m_.Platform().AddHandle({{EFI_TCG_PROTOCOL_GUID, &tcg}});
  Boot();
  sim::dp::Bytes file = WithNodes(DiskPath(), {Hd(1), sim::dp::FilePath(u"\\EFI\\app.efi")});
  ASSERT_EQ(m_.Authenticate(m_.Platform().KeepPath(file), SampleImage()), EFI_SUCCESS);
  EXPECT_EQ(Kinds(), (std::vector<Kind>{Kind::GptTable, Kind::PeImage}));
}

// The outer disk carries no GPT (the driver refuses it); the walk goes on to
// the next hard-drive node, whose prefix is a disk of its own.
TEST_F(MeasurementTest, FailedTableMovesTheWalkToTheNextHardDriveNode) {
  AddDisk(BlankDisk(), DiskPath());
  sim::dp::Bytes inner = WithNodes(DiskPath(), {Hd(1)});
  AddDisk(GptDisk(), inner);
  m_.Platform().Pcd().SetBool(505, true);
  Boot();
  // The file path is disk/HD(1)/HD(2)/app.efi. The prefix before HD(1) is the blank disk, which
  // fails; the prefix before HD(2) is inner, which has a GPT and succeeds.
  sim::dp::Bytes file = WithNodes(inner, {Hd(2), sim::dp::FilePath(u"\\EFI\\app.efi")});
  ASSERT_EQ(m_.Authenticate(m_.Platform().KeepPath(file), SampleImage()), EFI_SUCCESS);
  ASSERT_EQ(Kinds(), (std::vector<Kind>{Kind::GptTable, Kind::GptTable, Kind::PeImage}));
  // A refused table still leaves an event with its status, and it does not keep the image from
  // being measured or authenticated.
  EXPECT_EQ(measured_.Events()[0].status, EFI_UNSUPPORTED);
  EXPECT_EQ(measured_.Events()[1].path, sim::dp::ToText(sim::dp::AsPath(inner)));
  EXPECT_EQ(measured_.Events()[1].status, EFI_SUCCESS);
}

TEST_F(MeasurementTest, FirmwareImagesAreNotMeasuredAndImagesWithoutPathAre) {
  Boot();
  EXPECT_EQ(m_.Authenticate(m_.EmbeddedRom(), SampleImage()), EFI_SUCCESS);
  EXPECT_TRUE(measured_.Events().empty());
  // No event existed up to here, so the single one asserted next belongs to the image passed
  // without a path.
  EXPECT_EQ(m_.Authenticate(nullptr, SampleImage()), EFI_SUCCESS);
  ASSERT_EQ(Kinds(), (std::vector<Kind>{Kind::PeImage}));
  EXPECT_FALSE(measured_.Events()[0].hadPath);
}

// Header validation decides even with Secure Boot off: a TE image passes
// and is measured, a broken one is refused.
TEST_F(MeasurementTest, HeaderValidationRefusesBrokenImagesWhateverTheSecureBootState) {
  m_.SetSecureBoot(0);
  Boot();
  m_.Arm();
  Bytes te = sim::PeBuilder()
                 .Kind(sim::PeKind::Te)
                 .Subsystem(EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION)
                 .AddSection(".text", Bytes(0x200, 0xC3))
                 .Build();
  EXPECT_EQ(m_.Authenticate(m_.FixedDiskFile(), te), EFI_SUCCESS);
  ASSERT_EQ(Kinds(), (std::vector<Kind>{Kind::PeImage}));
  Bytes broken = SampleImage();
  // Relies on the builder placing the PE header at 0x80; the write turns the "PE" signature into
  // "XE". If that layout changes, this offset has to follow.
  broken[0x80] = 'X';  // the PE signature
  EXPECT_EQ(m_.Authenticate(m_.FixedDiskFile(), broken), EFI_UNSUPPORTED);
  // Still the one event of the TE image: the broken image was refused without being measured.
  EXPECT_EQ(measured_.Events().size(), 1u);
}

}  // namespace
}  // namespace decisions_test
