// One firmware volume of the simulated platform: its bytes in memory (so the
// volume has a physical address range), EFI_FIRMWARE_VOLUME2_PROTOCOL and
// EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL over those bytes, and the volume's
// device path.
//
//   auto fv = sim::FirmwareVolume::Create(spec, [&](size_t n) { return platform.PoolAlloc(n); });
//   EFI_HANDLE h = fv->Install([&](const std::vector<sim::ProtocolBinding> &protocols) {
//     return platform.InstallOnNewHandle(protocols);   // the platform's install hook
//   });
//   fv->FileDevicePath(shellGuid)   // MediaFwVol(volume)/FvFile(shell)/End, for LoadImage
//
// The FV2 ReadFile and ReadSection allocate the caller's buffer from pool when
// *Buffer is NULL; the platform provides that allocator (EfiBootServicesData,
// released by the caller with FreePool).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/fv/fv_image.h"
#include "uefi/uefi.h"

namespace sim {

struct ProtocolBinding {
  const EFI_GUID *guid;
  void *interface;
};

class FirmwareVolume {
 public:
  using PoolAllocator = std::function<void *(size_t size)>;
  using InstallHook = std::function<EFI_HANDLE(const std::vector<ProtocolBinding> &protocols)>;

  // Builds the volume from a description.
  static std::unique_ptr<FirmwareVolume> Create(const FvSpec &spec, PoolAllocator allocate);
  // Takes volume bytes from elsewhere; nullptr and *error when they do not
  // parse as a firmware volume.
  static std::unique_ptr<FirmwareVolume> FromBytes(std::span<const uint8_t> bytes, PoolAllocator allocate,
                                                   std::string *error);
  ~FirmwareVolume();
  FirmwareVolume(const FirmwareVolume &) = delete;
  FirmwareVolume &operator=(const FirmwareVolume &) = delete;

  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv2();
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb();

  // The volume in memory.
  EFI_PHYSICAL_ADDRESS Base() const;
  uint64_t Length() const;
  std::span<const uint8_t> Bytes() const;
  const FvImageView &View() const { return view_; }

  // Device path of the volume's handle: MediaFwVol(name)/End when the volume
  // has a name, else MemoryMapped(EfiMemoryMappedIO, base, end)/End.
  std::vector<uint8_t> VolumeDevicePath() const;
  // MediaFwVol(name)/FvFile(file)/End (or MemoryMapped/FvFile/End).
  std::vector<uint8_t> FileDevicePath(const EFI_GUID &file) const;

  // Installs FV2, FVB and the device path on a new handle through the
  // platform's hook and remembers the handle (FVB ParentHandle stays NULL
  // unless set: a volume read straight from flash has no parent).
  EFI_HANDLE Install(const InstallHook &install);
  EFI_HANDLE Handle() const { return handle_; }
  void SetParentHandle(EFI_HANDLE parent);

  // Host knobs: a read-disabled volume answers EFI_ACCESS_DENIED to reads.
  void SetReadDisabled(bool disabled);

 private:
  FirmwareVolume(std::span<const uint8_t> bytes, FvImageView view, PoolAllocator allocate);
  friend struct FvThunks;

  struct Fv2Instance {
    EFI_FIRMWARE_VOLUME2_PROTOCOL protocol;
    FirmwareVolume *owner;
  };
  struct FvbInstance {
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL protocol;
    FirmwareVolume *owner;
  };

  uint8_t *memory_ = nullptr;  // page-aligned copy of the volume
  size_t length_ = 0;
  FvImageView view_;
  PoolAllocator allocate_;
  Fv2Instance fv2_{};
  FvbInstance fvb_{};
  std::vector<uint8_t> devicePath_;
  EFI_HANDLE handle_ = nullptr;
  bool readDisabled_ = false;
};

// Device path nodes of firmware volumes.
std::vector<uint8_t> FwVolNode(const EFI_GUID &volume);  // type 4 subtype 7, 20 bytes
std::vector<uint8_t> FvFileNode(const EFI_GUID &file);   // type 4 subtype 6, 20 bytes
std::vector<uint8_t> EndOfPathNode();                    // 7F FF 04 00

}  // namespace sim
