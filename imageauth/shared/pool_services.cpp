#include "imageauth/shared_services.h"

namespace imageauth {
#include "common/pool_services.inl"
}  // namespace imageauth
