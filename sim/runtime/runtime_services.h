// EFI_RUNTIME_SERVICES of the simulated platform. The table's EFIAPI entries
// reach the instance made current with MakeCurrent(); the platform does that
// when a boot starts, so firmware code always talks to this boot's store.
//
//   sim::VariableStore vars;  sim::Clock clock;
//   sim::RuntimeServices rt(vars, clock);
//   rt.SetResetHandler([&](EFI_RESET_TYPE type, EFI_STATUS status, std::span<const uint8_t> data) {
//     platform.EndBootWithReset(type, status, data);   // must not return
//   });
//   rt.MakeCurrent();
//   systemTable.RuntimeServices = rt.Table();
//
// ResetSystem never returns to firmware: when no handler is installed, or the
// handler returns, the process aborts with a message, because continuing
// after a reset would run firmware code that real hardware never runs.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "sim/runtime/clock.h"
#include "sim/runtime/variable_store.h"
#include "uefi/uefi.h"

namespace sim {

struct ResetRecord {
  EFI_RESET_TYPE type = EfiResetCold;
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<uint8_t> data;
};

class RuntimeServices {
 public:
  using ResetHandler = std::function<void(EFI_RESET_TYPE, EFI_STATUS, std::span<const uint8_t>)>;

  RuntimeServices(VariableStore &variables, Clock &clock);
  ~RuntimeServices();
  RuntimeServices(const RuntimeServices &) = delete;
  RuntimeServices &operator=(const RuntimeServices &) = delete;

  EFI_RUNTIME_SERVICES *Table() { return &table_; }
  void MakeCurrent();
  static RuntimeServices *Current();

  void SetResetHandler(ResetHandler handler) { resetHandler_ = std::move(handler); }

  VariableStore &Variables() { return variables_; }
  Clock &TimeSource() { return clock_; }
  // The high 32 bits of the monotonic counter persist across boots in real
  // firmware; the platform increments this at each boot.
  uint32_t &HighMonotonicCount() { return highMonotonic_; }

  // Recomputes the header CRC32 (after a test patched the table).
  void UpdateCrc();

 private:
  friend struct RuntimeThunks;
  VariableStore &variables_;
  Clock &clock_;
  ResetHandler resetHandler_;
  uint32_t highMonotonic_ = 0;
  EFI_RUNTIME_SERVICES table_{};
};

// CRC32 (IEEE 802.3, as CalculateCrc32 and table headers use it).
uint32_t Crc32(std::span<const uint8_t> data);
// Fills Hdr.CRC32 of a table of headerSize bytes: CRC computed with the field 0.
void SetTableCrc(EFI_TABLE_HEADER *header);

}  // namespace sim
