// A boot-services table that only has pool services, for the shared services
// that need nothing else. Counts live buffers so a test can catch a leak or a
// release of something never allocated.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "bootselect/core/driver_state.h"

namespace bootselect_test {

class HostPool {
 public:
  HostPool() {
    table_.AllocatePool = &HostPool::Allocate;
    table_.FreePool = &HostPool::Free;
    current_ = this;
  }
  ~HostPool() { current_ = nullptr; }

  EFI_BOOT_SERVICES *Table() { return &table_; }
  size_t Live() const { return live_.size(); }
  unsigned BadFrees() const { return badFrees_; }
  // The next n allocations fail.
  void FailNext(unsigned n) { failures_ = n; }

 private:
  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
    if (current_->failures_ > 0) {
      --current_->failures_;
      return EFI_OUT_OF_RESOURCES;
    }
    *buffer = std::malloc(size == 0 ? 1 : size);
    current_->live_.insert(*buffer);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Free(void *buffer) {
    if (current_->live_.erase(buffer) == 0) {
      ++current_->badFrees_;
      return EFI_INVALID_PARAMETER;
    }
    std::free(buffer);
    return EFI_SUCCESS;
  }

  static inline HostPool *current_ = nullptr;
  EFI_BOOT_SERVICES table_{};
  std::set<void *> live_;
  unsigned failures_ = 0;
  unsigned badFrees_ = 0;
};

// Driver state reset, with the host pool as the only boot service.
class HostPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bootselect::ResetDriverState();
    bootselect::gDriverState.BootServices = pool_.Table();
  }
  void TearDown() override {
    EXPECT_EQ(pool_.BadFrees(), 0u);
    bootselect::ResetDriverState();
  }
  HostPool pool_;
};

}  // namespace bootselect_test
