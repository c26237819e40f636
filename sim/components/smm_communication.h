// EFI_SMM_COMMUNICATION_PROTOCOL as the SMM core produces it: Communicate
// hands the buffer to the SMM handler registered for the header's GUID.
// The buffer must hold the header and the message length it states, and
// *CommSize must cover both; a message no handler takes is posted and
// answered by nobody (the buffer stays as sent), as on a real machine.
// Calls are recorded; a foreign This is reported as a misuse.
//
//   sim::components::SmmCommunicationModel comm(platform);
//   comm.AddHandler(guid, [](void *message, UINTN size) { ...; return EFI_SUCCESS; });
//   comm.Install();                   // at every boot
//   comm.FailCommunicate(EFI_DEVICE_ERROR);   // fault: every Communicate fails
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "uefi/protocol/smm_communication.h"
#include "uefi/uefi.h"

namespace sim {
class Platform;
}

namespace sim::components {

class SmmCommunicationModel {
 public:
  // The handler gets the whole buffer (header included) and its size.
  using Handler = std::function<EFI_STATUS(void *buffer, UINTN size)>;

  explicit SmmCommunicationModel(Platform &platform);
  ~SmmCommunicationModel();
  SmmCommunicationModel(const SmmCommunicationModel &) = delete;
  SmmCommunicationModel &operator=(const SmmCommunicationModel &) = delete;

  void AddHandler(const EFI_GUID &guid, Handler handler) { handlers_.emplace_back(guid, std::move(handler)); }
  void Install();
  EFI_SMM_COMMUNICATION_PROTOCOL *Protocol() { return &protocol_; }
  void FailCommunicate(EFI_STATUS status) { fail_ = status; }

  struct Call {
    UINTN size;
    EFI_STATUS status;
  };
  const std::vector<Call> &Calls() const { return calls_; }

 private:
  static EFI_STATUS EFIAPI Communicate(EFI_SMM_COMMUNICATION_PROTOCOL *This, void *CommBuffer, UINTN *CommSize);
  EFI_STATUS Note(UINTN size, EFI_STATUS status);

  EFI_SMM_COMMUNICATION_PROTOCOL protocol_;  // first: This leads back to the object
  Platform &platform_;
  std::vector<std::pair<EFI_GUID, Handler>> handlers_;
  EFI_STATUS fail_ = EFI_SUCCESS;
  std::vector<Call> calls_;
};

}  // namespace sim::components
