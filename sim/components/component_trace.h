// How a platform component's calls appear in the platform trace, so that
// `bootsim boot --trace` shows them: "component:<Component>.<Call>".
#pragma once

#include <string>
#include <string_view>

#include "sim/platform.h"

namespace sim::components {

inline constexpr std::string_view kComponentCallPrefix = "component:";

inline void RecordCall(std::string_view component, std::string_view call, std::string detail, EFI_STATUS status) {
  if (Platform *p = Platform::CurrentOrNull())
    p->Record(std::string(kComponentCallPrefix) + std::string(component) + "." + std::string(call), std::move(detail),
              status);
}

inline bool IsComponentCall(std::string_view service) { return service.starts_with(kComponentCallPrefix); }

}  // namespace sim::components
