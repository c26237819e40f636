/*
 * Answers whether the caller runs in SMM and, if so, hands out a system table whose
 * SmmLocateProtocol searches the protocols added to this model. The static entry points reach the
 * object through gActive, which the latest constructed model sets. Install must be called in each
 * boot that should offer the protocol.
 */
#include "sim/components/smm_base2.h"

#include "sim/platform.h"

namespace sim::components {

namespace {

// SmmLocateProtocol has no This: the table in use belongs to the one SMM
// core of the machine.
SmmBase2 *gActive = nullptr;

}  // namespace

SmmBase2::SmmBase2(Platform &platform, bool inSmm)
    : protocol_{InSmm, GetSmstLocation}, platform_(platform), inSmm_(inSmm) {
  // Little-endian, so memory holds 53 4D 53 54.
  table_.Hdr.Signature = 0x54534D53;  // "SMST"
  table_.SmmLocateProtocol = SmmLocateProtocol;
  gActive = this;
}

SmmBase2::~SmmBase2() {
  if (gActive == this) gActive = nullptr;
}

void SmmBase2::Install() { platform_.AddHandle({{EFI_SMM_BASE2_PROTOCOL_GUID, &protocol_}}); }

// Compares This with the active model's protocol instead of converting it, so a foreign pointer is
// never followed. Such calls are reported but do not appear in Calls.
SmmBase2 *SmmBase2::Of(const EFI_SMM_BASE2_PROTOCOL *This) {
  if (gActive == nullptr || This != &gActive->protocol_) {
    if (Platform *p = Platform::CurrentOrNull()) p->ReportMisuse("EFI_SMM_BASE2_PROTOCOL called with a foreign This");
    return nullptr;
  }
  return gActive;
}

// Hands the status back so that a caller can log and return in one statement.
EFI_STATUS SmmBase2::Note(std::string what, EFI_STATUS status) {
  calls_.push_back({std::move(what), status});
  return status;
}

EFI_STATUS EFIAPI SmmBase2::InSmm(const EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram) {
  SmmBase2 *self = Of(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (InSmram == nullptr) return self->Note("InSmm", EFI_INVALID_PARAMETER);
  *InSmram = self->inSmm_ ? TRUE : FALSE;
  return self->Note("InSmm", EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmBase2::GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst) {
  SmmBase2 *self = Of(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (Smst == nullptr) return self->Note("GetSmstLocation", EFI_INVALID_PARAMETER);
  // Outside SMM *Smst is left untouched. SetInSmm can change the answer between calls.
  if (!self->inSmm_) return self->Note("GetSmstLocation", EFI_UNSUPPORTED);
  *Smst = &self->table_;
  return self->Note("GetSmstLocation", EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmBase2::SmmLocateProtocol(const EFI_GUID *Protocol, void *, void **Interface) {
  SmmBase2 *self = gActive;
  if (self == nullptr) return EFI_NOT_FOUND;
  if (Protocol == nullptr || Interface == nullptr) return self->Note("SmmLocateProtocol", EFI_INVALID_PARAMETER);
  *Interface = nullptr;
  // If a GUID was added twice, the first entry wins.
  for (const auto &[guid, interface] : self->protocols_) {
    if (guid == *Protocol) {
      *Interface = interface;
      return self->Note("SmmLocateProtocol", EFI_SUCCESS);
    }
  }
  return self->Note("SmmLocateProtocol", EFI_NOT_FOUND);
}

}  // namespace sim::components
