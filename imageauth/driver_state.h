// The driver-wide state of imageauth: one zero-initialised record, cleared
// at the start of the driver entry, so one process can run one simulated
// boot after another.
#pragma once

#include "common/shared_context.h"
#include "uefi/protocol/deferred_image_load.h"
#include "uefi/protocol/security_arch.h"
#include "uefi/uefi.h"
#include "zynboot/bootselect_protocols.h"
#include "zynboot/signature_service.h"

namespace imageauth {

// A handler of the authorization table: (AuthenticationStatus, File or NULL,
// FileBuffer or NULL, FileSize, BootPolicy).
using AuthHandlerFunction = EFI_STATUS (*)(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *File,
                                           void *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

struct AuthHandler {
  UINT32 Operations;
  AuthHandlerFunction Handler;
};

struct AuthHandlerTable {
  AuthHandler *Entries;  // pool
  UINTN Count;
  UINTN Capacity;
  UINTN MeasureCount;  // entries with AUTH_MEASURE, always the last ones
};

// The file image being verified or hashed.
struct ImageUnderVerification {
  const UINT8 *Base;
  UINTN Size;
  UINT32 PeHeaderOffset;
  const UINT8 *PeHeader;  // Base + PeHeaderOffset
};

// The digest of the image with one algorithm; AlgorithmIndex 4 and Size 0
// when no digest is held.
struct DigestRecord {
  UINT8 Digest[64];
  UINTN Size;
  UINTN AlgorithmIndex;
  EFI_GUID CertType;
};

struct DriverState {
  EFI_HANDLE ImageHandle;
  // The service tables and lookups the shared services work with.
  common::SharedContext Services;

  AuthHandlerTable Handlers;

  // 1 until ArmImageVerification reads "SecureBoot".
  UINT8 SecureBootState;
  SignatureServiceProtocol *SignatureService;
  DeviceLoadPolicyProtocol *DeviceLoadPolicy;

  EFI_EVENT EarlyBdsEvent;
  void *EarlyBdsRegistration;
  EFI_EVENT EndOfDxeEvent;
  EFI_EVENT ReadyToLockEvent;
  void *ReadyToLockRegistration;
  EFI_HANDLE SecurityHandle;
  EFI_HANDLE DeferredImageHandle;

  ImageUnderVerification Image;
  DigestRecord CurrentDigest;
};

extern DriverState gDriverState;

// Clears the record; the entry point calls it before anything else.
void ResetDriverState();

inline DriverState &State() { return gDriverState; }
inline common::SharedContext &Services() { return gDriverState.Services; }
inline EFI_SYSTEM_TABLE *SystemTable() { return gDriverState.Services.SystemTable; }
inline EFI_BOOT_SERVICES *BootServices() { return gDriverState.Services.BootServices; }
inline EFI_RUNTIME_SERVICES *RuntimeServices() { return gDriverState.Services.RuntimeServices; }
inline common::SharedServiceCache &ServiceCache() { return gDriverState.Services.Cache; }

}  // namespace imageauth
