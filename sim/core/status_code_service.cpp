/*
 * Publishes the runtime status code protocol and keeps a copy of what firmware reports through it.
 * Calls enter by a plain function, reach the current platform's service, and are stored in arrival
 * order for later queries.
 */
#include "sim/core/status_code_service.h"

#include <fmt/format.h>

#include "sim/platform.h"

namespace sim {

namespace {
// The protocol's signature has no context argument, so the service is found through
// Platform::Current().
EFI_STATUS EFIAPI ReportStatusCodeThunk(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                        const EFI_GUID *callerId, const EFI_STATUS_CODE_DATA *data) {
  return Platform::Current().StatusCode().Report(type, value, instance, callerId, data);
}
}  // namespace

void StatusCodeService::Install() {
  protocol_.ReportStatusCode = ReportStatusCodeThunk;
  EFI_HANDLE h = nullptr;
  // The database is given the address of protocol_, so this object must outlive the installation.
  platform_.Protocols().Install(&h, &EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &protocol_);
}

EFI_STATUS StatusCodeService::Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                     const EFI_GUID *callerId, const EFI_STATUS_CODE_DATA *data) {
  StatusCodeRecord r{type, value, instance, std::nullopt, {}};
  if (callerId) r.callerId = *callerId;
  if (data) {
    // Header plus payload; a header claiming more than a sane record is cut.
    size_t total = static_cast<size_t>(data->HeaderSize) + data->Size;
    // Header size 20 with Size 4 copies 24 bytes; data failing either test is left out whole, yet
    // the report is still recorded and succeeds.
    if (data->HeaderSize >= sizeof(EFI_STATUS_CODE_DATA) && total <= 0x10000) {
      auto *b = reinterpret_cast<const uint8_t *>(data);
      r.data.assign(b, b + total);
    }
  }
  records_.push_back(std::move(r));
  platform_.Record("ReportStatusCode", fmt::format("type 0x{:08X} value 0x{:08X}", type, value), EFI_SUCCESS);
  return EFI_SUCCESS;
}

// Oldest first, repeats kept; the mask makes bits outside the code type, such as severity,
// irrelevant.
std::vector<EFI_STATUS_CODE_VALUE> StatusCodeService::ProgressCodes() const {
  std::vector<EFI_STATUS_CODE_VALUE> out;
  for (auto &r : records_)
    if ((r.type & EFI_STATUS_CODE_TYPE_MASK) == EFI_PROGRESS_CODE) out.push_back(r.value);
  return out;
}

}  // namespace sim
