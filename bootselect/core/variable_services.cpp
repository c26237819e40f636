#include "bootselect/core/shared_services.h"

namespace bootselect {
#include "common/variable_services.inl"
}  // namespace bootselect
