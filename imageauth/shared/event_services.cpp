#include "imageauth/shared_services.h"

namespace imageauth {
#include "common/event_services.inl"
}  // namespace imageauth
