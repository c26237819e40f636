#include "imageauth/shared_services.h"

namespace imageauth {
#include "common/variable_services.inl"
}  // namespace imageauth
