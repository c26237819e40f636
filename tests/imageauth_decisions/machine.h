// A simulated machine for imageauth's decisions: imageauth started on the
// platform with the host signature service, the devices every origin rule
// needs (a fixed disk, a USB stick, an onboard device with an embedded ROM,
// an add-in card, the firmware's load-file handle), Secure Boot variables,
// and a reader for the execution records the driver publishes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imageauth/decisions.h"
#include "sim/crypto/signature_service.h"
#include "sim/machine/machine.h"
#include "sim/platform.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/pci_io.h"

extern "C" EFI_STATUS EFIAPI ImageAuthEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace decisions_test {

using Bytes = std::vector<uint8_t>;

// One record of the image execution information table.
struct ExecutionRecord {
  uint32_t action = 0;
  std::string name;
  std::string path;
  bool hasList = false;
  EFI_GUID listType{};
  Bytes data;  // the first entry's data, without its owner
};

std::vector<ExecutionRecord> ReadExecutionTable(const void *table);

// EFI_SIGNATURE_LIST builders: one list of entries with a zero owner.
Bytes SignatureList(const EFI_GUID &type, const std::vector<Bytes> &entries, uint32_t headerSize = 0);
Bytes Concat(std::initializer_list<Bytes> parts);

// PCI I/O with only Attributes(Get) answering.
struct FakePciIo {
  EFI_PCI_IO_PROTOCOL protocol{};
  UINT64 attributes = 0;
  FakePciIo();
};

class Machine {
 public:
  Machine();
  ~Machine();

  sim::Platform &Platform() { return platform_; }
  EFI_BOOT_SERVICES *Bs() { return platform_.BootServices(); }

  // Secure Boot variables, as the platform holds them before the boot.
  void SetDatabase(const char16_t *name, const Bytes &data);
  void SetSecureBoot(uint8_t value);
  void SetAuditMode(uint8_t value);

  // Driver entry (with the signature service started first unless told not
  // to), then the boot-flow signals in the order a boot gives them.
  void Start(bool withSignatureService = true);
  void Arm();
  void EndOfDxe();
  void ReadyToLock();
  void ReadyToBoot();

  EFI_STATUS Authenticate(const EFI_DEVICE_PATH_PROTOCOL *file, const Bytes &image, BOOLEAN bootPolicy = FALSE);
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *DeferredLoad();
  std::vector<ExecutionRecord> Records() const;
  // The db authority record, or nothing when none was published.
  bool DbAuthority(uint32_t *offset, uint32_t *size) const;

  // Paths of each origin.
  EFI_DEVICE_PATH_PROTOCOL *FixedDiskFile(const char16_t *name = u"\\EFI\\app.efi");
  EFI_DEVICE_PATH_PROTOCOL *UsbStickFile();
  EFI_DEVICE_PATH_PROTOCOL *NoBlockIoFile();
  EFI_DEVICE_PATH_PROTOCOL *EmbeddedRom();
  EFI_DEVICE_PATH_PROTOCOL *AddInRom();
  EFI_DEVICE_PATH_PROTOCOL *NetworkImage();
  EFI_DEVICE_PATH_PROTOCOL *LoadFileImage(bool withFvFile);
  const sim::dp::Bytes &FixedDiskPath() const { return fixedDisk_; }

 private:
  sim::machine::Machine machine_;
  sim::Platform &platform_ = machine_.Platform();
  EFI_BLOCK_IO_MEDIA fixedMedia_{};
  EFI_BLOCK_IO_MEDIA removableMedia_{};
  EFI_BLOCK_IO_PROTOCOL fixedBlockIo_{};
  EFI_BLOCK_IO_PROTOCOL removableBlockIo_{};
  FakePciIo embedded_;
  FakePciIo addIn_;
  EFI_LOAD_FILE_PROTOCOL loadFile_{};
  sim::dp::Bytes fixedDisk_, usbStick_, embeddedDevice_, addInDevice_, loadFileNode_;
};

// A simple valid image.
Bytes SampleImage(uint8_t seed = 1);

}  // namespace decisions_test
