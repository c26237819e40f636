// The platform's IOMMU protocol. Callers here only ask whether it is there;
// its services answer EFI_UNSUPPORTED, so a caller that uses them finds out
// instead of jumping through a null pointer.
#pragma once

#include "uefi/uefi.h"

namespace sim {
class Platform;
}

namespace sim::components {

class IommuProtocol {
 public:
  explicit IommuProtocol(Platform &platform);
  void Install();

 private:
  struct Interface {
    UINT64 Revision;
    EFI_STATUS(EFIAPI *Service[5])();  // SetAttribute, Map, Unmap, AllocateBuffer, FreeBuffer
  };
  static EFI_STATUS EFIAPI Unsupported() { return EFI_UNSUPPORTED; }

  Platform &platform_;
  Interface interface_{};
};

}  // namespace sim::components
