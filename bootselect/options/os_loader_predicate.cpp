// No OS loader table is built into this firmware yet, so no option comes
// from one.
#include "bootselect/options/os_loader_predicate.h"

namespace bootselect {

BOOLEAN IsOsLoaderOption(const BootOption *Option) {
  (void)Option;
  return FALSE;
}

}  // namespace bootselect
