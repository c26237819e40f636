// ReportProgressCode through the status code runtime protocol.
#include "bootselect/core/shared_services.h"
#include "uefi/protocol/status_code.h"

namespace bootselect {

void ReportProgressCode(UINT32 Value) {
  common::SharedServiceCache &cache = ServiceCache();
  EFI_BOOT_SERVICES *bs = BootServices();
  if (cache.StatusCode == nullptr && bs != nullptr) {
    void *interface = nullptr;
    if (!EFI_ERROR(bs->LocateProtocol(&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, nullptr, &interface))) {
      cache.StatusCode = interface;
    }
  }
  if (cache.StatusCode == nullptr) return;
  static_cast<EFI_STATUS_CODE_PROTOCOL *>(cache.StatusCode)
      ->ReportStatusCode(EFI_PROGRESS_CODE, Value, 0, nullptr, nullptr);
}

}  // namespace bootselect
