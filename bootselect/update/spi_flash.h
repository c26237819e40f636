// SPI flash access: the chipset SPI controller (PCI 0:31.5) driven through
// hardware-sequenced cycles, the memory window of the BIOS region below
// 4 GB, and the two operation tables consumers reach the flash by:
// FlashPartOps drives the controller, FlashInterface routes writes and
// erases through the BIOS Guard flash service where that service exists.
//
// The controller reports no errors of its own that this layer trusts: every
// write and erase is verified by reading it back, and a failed verification
// is what makes an operation fail.
#pragma once

#include "bootselect/core/shared_services.h"
#include "uefi/mm_system_table.h"
#include "zynboot/bios_guard_flash.h"

namespace bootselect {

// ---------------------------------------------------------------- platform
inline constexpr UINTN SpiBarConfigAddress = 0xC00FD010;  // BAR0 of 0:31.5 in memory-mapped configuration space
inline constexpr UINT32 SpiBarMask = 0xFFFFF000;
inline constexpr UINTN SpiDefaultControllerBase = 0xFE010000;
inline constexpr UINTN DefaultFlashWindowBase = 0xFF000000;
inline constexpr UINT32 WindowSizeLimit = 0x1000000;  // the window decodes at most the top 16 MB
inline constexpr UINTN LpcBiosControlAddress = 0xC00F80DC;
inline constexpr UINTN SpiBiosControlAddress = 0xC00FD0DC;
inline constexpr UINT8 TopSwapStatusBit = 0x10;
inline constexpr UINT32 DefaultFlashSize = 0x1000000;
inline constexpr UINT32 InterfaceBlockSize = 4096;
inline constexpr UINT32 EraseBlock64k = 0x10000;

// ---------------------------------------------------------------- controller registers
namespace spi {
inline constexpr UINTN Control0 = 0x00;  // bit 31: BIOS region from AltBiosRegion
inline constexpr UINT32 AltBiosRegionSelect = 0x80000000;
inline constexpr UINTN HwStatus = 0x04;  // 8 bits; 16 bits for the write-status lock
inline constexpr UINT8 HwCycleDone = 0x01;
inline constexpr UINT8 HwCycleError = 0x02;
inline constexpr UINT8 HwAccessError = 0x04;
inline constexpr UINT8 HwCycleInProgress = 0x20;
inline constexpr UINT8 HwStatusClear = 0x07;
inline constexpr UINT16 StatusWritesDisabled = 0x0800;
inline constexpr UINTN HwControl = 0x06;  // 16 bits
inline constexpr UINTN Address = 0x08;
inline constexpr UINTN Data = 0x10;  // 64 bytes
inline constexpr UINT32 DataSize = 64;
inline constexpr UINTN RegionLow = 0x54;   // regions 0..11
inline constexpr UINTN RegionHigh = 0xE0;  // regions 12..15
inline constexpr UINT32 RegionCount = 16;
inline constexpr UINT32 RegionNotPresent = 0x00007FFF;
inline constexpr UINTN AltBiosRegion = 0x6C;
inline constexpr UINTN SwStatus = 0xA0;  // 8 bits
inline constexpr UINT8 SwCycleInProgress = 0x01;
inline constexpr UINT8 SwCycleDone = 0x04;
inline constexpr UINT8 SwStatusClear = 0x1C;
inline constexpr UINTN SwControl = 0xA1;        // 16 bits
inline constexpr UINTN OpcodeTypesHigh = 0xA7;  // types of menu entries 4..7
inline constexpr UINTN OpcodeMenu7 = 0xAF;
inline constexpr UINTN DescriptorSelector = 0xB4;
inline constexpr UINTN DescriptorData = 0xB8;
inline constexpr UINTN Vscc0 = 0xC4;
inline constexpr UINTN Vscc1 = 0xC8;
inline constexpr UINT32 Vscc64kEraseAvailable = 1u << 29;
inline constexpr UINTN ParameterIndex = 0xCC;
inline constexpr UINTN ParameterData = 0xD4;

// Hardware-sequencing control words.
constexpr UINT16 ReadCycle(UINT32 n) { return static_cast<UINT16>(((n - 1) << 8) | 0x01); }
constexpr UINT16 WriteCycle(UINT32 n) { return static_cast<UINT16>(((n - 1) << 8) | 0x05); }
inline constexpr UINT16 Erase4kCycle = 0x0007;
inline constexpr UINT16 Erase64kCycle = 0x0009;
inline constexpr UINT16 SfdpReadCycle = 0x3F0B;
inline constexpr UINT16 JedecIdCycle = 0x020D;
inline constexpr UINT16 ReadStatusCycle = 0x0011;
inline constexpr UINT16 WriteStatusCycle = 0x000F;
// Software sequencing: go, menu entry 7.
inline constexpr UINT16 SwGoMenu7 = 0x0072;

inline constexpr UINT32 DescriptorSignature = 0x0FF0A55A;
inline constexpr UINT32 MapSelector = 4;             // first map dword
inline constexpr UINT32 ComponentSelector = 0x1000;  // component dword

inline constexpr UINT32 PollLimit = 0x4000000;
inline constexpr UINT32 StatusReadLimit = 0xFFFF;
inline constexpr UINT8 WriteInProgress = 0x01;
}  // namespace spi

// ---------------------------------------------------------------- records
struct FlashPartOps;
struct FlashInterface;

using ReadChunkFn = EFI_STATUS(EFIAPI *)(UINTN Address, UINT8 *Buffer, UINT32 *Length, BOOLEAN IsMemoryAddress);
using EraseBlockFn = BOOLEAN(EFIAPI *)(UINTN Address);
using EraseFn = EFI_STATUS(EFIAPI *)(UINTN Address, UINT32 Length, BOOLEAN IsMemoryAddress);
using WriteChunkFn = BOOLEAN(EFIAPI *)(UINTN Address, UINT8 *Data, UINT32 *Length, BOOLEAN IsMemoryAddress);
using GetEraseBlockSizesFn = BOOLEAN(EFIAPI *)(UINT32 **List, UINT32 *Count);

// The operations that drive the controller; one table for every part, the
// part's own facts in the data fields.
struct FlashPartOps {
  ReadChunkFn ReadChunk;
  EraseBlockFn EraseBlock;
  EraseFn Erase;
  WriteChunkFn WriteChunk;
  void(EFIAPI *Unprotect)(UINTN Address, UINT32 Ignored, BOOLEAN IsMemoryAddress);
  void(EFIAPI *RefreshControllerBase)();
  UINT8(EFIAPI *TryAcquire)();
  void(EFIAPI *Release)();
  GetEraseBlockSizesFn GetEraseBlockSizes;
  void(EFIAPI *VirtualAddressChange)(EFI_RUNTIME_SERVICES *Runtime);
  UINT32 ProgramUnit;     // 1: byte programming, 256: page programming
  UINT32 EraseBlockSize;  // bytes
  const CHAR8 *PartName;
  UINTN ControllerBase;
  UINTN FlashWindowBase;
};

// What consumers call: the same positions, routed.
struct FlashInterface {
  ReadChunkFn Read;
  EraseBlockFn EraseBlock;
  EraseFn Erase;
  WriteChunkFn Write;
  BOOLEAN(EFIAPI *Unprotect)(UINTN Address, UINT32 Ignored, BOOLEAN IsMemoryAddress);
  BOOLEAN(EFIAPI *RefreshControllerBase)();
  UINT8(EFIAPI *TryAcquire)();
  BOOLEAN(EFIAPI *Release)();
  GetEraseBlockSizesFn GetEraseBlockSizes;
  void(EFIAPI *VirtualAddressChange)(EFI_RUNTIME_SERVICES *Runtime);
  UINT32 Reserved;   // 1
  UINT32 BlockSize;  // 4096
};

// The part record copied from the template of the probe that matched.
#pragma pack(push, 1)
struct FlashPartDescriptor {
  UINT8 ProgramOpcode, ProgramType;
  UINT8 ReadOpcode, ReadType;
  UINT8 SectorEraseOpcode, SectorEraseType;
  UINT8 BlockEraseOpcode, BlockEraseType;  // 0xFF: no block erase
  UINT8 ReadStatusOpcode, ReadStatusType;
  UINT8 ReadIdOpcode, ReadIdType;
  UINT8 WriteStatusOpcode, WriteStatusType;
  UINT8 StatusWriteEnableOpcode;  // 0x50, 0x39 or 0
  UINT8 Byte15;
  UINT8 WriteEnableOpcode;
  UINT8 Byte17;
  UINT32 ProgramUnit;
  UINT32 EraseBlockSize;
};
#pragma pack(pop)
static_assert(sizeof(FlashPartDescriptor) == 26);
static_assert(offsetof(FlashPartDescriptor, SectorEraseOpcode) == 4);
static_assert(offsetof(FlashPartDescriptor, StatusWriteEnableOpcode) == 14);
static_assert(offsetof(FlashPartDescriptor, ProgramUnit) == 18);
static_assert(offsetof(FlashPartDescriptor, EraseBlockSize) == 22);

inline constexpr UINTN PartNameBufferSize = 48;

// Layer state: one record, cleared at every driver entry.
struct SpiFlashState {
  FlashPartOps *PartOps;  // set by identification
  BOOLEAN VirtualMode;
  BOOLEAN Erase64k;  // 1 until the first erase reads the controller's bit
  BOOLEAN InSmm;
  BOOLEAN Sst26Unlock;
  UINT8 Busy;
  // BIOS region cache, filled on the first translation.
  UINT32 BiosBase, BiosLimit, HighestLimit;
  // Bounds taken at start-up; the BIOS Guard path invalidates within them.
  UINT32 EntryBiosBase, EntryBiosLimit;
  UINT32 FlashSize;
  UINT32 JedecId;
  // Protected ranges: Count and Count + 1 pairs (start, end); NULL when absent.
  UINT32 ProtectedRangeCount;
  UINT32 *ProtectedRanges;
  EFI_SMM_SYSTEM_TABLE2 *Smst;
  BiosGuardFlashService *BgService;
  FlashPartDescriptor Descriptor;
  CHAR8 PartName[PartNameBufferSize];
  UINT32 EraseBlockList[2];
  FlashInterface *Published;  // by identification, for the update
};

extern SpiFlashState gSpiFlash;
extern FlashPartOps gFlashPartOps;
extern FlashInterface gFlashInterface;

inline SpiFlashState &Spi() { return gSpiFlash; }
// Clears the layer state and puts the part table's data fields back to their
// power-on values.
void ResetSpiFlashState();

// ---------------------------------------------------------------- controller access
UINTN RefreshBase();  // re-reads BAR0; returns the base
UINT8 SpiRead8(UINTN Offset);
UINT16 SpiRead16(UINTN Offset);
UINT32 SpiRead32(UINTN Offset);
void SpiWrite8(UINTN Offset, UINT8 Value);
void SpiWrite16(UINTN Offset, UINT16 Value);
void SpiWrite32(UINTN Offset, UINT32 Value);

void MicroSecondDelay(UINT32 Microseconds);
void WaitCycleDone(BOOLEAN Hardware, BOOLEAN Software);
void WaitNotBusy();
UINT8 ReadStatusRegister(UINT32 Address);
UINT32 ReadJedecId();
// Runs one hardware cycle at Linear: both engines idle, address, control, done.
void RunCycle(UINT32 Linear, UINT16 ControlWord);
BOOLEAN TopSwapActive();  // set in both 0:31.0 and 0:31.5

// ---------------------------------------------------------------- regions and translation
EFI_STATUS GetRegionBounds(UINT32 Index, UINT32 *Base, UINT32 *Limit);
BOOLEAN DescriptorValid();
UINT32 ReadDescriptorDword(UINT32 Selector);
EFI_STATUS ReadDescriptor(UINT32 Offset, UINT32 Length, UINT8 *Buffer);
void FillBiosRegionCache();
BOOLEAN BiosRegionCacheFilled();
EFI_STATUS TranslateToFlashAddress(UINTN Address, UINT32 *Linear);
UINTN WindowAddress(UINT32 Linear);
BOOLEAN WindowHolds(UINT32 Linear);
BOOLEAN InCachedBiosRegion(UINT32 Linear);
// Flushes the window copy of [Address, Address + Length).
void InvalidateCacheRange(UINTN Address, UINTN Length);
// Invalidates the window copy of Length bytes at Linear when the BIOS
// region bounds [Base, Limit] hold it.
void InvalidateWindowCopy(UINT32 Linear, UINT32 Length, UINT32 Base, UINT32 Limit);
BOOLEAN CompareFlash(UINTN Address, const UINT8 *Expected, UINT32 Length, BOOLEAN UseHardware, BOOLEAN IsMemoryAddress);

// ---------------------------------------------------------------- part operations
EFI_STATUS EFIAPI ReadChunk(UINTN Address, UINT8 *Buffer, UINT32 *Length, BOOLEAN IsMemoryAddress);
BOOLEAN EFIAPI EraseBlock(UINTN Address);
EFI_STATUS EFIAPI Erase(UINTN Address, UINT32 Length, BOOLEAN IsMemoryAddress);
BOOLEAN EFIAPI WriteChunk(UINTN Address, UINT8 *Data, UINT32 *Length, BOOLEAN IsMemoryAddress);
void EFIAPI Unprotect(UINTN Address, UINT32 Ignored, BOOLEAN IsMemoryAddress);
void EFIAPI RefreshControllerBase();
UINT8 EFIAPI TryAcquire();
void EFIAPI Release();
BOOLEAN EFIAPI GetEraseBlockSizes(UINT32 **List, UINT32 *Count);
void EFIAPI VirtualAddressChange(EFI_RUNTIME_SERVICES *Runtime);

// ---------------------------------------------------------------- BIOS Guard
BOOLEAN IsBiosGuardEnabled();
BOOLEAN BiosGuardServiceAvailable();
BOOLEAN BiosGuardWrite(UINTN Address, UINT8 *Data, UINT32 *Length, BOOLEAN IsMemoryAddress);
EFI_STATUS BiosGuardErase(UINTN Address, UINT32 Length, BOOLEAN IsMemoryAddress);
// Whether the protected-range list holds Linear.
BOOLEAN InProtectedRange(UINT32 Linear);

// ---------------------------------------------------------------- identification and set-up
using FlashProbe = BOOLEAN (*)(UINTN FlashWindowBase, FlashPartOps **PartOps);
BOOLEAN ProbeSst25vfEsmt(UINTN FlashWindowBase, FlashPartOps **PartOps);
BOOLEAN ProbeGeneral(UINTN FlashWindowBase, FlashPartOps **PartOps);
BOOLEAN ProbeAtmelAdesto(UINTN FlashWindowBase, FlashPartOps **PartOps);
BOOLEAN ProbeSst25lf(UINTN FlashWindowBase, FlashPartOps **PartOps);

void InitSpiController(FlashPartDescriptor *Descriptor);
EFI_STATUS ProgramVsccFromDescriptor();
void ProgramVsccFromSfdp(FlashPartDescriptor *Descriptor);
void GlobalUnlockSst26();
void ClearBlockProtection(UINT32 FlashAddress);
void GetFlashSizeFromDescriptor();
UINT8 BlockProtectionMask(UINT32 JedecId, UINT32 FlashSize);

BOOLEAN FlashAccessProvider(UINTN FlashWindowBase, FlashInterface **Published);
void InitFlashAccess(UINTN FlashWindowBase, FlashInterface **Published);

}  // namespace bootselect
