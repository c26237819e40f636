// A simulated machine with bootselect loaded, and small builders for stored
// load options, for the boot option tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bootselect/core/boot_flow.h"
#include "bootselect/options/boot_option_list.h"
#include "hw/host/registry.h"
#include "sim/core/device_path_util.h"
#include "sim/machine/machine.h"
#include "sim/platform.h"
#include "zynboot/platform_data.h"

extern "C" EFI_STATUS EFIAPI BootSelectEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace options_test {

namespace dp = sim::dp;
using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }

// An EFI_LOAD_OPTION written by hand, field by field.
inline Bytes LoadOption(uint32_t attributes, std::u16string_view description, const Bytes &paths,
                        const Bytes &optional = {}) {
  Bytes b;
  Put32(b, attributes);
  Put16(b, static_cast<uint16_t>(paths.size()));
  for (char16_t c : description) Put16(b, c);
  Put16(b, 0);
  Append(b, paths);
  Append(b, optional);
  return b;
}

inline Bytes Tag(uint32_t tag) {
  Bytes b;
  Put32(b, tag);
  return b;
}

// A nested group member: tag, length, then the member's own load option.
inline Bytes Nested(const Bytes &inner) {
  Bytes b;
  Put32(b, 0x4F4E0000);
  Put32(b, static_cast<uint32_t>(inner.size() + 8));
  Append(b, inner);
  return b;
}

inline Bytes Order(std::initializer_list<uint16_t> numbers) {
  Bytes b;
  for (uint16_t n : numbers) Put16(b, n);
  return b;
}

inline std::u16string BootName(uint16_t number) {
  char text[16];
  std::snprintf(text, sizeof(text), "Boot%04X", number);
  return dp::Ucs2(text);
}

// A "Setup" that allows every kind of boot device: UEFI boot, the built-in
// shell, optical, network and USB devices.
inline Bytes BootSetup() {
  Bytes setup(SetupVariableSize, 0);
  for (size_t offset : {0xF3A, 0xF3F, 0xF40, 0xF41, 0xF42}) setup[offset] = 1;
  return setup;
}

class OptionsTest : public ::testing::Test {
 public:
  OptionsTest() {
    p_.Variables().Preload(u"Setup", SetupVariableGuid, 0x7, BootSetup());
    // The ACPI power-management timer the driver entry calibrates against:
    // 24 bits, counting on with every read.
    timer_ = hw::host::Registry::Instance().ClaimIo(
        0x1808, 4, {[this](uint64_t, unsigned) -> uint64_t { return (ticks_ += 64) & 0xFFFFFF; }, nullptr}, "pm-timer");
  }
  ~OptionsTest() override { hw::host::Registry::Instance().Release(timer_); }

  // Runs body inside one boot, after the driver entry.
  void InBoot(const std::function<void()> &body) {
    sim::BootEnd end = machine_.RunBoot([&] {
      image_ = p_.CreateDriverImage(u"bootselect");
      BootSelectEntryPoint(image_, p_.SystemTable());
      body();
    });
    ASSERT_EQ(end.kind, sim::BootEnd::Kind::Returned) << end.haltReason;
  }

  void Store(uint16_t number, const Bytes &option) {
    p_.Variables().Preload(BootName(number), EFI_GLOBAL_VARIABLE, 0x7, option);
  }
  void StoreOrder(std::initializer_list<uint16_t> numbers) {
    p_.Variables().Preload(u"BootOrder", EFI_GLOBAL_VARIABLE, 0x7, Order(numbers));
  }
  // "Setup" with the CSM policy bytes (0xD84..0xD88) set, the rest zero.
  void StoreCsmSetup(std::array<uint8_t, 5> policy, uint32_t attributes = 0x7) {
    Bytes setup(SetupVariableSize, 0);
    std::copy(policy.begin(), policy.end(), setup.begin() + 0xD84);
    p_.Variables().Preload(u"Setup", SetupVariableGuid, attributes, setup);
  }
  const sim::StoredVariable *Stored(std::u16string_view name) { return p_.Variables().Find(name, EFI_GLOBAL_VARIABLE); }
  std::vector<uint16_t> StoredOrder() {
    std::vector<uint16_t> order;
    if (const sim::StoredVariable *v = Stored(u"BootOrder")) {
      for (size_t i = 0; i + 1 < v->data.size(); i += 2) order.push_back(v->data[i] | (v->data[i + 1] << 8));
    }
    return order;
  }

  // The records of the list, in order.
  static std::vector<bootselect::BootOption *> Records() {
    std::vector<bootselect::BootOption *> out;
    for (auto *o = bootselect::Options().Head; o != nullptr; o = o->Forward) out.push_back(o);
    return out;
  }
  static std::u16string Text(const CHAR16 *s) { return s == nullptr ? std::u16string() : std::u16string(s); }

  sim::machine::Machine machine_;
  sim::Platform &p_ = machine_.Platform();
  EFI_HANDLE image_ = nullptr;
  uint64_t ticks_ = 0;
  int timer_ = 0;
};

}  // namespace options_test
