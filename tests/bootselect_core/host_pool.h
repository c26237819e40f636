// Driver state reset, with a host pool as the only boot service, for the
// shared services that need nothing else.
#pragma once

#include <gtest/gtest.h>

#include "bootselect/core/driver_state.h"
#include "common/host/host_pool.h"

namespace bootselect_test {

class HostPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bootselect::ResetDriverState();
    bootselect::gDriverState.Services.BootServices = pool_.Table();
  }
  void TearDown() override {
    EXPECT_EQ(pool_.BadFrees(), 0u);
    bootselect::ResetDriverState();
  }
  common::host::HostPool pool_;
};

}  // namespace bootselect_test
