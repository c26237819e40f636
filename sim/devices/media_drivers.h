// Drivers above Block I/O: Disk I/O on every block device, partition
// children from GPT, MBR and El Torito, and the FAT file system.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/devices/block_device.h"
#include "sim/devices/driver_model.h"
#include "sim/storage/volume.h"
#include "uefi/protocol/disk_io.h"
#include "uefi/protocol/simple_file_system.h"

namespace sim::devices {

// A disk backing that reads through a Block I/O instance, so parsers work on
// any block device, simulated or supplied by a test.
storage::DiskBackingPtr BlockIoBacking(EFI_BLOCK_IO_PROTOCOL *blockIo);

class DiskIoDriver final : public Driver {
 public:
  DiskIoDriver();
  ~DiskIoDriver() override;
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;

 private:
  struct Instance;
  std::vector<std::unique_ptr<Instance>> instances_;
};

class PartitionDriver final : public Driver {
 public:
  PartitionDriver() : Driver(u"Partition Driver(MBR/GPT/El Torito)", 0x20) {}
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;

 private:
  std::vector<std::unique_ptr<BlockDevice>> partitions_;
};

// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL over a read-only volume.
// Every Open of a file records "FileOpen" in the platform trace: the
// volume's location (the UEFI text of its handle's device path), the path
// opened and the answer.
class FileSystem {
 public:
  FileSystem(storage::VolumePtr volume, std::string location);
  ~FileSystem();
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Protocol() { return &sfs_.proto; }
  const storage::VolumePtr &Volume() const { return volume_; }

 private:
  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **root);
  storage::VolumePtr volume_;
  std::shared_ptr<const std::string> location_;
  Bound<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, FileSystem> sfs_{};
};

class FatDriver final : public Driver {
 public:
  FatDriver() : Driver(u"FAT File System Driver", 0x10) {}
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;

 private:
  std::vector<std::unique_ptr<FileSystem>> volumes_;
};

}  // namespace sim::devices
