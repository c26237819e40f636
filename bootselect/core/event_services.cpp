#include "bootselect/core/shared_services.h"

namespace bootselect {
#include "common/event_services.inl"
}  // namespace bootselect
