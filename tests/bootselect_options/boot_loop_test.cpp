// The boot loop on a machine with a GPT disk: full paths, hard-drive short
// forms expanded to their partition, the removable-media file, driver images
// skipped, and what happens right before StartImage.
#include "bootselect/boot/boot_loop.h"

#include "machine.h"
#include "sim/core/status_code_service.h"
#include "uefi/protocol/block_io.h"

namespace {

using namespace bootselect;
using namespace options_test;

// The hard-drive node alone, taken from a partition's device path.
Bytes HardDriveNode(const Bytes &partitionPath) {
  // last trails one node behind node, so when the walk meets the end node it holds the node just
  // before it. For a partition's path that is the hard-drive node. A path holding nothing but an
  // end node would give back that end node.
  const auto *node = dp::AsPath(partitionPath);
  const EFI_DEVICE_PATH_PROTOCOL *last = node;
  for (; !dp::IsEnd(node); node = dp::NextNode(node)) last = node;
  const auto *bytes = reinterpret_cast<const uint8_t *>(last);
  // The copy covers this one node and no end node. Tests that build a stored path wrap it with
  // dp::Path, which adds the end.
  return Bytes(bytes, bytes + dp::NodeLength(last));
}

// googletest builds a new fixture for each test, so no boot sees variables or image records left
// by another.
class BootLoopTest : public MachineTest {
 public:
  BootLoopTest() {
    // Partition 1 holds the loader and the driver, partition 2 just the removable-media file. With
    // no file name shared between them, the path of the started loader tells which partition was
    // chosen. The image members below are initialised before this body runs, although they are
    // declared after it.
    devices_.AddSata().AddDisk(
        0, {.backing = GptDisk({{Partition({{u"\\EFI\\os\\loader.efi", loader_}, {u"\\EFI\\os\\driver.efi", driver_}}),
                                 Partition({{u"\\EFI\\BOOT\\BOOTX64.EFI", fallback_}})}})});
    devices_.Install();
  }

