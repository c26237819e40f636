// Work of the boot option steps that tests and other steps call directly.
#pragma once

#include "bootselect/options/boot_option_list.h"

namespace bootselect {

// Deletes every option that is not a group header and was paired with no
// device this boot.
void RemoveOptionsWithoutDevice();

}  // namespace bootselect
