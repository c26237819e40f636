// The boot-flow steps that move boot options between the Boot#### and
// "BootOrder" variables and the BootOptionList: the read, the clean-ups, the
// numbering of new options and the write-back.
#include "bootselect/core/boot_flow.h"
#include "bootselect/options/load_option_format.h"
#include "common/unaligned.h"

namespace bootselect {

namespace {

constexpr UINT32 StoredOptionAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

void DeleteVariable(const CHAR16 *Name) {
  EFI_RUNTIME_SERVICES *rt = RuntimeServices();
  if (rt != nullptr) rt->SetVariable(Name, &EFI_GLOBAL_VARIABLE, 0, 0, nullptr);
}

BOOLEAN NumberInUse(const BootOptionList &List, UINT16 Number) {
  for (const BootOption *option = List.Head; option != nullptr; option = option->Forward) {
    if (option->BootOptionNumber == Number) return TRUE;
  }
  return FALSE;
}

// The first number from *Next on that no record uses, skipping the reserved
// 0xFFFF and wrapping to 0 past it; UnnumberedOption when every number is
// taken. *Next moves past the number handed out.
UINT16 TakeFreeNumber(const BootOptionList &List, UINT32 *Next) {
  // 65535 tries cover each number from 0 to 0xFFFE once, so a full list ends the search instead of
  // looping forever.
  for (UINT32 tries = 0; tries < UnnumberedOption; ++tries) {
    if (*Next >= UnnumberedOption) *Next = 0;
    UINT16 candidate = static_cast<UINT16>(*Next);
    ++*Next;
    if (!NumberInUse(List, candidate)) return candidate;
  }
  return UnnumberedOption;
}

// Records stored inside R's variable: those right after a firmware-created
// R that carry its number.
BootOption *LastMember(BootOption *R) {
  BootOption *last = R;
  if (!R->FirmwareCreated) return last;
  while (last->Forward != nullptr && last->Forward->BootOptionNumber == R->BootOptionNumber) last = last->Forward;
  return last;
}

// A file path list longer than the 16-bit length field cannot be stored.
BOOLEAN Storable(const BootOption *Option) {
  return (Option->FilePath != nullptr && Option->FilePathLength != 0 && Option->FilePathLength <= 0xFFFF) ? TRUE
                                                                                                          : FALSE;
}

// Has to agree byte for byte with what WriteBootOptions emits for a member, because the result
// both sizes the buffer and is stored as the entry's length. That length includes the entry's own
// header.
UINTN MemberEntrySize(const BootOption *Member) {
  return NestedEntryHeaderSize + SerializedHeadSize(Member) + OptionTagSize + Member->OptionalDataSize;
}

UINT8 *CopyOptionalData(const BootOption *Option, UINT8 *p) {
  if (Option->OptionalDataSize != 0) common::CopyBytes(p, Option->OptionalData, Option->OptionalDataSize);
  return p + Option->OptionalDataSize;
}

}  // namespace

EFI_STATUS ReadBootOptions() {
  // Passed by address to ParseLoadOption for each option, so the priorities carry on through the
  // whole order.
  UINT32 counter = StoredPriorityStep;
  UINTN orderSize = 0;
  void *order = nullptr;
  EFI_STATUS status = VarReadAlloc(u"BootOrder", &EFI_GLOBAL_VARIABLE, nullptr, &orderSize, &order);
  if (EFI_ERROR(status)) {
    PoolRelease(order);
    return status;
  }
  void *data = nullptr;
  UINTN dataSize = 0;
  const auto *numbers = static_cast<const UINT8 *>(order);
  // The bound drops an odd trailing byte: with orderSize 5, only the entries at offsets 0 and 2
  // are read.
  for (UINTN i = 0; i + 1 < orderSize; i += sizeof(UINT16)) {
    UINT16 number = common::LoadUnaligned<UINT16>(numbers + i);
    BootVariableName name(number);
    // An entry whose variable cannot be read is skipped, and the rest of the order still loads.
    // The buffer is kept across iterations and released once after the loop.
    if (EFI_ERROR(VarReadAlloc(name.Text, &EFI_GLOBAL_VARIABLE, nullptr, &dataSize, &data))) continue;
    if (!ValidateLoadOption(data, dataSize)) {
      DeleteVariable(name.Text);
      continue;
    }
    ParseLoadOption(&Options(), number, data, dataSize, &counter);
  }
  PoolRelease(data);
  PoolRelease(order);
  return EFI_SUCCESS;
}

// SaveProtectedAbsentOptions has to run before this step, since the protected options it copies
// are deleted here like the others. "BootOrder" is left as it is, which lets
// RestoreProtectedOptions look up the old places afterwards.
EFI_STATUS DeleteOptionsWithoutDevice() {
  for (BootOption *option = Options().Head; option != nullptr;) {
    // Fetched first, because BootOptionDelete releases the record.
    BootOption *next = option->Forward;
    if (!option->IsGroupHeader && option->BbsEntry == nullptr && option->DeviceHandle == nullptr) {
      BootOptionDelete(option);
    }
    option = next;
  }
  return EFI_SUCCESS;
}

EFI_STATUS NumberNewBootOptions() {
  BootOptionList &list = Options();
  // Numbering begins above the highest number in use; lower gaps are used only after
  // TakeFreeNumber wraps. With 0 and 4 in use, the first new option gets 5.
  UINT32 next = 1;
  for (const BootOption *option = list.Head; option != nullptr; option = option->Forward) {
    if (option->BootOptionNumber != UnnumberedOption && option->BootOptionNumber + 1u > next) {
      next = option->BootOptionNumber + 1u;
    }
  }
  // Unplaced options have the highest priority value, so within a tag they land behind the options
  // already placed.
  BootOptionListSort(&list, CompareByTag);
  UINT32 previous = 0;
  for (BootOption *option = list.Head; option != nullptr; option = option->Forward) {
    if (option->BootOptionNumber == UnnumberedOption) {
      option->BootOptionNumber = TakeFreeNumber(list, &next);
      // A new option takes the priority just after its predecessor in tag order. Two new ones
      // behind a stored option at 256 get 257 and 258, still ahead of the next stored one at 512.
      // At the head of the list the first gets 1.
      option->Priority = previous + 1;
      previous = option->Priority;
    } else {
      previous = option->Priority;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS DeleteEmptyGroupHeaders() {
  BootOptionListSort(&Options(), CompareByTag);
  for (BootOption *option = Options().Head; option != nullptr;) {
    BootOption *next = option->Forward;
    // After the sort a header stands right before the options of its tag, so looking at the next
    // record is enough to see that the group is empty.
    if (option->IsGroupHeader && (next == nullptr || next->Tag != option->Tag)) BootOptionDelete(option);
    option = next;
  }
  return EFI_SUCCESS;
}

// Must follow RestoreProtectedOptions: that step finds a copy's place in the old "BootOrder",
// which is replaced here. Failures on single options do not show in the result, which is the
// status of the final "BootOrder" write.
EFI_STATUS WriteBootOptions() {
  BootOptionList &list = Options();
  EFI_RUNTIME_SERVICES *rt = RuntimeServices();
  if (rt == nullptr) return EFI_NOT_READY;
  BootOptionListSort(&list, CompareByPriority);
  if (list.Count == 0) {
    DeleteVariable(u"BootOrder");
    return EFI_SUCCESS;
  }
  // One slot per record is an upper bound, as a group of several records takes a single number.
  auto *order = static_cast<UINT16 *>(PoolAlloc(list.Count * sizeof(UINT16)));
  if (order == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN written = 0;
  for (BootOption *record = list.Head; record != nullptr;) {
    if (!Storable(record) || record->BootOptionNumber == UnnumberedOption) {
      record = record->Forward;
      continue;
    }
    BootOption *last = LastMember(record);
    BootOption *after = last->Forward;

    // The sizing here and the writing below must apply the same conditions, or the buffer would be
    // overrun or end in unset bytes. Layout: the record's head, its tag if firmware-created, the
    // nested members, then the record's own optional data.
    UINTN size = SerializedHeadSize(record) + record->OptionalDataSize;
    if (record->FirmwareCreated) size += OptionTagSize;
    for (BootOption *member = record->Forward; member != after; member = member->Forward) {
      if (Storable(member)) size += MemberEntrySize(member);
    }
    auto *buffer = static_cast<UINT8 *>(PoolAlloc(size));
    if (buffer != nullptr) {
      UINT8 *p = SerializeLoadOption(record, buffer);
      if (record->FirmwareCreated) {
        // A header without members still gets the group tag.
        common::StoreUnaligned<UINT32>(p, (record != last || record->IsGroupHeader) ? GroupOptionTag : PlainOptionTag);
        p += OptionTagSize;
      }
      for (BootOption *member = record->Forward; member != after; member = member->Forward) {
        // A member without a storable path would make an entry no reader
        // accepts; it is left out of the variable.
        if (!Storable(member)) continue;
        common::StoreUnaligned<UINT32>(p, NestedOptionTag);
        // The entry length follows the nested tag, and the member's head starts after both.
        common::StoreUnaligned<UINT32>(p + OptionTagSize, static_cast<UINT32>(MemberEntrySize(member)));
        p = SerializeLoadOption(member, p + NestedEntryHeaderSize);
        common::StoreUnaligned<UINT32>(p, PlainOptionTag);
        p = CopyOptionalData(member, p + OptionTagSize);
      }
      // The record's own data goes last, behind the nested entries, not directly after its tag.
      CopyOptionalData(record, p);
      BootVariableName name(record->BootOptionNumber);
      // Only a number whose variable was written enters the order, so a failed write leaves no
      // entry pointing at missing or stale data.
      if (!EFI_ERROR(rt->SetVariable(name.Text, &EFI_GLOBAL_VARIABLE, StoredOptionAttributes, size, buffer))) {
        order[written++] = record->BootOptionNumber;
      }
      PoolRelease(buffer);
    }
    record = after;
  }
  EFI_STATUS status =
      rt->SetVariable(u"BootOrder", &EFI_GLOBAL_VARIABLE, StoredOptionAttributes, written * sizeof(UINT16), order);
  PoolRelease(order);
  return status;
}

}  // namespace bootselect
