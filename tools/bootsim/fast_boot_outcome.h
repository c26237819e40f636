// What step 21 said of a fast boot, read back from the outcome progress code
// the boot driver reports (zynboot/fast_boot.h) by a reader of our own, so a
// record the driver lays out wrongly shows as malformed instead of being
// decoded the way it was written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "uefi/uefi.h"

namespace bootsim {

struct FastBootOutcomeReport {
  std::optional<unsigned> step;  // the step that reported it; nullopt outside a step
  size_t traceIndex = 0;         // its ReportStatusCode entry in the platform trace
  // "refused_at_pre_check", "refused_at_entry", "handed_off", "launching";
  // "unreadable" when the record holds no outcome that can be read.
  std::string kind = "unreadable";
  uint32_t number = 0;  // the pre-check or the sequence entry
  std::optional<EFI_STATUS> status;
  std::string problem;  // why the record is malformed; "" when it is well formed
};

struct FastBootReport {
  std::vector<FastBootOutcomeReport> outcomes;  // in the order reported; empty: not tried
  // A boot-flow step after the gate ran once the last outcome was reported:
  // the fast boot did not end the boot.
  bool normalBootFollowed = false;
};

// The extended data of one outcome progress code: the whole
// EFI_STATUS_CODE_DATA record as the status code service kept it (empty when
// the code came without one).
FastBootOutcomeReport ReadFastBootOutcome(std::span<const uint8_t> data);

// "refused at entry 12 (EFI_NOT_FOUND)", "launched", ... for one outcome.
std::string DescribeOutcome(const FastBootOutcomeReport &outcome);
// "not tried", "refused at entry 12 (EFI_NOT_FOUND); the normal boot
// followed", ...
std::string DescribeFastBoot(const FastBootReport &report);

}  // namespace bootsim
