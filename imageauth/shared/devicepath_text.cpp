#include "imageauth/devicepath_text.h"

namespace imageauth {
#include "common/devicepath_text.inl"
}  // namespace imageauth
