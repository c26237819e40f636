/*
 * Fills each service slot with one refusing function and puts the interface on a handle whenever
 * Install is called.
 */
#include "sim/components/iommu_protocol.h"

#include "sim/platform.h"
#include "zynboot/usb_host_data.h"

namespace sim::components {

IommuProtocol::IommuProtocol(Platform &platform) : platform_(platform) {
  interface_.Revision = 0x00010000;
  for (auto &s : interface_.Service) s = Unsupported;
}

void IommuProtocol::Install() { platform_.AddHandle({{IommuProtocolGuid, &interface_}}); }

}  // namespace sim::components
