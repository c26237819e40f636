#include "imageauth/shared_services.h"

namespace imageauth {
#include "common/table_services.inl"
}  // namespace imageauth
