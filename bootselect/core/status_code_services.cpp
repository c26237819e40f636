// ReportProgressCode through the status code runtime protocol.
#include "bootselect/core/shared_services.h"
#include "uefi/protocol/status_code.h"

namespace bootselect {

namespace {

EFI_STATUS_CODE_PROTOCOL *StatusCodeProtocol() {
  common::SharedServiceCache &cache = ServiceCache();
  EFI_BOOT_SERVICES *bs = BootServices();
  if (cache.StatusCode == nullptr && bs != nullptr) {
    void *interface = nullptr;
    if (!EFI_ERROR(bs->LocateProtocol(&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, nullptr, &interface))) {
      cache.StatusCode = interface;
    }
  }
  return static_cast<EFI_STATUS_CODE_PROTOCOL *>(cache.StatusCode);
}

}  // namespace

void ReportProgressCode(UINT32 Value) {
  EFI_STATUS_CODE_PROTOCOL *statusCode = StatusCodeProtocol();
  if (statusCode == nullptr) return;
  statusCode->ReportStatusCode(EFI_PROGRESS_CODE, Value, 0, nullptr, nullptr);
}

void ReportProgressCodeWithData(UINT32 Value, const EFI_GUID &DataType, const void *Data, UINT16 DataSize) {
  EFI_STATUS_CODE_PROTOCOL *statusCode = StatusCodeProtocol();
  if (statusCode == nullptr) return;
  // The header and the data travel as one record; the data follows the
  // 20-byte header unaligned, so readers copy it out.
  auto record = PoolOwner(static_cast<UINT8 *>(PoolAlloc(sizeof(EFI_STATUS_CODE_DATA) + DataSize)));
  if (!record) return;
  EFI_STATUS_CODE_DATA header = {sizeof(EFI_STATUS_CODE_DATA), DataSize, DataType};
  common::CopyBytes(record.Get(), &header, sizeof(header));
  common::CopyBytes(record.Get() + sizeof(header), Data, DataSize);
  statusCode->ReportStatusCode(EFI_PROGRESS_CODE, Value, 0, nullptr,
                               reinterpret_cast<const EFI_STATUS_CODE_DATA *>(record.Get()));
}

}  // namespace bootselect
