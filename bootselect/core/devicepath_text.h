// bootselect's copy of device path to text (common/devicepath_text.h).
#pragma once

#include "bootselect/core/shared_services.h"
#include "common/devicepath_text.h"

namespace bootselect {
#include "common/devicepath_text_decl.inl"
}  // namespace bootselect
