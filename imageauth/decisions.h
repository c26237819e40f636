// The decisions imageauth takes about one image: where it comes from, whether
// its signatures and digests pass the Secure Boot databases, whether it must
// wait for the end of DXE, and what the measured-boot driver is told. Their
// driver-wide state is one zero-initialised record, cleared by
// ResetDecisionState at the start of the driver entry.
#pragma once

#include "imageauth/image_policy.h"
#include "uefi/protocol/image_execution_info.h"
#include "uefi/protocol/pcd.h"
#include "uefi/protocol/status_code.h"
#include "uefi/protocol/tcg.h"
#include "uefi/signature_list.h"
#include "zynboot/db_authority.h"
#include "zynboot/firmware_area_table.h"
#include "zynboot/firmware_load_file.h"
#include "zynboot/image_measurement.h"
#include "zynboot/pcd_tokens.h"

namespace imageauth {

// ---------------------------------------------------------------- GUIDs
// Caller id of the status code reported before the ready-to-lock halt.
inline constexpr EFI_GUID ImageAuthCallerIdGuid = MakeGuid("F80697E9-7FD6-4665-8646-88E33EF71DFC");

inline constexpr UINTN TrustedFvListGrowth = 10;

// ---------------------------------------------------------------- deferral
struct DeferredImageRecord {
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;  // the driver's own copy
  BOOLEAN BootPolicy;
  BOOLEAN Dispatched;
};

// The ready-to-lock halt's status code.
inline constexpr UINT32 ReadyToLockErrorType = 0x90000002;   // EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED
inline constexpr UINT32 ReadyToLockErrorValue = 0x03050007;  // DXE BS driver, illegal software state

// ---------------------------------------------------------------- verification
// Execution record actions beyond the standard ones.
inline constexpr UINT32 ACTION_AUDIT_SIGNER = EFI_IMAGE_EXECUTION_INITIALIZED | EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
inline constexpr UINT32 ACTION_AUDIT_PASSED = EFI_IMAGE_EXECUTION_INITIALIZED | EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED;
inline constexpr UINT32 ACTION_POLICY_FAILED = EFI_IMAGE_EXECUTION_INITIALIZED | EFI_IMAGE_EXECUTION_POLICY_FAILED;
// Size BuildSignatureList adds to the data: list header and entry owner.
inline constexpr UINTN SignatureListOverhead = sizeof(EFI_SIGNATURE_LIST) + EFI_SIGNATURE_DATA_HEADER_SIZE;

using PendingAuthorityRecord = DB_AUTHORITY_RECORD;

struct DecisionState {
  // Firmware areas: a packed array of AreaDataSize-byte entry data, each
  // starting with a FIRMWARE_AREA_ENTRY_DATA.
  UINT8 *Areas;
  UINTN AreaCount;
  UINTN AreaDataSize;

  EFI_HANDLE *TrustedFv;
  UINTN TrustedFvCount;
  UINTN TrustedFvCapacity;
  EFI_EVENT FvNotifyEvent;
  void *FvNotifyRegistration;
  EFI_EVENT ReadyToBootEvent;

  DeferredImageRecord *Deferred;
  UINTN DeferredCount;
  BOOLEAN EndOfDxeReached;
  BOOLEAN ImageDispatchedAfterEndOfDxe;

  // Scratch of one verification.
  UINT8 AuditModeValue;
  PendingAuthorityRecord PendingAuthority;
  UINT64 SigningTime;
  // Published records.
  EFI_IMAGE_EXECUTION_INFO_TABLE *ExecutionTable;
  UINTN ExecutionTableSize;
  PendingAuthorityRecord *DbAuthority;

  ImageMeasurementProtocol *Measurement;
  PCD_PROTOCOL *Pcd;
  BOOLEAN PcdLocated;
  EFI_STATUS_CODE_PROTOCOL *StatusCode;
};

extern DecisionState gDecisionState;
inline DecisionState &Decisions() { return gDecisionState; }

// ---------------------------------------------------------------- origin
BOOLEAN IsTrustedFv(EFI_HANDLE FvHandle);
EFI_HANDLE FindFvByName(const EFI_GUID *FvNameGuid);
void EFIAPI TrackFirmwareVolumes(EFI_EVENT Event, void *Context);
void EFIAPI StopFvTracking(EFI_EVENT Event, void *Context);

// ---------------------------------------------------------------- verification
[[nodiscard]] BOOLEAN IsSignedDataInDatabase(const void *SignedData, UINTN SignedDataSize, const CHAR16 *VariableName,
                                             UINT8 Operation);
[[nodiscard]] BOOLEAN IsDigestInDatabase(const CHAR16 *VariableName);
void AddExecutionRecord(UINT32 Action, const CHAR16 *Name, const EFI_DEVICE_PATH_PROTOCOL *File,
                        const EFI_SIGNATURE_LIST *Signature, UINTN SignatureSize);
EFI_STATUS BuildSignatureList(const void *Data, UINTN DataSize, const EFI_GUID *TypeGuid, EFI_SIGNATURE_LIST **List,
                              UINTN *ListSize);
void RecordCertificates(const void *Buffer, UINTN BufferSize, UINT32 Action, const CHAR16 *Name,
                        const EFI_DEVICE_PATH_PROTOCOL *File);
[[nodiscard]] EFI_STATUS EfiTimeToSeconds(const EFI_TIME *Time, UINT64 *Seconds);
// Stores PendingAuthority in the db authority record, publishing it the
// first time.
void UpdateDbAuthorityRecord();

}  // namespace imageauth
