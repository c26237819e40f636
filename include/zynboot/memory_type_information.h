// Memory type information: the bins the phase before DXE reserves per memory
// type, the use the DXE core reports for this boot, and the signal at which
// the boot driver compares the two. The same records are the GUID HOB, the
// configuration table and the "MemoryTypeInformation" and
// "PreviousMemoryTypeInformation" variables.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"

// Names the GUID HOB (bins this boot started with), the configuration table
// (this boot's use) and, unless the platform-state namespace applies, the
// variables' namespace.
inline constexpr EFI_GUID MemoryTypeInformationGuid = MakeGuid("4C19049F-4137-4DD3-9C10-8B97A83FFDFA");

// A component installs this protocol when the memory use of the boot is
// final enough to keep; the boot flow compares and stores at that moment.
inline constexpr EFI_GUID MemoryCheckpointSignalGuid = MakeGuid("3677770F-EFB2-43B2-B8AE-B302E9604882");

struct MemoryTypeInformationEntry {
  UINT32 Type;
  UINT32 NumberOfPages;
};
static_assert(sizeof(MemoryTypeInformationEntry) == 8);

// The list ends with an entry of this type (EfiMaxMemoryType).
inline constexpr UINT32 MemoryTypeInformationEndType = 15;
// Entries read before the end entry, at most.
inline constexpr UINTN MemoryTypeInformationMaxEntries = 15;

// A GUID HOB named PlatformStateVariableGuid of exactly this length whose
// data is MemoryTypeInformationGuid moves the variables into the
// platform-state namespace.
inline constexpr UINT16 MemoryTypeNamespaceHobLength = 0x28;

inline constexpr const char16_t *MemoryTypeInformationVariableName = u"MemoryTypeInformation";
inline constexpr const char16_t *PreviousMemoryTypeInformationVariableName = u"PreviousMemoryTypeInformation";
// Non-volatile, boot-service access.
inline constexpr UINT32 MemoryTypeInformationAttributes = 0x3;
