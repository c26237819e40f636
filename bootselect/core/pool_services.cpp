#include "bootselect/core/shared_services.h"

namespace bootselect {
#include "common/pool_services.inl"
}  // namespace bootselect
