/*
 * Decodes the raw bytes of an outcome progress code and puts the result into words.
 * ReadFastBootOutcome checks sizes before it loads a field, and gathers what is wrong in the
 * problem string instead of failing. Where it returns early, kind keeps its initial "unreadable".
 * DescribeOutcome chooses its wording by the kind strings set here, so the two must be changed
 * together.
 */
#include "fast_boot_outcome.h"

#include <fmt/format.h>

#include <cstring>

#include "boot_format.h"
#include "sim/core/device_path_util.h"
#include "uefi/protocol/status_code.h"
#include "zynboot/fast_boot.h"

namespace bootsim {
namespace {

constexpr size_t kHeaderSize = sizeof(EFI_STATUS_CODE_DATA);
// These are the highest numbers accepted for a pre-check and for a sequence entry. Both count from
// 1, so 0 is reported as a problem too.
constexpr uint32_t kPreChecks = 3;
constexpr uint32_t kSequenceEntries = 18;

// The bytes may have any alignment, so the value is copied out instead of read through a cast
// pointer. There is no bounds check here: the caller must know that the whole value lies within
// the span.
template <typename T>
T Load(std::span<const uint8_t> bytes, size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

void AddProblem(FastBootOutcomeReport &r, const std::string &problem) {
  r.problem += (r.problem.empty() ? "" : "; ") + problem;
}

}  // namespace

FastBootOutcomeReport ReadFastBootOutcome(std::span<const uint8_t> data) {
  FastBootOutcomeReport r;
  if (data.size() < kHeaderSize) {
    AddProblem(
        r, data.empty() ? "no extended data" : fmt::format("{} bytes of extended data, no whole header", data.size()));
    return r;
  }
  const auto headerSize = Load<UINT16>(data, offsetof(EFI_STATUS_CODE_DATA, HeaderSize));
  const auto size = Load<UINT16>(data, offsetof(EFI_STATUS_CODE_DATA, Size));
  const auto type = Load<EFI_GUID>(data, offsetof(EFI_STATUS_CODE_DATA, Type));
  // An unexpected type is noted, but decoding goes on, so the report still shows what the bytes
  // would mean.
  if (!(type == FastBootOutcomeDataGuid)) AddProblem(r, "extended data of type " + sim::dp::GuidText(type));
  // The payload follows the header, whatever size the header says it has;
  // only a size other than the record's own is flagged.
  if (headerSize != kHeaderSize) AddProblem(r, fmt::format("header size {}, not {}", headerSize, kHeaderSize));
  // A smaller header size would place the payload inside the header itself, so nothing more is
  // read.
  if (headerSize < kHeaderSize) return r;
  // The comparison keeps the unsigned subtraction from wrapping. With 30 bytes and a claimed
  // header of 40, present is 0.
  const size_t present = data.size() > headerSize ? data.size() - headerSize : 0;
  // The size the header claims and the bytes really there must each cover a whole outcome.
  if (size < sizeof(FastBootOutcome) || present < sizeof(FastBootOutcome)) {
    AddProblem(r,
               fmt::format("{} bytes of outcome, {} needed", std::min<size_t>(size, present), sizeof(FastBootOutcome)));
    return r;
  }
  if (size > sizeof(FastBootOutcome)) AddProblem(r, fmt::format("data size {}, not {}", size, sizeof(FastBootOutcome)));
  const size_t at = headerSize;
  const auto kind = Load<UINT32>(data, at + offsetof(FastBootOutcome, Kind));
  // Number and status are stored before the kind is judged, so an outcome of unknown kind still
  // carries them.
  r.number = Load<UINT32>(data, at + offsetof(FastBootOutcome, Number));
  r.status = Load<EFI_STATUS>(data, at + offsetof(FastBootOutcome, Status));
  switch (static_cast<FastBootOutcomeKind>(kind)) {
    case FastBootOutcomeKind::RefusedAtPreCheck:
      r.kind = "refused_at_pre_check";
      if (r.number < 1 || r.number > kPreChecks) AddProblem(r, fmt::format("there is no pre-check {}", r.number));
      break;
    case FastBootOutcomeKind::RefusedAtEntry:
      r.kind = "refused_at_entry";
      if (r.number < 1 || r.number > kSequenceEntries)
        AddProblem(r, fmt::format("there is no sequence entry {}", r.number));
      break;
    case FastBootOutcomeKind::HandedOff:
      r.kind = "handed_off";
      break;
    case FastBootOutcomeKind::Launching:
      r.kind = "launching";
      break;
    default:
      AddProblem(r, fmt::format("unknown outcome kind {}", kind));
      break;
  }
  return r;
}

std::string DescribeOutcome(const FastBootOutcomeReport &o) {
  std::string text;
  if (o.kind == "refused_at_pre_check")
    text = fmt::format("refused at pre-check {}", o.number);
  else if (o.kind == "refused_at_entry")
    text = fmt::format("refused at entry {} ({})", o.number, StatusName(o.status.value_or(EFI_SUCCESS)));
  else if (o.kind == "handed_off")
    text = "handed off to the fast-boot handler";
  else if (o.kind == "launching")
    text = "launched";
  else
    text = "an outcome that cannot be read";
  // A record can be readable and malformed at once. Entry number 19 gives "refused at entry 19
  // (...)" followed by the note that there is no such entry.
  if (!o.problem.empty()) text += fmt::format(" [malformed record: {}]", o.problem);
  return text;
}

std::string DescribeFastBoot(const FastBootReport &report) {
  if (report.outcomes.empty()) return "not tried";
  std::string text;
  for (const FastBootOutcomeReport &o : report.outcomes) text += (text.empty() ? "" : "; then ") + DescribeOutcome(o);
  if (report.normalBootFollowed) text += "; the normal boot followed";
  return text;
}

}  // namespace bootsim
