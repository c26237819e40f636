// imageauth: the image authorization driver. Every image the DXE core loads
// reaches FileAuthentication (Security2) or FileAuthenticationState
// (Security); both hand the request to an ordered table of authorization
// handlers. This header declares the handler table, the security protocol
// members, PE/COFF validation and Authenticode hashing, and the handlers and
// notifications the driver entry registers.
#pragma once

#include "imageauth/driver_state.h"
#include "imageauth/shared_services.h"
#include "uefi/uefi.h"

namespace imageauth {

// ---------------------------------------------------------------- authorization handlers
inline constexpr UINT32 AUTH_VERIFY = 0x00000001;
inline constexpr UINT32 AUTH_DEFER = 0x00000002;
inline constexpr UINT32 AUTH_MEASURE = 0x00000004;
inline constexpr UINT32 AUTH_CONNECT_POLICY = 0x00000008;
inline constexpr UINT32 AUTH_STATE = 0x00000010;
inline constexpr UINT32 AUTH_NEEDS_IMAGE = 0x80000000;

// Operations a request with a file buffer can reach, and those without one.
inline constexpr UINT32 AUTH_WITH_IMAGE_MASK = AUTH_VERIFY | AUTH_DEFER | AUTH_MEASURE;
inline constexpr UINT32 AUTH_WITHOUT_IMAGE_MASK = AUTH_CONNECT_POLICY | AUTH_STATE;

// Growth step of the handler table.
inline constexpr UINTN AuthHandlerTableGrowth = 16;

// Appends Handler; measurement handlers (AUTH_MEASURE) stay at the tail, every
// other handler goes before the first of them. When the table cannot grow,
// the handler is not added and the table is unchanged.
EFI_STATUS AddAuthHandler(AuthHandlerFunction Handler, UINT32 Operations);

// Runs the eligible handlers in table order; the first error ends the run.
EFI_STATUS RunAuthHandlers(UINT32 Operation, UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *File,
                           void *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

// ---------------------------------------------------------------- security protocol members
EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL *This, UINT32 AuthenticationStatus,
                                          const EFI_DEVICE_PATH_PROTOCOL *File);
EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *File,
                                     void *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

// ---------------------------------------------------------------- handlers
// bootselect's per-device load policy: EFI_SECURITY_VIOLATION when the
// device's policy value is 1.
EFI_STATUS DeviceLoadPolicyHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *File, void *FileBuffer,
                                   UINTN FileSize, BOOLEAN BootPolicy);
// Secure Boot verification against db, dbx and dbt.
EFI_STATUS ImageVerificationHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *File, void *FileBuffer,
                                    UINTN FileSize, BOOLEAN BootPolicy);
// Hands the image to the platform's measurement driver.
EFI_STATUS ImageMeasurementHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *File, void *FileBuffer,
                                   UINTN FileSize, BOOLEAN BootPolicy);

// Registered for installations of EarlyBdsSignalGuid: reads "SecureBoot",
// locates the signature service and adds the verification handler.
void EFIAPI ArmImageVerification(EFI_EVENT Event, void *Context);

// ---------------------------------------------------------------- origin and deferral
enum ImageOrigin : UINT32 {
  ORIGIN_OTHER = 0,
  ORIGIN_FIRMWARE = 1,
  ORIGIN_OPTION_ROM = 2,
  ORIGIN_REMOVABLE = 3,
  ORIGIN_FIXED = 4,
};

ImageOrigin ClassifyImageOrigin(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// EFI_ACCESS_DENIED while the image must wait for the end of DXE.
EFI_STATUS DeferImage(const EFI_DEVICE_PATH_PROTOCOL *File, BOOLEAN BootPolicy);
EFI_STATUS EFIAPI GetImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *This, UINTN ImageIndex,
                               EFI_DEVICE_PATH_PROTOCOL **ImageDevicePath, void **Image, UINTN *ImageSize,
                               BOOLEAN *BootOption);

// Driver entry steps owned by origin classification and deferral.
void LoadFirmwareAreaTable();
void StartFirmwareVolumeTracking();
void EFIAPI OnEndOfDxe(EFI_EVENT Event, void *Context);
void EFIAPI ReadyToLockCheck(EFI_EVENT Event, void *Context);
// Clears the state those steps keep; called by the driver entry.
void ResetDecisionState();

// ---------------------------------------------------------------- PE/COFF validation
// ImageFacts.ErrorCode values.
inline constexpr UINT32 IMAGE_ERROR_NONE = 0;
inline constexpr UINT32 IMAGE_ERROR_READ = 1;
inline constexpr UINT32 IMAGE_ERROR_UNSUPPORTED_FORMAT = 3;
inline constexpr UINT32 IMAGE_ERROR_INCONSISTENT_HEADER = 11;

struct ImageFacts {
  UINT32 PeHeaderOffset;
  BOOLEAN IsTe;
  UINT16 Machine;
  UINT16 ImageType;  // Subsystem
  UINT32 SizeOfHeaders;
  UINT64 ImageAddress;  // preferred load address
  UINT32 ErrorCode;
};

// Copies *ReadSize bytes at FileOffset of the image under verification
// (FileHandle is its base) into Buffer.
using ImageReader = EFI_STATUS (*)(void *FileHandle, UINTN FileOffset, UINTN *ReadSize, void *Buffer);
EFI_STATUS ImageReadFromBuffer(void *FileHandle, UINTN FileOffset, UINTN *ReadSize, void *Buffer);

// Checks the PE32, PE32+ or TE headers and fills Facts. EFI_SUCCESS,
// EFI_UNSUPPORTED (Facts->ErrorCode says why) or the reader's error.
[[nodiscard]] EFI_STATUS ValidateImageHeaders(ImageReader Reader, void *FileHandle, ImageFacts *Facts);

// Sets the image that ImageReadFromBuffer, HashImage and verification work
// on; the PE header offset is e_lfanew when the buffer starts with "MZ".
void SetImageUnderVerification(const void *FileBuffer, UINTN FileSize);

// ---------------------------------------------------------------- Authenticode hashing
inline constexpr UINTN HASH_ALG_SHA1 = 0;
inline constexpr UINTN HASH_ALG_SHA256 = 1;
inline constexpr UINTN HASH_ALG_SHA384 = 2;
inline constexpr UINTN HASH_ALG_SHA512 = 3;
inline constexpr UINTN HASH_ALG_NONE = 4;
inline constexpr UINTN HASH_ALG_COUNT = 4;

// Most regions one image digest covers: up to three header regions, the
// sections and the trailing data.
inline constexpr UINTN MaxHashRegions = 27;

// Digest size of an algorithm index; 0 for HASH_ALG_NONE or out of range.
UINTN HashDigestSize(UINTN AlgorithmIndex);

// Authenticode digest of the image under verification into CurrentDigest.
// FALSE (and CurrentDigest holding no digest) on any failure.
BOOLEAN HashImage(UINTN AlgorithmIndex);
// Asks the signature service for the SignedData's digest algorithm and
// hashes the image with it.
[[nodiscard]] EFI_STATUS HashImageForSignedData(const void *SignedData, UINTN SignedDataSize);

}  // namespace imageauth