  Bytes loader_ = PeImage(EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, 1);
  Bytes fallback_ = PeImage(EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, 2);
  // The subsystem is what marks this image as a driver. Its file sits beside the loader and is
  // reached by the same kind of full path, so the location cannot be the reason for skipping it.
  Bytes driver_ = PeImage(EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, 3);
};

TEST_F(BootLoopTest, FullPathBootsItsFile) {
  // Outside the boot: a boot the loader takes over never unwinds its frames.
  Bytes partition, partition2, shortForm;
  sim::BootEnd end = RunMachineBoot([&] {
    // In the path text, 4,1 are the type and subtype of a hard-drive node and 01 is the first body
    // byte, the low byte of the partition number. The fragment therefore selects partition 1.
    partition = PathOf(EFI_BLOCK_IO_PROTOCOL_GUID, "/Path(4,1,01");
    // The stored path runs from the root of the machine through the partition to the file, so it
    // needs no expansion.
    Store(1, LoadOption(1, u"os", dp::Append(dp::AsPath(partition), dp::FilePath(u"\\EFI\\os\\loader.efi"))));
    StoreOrder({1});
    BootLoop();
  });
  // This has to hold before the path is looked at, since loaderPath describes a loader that took
  // over. On failure the halt reason says how the boot ended instead.
  ASSERT_EQ(end.kind, sim::BootEnd::Kind::LoaderTookOver) << end.haltReason;
  EXPECT_NE(end.loaderPath.find("loader.efi"), std::string::npos) << end.loaderPath;
}

TEST_F(BootLoopTest, ShortFormOfAPartitionWithoutTheFileBootsItsRemovableMediaFile) {
  // Outside the boot: a boot the loader takes over never unwinds its frames.
  Bytes partition, partition2, shortForm;
  sim::BootEnd end = RunMachineBoot([&] {
    partition2 = PathOf(EFI_BLOCK_IO_PROTOCOL_GUID, "/Path(4,1,02");
    // The short form starts at the hard-drive node, with no controller or disk in front. It names
    // partition 2, which has no loader.efi, so expansion succeeds but the named file cannot be
    // found there.
    shortForm = dp::Path({HardDriveNode(partition2), dp::FilePath(u"\\EFI\\os\\loader.efi")});
    Store(1, LoadOption(1, u"short", shortForm));
    StoreOrder({1});
    BootLoop();
  });
  ASSERT_EQ(end.kind, sim::BootEnd::Kind::LoaderTookOver) << end.haltReason;
  // The two path checks belong together: the file name shows the fallback file was started, and
  // the node text shows the search stayed on partition 2 and did not wander to partition 1, where
  // loader.efi exists.
  EXPECT_NE(end.loaderPath.find("BOOTX64.EFI"), std::string::npos) << end.loaderPath;
  EXPECT_NE(end.loaderPath.find("Path(4,1,02"), std::string::npos) << "expanded to the second partition";
}

TEST_F(BootLoopTest, ShortFormBootsTheFileItNamesOnTheMatchingPartition) {
  Bytes partition1, shortForm;
  sim::BootEnd end = RunMachineBoot([&] {
    partition1 = PathOf(EFI_BLOCK_IO_PROTOCOL_GUID, "/Path(4,1,01");
    // The same file name as in the fallback test, but with the node of partition 1, where the file
    // exists. Here the named file has to win and no fallback is due.
    shortForm = dp::Path({HardDriveNode(partition1), dp::FilePath(u"\\EFI\\os\\loader.efi")});
    Store(1, LoadOption(1, u"short", shortForm));
    StoreOrder({1});
    BootLoop();
  });
  ASSERT_EQ(end.kind, sim::BootEnd::Kind::LoaderTookOver) << end.haltReason;
  EXPECT_NE(end.loaderPath.find("loader.efi"), std::string::npos) << end.loaderPath;
  // The stored option has no controller nodes. This checks that the path the loader started from
  // still runs through partition 1.
  EXPECT_NE(end.loaderPath.find("Path(4,1,01"), std::string::npos) << end.loaderPath;
}

TEST_F(BootLoopTest, ExpansionComparesPartitionNumberAndSignatureOnly) {
  InMachineBoot([&] {
    Bytes partition1 = PathOf(EFI_BLOCK_IO_PROTOCOL_GUID, "/Path(4,1,01");
    Bytes node = HardDriveNode(partition1);
    // In a hard-drive node the header takes bytes 0 to 3, the partition number 4 to 7, the start 8
    // to 15, the size 16 to 23 and the signature 24 to 39. Byte 12 is thus part of the start, and
    // the XOR is certain to change it.
    node[12] ^= 0xFF;  // another start: still the same partition
    EFI_DEVICE_PATH_PROTOCOL *expanded = ExpandHardDriveShortForm(dp::AsPath(node));
    ASSERT_NE(expanded, nullptr);
    // The result is the full path of the partition, equal to the one the node was taken from, and
    // not a copy of the altered node.
    EXPECT_TRUE(dp::Equal(expanded, dp::AsPath(partition1)));
    // The altered start stays in place. It was accepted a moment ago, so the null result can come
    // from the signature alone.
    node[24] ^= 0xFF;  // another signature: no partition
    EXPECT_EQ(ExpandHardDriveShortForm(dp::AsPath(node)), nullptr);
  });
}

TEST_F(BootLoopTest, DriverImageIsSkippedAndTheNextOptionBoots) {
  // Outside the boot: a boot the loader takes over never unwinds its frames.
  Bytes partition, partition2, shortForm;
  sim::BootEnd end = RunMachineBoot([&] {
    partition = PathOf(EFI_BLOCK_IO_PROTOCOL_GUID, "/Path(4,1,01");
    // This option points at a PCI function and names no file. It comes first, so the loop also has
    // to get past an option that yields nothing to start before it meets the driver.
    Store(1, LoadOption(1, u"missing", dp::Path({dp::PciRoot(0), dp::Pci(0x1C, 7)})));
    Store(2, LoadOption(1, u"driver", dp::Append(dp::AsPath(partition), dp::FilePath(u"\\EFI\\os\\driver.efi"))));
    Store(3, LoadOption(1, u"os", dp::Append(dp::AsPath(partition), dp::FilePath(u"\\EFI\\os\\loader.efi"))));
    StoreOrder({1, 2, 3});
    BootLoop();
  });
  ASSERT_EQ(end.kind, sim::BootEnd::Kind::LoaderTookOver) << end.haltReason;
  EXPECT_NE(end.loaderPath.find("loader.efi"), std::string::npos);
  // The flag stays false both when the driver was never loaded and when it was loaded but not
  // started. Either counts as skipped.
  bool driverStarted = false;
  for (const auto &record : p_.Images().Records()) {
    if (record.path.find("driver.efi") != std::string::npos) driverStarted = record.started;
  }
  EXPECT_FALSE(driverStarted);
  const sim::StoredVariable *current = Stored(u"BootCurrent");
  ASSERT_NE(current, nullptr);
  // BootCurrent has to name the option that booted. A value left from option 1 or 2 would show
  // that it was not brought up to date for the third attempt.
  EXPECT_EQ(current->data, Order({3}));
  // 0x6 is boot-service plus runtime access without the non-volatile bit, so the variable does not
  // outlive a reset.
  EXPECT_EQ(current->attributes, 0x6u);
}

TEST_F(BootLoopTest, BootCurrentPrecedesReadyToBootWhichPrecedesTheProgressCode) {
  // The event callback is a plain function pointer and cannot capture, so everything it needs or
  // reports travels through this struct by way of the context pointer.
  struct Seen {
    sim::Platform *platform;
    std::vector<uint8_t> bootCurrent;
    size_t progressCodes = 0;
    size_t progressAtSignal = 0;
    bool signalled = false;
  } seen{&p_, {}, 0, 0, false};
  // The first four bytes read as 0x4F420000 in little-endian order, the firmware tag, followed by
  // two bytes of real data.
  std::vector<uint8_t> optional = {0x00, 0x00, 0x42, 0x4F, 0x11, 0x22};
  // Outside the boot: a boot the loader takes over never unwinds its frames.
  Bytes partition, partition2, shortForm;
  sim::BootEnd end = RunMachineBoot([&] {
    // Taken inside the boot and before the loop, so that progress codes reported while the machine
    // came up are not counted against it.
    seen.progressCodes = p_.StatusCode().ProgressCodes().size();
    EFI_EVENT event = nullptr;
    // The event joins the ready-to-boot group and must exist before BootLoop runs, otherwise the
    // signal would pass unseen.
    p_.BootServices()->CreateEventEx(
        EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
        [](EFI_EVENT, void *context) EFIAPI {
          auto *s = static_cast<Seen *>(context);
          s->signalled = true;
          // The data is copied at the moment of the signal. Reading the variable after the boot
          // would show its value but not whether it was set before the signal.
          if (auto *v = s->platform->Variables().Find(u"BootCurrent", EFI_GLOBAL_VARIABLE)) s->bootCurrent = v->data;
          s->progressAtSignal = s->platform->StatusCode().ProgressCodes().size();
        },
        &seen, &EFI_EVENT_GROUP_READY_TO_BOOT, &event);
    partition = PathOf(EFI_BLOCK_IO_PROTOCOL_GUID, "/Path(4,1,01");
    Store(7, LoadOption(1, u"os", dp::Append(dp::AsPath(partition), dp::FilePath(u"\\EFI\\os\\loader.efi")), optional));
    StoreOrder({7});
    BootLoop();
  });
  ASSERT_EQ(end.kind, sim::BootEnd::Kind::LoaderTookOver) << end.haltReason;
  ASSERT_TRUE(seen.signalled);
  EXPECT_EQ(seen.bootCurrent, Order({7}));
  std::vector<EFI_STATUS_CODE_VALUE> codes = p_.StatusCode().ProgressCodes();
  EXPECT_EQ(seen.progressAtSignal, seen.progressCodes) << "no progress code before the signal";
  // The count at the signal equals the starting count and the final count is one higher, so the
  // single code came after the signal.
  ASSERT_EQ(codes.size(), seen.progressCodes + 1);
  EXPECT_EQ(codes.back(), 0x03051001u);
  const sim::LoadedImageRecord *loader = p_.Images().RecordOf(end.loaderImage);
  ASSERT_NE(loader, nullptr);
  EXPECT_EQ(loader->loadOptions, optional) << "the stored optional data, firmware tag included";
}

TEST_F(BootLoopTest, EmptyOptionalDataLeavesTheLoadOptionsAlone) {
  // The loader reports what its loaded image holds when it starts.
  struct Seen {
    // Both start values differ from the expected ones: a non-null pointer and a size of 0xFFFF.
    // The null and the zero checked at the end must therefore have been written by the probe.
    bool started = false;
    const void *options = &started;
    UINT32 size = 0xFFFF;
  } seen;
  // The host function runs in place of the loader's code and returns, so control comes back to
  // BootUefiOption. That is why this test can check a returned status where others look at how the
  // boot ended.
  p_.Images().SetBehaviour(loader_, sim::ImageBehaviour::Host("probe", [&seen](EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
                             void *li = nullptr;
                             st->BootServices->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &li);
                             seen.started = true;
                             seen.options = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(li)->LoadOptions;
                             seen.size = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(li)->LoadOptionsSize;
                             return EFI_SUCCESS;
                           }));
  InMachineBoot([&] {
    Bytes partition = PathOf(EFI_BLOCK_IO_PROTOCOL_GUID, "/Path(4,1,01");
    Bytes path = dp::Append(dp::AsPath(partition), dp::FilePath(u"\\EFI\\os\\loader.efi"));
    // A valid buffer with a size of zero separates the two conditions: the size has to decide, not
    // the pointer.
    uint8_t optional[4] = {1, 2, 3, 4};
    // Data at hand but none to give: the loaded image keeps what it had.
    EXPECT_EQ(BootUefiOption(dp::AsPath(path), 1, optional, 0), EFI_SUCCESS);
  });
  ASSERT_TRUE(seen.started);
  EXPECT_EQ(seen.options, nullptr);
  EXPECT_EQ(seen.size, 0u);
}

