// The decisions imageauth takes about one image: where it comes from, whether
// its signatures and digests pass the Secure Boot databases, whether it must
// wait for the end of DXE, and what the measured-boot driver is told. Their
// driver-wide state is one zero-initialised record, cleared by
// ResetDecisionState at the start of the driver entry.
#pragma once

#include "imageauth/image_policy.h"
#include "uefi/protocol/image_execution_info.h"
#include "uefi/protocol/image_measurement.h"
#include "uefi/protocol/pcd.h"
#include "uefi/protocol/status_code.h"
#include "uefi/protocol/tcg.h"
#include "uefi/signature_list.h"

namespace imageauth {

// ---------------------------------------------------------------- GUIDs
// The platform's table of firmware areas (GUID HOB, or its runtime copy as a
// configuration table).
inline constexpr EFI_GUID FirmwareAreaTableGuid = MakeGuid("00781CA1-5DE3-405F-ABB8-379C3C076984");
// Vendor media node of the firmware's own load-file handle (built-in shell).
inline constexpr EFI_GUID FirmwareImageLoadFileGuid = MakeGuid("5023B95C-DB26-429B-A648-BD47664C8012");
// Which db entry authorised the last image allowed through a certificate.
inline constexpr EFI_GUID DbAuthorityTableGuid = MakeGuid("6683D10C-CF6E-4914-B5B4-AB8ED7370ED7");
// Caller id of the status code reported before the ready-to-lock halt.
inline constexpr EFI_GUID ImageAuthCallerIdGuid = MakeGuid("F80697E9-7FD6-4665-8646-88E33EF71DFC");

// ---------------------------------------------------------------- firmware area table
// Layout of the HOB (and of its copy).
inline constexpr UINTN FwAreaHobHeaderSize = 40;
inline constexpr UINTN FwAreaHobEntryDataSizeOffset = 28;
inline constexpr UINTN FwAreaHobEntryStrideOffset = 32;
inline constexpr UINTN FwAreaEntryDataOffset = 8;
// Fields of one entry's data.
inline constexpr UINTN FwAreaNameOffset = 0;
inline constexpr UINTN FwAreaAddressOffset = 16;
inline constexpr UINTN FwAreaSizeOffset = 28;
inline constexpr UINTN FwAreaAttributesOffset = 36;
// Entry data shorter than this does not hold every field used here.
inline constexpr UINTN FwAreaMinimumEntryData = 40;
inline constexpr UINT32 FW_AREA_TRUSTED = 0x200;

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

// ---------------------------------------------------------------- measurement
inline constexpr UINTN MeasureGptPcdToken = 505;

// ---------------------------------------------------------------- verification
// Execution record actions beyond the standard ones.
inline constexpr UINT32 ACTION_AUDIT_SIGNER = EFI_IMAGE_EXECUTION_INITIALIZED | EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
inline constexpr UINT32 ACTION_AUDIT_PASSED = EFI_IMAGE_EXECUTION_INITIALIZED | EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED;
inline constexpr UINT32 ACTION_POLICY_FAILED = EFI_IMAGE_EXECUTION_INITIALIZED | EFI_IMAGE_EXECUTION_POLICY_FAILED;
// Size BuildSignatureList adds to the data: list header and entry owner.
inline constexpr UINTN SignatureListOverhead = sizeof(EFI_SIGNATURE_LIST) + EFI_SIGNATURE_DATA_HEADER_SIZE;

struct PendingAuthorityRecord {
  UINT32 Offset;
  UINT32 Size;
};

struct DecisionState {
  // Firmware areas: a packed array of AreaDataSize-byte entries.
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
BOOLEAN IsSignedDataInDatabase(const void *SignedData, UINTN SignedDataSize, const CHAR16 *VariableName,
                               UINT8 Operation);
BOOLEAN IsDigestInDatabase(const CHAR16 *VariableName);
// The db entry named by PendingAuthority, the anchor the signature does not
// carry, checked against dbx: byte-equal certificates, and certificate
// hashes of its to-be-signed part under the same revocation-time rule as
// the carried chain.
BOOLEAN IsAuthorityForbidden(const void *SignedData, UINTN SignedDataSize);
void AddExecutionRecord(UINT32 Action, const CHAR16 *Name, const EFI_DEVICE_PATH_PROTOCOL *File,
                        const EFI_SIGNATURE_LIST *Signature, UINTN SignatureSize);
EFI_STATUS BuildSignatureList(const void *Data, UINTN DataSize, const EFI_GUID *TypeGuid, EFI_SIGNATURE_LIST **List,
                              UINTN *ListSize);
void RecordCertificates(const void *Buffer, UINTN BufferSize, UINT32 Action, const CHAR16 *Name,
                        const EFI_DEVICE_PATH_PROTOCOL *File);
EFI_STATUS EfiTimeToSeconds(const EFI_TIME *Time, UINT64 *Seconds);
// Stores PendingAuthority in the db authority record, publishing it the
// first time.
void UpdateDbAuthorityRecord();

}  // namespace imageauth
