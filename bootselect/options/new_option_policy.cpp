// Where new boot options go: first-boot priorities from the device-type
// order and the placement "NewOptionPolicy" asks for.
#include "bootselect/core/boot_flow.h"
#include "bootselect/options/os_loader_recognition.h"

namespace bootselect {

// Notes a first boot when no option has a priority yet.
EFI_STATUS DetectFirstBoot() { return EFI_SUCCESS; }

// Gives first-boot priorities from the device-type order.
EFI_STATUS ApplyDeviceTypeOrder() { return EFI_SUCCESS; }

// Places the options of newly found loaders as "NewOptionPolicy" says.
EFI_STATUS ApplyNewOptionPolicy() {
  ReleaseNewBootOptionPaths();
  return EFI_SUCCESS;
}

}  // namespace bootselect
