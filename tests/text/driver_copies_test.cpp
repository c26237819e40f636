// Each driver's own copy of device path to text, run on its own pool
// services, gives the same text as the host entry for every node kind.
#include <gtest/gtest.h>

#include "bootselect/core/devicepath_text.h"
#include "common/host/devicepath_text_host.h"
#include "common/host/host_pool.h"
#include "device_path_builder.h"
#include "imageauth/devicepath_text.h"
#include "node_cases.h"

namespace {

// Runs both drivers against one host pool. SetUp clears each driver's global state and points its
// boot services at the pool's table. TearDown checks that nothing is left allocated and then
// resets the state, so neither driver keeps a pointer to a pool about to be destroyed.
class DriverCopies : public testing::Test {
 protected:
  void SetUp() override {
    bootselect::ResetDriverState();
    imageauth::ResetDriverState();
    bootselect::State().Services.BootServices = pool_.Table();
    imageauth::State().Services.BootServices = pool_.Table();
  }
  void TearDown() override {
    EXPECT_EQ(pool_.Live(), 0u);
    EXPECT_EQ(pool_.BadFrees(), 0u);
    bootselect::ResetDriverState();
    imageauth::ResetDriverState();
  }

  // Copies the text before releasing it through the same driver's function, which returns the
  // buffer to the pool services that driver allocated from.
  static std::string Take(CHAR16 *text, void (*release)(void *)) {
    if (text == nullptr) return "<NULL>";
    std::string utf8 = common::host::Utf16ToUtf8(text);
    release(text);
    return utf8;
  }

  common::host::HostPool pool_;
};

TEST_F(DriverCopies, MatchTheHostEntryWithTheFlagsEachDriverUses) {
  for (const auto &c : text_test::NodeCases()) {
    SCOPED_TRACE(c.kind);
    const auto *path = text_test::AsPath(c.path);
    // The host entry is called with the same flags as the driver: full text for imageauth,
    // display-only text for bootselect.
    EXPECT_EQ(Take(imageauth::DevicePathToText(path, FALSE, TRUE), imageauth::PoolRelease),
              *common::host::DevicePathToUtf8(path, false, true));
    EXPECT_EQ(Take(bootselect::DevicePathToText(path, TRUE, TRUE), bootselect::PoolRelease),
              *common::host::DevicePathToUtf8(path, true, true));
  }
  EXPECT_EQ(bootselect::DevicePathToText(nullptr, TRUE, TRUE), nullptr);
  EXPECT_EQ(imageauth::DevicePathToText(nullptr, FALSE, TRUE), nullptr);
}

}  // namespace