// A Boot#### rewritten after step 75 is read again by the loop: one whose
// path runs past its FilePathList (here into the optional data, where an end
// node waits) never reaches LoadImage, stays stored, and the next one boots.
TEST_F(BootLoopTest, AnOptionRewrittenWithABrokenPathIsSkippedNotDeleted) {
  Bytes partition;
  size_t loadsOfTheBrokenOne = 0;
  sim::BootEnd end = RunMachineBoot([&] {
    partition = PathOf(EFI_BLOCK_IO_PROTOCOL_GUID, "/Path(4,1,01");
    Bytes pciNode = dp::Pci(0x1C, 7);  // a 6-byte node: its last 2 bytes and the end node lie beyond the list
    // The list keeps the 4-byte node header, which still declares a length of 6. The node thus
    // runs 2 bytes past the end of a list that is 4 bytes long.
    Bytes list(pciNode.begin(), pciNode.begin() + 4);
    Bytes spill(pciNode.begin() + 4, pciNode.end());
    // With these bytes the spill holds the rest of the node and an end node. A walk that ignored
    // the list length would find a well-formed path, so only a check against that length can
    // reject the option.
    Append(spill, {0x7F, 0xFF, 0x04, 0x00});
    Store(1, LoadOption(1, u"rewritten", list, spill));
    Store(2, LoadOption(1, u"os", dp::Append(dp::AsPath(partition), dp::FilePath(u"\\EFI\\os\\loader.efi"))));
    StoreOrder({1, 2});
    BootLoop();
  });
  // The trace records service calls, so an attempt to load shows up here even if it failed and
  // left no image behind.
  for (const auto &t : p_.Trace())
    if (t.service == "LoadImage" && t.detail.find("Pci(0x1C,0x7)") != std::string::npos) ++loadsOfTheBrokenOne;
  ASSERT_EQ(end.kind, sim::BootEnd::Kind::LoaderTookOver) << end.haltReason;
  EXPECT_NE(end.loaderPath.find("loader.efi"), std::string::npos);
  EXPECT_EQ(loadsOfTheBrokenOne, 0u) << "the path was never handed to LoadImage";
  EXPECT_NE(Stored(u"Boot0001"), nullptr) << "skipped, not deleted";
  EXPECT_EQ(Stored(u"BootCurrent")->data, Order({2}));
}

TEST_F(BootLoopTest, MissingBootOrderEndsTheLoopWithTheReadError) {
  // No test step has stored BootOrder, so the status is that of reading a variable that does not
  // exist.
  InMachineBoot([&] { EXPECT_EQ(BootLoop(), EFI_NOT_FOUND); });
}

TEST_F(BootLoopTest, BbsOptionGoesToLegacyBootWhichFindsNoLegacyBios) {
  InMachineBoot([&] {
    // The five body bytes are a 16-bit device type of 2, a 16-bit status flag of 0 and an empty
    // description. The length is passed explicitly because the literal contains NUL bytes.
    Store(1, LoadOption(1, u"legacy", dp::Path({dp::Node(BBS_DEVICE_PATH, BBS_BBS_DP, "\x02\0\0\0\0", 5)})));
    StoreOrder({1});
    size_t images = p_.Images().Records().size();
    EXPECT_EQ(BootLoop(), EFI_NOT_FOUND);
    // A missing BootOrder gives the same status as above. The unchanged image count adds that the
    // option was not tried as a UEFI image on the way.
    EXPECT_EQ(p_.Images().Records().size(), images) << "nothing was loaded";
  });
}

}  // namespace
