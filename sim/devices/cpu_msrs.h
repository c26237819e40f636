// The processor MSRs the boot driver reads at start-up: 0xCE (platform
// information; bit 35 reports BIOS Guard support) and 0x110 (BIOS Guard
// control; bit 1 enables it). 0xCE is read-only, as on the processor.
//
//   sim::CpuMsrs msrs;
//   msrs.SetBiosGuardEnabled(true);
#pragma once

#include <cstdint>

namespace sim {

class CpuMsrs {
 public:
  static constexpr uint32_t PlatformInfo = 0xCE;
  static constexpr uint32_t BiosGuardControl = 0x110;
  static constexpr uint64_t PlatformInfoBiosGuardSupported = 1ull << 35;
  static constexpr uint64_t BiosGuardControlEnable = 1ull << 1;

  explicit CpuMsrs(uint64_t platformInfo = 0, uint64_t biosGuardControl = 0);
  ~CpuMsrs();
  CpuMsrs(const CpuMsrs &) = delete;
  CpuMsrs &operator=(const CpuMsrs &) = delete;

  void SetPlatformInfo(uint64_t value) { platformInfo_ = value; }
  void SetBiosGuardControl(uint64_t value) { biosGuardControl_ = value; }
  // Both bits that together mean BIOS Guard is on.
  void SetBiosGuardEnabled(bool enabled);

  uint64_t PlatformInfoValue() const { return platformInfo_; }
  uint64_t BiosGuardControlValue() const { return biosGuardControl_; }
  // Writes the processor would refuse (to the read-only 0xCE).
  unsigned RefusedWrites() const { return refusedWrites_; }

 private:
  uint64_t platformInfo_;
  uint64_t biosGuardControl_;
  unsigned refusedWrites_ = 0;
  int platformInfoClaim_ = 0;
  int controlClaim_ = 0;
};

}  // namespace sim
