// The compatibility support module as the boot driver meets it: the
// EFI_LEGACY_BIOS_PROTOCOL with its BBS table, the legacy option ROMs it
// shadows under the boot driver's option ROM policy, and the legacy boot
// that ends the boot.
//
// The BBS table is the model's own and is kept for the whole boot, so a
// priority the boot driver changes is what the next GetBbsInfo and the
// legacy boot see. Each entry names its device by the end of a device path
// (the block I/O handle of a disk, the PCI I/O handle of a boot ROM); at
// every GetBbsInfo the entry carries that handle in IBV1/IBV2 and the PCI
// location and class of the function above it, or is ignored (0xFFFF) while
// the device or its medium is absent. Descriptions sit in the legacy region
// at F000:0100 upwards, 64 bytes each, where real-mode code would find them.
//
//   sim::components::LegacyBios csm(platform, spec);   // installs itself at every boot
//   ... boot ...
//   csm.Entries()[1].BootPriority; csm.RomsRun();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uefi/protocol/legacy_bios.h"
#include "zynboot/bootselect_protocols.h"
#include "zynboot/legacy_boot.h"

namespace sim {
class Platform;
}

namespace sim::components {

struct BbsEntrySpec {
  uint16_t deviceType = BBS_HARDDISK;
  std::string device;  // end of the device path text of its handle; empty: no handle
  std::string description;
  uint16_t priority = 0;  // BootPriority at the start of every boot
};

struct LegacyBiosSpec {
  std::vector<BbsEntrySpec> entries;
  // Ends of the device paths of the PCI functions that carry a legacy ROM.
  std::vector<std::string> legacyRoms;
  // The NULL ProcessLegacyRom call comes after the option ROM policy is
  // done (at the first GetBbsInfo after it) instead of at the end of the
  // shadowing.
  bool lateNullRomCall = false;
  // What LegacyBoot answers instead of booting (a boot sector that returns).
  std::optional<EFI_STATUS> legacyBootFails;
};

// Limits of the model's table and legacy region.
inline constexpr size_t kMaxBbsEntries = 256;
inline constexpr size_t kBbsDescriptionMax = 63;  // characters, a NUL follows
inline constexpr uint64_t kLegacyRegionBase = 0xF0000;
inline constexpr uint16_t kBbsDescriptionFirstOffset = 0x100;
inline constexpr uint16_t kBbsDescriptionStride = 0x40;

class LegacyBios {
 public:
  LegacyBios(Platform &platform, LegacyBiosSpec spec);
  ~LegacyBios();
  LegacyBios(const LegacyBios &) = delete;
  LegacyBios &operator=(const LegacyBios &) = delete;

  // Takes effect at the next boot (the model lives as long as its platform).
  void Configure(LegacyBiosSpec spec) { spec_ = std::move(spec); }
  EFI_LEGACY_BIOS_PROTOCOL *Interface() { return &protocol_.interface; }
  EFI_HANDLE Handle() const { return handle_; }
  const std::vector<BBS_TABLE> &Entries() const { return table_; }
  // Of this boot: the functions whose legacy ROM ran and those refused, by
  // device path text; how often the NULL ProcessLegacyRom call was made.
  const std::vector<std::string> &RomsRun() const { return romsRun_; }
  const std::vector<std::string> &RomsRefused() const { return romsRefused_; }
  unsigned NullRomCalls() const { return nullRomCalls_; }

 private:
  struct Instance {
    EFI_LEGACY_BIOS_PROTOCOL interface;  // first: the interface pointer is the instance
    LegacyBios *owner;
  };
  static LegacyBios *Owner(EFI_LEGACY_BIOS_PROTOCOL *This, const char *call);
  static EFI_STATUS EFIAPI GetBbsInfoThunk(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 *HddCount, HDD_INFO **HddInfo,
                                           UINT16 *BbsCount, BBS_TABLE **BbsTable);
  static EFI_STATUS EFIAPI ShadowThunk(EFI_LEGACY_BIOS_PROTOCOL *This);
  static EFI_STATUS EFIAPI LegacyBootThunk(EFI_LEGACY_BIOS_PROTOCOL *This, BBS_BBS_DEVICE_PATH *BootOption,
                                           UINT32 LoadOptionsSize, void *LoadOptions);
  static EFI_STATUS EFIAPI CheckPciRomThunk(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle, void **RomImage,
                                            UINTN *RomSize, UINTN *Flags);
  static EFI_STATUS EFIAPI InstallPciRomThunk(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle, void **RomImage,
                                              UINTN *Flags, UINT8 *DiskStart, UINT8 *DiskEnd, void **RomShadowAddress,
                                              UINT32 *ShadowedRomSize);
  static void EFIAPI OnPolicyDone(EFI_EVENT event, void *context);

  void StartBoot();
  void RefreshEntries();
  void CheckTpl(const char *call);
  EFI_STATUS Shadow();
  EFI_STATUS Boot(BBS_BBS_DEVICE_PATH *BootOption);
  void NullRomCall();
  bool HasLegacyRom(EFI_HANDLE pciHandle) const;
  ProcessLegacyRomFunction Policy() const;
  std::string PathText(EFI_HANDLE handle) const;
  uint8_t ReadRegion(uint64_t address) const;

  Platform &platform_;
  LegacyBiosSpec spec_;
  Instance protocol_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<BBS_TABLE> table_;
  std::vector<std::string> romsRun_;
  std::vector<std::string> romsRefused_;
  unsigned nullRomCalls_ = 0;
  bool policyDone_ = false;
  int regionClaim_ = 0;
};

}  // namespace sim::components
