/*
 * Puts two simulated processor registers into the host's MSR registry and answers reads from
 * member values. A write to PlatformInfo only raises refusedWrites_, while one to BiosGuardControl
 * replaces the whole stored value. The handlers capture this, so the destructor releases both
 * claims before the members go.
 */
#include "sim/devices/cpu_msrs.h"

#include "hw/host/registry.h"

namespace sim {

CpuMsrs::CpuMsrs(uint64_t platformInfo, uint64_t biosGuardControl)
    : platformInfo_(platformInfo), biosGuardControl_(biosGuardControl) {
  auto &registry = hw::host::Registry::Instance();
  hw::host::DeviceHandlers info;
  info.read = [this](uint64_t, unsigned) { return platformInfo_; };
  info.write = [this](uint64_t, unsigned, uint64_t) { ++refusedWrites_; };
  platformInfoClaim_ = registry.ClaimMsr(PlatformInfo, std::move(info), "cpu-platform-info");

  hw::host::DeviceHandlers control;
  control.read = [this](uint64_t, unsigned) { return biosGuardControl_; };
  control.write = [this](uint64_t, unsigned, uint64_t value) { biosGuardControl_ = value; };
  controlClaim_ = registry.ClaimMsr(BiosGuardControl, std::move(control), "cpu-bios-guard-control");
}

CpuMsrs::~CpuMsrs() {
  auto &registry = hw::host::Registry::Instance();
  if (platformInfoClaim_ != 0) registry.Release(platformInfoClaim_);
  if (controlClaim_ != 0) registry.Release(controlClaim_);
}

// Other bits keep their values: from two zero registers, enabling gives 0x800000000 in
// platformInfo_ and 0x2 in biosGuardControl_.
void CpuMsrs::SetBiosGuardEnabled(bool enabled) {
  if (enabled) {
    platformInfo_ |= PlatformInfoBiosGuardSupported;
    biosGuardControl_ |= BiosGuardControlEnable;
  } else {
    platformInfo_ &= ~PlatformInfoBiosGuardSupported;
    biosGuardControl_ &= ~BiosGuardControlEnable;
  }
}

}  // namespace sim
