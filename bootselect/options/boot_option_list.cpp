/*
 * Creates, deletes, orders and classifies the records of boot options and bootable devices, which
 * live in lists inside one global state object. New records come zeroed from the pool and are
 * linked at once; removal unlinks a record before releasing it. Deleting an option also deletes
 * its stored variable, while plain removal touches memory only. The comparison functions plug into
 * the list sort, and the steps that number and write options rely on the orders they give.
 */
#include "bootselect/options/boot_option_list.h"

#include "bootselect/core/shared_services.h"
#include "bootselect/options/new_option_policy.h"
#include "common/print.h"

namespace bootselect {

OptionsState gOptionsState;

void ResetOptionsState() { common::ZeroBytes(&gOptionsState, sizeof(gOptionsState)); }

BootVariableName::BootVariableName(UINT16 Number) {
  // Number 26 gives "Boot001A"; eight characters and the terminator fit the 16 places of Text.
  common::FormatToBuffer(Text, sizeof(Text), u"Boot%04X", static_cast<UINT32>(Number));
}

void ClearBootLists() {
  gOptionsState.Options = BootOptionList{};
  gOptionsState.Devices = BootDeviceList{};
}

BootOption *BootOptionNew(BootOptionList *List) {
  if (List == nullptr) return nullptr;
  auto *option = static_cast<BootOption *>(PoolAllocZeroed(sizeof(BootOption)));
  if (option == nullptr) return nullptr;
  // The zeroed record is not a valid default, since 0 is a usable option number and a real
  // priority; the marker values say "not set yet".
  option->Attributes = LOAD_OPTION_ACTIVE;
  option->BootOptionNumber = UnnumberedOption;
  option->Priority = UnplacedPriority;
  option->Tag = UnclassifiedTag;
  option->BbsIndex = NoBbsIndex;
  List->Append(option);
  return option;
}

void BootOptionRemove(BootOptionList *List, BootOption *Option) {
  if (List == nullptr || Option == nullptr) return;
  List->Unlink(Option);
  // The list of new option paths holds this same pointer, so the entry has to go before the buffer
  // is released.
  ForgetNewBootOptionPath(Option->FilePath);
  PoolRelease(Option->Description);
  PoolRelease(Option->FilePath);
  if (Option->OptionalDataSize != 0) PoolRelease(Option->OptionalData);
  PoolRelease(Option);
}

void BootOptionDelete(BootOption *Option) {
  if (Option == nullptr) return;
  if (Option->BootOptionNumber != UnnumberedOption) {
    BootVariableName name(Option->BootOptionNumber);
    EFI_RUNTIME_SERVICES *rt = RuntimeServices();
    // Zero attributes and zero size delete the variable. The status is not looked at: the record
    // goes either way.
    if (rt != nullptr) rt->SetVariable(name.Text, &EFI_GLOBAL_VARIABLE, 0, 0, nullptr);
  }
  BootOptionRemove(&Options(), Option);
}

void BootOptionListSort(BootOptionList *List, BootOptionCompare Compare) {
  if (List == nullptr || Compare == nullptr || List->Count <= 1) return;
  // Each pass merges neighbouring runs of run records and doubles run. Five records take three
  // passes, with 3, 2 and 1 merges; a pass with a single merge has ordered the whole list.
  for (UINTN run = 1;; run *= 2) {
    BootOption *chain = List->Head;
    *List = BootOptionList{};
    UINTN merges = 0;
    while (chain != nullptr) {
      ++merges;
      BootOption *left = chain;
      UINTN leftCount = 0;
      BootOption *right = chain;
      while (right != nullptr && leftCount < run) {
        right = right->Forward;
        ++leftCount;
      }
      UINTN rightCount = 0;
      BootOption *after = right;
      while (after != nullptr && rightCount < run) {
        after = after->Forward;
        ++rightCount;
      }
      while (leftCount != 0 || rightCount != 0) {
        BootOption *taken;
        // Taking the left record on a tie keeps the sort stable. The count tests come first so
        // that Compare gets no record from an exhausted run.
        if (rightCount == 0 || (leftCount != 0 && Compare(left, right) <= 0)) {
          taken = left;
          left = left->Forward;
          --leftCount;
        } else {
          taken = right;
          right = right->Forward;
          --rightCount;
        }
        List->Append(taken);
      }
      chain = after;
    }
    if (merges <= 1) return;
  }
}

namespace {

template <typename T>
int Order(T a, T b) {
  if (a < b) return -1;
  if (a > b) return 1;
  return 0;
}

// The group header sorts before its members.
int HeaderFirst(const BootOption *A, const BootOption *B) {
  if (A->IsGroupHeader == B->IsGroupHeader) return 0;
  return A->IsGroupHeader ? -1 : 1;
}

}  // namespace

int CompareByTag(const BootOption *A, const BootOption *B) {
  if (int c = Order(A->Tag, B->Tag); c != 0) return c;
  if (int c = HeaderFirst(A, B); c != 0) return c;
  return Order(A->Priority, B->Priority);
}

int CompareByPriority(const BootOption *A, const BootOption *B) {
  if (int c = Order(A->Priority, B->Priority); c != 0) return c;
  if (int c = Order(A->BootOptionNumber, B->BootOptionNumber); c != 0) return c;
  return HeaderFirst(A, B);
}

BOOLEAN IsLegacyOption(const BootOption *Option) {
  if (Option == nullptr) return FALSE;
  // A path decides alone; the BBS entry counts only when there is no path.
  if (Option->FilePath != nullptr) return Option->FilePath->Type == BBS_DEVICE_PATH ? TRUE : FALSE;
  return Option->BbsEntry != nullptr ? TRUE : FALSE;
}

BootDevice *BootDeviceNew(EFI_HANDLE DeviceHandle, UINT16 BbsIndex, BBS_TABLE *BbsEntry) {
  auto *device = static_cast<BootDevice *>(PoolAllocZeroed(sizeof(BootDevice)));
  if (device == nullptr) return nullptr;
  device->DeviceHandle = DeviceHandle;
  device->BbsIndex = BbsIndex;
  device->BbsEntry = BbsEntry;
  Devices().Append(device);
  return device;
}

void BootDeviceRemove(BootDeviceList *List, BootDevice *Device) {
  if (List == nullptr || Device == nullptr) return;
  List->Unlink(Device);
  // Only the record is released; the handle and the BBS entry it refers to are left alone.
  PoolRelease(Device);
}

}  // namespace bootselect
