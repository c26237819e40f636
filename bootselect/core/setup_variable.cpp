// The platform "Setup" variable as the hooks read it.
#include "bootselect/core/shared_services.h"

namespace bootselect {

BOOLEAN ReadSetupByte(UINTN Offset, UINT8 *Value) {
  if (Value == nullptr || Offset >= SetupVariableSize) return FALSE;
  // Zeroed, so a "Setup" shorter than Offset reads as zero rather than as
  // leftover pool contents.
  auto setup = PoolOwner(static_cast<UINT8 *>(PoolAllocZeroed(SetupVariableSize)));
  if (!setup) return FALSE;
  UINTN size = SetupVariableSize;
  if (EFI_ERROR(RuntimeServices()->GetVariable(u"Setup", &SetupVariableGuid, nullptr, &size, setup.Get()))) {
    return FALSE;
  }
  *Value = setup.Get()[Offset];
  return TRUE;
}

}  // namespace bootselect
