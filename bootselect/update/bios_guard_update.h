// The BIOS Guard update: the BIOS image's firmware management protocol gets
// BiosGuardSetImage as its SetImage. An update package is first validated
// by the service in system management mode, then its blocks are handed one
// by one to BIOS Guard through the platform buffer and the trigger port.
//
// The package comes from an update tool, so nothing in it is trusted: the
// text header, the module lines and every block the module lines name are
// bounded by the image size before the first block is copied.
#pragma once

#include "bootselect/core/shared_services.h"
#include "uefi/protocol/firmware_management.h"
#include "zynboot/bios_guard_update.h"

namespace bootselect {

inline constexpr UINTN BiosGuardModuleLimit = bios_guard_package::ModuleLimit;

struct UpdateModule {
  CHAR8 *Name;  // pool, NUL-terminated
  UINTN NameLength;
  UINT8 Type;
  UINT8 Count;
  UINT32 FirstOrdinal;
};

// The package being applied and the module table built from it.
struct UpdatePackage {
  const UINT8 *Image;
  UINTN ImageSize;
  UINT32 TextLength;  // L, at most the parsing limit and never past the image
  UpdateModule Modules[BiosGuardModuleLimit];
  UINTN ModuleCount;
  UINT32 BlockTotal;
};

// Where BIOS Guard takes a block.
struct BiosGuardBuffer {
  UINT8 *ScriptArea;  // B
  UINT64 ScriptAreaSize;
  UINT8 *SignatureArea;
  UINT16 TriggerPort;
};

// One located update block.
struct UpdateBlock {
  const UINT8 *Start;
  UINT64 BodyLength;  // header, script and data: 0x30 + S + D
};

EFI_STATUS EFIAPI BiosGuardSetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT8 ImageIndex, const void *Image,
                                    UINTN ImageSize, const void *VendorCode,
                                    EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress, CHAR16 **AbortReason);
EFI_STATUS ValidateUpdateImage(const void *Image, UINTN ImageSize);
EFI_STATUS SendValidateCommand(UINT64 Command);
EFI_STATUS ApplyBiosGuardUpdate(const void *Image, UINTN ImageSize,
                                EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress);
// Package->Image and ImageSize set by the caller; on failure no name is left
// allocated.
EFI_STATUS ParseUpdatePackage(UpdatePackage *Package);
void FreeModuleNames(UpdatePackage *Package);
// Ranks and Firsts are pool lists of *Count bytes each (NULL when 0).
EFI_STATUS ParseSelectionList(const UpdatePackage &Package, UINT8 **Ranks, UINT8 **Firsts, UINTN *Count);
EFI_STATUS ExecuteModule(const UpdatePackage &Package, const BiosGuardBuffer &Buffer, const UpdateModule &Named,
                         EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress, UINTN *Completion, UINTN Step);
EFI_STATUS LocateUpdateBlock(const UpdatePackage &Package, UINT32 Ordinal, UpdateBlock *Block);

}  // namespace bootselect
