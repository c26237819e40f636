// The texts %r prints for the status values that have one.
#pragma once

#include "uefi/base.h"

namespace common {

// Text for a success or warning value 0 to 5, or for an error whose code is
// 1 to 33; NULL for any other status (the engine then prints its hex value).
const char *StatusText(EFI_STATUS Status);

}  // namespace common
