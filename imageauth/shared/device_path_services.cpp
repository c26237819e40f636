#include "imageauth/shared_services.h"

namespace imageauth {
#include "common/device_path_services.inl"
}  // namespace imageauth
