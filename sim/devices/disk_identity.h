// EFI_DISK_INFO_PROTOCOL of a simulated drive: the identify data a real
// drive of its kind returns, carrying the drive's serial number and model.
#pragma once

#include <vector>

#include "sim/devices/driver_model.h"
#include "sim/devices/media.h"
#include "uefi/protocol/disk_info.h"

namespace sim::devices {

class DiskIdentity {
 public:
  enum class Kind { Ata, Atapi, Nvme, Usb };
  DiskIdentity(Kind kind, const EFI_GUID &interface, const Media &media, UINT32 channel, UINT32 device,
               std::vector<uint8_t> identify = {});
  EFI_DISK_INFO_PROTOCOL *Protocol() { return &info_.proto; }
  const std::vector<uint8_t> &IdentifyData() const { return identify_; }

  // 512-byte ATA IDENTIFY (PACKET) DEVICE data; strings stored as drives
  // store them, two characters per word with the first in the high byte.
  static std::vector<uint8_t> AtaIdentify(const Media &media, bool atapi);

 private:
  static EFI_STATUS EFIAPI Inquiry(EFI_DISK_INFO_PROTOCOL *This, void *data, UINT32 *size);
  static EFI_STATUS EFIAPI Identify(EFI_DISK_INFO_PROTOCOL *This, void *data, UINT32 *size);
  static EFI_STATUS EFIAPI SenseData(EFI_DISK_INFO_PROTOCOL *This, void *data, UINT32 *size, UINT8 *number);
  static EFI_STATUS EFIAPI WhichIde(EFI_DISK_INFO_PROTOCOL *This, UINT32 *channel, UINT32 *device);

  Kind kind_;
  std::vector<uint8_t> identify_;
  std::vector<uint8_t> inquiry_;
  UINT32 channel_, device_;
  Bound<EFI_DISK_INFO_PROTOCOL, DiskIdentity> info_{};
};

}  // namespace sim::devices
