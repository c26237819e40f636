// Deferral until the end of DXE, the deferred image list with its
// compaction at index 0, and the ready-to-lock halt after an image ran
// between the end of DXE and the lock.
#include <gtest/gtest.h>

#include "machine.h"
#include "uefi/protocol/deferred_image_load.h"

namespace decisions_test {
namespace {

struct ImageInfo {
  EFI_STATUS status;
  EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  BOOLEAN bootOption = FALSE;
  void *image = reinterpret_cast<void *>(1);
  UINTN size = 1;
};

ImageInfo Info(Machine &m, UINTN index) {
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *deferred = m.DeferredLoad();
  ImageInfo info{};
  info.status = deferred->GetImageInfo(deferred, index, &info.path, &info.image, &info.size, &info.bootOption);
  return info;
}

TEST(Deferral, NonFirmwareImagesWaitForTheEndOfDxeAndAreRememberedOnce) {
  Machine m;
  m.Start();
  Bytes image = SampleImage();
  EFI_DEVICE_PATH_PROTOCOL *rom = m.AddInRom();
  EXPECT_EQ(m.Authenticate(rom, image, TRUE), EFI_ACCESS_DENIED);
  EXPECT_EQ(m.Authenticate(rom, image, TRUE), EFI_ACCESS_DENIED);
  // The same path at another address is the same image.
  EXPECT_EQ(m.Authenticate(m.AddInRom(), image, TRUE), EFI_ACCESS_DENIED);
  EXPECT_EQ(m.Authenticate(m.FixedDiskFile(), image, FALSE), EFI_ACCESS_DENIED);
  // Trusted firmware is neither deferred nor counted as a late image.
  EXPECT_EQ(m.Authenticate(m.EmbeddedRom(), image), EFI_SUCCESS);
  EXPECT_EQ(m.Authenticate(nullptr, image), EFI_SUCCESS);

  ImageInfo first = Info(m, 0);
  ASSERT_EQ(first.status, EFI_SUCCESS);
  EXPECT_EQ(sim::dp::ToText(first.path), sim::dp::ToText(rom));
  EXPECT_NE(first.path, rom);  // the driver's own copy
  EXPECT_TRUE(first.bootOption);
  EXPECT_EQ(first.image, nullptr);
  EXPECT_EQ(first.size, 0u);
  ImageInfo second = Info(m, 1);
  ASSERT_EQ(second.status, EFI_SUCCESS);
  EXPECT_EQ(sim::dp::ToText(second.path), sim::dp::ToText(m.FixedDiskFile()));
  EXPECT_FALSE(second.bootOption);
  EXPECT_EQ(Info(m, 2).status, EFI_NOT_FOUND);
  EXPECT_FALSE(imageauth::Decisions().ImageDispatchedAfterEndOfDxe);
}

TEST(Deferral, IndexZeroDropsImagesLoadedAgainAfterTheEndOfDxe) {
  Machine m;
  m.Start();
  Bytes image = SampleImage();
  EFI_DEVICE_PATH_PROTOCOL *rom = m.AddInRom(), *disk = m.FixedDiskFile(), *stick = m.UsbStickFile();
  for (EFI_DEVICE_PATH_PROTOCOL *path : {rom, disk, stick}) EXPECT_EQ(m.Authenticate(path, image), EFI_ACCESS_DENIED);
  ImageInfo kept = Info(m, 0);
  m.EndOfDxe();
  // Past the end of DXE the handlers decide (verification is not armed).
  EXPECT_EQ(m.Authenticate(disk, image), EFI_SUCCESS);
  EXPECT_TRUE(imageauth::Decisions().ImageDispatchedAfterEndOfDxe);
  // Only a query for index 0 compacts.
  EXPECT_EQ(sim::dp::ToText(Info(m, 1).path), sim::dp::ToText(disk));
  EXPECT_EQ(sim::dp::ToText(Info(m, 0).path), sim::dp::ToText(rom));
  EXPECT_EQ(sim::dp::ToText(Info(m, 1).path), sim::dp::ToText(stick));
  EXPECT_EQ(Info(m, 2).status, EFI_NOT_FOUND);
  // A path handed out before stays valid.
  EXPECT_EQ(sim::dp::ToText(kept.path), sim::dp::ToText(rom));

  EXPECT_EQ(m.Authenticate(rom, image), EFI_SUCCESS);
  EXPECT_EQ(m.Authenticate(stick, image), EFI_SUCCESS);
  EXPECT_EQ(Info(m, 0).status, EFI_NOT_FOUND);
}

TEST(Deferral, GetImageInfoRefusesNullArguments) {
  Machine m;
  m.Start();
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *deferred = m.DeferredLoad();
  EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  void *image = nullptr;
  UINTN size = 0;
  BOOLEAN boot = FALSE;
  EXPECT_EQ(deferred->GetImageInfo(nullptr, 0, &path, &image, &size, &boot), EFI_INVALID_PARAMETER);
  EXPECT_EQ(deferred->GetImageInfo(deferred, 0, nullptr, &image, &size, &boot), EFI_INVALID_PARAMETER);
  EXPECT_EQ(deferred->GetImageInfo(deferred, 0, &path, nullptr, &size, &boot), EFI_INVALID_PARAMETER);
  EXPECT_EQ(deferred->GetImageInfo(deferred, 0, &path, &image, nullptr, &boot), EFI_INVALID_PARAMETER);
  EXPECT_EQ(deferred->GetImageInfo(deferred, 0, &path, &image, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(deferred->GetImageInfo(deferred, 0, &path, &image, &size, &boot), EFI_NOT_FOUND);
}

// Deferral does not depend on Secure Boot: armed or not, on or off.
TEST(Deferral, AppliesWhateverTheSecureBootState) {
  for (uint8_t secureBoot : {0, 1}) {
    Machine m;
    m.SetSecureBoot(secureBoot);
    m.Start();
    m.Arm();
    EXPECT_EQ(m.Authenticate(m.UsbStickFile(), SampleImage()), EFI_ACCESS_DENIED) << int(secureBoot);
  }
}

struct HaltCase {
  const char *name;
  bool loadBetween;  // an image loaded after the end of DXE, before ready-to-lock
  bool loadAfter;    // an image loaded after ready-to-lock
  bool halts;
};

class ReadyToLockTest : public ::testing::TestWithParam<HaltCase> {};

TEST_P(ReadyToLockTest, HaltsOnlyAfterAnImageRanBeforeTheLock) {
  const HaltCase &c = GetParam();
  Machine m;
  bool reachedEnd = false;
  sim::BootEnd end = m.Platform().RunBoot([&] {
    m.Start();
    m.EndOfDxe();
    if (c.loadBetween) {
      EXPECT_EQ(m.Authenticate(m.FixedDiskFile(), SampleImage()), EFI_SUCCESS);
    }
    // A firmware image is no reason to stop.
    EXPECT_EQ(m.Authenticate(m.EmbeddedRom(), SampleImage()), EFI_SUCCESS);
    m.ReadyToLock();
    if (c.loadAfter) {
      EXPECT_EQ(m.Authenticate(m.FixedDiskFile(), SampleImage()), EFI_SUCCESS);
    }
    // The check runs once: a second ready-to-lock is not looked at.
    m.ReadyToLock();
    reachedEnd = true;
  });
  EXPECT_EQ(end.kind, c.halts ? sim::BootEnd::Kind::Halt : sim::BootEnd::Kind::Returned);
  EXPECT_EQ(reachedEnd, !c.halts);
  size_t errors = 0;
  for (const sim::StatusCodeRecord &r : m.Platform().StatusCode().Records()) {
    if (r.type != imageauth::ReadyToLockErrorType) continue;
    ++errors;
    EXPECT_EQ(r.value, imageauth::ReadyToLockErrorValue);
    EXPECT_EQ(r.instance, 0u);
    ASSERT_TRUE(r.callerId.has_value());
    EXPECT_TRUE(GuidEqual(*r.callerId, imageauth::ImageAuthCallerIdGuid));
    EXPECT_TRUE(r.data.empty());
  }
  EXPECT_EQ(errors, c.halts ? 1u : 0u);
  if (c.halts) {
    EXPECT_EQ(end.haltErrorCode, imageauth::ReadyToLockErrorValue);
  }
}

INSTANTIATE_TEST_SUITE_P(Boots, ReadyToLockTest,
                         ::testing::Values(HaltCase{"ImageBetweenEndOfDxeAndLock", true, false, true},
                                           HaltCase{"ImageOnlyAfterTheLock", false, true, false},
                                           HaltCase{"NoLateImage", false, false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace decisions_test
