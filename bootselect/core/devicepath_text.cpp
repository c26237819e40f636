#include "bootselect/core/devicepath_text.h"

namespace bootselect {
#include "common/devicepath_text.inl"
}  // namespace bootselect
