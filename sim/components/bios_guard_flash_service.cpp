/*
 * Stands in for a flash service whose callers hold only a table of static functions; each of these
 * finds the live model through Of and a file-wide pointer. Writes and erases are checked and
 * queued, and the flash changes only when BgExecute takes the queue and drives the SPI controller.
 * Calls that get past Of end in Note, which logs them and hands the status back to be returned.
 */
#include "sim/components/bios_guard_flash_service.h"

#include <algorithm>

#include "sim/platform.h"

namespace sim::components {

namespace {

constexpr uint32_t kBlock = 0x1000;
constexpr uint32_t kPage = 256;

// The machine's one service, so a call with any other This is caught.
BiosGuardFlashServiceModel *gActive = nullptr;

}  // namespace

BiosGuardFlashServiceModel::BiosGuardFlashServiceModel(devices::SpiController &controller)
    : interface_{BgWrite, BgErase, BgExecute}, controller_(controller) {
  // The model built last takes the calls; an earlier one still alive counts as foreign from here
  // on.
  gActive = this;
}

BiosGuardFlashServiceModel::~BiosGuardFlashServiceModel() {
  // Destroying an older model must not unregister a newer one.
  if (gActive == this) gActive = nullptr;
}

BiosGuardFlashServiceModel *BiosGuardFlashServiceModel::Of(BiosGuardFlashService *This) {
  if (gActive == nullptr || This != &gActive->interface_) {
    if (Platform *p = Platform::CurrentOrNull()) p->ReportMisuse("BIOS Guard flash service called with a foreign This");
    return nullptr;
  }
  return gActive;
}

EFI_STATUS BiosGuardFlashServiceModel::Note(std::string what, uint32_t address, uint32_t length, EFI_STATUS status) {
  calls_.push_back({std::move(what), address, length, status});
  if (Platform *p = Platform::CurrentOrNull())
    p->Record("BiosGuard", calls_.back().what + " " + std::to_string(address) + " " + std::to_string(length), status);
  return status;
}

EFI_STATUS EFIAPI BiosGuardFlashServiceModel::BgWrite(BiosGuardFlashService *This, UINT32 FlashAddress, UINT32 Length,
                                                      void *Buffer) {
  auto *self = Of(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  // The sum is taken in 64 bits: in 32 bits 0xFFFFFF00 + 0x200 would wrap to 0x100 and pass the
  // size check.
  if (Buffer == nullptr || Length == 0 || static_cast<uint64_t>(FlashAddress) + Length > self->controller_.TotalSize())
    return self->Note("BgWrite", FlashAddress, Length, EFI_INVALID_PARAMETER);
  const auto *bytes = static_cast<const uint8_t *>(Buffer);
  // The bytes are copied now, so the caller may reuse Buffer before BgExecute.
  self->queue_.push_back({false, FlashAddress, std::vector<uint8_t>(bytes, bytes + Length)});
  return self->Note("BgWrite", FlashAddress, Length, EFI_SUCCESS);
}

EFI_STATUS EFIAPI BiosGuardFlashServiceModel::BgErase(BiosGuardFlashService *This, UINT32 FlashAddress) {
  auto *self = Of(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (FlashAddress % kBlock != 0 || FlashAddress >= self->controller_.TotalSize())
    return self->Note("BgErase", FlashAddress, kBlock, EFI_INVALID_PARAMETER);
  self->queue_.push_back({true, FlashAddress, {}});
  return self->Note("BgErase", FlashAddress, kBlock, EFI_SUCCESS);
}

EFI_STATUS EFIAPI BiosGuardFlashServiceModel::BgExecute(BiosGuardFlashService *This, BOOLEAN Mode) {
  auto *self = Of(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (Mode != FALSE) {
    if (Platform *p = Platform::CurrentOrNull()) p->ReportMisuse("BgExecute called with TRUE");
  }
  // The queue is emptied before the faults are looked at, so a failed or dropped execution loses
  // its requests and a retry must queue them again. With one failure and one drop pending, the
  // first call fails and the second is dropped.
  std::vector<Request> queue = std::move(self->queue_);
  self->queue_.clear();
  if (self->failExecutions_ != 0) {
    --self->failExecutions_;
    return self->Note("BgExecute", 0, 0, EFI_DEVICE_ERROR);
  }
  if (self->dropExecutions_ != 0) {
    --self->dropExecutions_;
    return self->Note("BgExecute", 0, 0, EFI_SUCCESS);
  }
  for (const Request &r : queue) {
    if (r.erase) {
      self->controller_.EraseLinear(r.address, kBlock);
      continue;
    }
    // Page programs, never across a page.
    for (size_t done = 0; done < r.data.size();) {
      // 300 bytes for 0x1F80 go out as 128 up to the page end at 0x2000, then 172.
      uint32_t at = r.address + static_cast<uint32_t>(done);
      size_t n = std::min<size_t>(r.data.size() - done, kPage - (at % kPage));
      self->controller_.ProgramLinear(at, r.data.data() + done, static_cast<uint32_t>(n));
      done += n;
    }
  }
  // For an execution the length field carries the number of requests, not bytes.
  return self->Note("BgExecute", 0, static_cast<uint32_t>(queue.size()), EFI_SUCCESS);
}

}  // namespace sim::components
