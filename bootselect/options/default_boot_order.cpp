// The default boot order and the protected options that survive the
// absence of their device.
#include "bootselect/boot/legacy_device_order.h"
#include "bootselect/core/boot_flow.h"
#include "bootselect/options/boot_option_list.h"
#include "common/unaligned.h"
#include "zynboot/platform_data.h"

namespace bootselect {

namespace {

// Options a user boots from a stick or a recovery partition that is not
// always there; without their device they keep their number and place.
constexpr const CHAR16 *ProtectedOptionNames[] = {
    u"USB Entry for Windows To Go",
    u"USB Entry for Windows To Go Logo Test",
    u"One Click Recovery PBA",
};
constexpr UINTN MaxProtectedCopies = 3;

constexpr UINT32 DefaultOrderAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

BOOLEAN SameText(const CHAR16 *A, const CHAR16 *B) {
  for (;; ++A, ++B) {
    if (*A != *B) return FALSE;
    if (*A == 0) return TRUE;
  }
}

BOOLEAN HasProtectedName(const BootOption *Option) {
  if (Option->Description == nullptr) return FALSE;
  for (const CHAR16 *name : ProtectedOptionNames) {
    if (SameText(Option->Description, name)) return TRUE;
  }
  return FALSE;
}

// A record of its own with pool copies of what the option owns; NULL, with
// nothing left allocated, when the pool runs out.
BootOption *CopyOption(const BootOption *Option) {
  auto *copy = static_cast<BootOption *>(PoolAllocCopy(sizeof(BootOption), Option));
  if (copy == nullptr) return nullptr;
  copy->Forward = nullptr;
  copy->Backward = nullptr;
  copy->Description = nullptr;
  copy->FilePath = nullptr;
  copy->OptionalData = nullptr;
  BOOLEAN complete = TRUE;
  if (Option->Description != nullptr) {
    const UINTN chars = StrLengthLimit(Option->Description, StringLimit) + 1;
    copy->Description = static_cast<CHAR16 *>(PoolAllocCopy(chars * sizeof(CHAR16), Option->Description));
    complete = complete && copy->Description != nullptr;
  }
  if (Option->FilePath != nullptr && Option->FilePathLength != 0) {
    copy->FilePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(Option->FilePathLength, Option->FilePath));
    complete = complete && copy->FilePath != nullptr;
  }
  if (Option->OptionalData != nullptr && Option->OptionalDataSize != 0) {
    copy->OptionalData = static_cast<UINT8 *>(PoolAllocCopy(Option->OptionalDataSize, Option->OptionalData));
    complete = complete && copy->OptionalData != nullptr;
  }
  if (!complete) {
    PoolRelease(copy->Description);
    PoolRelease(copy->FilePath);
    PoolRelease(copy->OptionalData);
    PoolRelease(copy);
    return nullptr;
  }
  return copy;
}

// Links Entry right after After, or at the head when After is NULL.
void InsertAfter(BootOptionList *List, BootOption *After, BootOption *Entry) {
  BootOption *before = After == nullptr ? List->Head : After->Forward;
  Entry->Backward = After;
  Entry->Forward = before;
  if (After != nullptr) {
    After->Forward = Entry;
  } else {
    List->Head = Entry;
  }
  if (before != nullptr) {
    before->Backward = Entry;
  } else {
    List->Tail = Entry;
  }
  ++List->Count;
}

// Index of Number among the first Limit entries of Order; Limit when absent.
UINTN IndexIn(const UINT8 *Order, UINTN Limit, UINT16 Number) {
  for (UINTN i = 0; i < Limit; ++i) {
    if (common::LoadUnaligned<UINT16>(Order + i * sizeof(UINT16)) == Number) return i;
  }
  return Limit;
}

// The record after which a copy listed at index K of Order goes back: the
// last of the leading options that Order lists before K, a legacy group
// counted to its last member.
BootOption *Predecessor(const UINT8 *Order, UINTN K) {
  BootOption *predecessor = nullptr;
  for (BootOption *option = Options().Head; option != nullptr && K != 0;) {
    const UINTN j = IndexIn(Order, K, option->BootOptionNumber);
    if (j == K) break;
    predecessor = option;
    if (IsLegacyOption(option)) {
      while (predecessor->Forward != nullptr && predecessor->Forward->BootOptionNumber == option->BootOptionNumber) {
        predecessor = predecessor->Forward;
      }
    }
    if (j == K - 1) break;
    option = predecessor->Forward;
  }
  return predecessor;
}

// Index records as built for "LegacyDevOrder"; here every device is listed
// as enabled.
void ClearDisabledMarks(UINT8 *Buffer, UINTN Size) {
  constexpr UINTN header = sizeof(UINT32) + sizeof(UINT16);
  for (UINTN at = 0; at + header <= Size;) {
    const UINTN length = common::LoadUnaligned<UINT16>(Buffer + at + sizeof(UINT32));
    const UINTN end = at + sizeof(UINT32) + length;
    if (length < sizeof(UINT16) || end > Size) return;
    for (UINTN i = at + header; i + sizeof(UINT16) <= end; i += sizeof(UINT16)) Buffer[i + 1] = 0;
    at = end;
  }
}

void SetOrDelete(const CHAR16 *Name, const EFI_GUID *Guid, UINTN Size, const void *Data) {
  EFI_RUNTIME_SERVICES *rt = RuntimeServices();
  if (rt == nullptr) return;
  rt->SetVariable(Name, Guid, Size == 0 ? 0 : DefaultOrderAttributes, Size, Size == 0 ? nullptr : Data);
}

}  // namespace

