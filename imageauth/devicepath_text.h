// imageauth's copy of device path to text (common/devicepath_text.h).
#pragma once

#include "common/devicepath_text.h"
#include "imageauth/shared_services.h"

namespace imageauth {
#include "common/devicepath_text_decl.inl"
}  // namespace imageauth
