// EFI_SMM_BASE2_PROTOCOL as the SMM core produces it: InSmm tells the caller
// whether it runs in system management mode, and GetSmstLocation returns the
// SMM system table only there (EFI_UNSUPPORTED outside SMM, as the PI
// specification has it). The table's SmmLocateProtocol finds the protocols
// added with AddSmmProtocol. Calls are recorded with their interface
// pointers; a wrong This is reported as a misuse.
//
//   sim::components::SmmBase2 smm(platform, /*inSmm=*/true);
//   smm.AddSmmProtocol(BiosGuardFlashServiceGuid, service.Interface());
//   smm.Install();     // at every boot, on a handle of its own
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "uefi/mm_system_table.h"
#include "uefi/protocol/smm_base2.h"

namespace sim {
class Platform;
}

namespace sim::components {

class SmmBase2 {
 public:
  SmmBase2(Platform &platform, bool inSmm);
  ~SmmBase2();
  SmmBase2(const SmmBase2 &) = delete;
  SmmBase2 &operator=(const SmmBase2 &) = delete;

  void AddSmmProtocol(const EFI_GUID &guid, void *interface) { protocols_.emplace_back(guid, interface); }
  // Publishes the protocol on a new handle of the running boot.
  void Install();
  EFI_SMM_BASE2_PROTOCOL *Protocol() { return &protocol_; }
  EFI_SMM_SYSTEM_TABLE2 *Table() { return &table_; }
  void SetInSmm(bool inSmm) { inSmm_ = inSmm; }

  struct Call {
    std::string what;  // "InSmm", "GetSmstLocation", "SmmLocateProtocol"
    EFI_STATUS status;
  };
  const std::vector<Call> &Calls() const { return calls_; }

 private:
  static EFI_STATUS EFIAPI InSmm(const EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram);
  static EFI_STATUS EFIAPI GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst);
  static EFI_STATUS EFIAPI SmmLocateProtocol(const EFI_GUID *Protocol, void *Registration, void **Interface);
  static SmmBase2 *Of(const EFI_SMM_BASE2_PROTOCOL *This);
  EFI_STATUS Note(std::string what, EFI_STATUS status);

  EFI_SMM_BASE2_PROTOCOL protocol_;  // first: This leads back to the object
  Platform &platform_;
  bool inSmm_;
  EFI_SMM_SYSTEM_TABLE2 table_{};
  std::vector<std::pair<EFI_GUID, void *>> protocols_;
  std::vector<Call> calls_;
};

}  // namespace sim::components
