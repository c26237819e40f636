/*
 * Passes communicate buffers to handlers chosen by the GUID in the message header. Communicate
 * checks the interface and the buffer, applies any injected failure, then runs the first matching
 * handler; Note logs the outcome in Calls and in the platform's record.
 */
#include "sim/components/smm_communication.h"

#include "sim/platform.h"

namespace sim::components {

namespace {

// The machine's one SMM core.
SmmCommunicationModel *gActive = nullptr;

}  // namespace

SmmCommunicationModel::SmmCommunicationModel(Platform &platform) : protocol_{Communicate}, platform_(platform) {
  gActive = this;
}

SmmCommunicationModel::~SmmCommunicationModel() {
  if (gActive == this) gActive = nullptr;
}

void SmmCommunicationModel::Install() { platform_.AddHandle({{EFI_SMM_COMMUNICATION_PROTOCOL_GUID, &protocol_}}); }

EFI_STATUS SmmCommunicationModel::Note(UINTN size, EFI_STATUS status) {
  calls_.push_back({size, status});
  platform_.Record("SmmCommunicate", std::to_string(size), status);
  return status;
}

EFI_STATUS EFIAPI SmmCommunicationModel::Communicate(EFI_SMM_COMMUNICATION_PROTOCOL *This, void *CommBuffer,
                                                     UINTN *CommSize) {
  SmmCommunicationModel *self = gActive;
  if (self == nullptr || This != &self->protocol_) {
    if (Platform *p = Platform::CurrentOrNull())
      p->ReportMisuse("EFI_SMM_COMMUNICATION_PROTOCOL called with a foreign This");
    return EFI_INVALID_PARAMETER;
  }
  constexpr UINTN header = offsetof(EFI_SMM_COMMUNICATE_HEADER, Data);
  // Logs size 0 because CommSize itself may be null.
  if (CommBuffer == nullptr || CommSize == nullptr || *CommSize < header) return self->Note(0, EFI_INVALID_PARAMETER);
  const auto *h = static_cast<const EFI_SMM_COMMUNICATE_HEADER *>(CommBuffer);
  // Subtracting cannot wrap after the check above, whereas adding the header to a huge
  // MessageLength could. With a 24-byte header, a size of 40 allows up to 16 message bytes.
  if (h->MessageLength > *CommSize - header) return self->Note(*CommSize, EFI_BAD_BUFFER_SIZE);
  // Comes after the checks, so malformed buffers keep their own errors. Setting EFI_SUCCESS ends
  // the fault.
  if (EFI_ERROR(self->fail_)) return self->Note(*CommSize, self->fail_);
  for (auto &[guid, handler] : self->handlers_)
    if (guid == h->HeaderGuid) return self->Note(*CommSize, handler(CommBuffer, *CommSize));
  return self->Note(*CommSize, EFI_SUCCESS);
}

}  // namespace sim::components
