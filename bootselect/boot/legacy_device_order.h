// The legacy side of the boot option list: the placeholder prefix of legacy
// options whose device is absent, and the legacy device order records that
// "LegacyDevOrder" and "DefaultLegacyDevOrder" carry.
#pragma once

#include "bootselect/options/boot_option_list.h"
#include "uefi/protocol/legacy_bios.h"
#include "zynboot/legacy_boot.h"

namespace bootselect {

// The BBS device type of a path's first node. FALSE when the path does not
// start with a BBS node or the node ends before its device type field, so a
// truncated node is never read past its end.
BOOLEAN BbsNodeDeviceType(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN PathLength, UINT16 *DeviceType);

// The legacy device order records of the BootOptionList in its current
// order, in a new pool buffer the caller releases (also when *Size is 0: no
// legacy options). EFI_OUT_OF_RESOURCES, and no buffer, when it cannot be
// had or its size would not fit.
EFI_STATUS BuildLegacyDevOrder(UINT8 **Buffer, UINTN *Size);

// The compatibility module and its BBS table (the module's own, valid until
// its next call). EFI_NOT_FOUND without the module, else GetBbsInfo's status.
EFI_STATUS ReadBbsTable(EFI_LEGACY_BIOS_PROTOCOL **Legacy, UINT16 *Count, BBS_TABLE **Table);

}  // namespace bootselect
