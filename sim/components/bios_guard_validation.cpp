/*
 * Checks a signed package that arrives over SMM communication in pieces. Take dispatches each
 * message: chunks build up collected_, and the whole-image command makes Validate compare that
 * copy with the caller's memory and then check the block digests. Validate uses up the collected
 * bytes whatever its result, so another attempt has to send the chunks again from offset 0.
 */
#include "sim/components/bios_guard_validation.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "sim/image/bios_guard_package.h"
#include "sim/platform.h"
#include "zynboot/bios_guard_update.h"

namespace sim::components {

BiosGuardValidationService::BiosGuardValidationService(Platform &platform, std::string key)
    : platform_(platform), key_(key.empty() ? image::kBiosGuardTestKey : std::move(key)) {}

SmmCommunicationModel::Handler BiosGuardValidationService::Handler() {
  // The communication itself succeeds even when the package is refused; the verdict travels in the
  // message's Status field.
  return [this](void *buffer, UINTN size) {
    Take(buffer, size);
    return EFI_SUCCESS;
  };
}

uint64_t BiosGuardValidationService::Take(void *buffer, UINTN size) {
  auto *m = static_cast<BiosGuardValidateMessage *>(buffer);
  uint64_t status = EFI_INVALID_PARAMETER;
  if (size < sizeof(BiosGuardValidateMessage) || m->MessageLength != BiosGuardValidateMessageLength) {
    platform_.ReportMisuse("BIOS Guard validation message shorter than its layout");
    // A short message gets its status only if the whole field lies inside size.
    if (size >= offsetof(BiosGuardValidateMessage, Status) + sizeof(UINT64)) m->Status = status;
    return status;
  }
  if (m->Command == BiosGuardValidateTakeChunk) {
    status = Chunk(m->Address, m->Offset, m->Length, m->Data);
  } else if (m->Command == BiosGuardValidateWholeImage) {
    status = Validate(m->Address, m->Offset);
  }
  // Chunk or Validate has already run, so a forced status changes the answer but not the collected
  // bytes or the counters.
  if (forced_) status = *forced_;
  m->Status = status;
  messages_.push_back({m->Command, m->Offset, m->Length, status});
  platform_.Record("BiosGuardValidate",
                   fmt::format("command {} offset {:#x} length {:#x}", m->Command, m->Offset, m->Length),
                   static_cast<EFI_STATUS>(status));
  return status;
}

uint64_t BiosGuardValidationService::Chunk(uint64_t address, uint64_t offset, uint64_t length,
                                           const uint8_t *dataArea) {
  // A chunk is read from the message's data area only: SMM code does not
  // follow a pointer into memory the caller chose.
  if (address != reinterpret_cast<uintptr_t>(dataArea) || length > BiosGuardValidateChunkLimit) {
    broken_ = true;
    return EFI_INVALID_PARAMETER;
  }
  if (offset == 0) {
    collected_.clear();
    broken_ = false;
  }
  // After 0x1000 bytes at offset 0 the next offset must be 0x1000. A gap sets broken_, and
  // Validate then fails even if later chunks fit, unless a chunk at offset 0 starts over.
  if (offset != collected_.size()) {
    broken_ = true;
    return EFI_INVALID_PARAMETER;
  }
  collected_.insert(collected_.end(), dataArea, dataArea + length);
  return EFI_SUCCESS;
}

uint64_t BiosGuardValidationService::Validate(uint64_t address, uint64_t size) {
  ++validations_;
  std::vector<uint8_t> image = std::move(collected_);
  collected_.clear();
  const bool broken = broken_;
  broken_ = false;
  if (broken || size != image.size() || address == 0) return EFI_INVALID_PARAMETER;
  if (!image.empty() &&
      std::memcmp(reinterpret_cast<const void *>(static_cast<uintptr_t>(address)), image.data(), image.size()) != 0)
    return EFI_SECURITY_VIOLATION;
  auto view = image::ReadBiosGuardPackage(image);
  // Without this test a package with no blocks would pass the loop below with nothing checked.
  if (!view || view->blocks.empty()) return EFI_SECURITY_VIOLATION;
  std::span<const uint8_t> all(image);
  for (const auto &b : view->blocks) {
    // The digest covers the package text as well as the block's body, so a change to either no
    // longer matches the stored signature.
    auto digest = image::BiosGuardBlockDigest(all.first(view->textLength), all.subspan(b.start, b.bodyLength), key_);
    if (!std::equal(digest.begin(), digest.end(), image.begin() + static_cast<ptrdiff_t>(b.signature)))
      return EFI_SECURITY_VIOLATION;
  }
  ++passed_;
  return EFI_SUCCESS;
}

}  // namespace sim::components
