// Dynamic boolean PCDs through the PCD protocol, located on first use.
#include "bootselect/core/shared_services.h"
#include "uefi/protocol/pcd.h"

namespace bootselect {

namespace {

// Looks up the protocol only while the shared cache holds null, so a success is reused and a
// failed lookup is tried again by the next get or set.
PCD_PROTOCOL *Pcd() {
  common::SharedServiceCache &cache = ServiceCache();
  EFI_BOOT_SERVICES *bs = BootServices();
  if (cache.Pcd == nullptr && bs != nullptr) {
    void *interface = nullptr;
    if (!EFI_ERROR(bs->LocateProtocol(&PCD_PROTOCOL_GUID, nullptr, &interface))) cache.Pcd = interface;
  }
  return static_cast<PCD_PROTOCOL *>(cache.Pcd);
}

}  // namespace

// An absent protocol reads like a stored FALSE, so UpdateMemoryTypeInformation then requests no
// reset.
BOOLEAN PcdGetBool(UINTN Token) {
  PCD_PROTOCOL *pcd = Pcd();
  return pcd != nullptr ? pcd->GetBool(Token) : FALSE;
}

EFI_STATUS PcdSetBool(UINTN Token, BOOLEAN Value) {
  PCD_PROTOCOL *pcd = Pcd();
  return pcd != nullptr ? pcd->SetBool(Token, Value) : EFI_NOT_FOUND;
}

}  // namespace bootselect
