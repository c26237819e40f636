#include "bootselect/core/shared_services.h"

namespace bootselect {
#include "common/device_path_services.inl"
}  // namespace bootselect
