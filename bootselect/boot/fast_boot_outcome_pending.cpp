// Stands in for the outcome report until the decision side provides it.
#include "bootselect/boot/fast_boot.h"
#include "uefi/protocol/status_code.h"

namespace bootselect {

void ReportFastBootOutcome(FastBootOutcomeKind Kind, UINT32 Number, EFI_STATUS Status) {
#pragma pack(push, 1)
  struct {
    EFI_STATUS_CODE_DATA Header;
    FastBootOutcome Outcome;
  } data = {{sizeof(EFI_STATUS_CODE_DATA), sizeof(FastBootOutcome), FastBootOutcomeDataGuid}, {Kind, Number, Status}};
#pragma pack(pop)
  auto *statusCode = LocatedProtocol<EFI_STATUS_CODE_PROTOCOL>(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID);
  if (statusCode == nullptr) return;
  statusCode->ReportStatusCode(EFI_PROGRESS_CODE, FastBootOutcomeProgressCode, 0, nullptr, &data.Header);
}

}  // namespace bootselect
