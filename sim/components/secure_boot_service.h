// The platform's secure-boot service driver: SecureBootServiceProtocol on a
// handle of its own. What its entries do belongs to that driver; this model
// answers each entry with the status it is given and records every call:
// which entry, whether the caller passed the interface itself, the TPL, and
// the "SystemAccess" value the call saw (the boot driver must have written
// it before entry 3 and not before entry 2).
//
//   sim::components::SecureBootService service(p);   // installed at every boot
//   service.SetResult(2, EFI_ACCESS_DENIED);
//   ... boot ...
//   service.Calls()   // {entry, boot, interfaceIsThis, tpl, systemAccess}
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "uefi/uefi.h"
#include "zynboot/secure_boot_provisioning.h"

namespace sim {
class Platform;
}

namespace sim::components {

class SecureBootService {
 public:
  struct Call {
    unsigned entry = 0;
    unsigned boot = 0;
    bool interfaceIsThis = false;
    EFI_TPL tpl = 0;
    // "SystemAccess" as stored when the entry was called; nullopt: absent.
    std::optional<std::vector<uint8_t>> systemAccess;
    EFI_STATUS result = EFI_SUCCESS;
  };

  // Installs the protocol now and at every later boot of the platform.
  explicit SecureBootService(Platform &platform);
  ~SecureBootService();
  SecureBootService(const SecureBootService &) = delete;
  SecureBootService &operator=(const SecureBootService &) = delete;

  // The answer of entry 0..3 (EFI_SUCCESS until told otherwise).
  void SetResult(unsigned entry, EFI_STATUS status);
  const std::vector<Call> &Calls() const { return calls_; }
  SecureBootServiceProtocol *Interface() { return &protocol_; }

 private:
  template <unsigned Entry>
  static EFI_STATUS EFIAPI EntryThunk(SecureBootServiceProtocol *This);
  EFI_STATUS Called(unsigned entry, SecureBootServiceProtocol *This);

  // The machine has one such driver; its entries find it here, so a caller
  // passing a wrong interface pointer is caught instead of followed.
  static inline SecureBootService *active_ = nullptr;
  Platform &platform_;
  SecureBootServiceProtocol protocol_{};
  EFI_STATUS results_[4] = {EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS};
  std::vector<Call> calls_;
};

}  // namespace sim::components
