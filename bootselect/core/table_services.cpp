#include "bootselect/core/shared_services.h"

namespace bootselect {
#include "common/table_services.inl"
}  // namespace bootselect
