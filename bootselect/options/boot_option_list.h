// The in-memory boot options and the bootable devices found this boot.
// Between the list set-up step and the release step every boot option the
// driver knows about is a BootOption in the BootOptionList, every bootable
// device a BootDevice in the BootDeviceList. The lists own their records and
// everything a record points to.
#pragma once

#include "common/intrusive_list.h"
#include "uefi/uefi.h"

// One entry of the legacy BIOS BBS table; read through the byte offsets of
// bbs_entry.h, so only the address is needed here.
struct BBS_TABLE;

namespace bootselect {

inline constexpr UINT16 UnnumberedOption = 0xFFFF;
inline constexpr UINT32 UnplacedPriority = 0xFFFFFFFF;
inline constexpr UINT32 UnclassifiedTag = 0xFFFFFFFF;
inline constexpr UINT16 NoBbsIndex = 0xFFFF;
// Stored options get priorities 256, 512, ...; new options are placed
// between them in small steps.
inline constexpr UINT32 StoredPriorityStep = 256;

struct BootOption {
  BootOption *Forward;
  BootOption *Backward;
  UINT32 Attributes;
  CHAR16 *Description;                 // owned, NUL-terminated
  EFI_DEVICE_PATH_PROTOCOL *FilePath;  // owned; one or more device paths
  UINTN FilePathLength;
  UINT8 *OptionalData;  // owned; without the firmware tags
  UINTN OptionalDataSize;
  UINT16 BootOptionNumber;
  UINT32 Priority;
  UINT32 Tag;  // low half the device class, high half the class rank
  EFI_HANDLE DeviceHandle;
  UINT16 BbsIndex;
  BBS_TABLE *BbsEntry;
  BOOLEAN FirmwareCreated;
  BOOLEAN IsGroupHeader;
};

using BootOptionList = common::IntrusiveList<BootOption>;

struct BootDevice {
  BootDevice *Forward;
  BootDevice *Backward;
  EFI_HANDLE DeviceHandle;
  UINT16 BbsIndex;
  BBS_TABLE *BbsEntry;
};

using BootDeviceList = common::IntrusiveList<BootDevice>;

// The state of the boot option subsystem, cleared at the driver entry.
struct OptionsState {
  BootOptionList Options;
  BootDeviceList Devices;
  // Localized strings: the registered package list, the string protocol
  // once located, and the last "PlatformLang" read.
  void *HiiHandle;
  void *HiiString;
  void *PlatformLang;
  UINTN PlatformLangSize;
  // The built-in shell's load-file handle.
  EFI_HANDLE ShellHandle;
  // The FilePath buffers of the options the loader scan created this boot,
  // in creation order; placement finds those options again by pointer.
  EFI_DEVICE_PATH_PROTOCOL **NewBootOptionPaths;
  UINTN NewBootOptionPathCount;
  // No option came with a priority: the boot variables were cleared.
  BOOLEAN FirstBoot;
  // Copies of protected options whose device is absent, kept across the
  // deletion of such options.
  BootOptionList ProtectedCopies;
};

extern OptionsState gOptionsState;
void ResetOptionsState();

inline BootOptionList &Options() { return gOptionsState.Options; }
inline BootDeviceList &Devices() { return gOptionsState.Devices; }

// Appends a record with the defaults at the tail; NULL (and nothing linked)
// when the pool is exhausted, which callers treat as "skip this record".
BootOption *BootOptionNew(BootOptionList *List);
// Unlinks the record and releases it with everything it owns.
void BootOptionRemove(BootOptionList *List, BootOption *Option);
// Deletes the option's Boot#### variable when it has a number, then removes
// the record from the BootOptionList.
void BootOptionDelete(BootOption *Option);

// Negative, zero or positive like a three-way comparison.
using BootOptionCompare = int (*)(const BootOption *A, const BootOption *B);
// Stable bottom-up merge sort on the forward links; no allocation.
void BootOptionListSort(BootOptionList *List, BootOptionCompare Compare);
inline void BootOptionListSort(BootOptionCompare Compare) { BootOptionListSort(&Options(), Compare); }
// Tag, then group header first, then Priority.
int CompareByTag(const BootOption *A, const BootOption *B);
// Priority, then BootOptionNumber, then group header first.
int CompareByPriority(const BootOption *A, const BootOption *B);
// Tag, then BbsIndex.
int CompareByTagAndBbsIndex(const BootOption *A, const BootOption *B);

// A BBS first node, or no path but a BBS entry.
BOOLEAN IsLegacyOption(const BootOption *Option);

// Appends a device at the tail of the BootDeviceList; NULL when the pool is
// exhausted.
BootDevice *BootDeviceNew(EFI_HANDLE DeviceHandle, UINT16 BbsIndex, BBS_TABLE *BbsEntry);
void BootDeviceRemove(BootDeviceList *List, BootDevice *Device);

// "Boot%04X" of a number.
struct BootVariableName {
  explicit BootVariableName(UINT16 Number);
  CHAR16 Text[16];
};

// Empties both lists without releasing anything (the list set-up step).
void ClearBootLists();

}  // namespace bootselect
