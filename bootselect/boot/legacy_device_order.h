// The legacy device order records: one per legacy group, its BBS device
// type, then the BBS indexes of its members in list order.
#pragma once

#include "uefi/uefi.h"

namespace bootselect {

// A new pool buffer (*Buffer, released by the caller) with the records of
// the BootOptionList in its current order; an index whose option is not
// LOAD_OPTION_ACTIVE carries 0xFF in its high byte. *Size is 0 when the list
// holds no legacy option.
EFI_STATUS BuildLegacyDevOrder(UINT8 **Buffer, UINTN *Size);

}  // namespace bootselect
