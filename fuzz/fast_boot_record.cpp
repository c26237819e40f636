// Arbitrary bytes as the last-boot record another component hands over in
// its fast-boot policy. The record carries no size, so it is followed here,
// as in memory, by more well-formed nodes than any bound allows: every
// reader of the record must stop within its own bounds (ASan catches a read
// past the block), and what it accepts must be a bounded path that occurs
// in itself.
#include <cstdint>
#include <cstring>
#include <vector>

#include "bootselect/boot/fast_boot.h"
#include "bootselect_pool.h"

namespace {

// Node bytes that are never an end node: a path that has not ended by the
// record's end runs into these and past any bound.
constexpr uint8_t FillerNode[] = {0x01, 0x04, 0x04, 0x00};
constexpr size_t FillerSize = common::DpValidateLimit + sizeof(UINT32) + FastBootOptionalDataLimit + 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace bootselect;
  fuzz::FreshBootselectPool();
  if (size < 1) return 0;

  std::vector<uint8_t> record(data + 1, data + size);
  record.reserve(record.size() + FillerSize);
  for (size_t i = 0; i < FillerSize; ++i) record.push_back(FillerNode[i % sizeof(FillerNode)]);

  FastBootPolicy policy{};
  policy.FastBootEnabled = 1;
  policy.LastBootValid = 1;
  policy.LastBootWasUefi = data[0] & 1;
  policy.LastBootRecord = record.data();
  State().FastBoot.Policy = &policy;

  const EFI_DEVICE_PATH_PROTOCOL *path = RecordedBootPath();
  if (path != nullptr) {
    const UINTN pathSize = DpSize(path);
    if (pathSize > common::DpValidateLimit) __builtin_trap();
    // A path with a node occurs in itself at its first position; an empty
    // one ends the walk before any position.
    if (!IsDevicePathEndType(path) && !PathOccursIn(path, path)) __builtin_trap();
    FastBootPathMarks marks{};
    (void)IsFastBootCandidatePath(path, &marks);
    UINT32 optionalSize = 0;
    const UINT8 *optional = nullptr;
    if (!EFI_ERROR(RecordedOptionalData(&optionalSize, &optional))) {
      if (policy.LastBootWasUefi != 1 || optionalSize > FastBootOptionalDataLimit) __builtin_trap();
      // Every byte the launch would hand to the loader must be inside the record's block.
      volatile uint8_t sum = 0;
      for (UINT32 i = 0; i < optionalSize; ++i) sum = sum + optional[i];
      (void)sum;
    }
  }
  State().FastBoot.Policy = nullptr;
  return 0;
}
