// Where the shared services imageauth uses differ from bootselect's.
#include <gtest/gtest.h>

#include "common/host/host_pool.h"
#include "imageauth/shared_services.h"
#include "sim/platform.h"

namespace authtest {
namespace {

TEST(ImageAuthSharedServices, OnlyWellFormedPathsAreSizedAndCopied) {
  common::host::HostPool pool;
  imageauth::ResetDriverState();
  imageauth::State().Services.BootServices = pool.Table();
  // A node whose length is shorter than its own header.
  std::vector<uint8_t> malformed = sim::dp::Path({sim::dp::PciRoot(0), sim::dp::FilePath(u"\\a.efi")});
  // Bytes 2 and 3 of a node are its little-endian length. The high byte is already 0, so the
  // length becomes 3, one less than the 4-byte node header.
  malformed[2] = 0x03;
  auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(malformed.data());
  EXPECT_EQ(imageauth::DpSizeIfWellFormed(path), 0u);
  EXPECT_EQ(imageauth::DpCloneIfWellFormed(path), nullptr);
  EXPECT_NE(common::DpSize(path), 0u) << "bootselect's rule sizes what the walk can follow";
  std::vector<uint8_t> sound = sim::dp::Path({sim::dp::PciRoot(0), sim::dp::FilePath(u"\\a.efi")});
  EXPECT_EQ(imageauth::DpSizeIfWellFormed(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(sound.data())),
            sound.size());
  auto *soundPath = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(sound.data());
  EFI_DEVICE_PATH_PROTOCOL *copy = imageauth::DpCloneIfWellFormed(soundPath);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(common::CompareBytes(copy, sound.data(), sound.size()), 0);
  // The copy comes from the driver's pool, so it has to go back before the live count is read. A
  // count of 0 also shows that the refused clone above left nothing allocated.
  imageauth::PoolRelease(copy);
  EXPECT_EQ(pool.Live(), 0u);
  // The driver state still points at pool's table, which is about to go out of scope.
  imageauth::ResetDriverState();
}

int g_notified = 0;
void EFIAPI CountNotify(EFI_EVENT, void *) { ++g_notified; }

TEST(ImageAuthSharedServices, ProtocolNotificationAlsoSeesEarlierInstances) {
  sim::Platform platform;
  imageauth::ResetDriverState();
  imageauth::State().Services.SystemTable = platform.SystemTable();
  imageauth::State().Services.BootServices = platform.BootServices();
  static constexpr EFI_GUID Guid = MakeGuid("5E1C0E42-7A0B-4C57-9D1F-2B7F0C3A9E11");
  int marker = 0;
  // This handle exists before the registration, so the count of 1 has to come from the signal
  // given at registration; the second handle then raises it to 2.
  platform.AddHandle({{Guid, &marker}});
  g_notified = 0;
  EFI_EVENT event = nullptr;
  void *registration = nullptr;
  ASSERT_EQ(imageauth::NotifyOnProtocol(&Guid, CountNotify, &event, &registration), EFI_SUCCESS);
  EXPECT_EQ(g_notified, 1) << "signalled once at registration";
  platform.AddHandle({{Guid, &marker}});
  EXPECT_EQ(g_notified, 2);
  imageauth::ResetDriverState();
}

}  // namespace
}  // namespace authtest