int CompareByTagAndBbsIndex(const BootOption *A, const BootOption *B) {
  if (A->Tag != B->Tag) return A->Tag < B->Tag ? -1 : 1;
  if (A->BbsIndex != B->BbsIndex) return A->BbsIndex < B->BbsIndex ? -1 : 1;
  return 0;
}

EFI_STATUS SaveProtectedAbsentOptions() {
  UINTN found = 0;
  for (const BootOption *option = Options().Head; option != nullptr && found < MaxProtectedCopies;
       option = option->Forward) {
    if (IsLegacyOption(option) || option->BbsEntry != nullptr || option->DeviceHandle != nullptr) continue;
    if (!HasProtectedName(option)) continue;
    ++found;
    if (BootOption *copy = CopyOption(option)) gOptionsState.ProtectedCopies.Append(copy);
  }
  return EFI_SUCCESS;
}

EFI_STATUS RestoreProtectedOptions() {
  BootOptionList &copies = gOptionsState.ProtectedCopies;
  while (BootOption *copy = copies.Head) {
    void *order = nullptr;
    UINTN size = 0;
    const EFI_STATUS status = GlobalVarReadNew(u"BootOrder", &order, &size);
    const auto *numbers = static_cast<const UINT8 *>(order);
    const UINTN entries = EFI_ERROR(status) || order == nullptr ? 0 : size / sizeof(UINT16);
    const UINTN k = IndexIn(numbers, entries, copy->BootOptionNumber);
    if (k == entries) {
      // Not listed any more: the option is gone.
      BootOptionRemove(&copies, copy);
    } else {
      copies.Unlink(copy);
      InsertAfter(&Options(), Predecessor(numbers, k), copy);
    }
    PoolRelease(order);
  }
  return EFI_SUCCESS;
}

EFI_STATUS WriteDefaultOrderVariables() {
  BootOptionList &list = Options();
  if (list.Count == 0) {
    SetOrDelete(u"DefaultBootOrder", &DefaultBootOrderGuid, 0, nullptr);
    SetOrDelete(u"DefaultLegacyDevOrder", &DefaultLegacyDevOrderGuid, 0, nullptr);
    return EFI_SUCCESS;
  }
  BootOptionListSort(CompareByTagAndBbsIndex);
  UINT8 *legacy = nullptr;
  UINTN legacySize = 0;
  if (!EFI_ERROR(BuildLegacyDevOrder(&legacy, &legacySize))) {
    ClearDisabledMarks(legacy, legacySize);
    SetOrDelete(u"DefaultLegacyDevOrder", &DefaultLegacyDevOrderGuid, legacySize, legacy);
    PoolRelease(legacy);
  }
  auto *order = static_cast<UINT16 *>(PoolAlloc(list.Count * sizeof(UINT16)));
  if (order == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN entries = 0;
  // Visible options in class order, then the hidden ones; a group of
  // several records with one number is listed once.
  for (UINT32 hidden = 0; hidden <= LOAD_OPTION_HIDDEN; hidden += LOAD_OPTION_HIDDEN) {
    for (const BootOption *option = list.Head; option != nullptr; option = option->Forward) {
      if ((option->Attributes & LOAD_OPTION_HIDDEN) != hidden) continue;
      if (entries != 0 && order[entries - 1] == option->BootOptionNumber) continue;
      order[entries++] = option->BootOptionNumber;
    }
  }
  SetOrDelete(u"DefaultBootOrder", &DefaultBootOrderGuid, entries * sizeof(UINT16), order);
  PoolRelease(order);
  return EFI_SUCCESS;
}

}  // namespace bootselect
