// EFI_LEGACY_BIOS_PROTOCOL (compatibility support module) and the BBS table
// it reports. Members the drivers do not call yet are kept as opaque
// pointers so the layout stays exact.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"
#include "uefi/status.h"

inline constexpr EFI_GUID EFI_LEGACY_BIOS_PROTOCOL_GUID = MakeGuid("DB9A1E3D-45CB-4ABB-853B-E5387FDB2E2D");

// One bootable device of the legacy BIOS. Real-mode pointers are segment and
// offset pairs; IBV1 and IBV2 are free for the implementer (here: the low
// and high half of the device's EFI handle).
#pragma pack(push, 1)
struct BBS_TABLE {
  UINT16 BootPriority;
  UINT32 Bus;
  UINT32 Device;
  UINT32 Function;
  UINT8 Class;
  UINT8 SubClass;
  UINT16 MfgStringOffset;
  UINT16 MfgStringSegment;
  UINT16 DeviceType;
  UINT16 StatusFlags;
  UINT16 BootHandlerOffset;
  UINT16 BootHandlerSegment;
  UINT16 DescStringOffset;
  UINT16 DescStringSegment;
  UINT32 InitPerReserved;
  UINT32 AdditionalIrq13Handler;
  UINT32 AdditionalIrq18Handler;
  UINT32 AdditionalIrq19Handler;
  UINT32 AdditionalIrq40Handler;
  UINT8 AssignedDriveNumber;
  UINT32 AdditionalIrq41Handler;
  UINT32 AdditionalIrq46Handler;
  UINT32 IBV1;
  UINT32 IBV2;
};
#pragma pack(pop)
static_assert(sizeof(BBS_TABLE) == 69);
static_assert(offsetof(BBS_TABLE, DeviceType) == 20);
static_assert(offsetof(BBS_TABLE, DescStringOffset) == 28);
static_assert(offsetof(BBS_TABLE, IBV1) == 61);

inline constexpr UINT16 BBS_IGNORE_ENTRY = 0xFFFF;
inline constexpr UINT16 BBS_DO_NOT_BOOT_FROM = 0xFFFC;
inline constexpr UINT16 BBS_UNPRIORITIZED_ENTRY = 0xFFFD;

// BBS device types.
inline constexpr UINT16 BBS_FLOPPY = 0x01;
inline constexpr UINT16 BBS_HARDDISK = 0x02;
inline constexpr UINT16 BBS_CDROM = 0x03;
inline constexpr UINT16 BBS_PCMCIA = 0x04;
inline constexpr UINT16 BBS_USB = 0x05;
inline constexpr UINT16 BBS_EMBED_NETWORK = 0x06;
inline constexpr UINT16 BBS_BEV_DEVICE = 0x80;
inline constexpr UINT16 BBS_UNKNOWN = 0xFF;

struct HDD_INFO;
struct EFI_LEGACY_BIOS_PROTOCOL;

struct BBS_BBS_DEVICE_PATH;

// CheckPciRom Flags bits.
inline constexpr UINTN LEGACY_ROM_PRESENT = 0x01;    // the function has a legacy ROM image
inline constexpr UINTN LEGACY_ROM_INSTALLED = 0x02;  // it has been run already

struct EFI_LEGACY_BIOS_PROTOCOL {
  void *Int86;
  void *FarCall86;
  EFI_STATUS(EFIAPI *CheckPciRom)
  (EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle, void **RomImage, UINTN *RomSize, UINTN *Flags);
  EFI_STATUS(EFIAPI *InstallPciRom)
  (EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle, void **RomImage, UINTN *Flags, UINT8 *DiskStart,
   UINT8 *DiskEnd, void **RomShadowAddress, UINT32 *ShadowedRomSize);
  EFI_STATUS(EFIAPI *LegacyBoot)
  (EFI_LEGACY_BIOS_PROTOCOL *This, BBS_BBS_DEVICE_PATH *BootOption, UINT32 LoadOptionsSize, void *LoadOptions);
  void *UpdateKeyboardLedStatus;
  EFI_STATUS(EFIAPI *GetBbsInfo)
  (EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 *HddCount, HDD_INFO **HddInfo, UINT16 *BbsCount, BBS_TABLE **BbsTable);
  EFI_STATUS(EFIAPI *ShadowAllLegacyOproms)(EFI_LEGACY_BIOS_PROTOCOL *This);
  void *PrepareToBootEfi;
  void *GetLegacyRegion;
  void *CopyLegacyRegion;
  void *BootUnconventionalDevice;
};
static_assert(offsetof(EFI_LEGACY_BIOS_PROTOCOL, LegacyBoot) == 32);
static_assert(offsetof(EFI_LEGACY_BIOS_PROTOCOL, GetBbsInfo) == 48);
static_assert(offsetof(EFI_LEGACY_BIOS_PROTOCOL, ShadowAllLegacyOproms) == 56);
static_assert(sizeof(EFI_LEGACY_BIOS_PROTOCOL) == 96);
