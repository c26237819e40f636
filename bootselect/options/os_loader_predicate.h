// Whether an option was created from one of the OS loader tables.
#pragma once

#include "bootselect/options/boot_option_list.h"

namespace bootselect {

BOOLEAN IsOsLoaderOption(const BootOption *Option);

}  // namespace bootselect
