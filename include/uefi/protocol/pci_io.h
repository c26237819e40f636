// EFI_PCI_IO_PROTOCOL (UEFI 2.10, section 14.4): one PCI function as seen by
// its driver.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"
#include "uefi/memory.h"
#include "uefi/status.h"

// Gives a driver the table of function pointers through which it reaches one PCI function, with
// the flags, configuration offsets and class codes that go with it. Each call passes the table
// back as This. Device registers are reached through Mem and Io by BAR index and offset,
// configuration space through Pci by offset alone. For DMA, Map turns a host buffer into a device
// address and hands back the Mapping that Unmap later needs. Firmware fills the table in, so
// member order is a binary contract, which the static_asserts pin for 64-bit builds.
inline constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = MakeGuid("4CF5B200-68B8-4CA5-9EEC-B23E3F50029A");

// The low two bits give the element size as a power of two: EfiPciIoWidthFifoUint32 is 6, 6 & 3 is
// 2, so 4 bytes. Fifo widths keep the device address fixed while the buffer advances; Fill widths
// repeat one buffer element over advancing addresses.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciIoWidthUint8,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
  EfiPciIoWidthFifoUint8,
  EfiPciIoWidthFifoUint16,
  EfiPciIoWidthFifoUint32,
  EfiPciIoWidthFifoUint64,
  EfiPciIoWidthFillUint8,
  EfiPciIoWidthFillUint16,
  EfiPciIoWidthFillUint32,
  EfiPciIoWidthFillUint64,
  EfiPciIoWidthMaximum
};

// Directions are named from the device's side: BusMasterRead means the device reads host memory.
// CommonBuffer is for memory that both sides use while it stays mapped, such as descriptor rings.
enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
  EfiPciIoOperationBusMasterRead,
  EfiPciIoOperationBusMasterWrite,
  EfiPciIoOperationBusMasterCommonBuffer,
  EfiPciIoOperationMaximum
};

// Set replaces the whole attribute set, whereas Enable and Disable touch just the bits passed in.
// Get and Supported answer through the Result argument.
enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
  EfiPciIoAttributeOperationGet,
  EfiPciIoAttributeOperationSet,
  EfiPciIoAttributeOperationEnable,
  EfiPciIoAttributeOperationDisable,
  EfiPciIoAttributeOperationSupported,
  EfiPciIoAttributeOperationMaximum
};

// The attributes are single bits, so they combine with OR and are tested with AND.
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_ISA_MOTHERBOARD_IO = 0x0001;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_ISA_IO = 0x0002;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO = 0x0004;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY = 0x0008;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_IO = 0x0010;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_IDE_PRIMARY_IO = 0x0020;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_IDE_SECONDARY_IO = 0x0040;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE = 0x0080;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_IO = 0x0100;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY = 0x0200;
// Drivers commonly enable this with the two decode bits before they touch registers or start DMA:
// 0x0100 | 0x0200 | 0x0400 is 0x0700.
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_BUS_MASTER = 0x0400;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED = 0x0800;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY_DISABLE = 0x1000;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE = 0x2000;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM = 0x4000;
// Tells Map that the device can issue 64-bit addresses; without it, DMA has to stay below 4 GiB.
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE = 0x8000;
// The _16 variants decode all 16 address bits, while their plain counterparts decode 10 and so
// also answer at aliases.
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_ISA_IO_16 = 0x10000;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO_16 = 0x20000;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_IO_16 = 0x40000;

// BarIndex value meaning "the address is absolute, not BAR-relative".
inline constexpr UINT8 EFI_PCI_IO_PASS_THROUGH_BAR = 0xFF;

struct EFI_PCI_IO_PROTOCOL;

using EFI_PCI_IO_PROTOCOL_POLL_IO_MEM = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                             UINT8 BarIndex, UINT64 Offset, UINT64 Mask, UINT64 Value,
                                                             UINT64 Delay, UINT64 *Result);
using EFI_PCI_IO_PROTOCOL_IO_MEM = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                        UINT8 BarIndex, UINT64 Offset, UINTN Count, void *Buffer);
using EFI_PCI_IO_PROTOCOL_CONFIG = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                        UINT32 Offset, UINTN Count, void *Buffer);

// Two adjacent pointers, embedded by value, so each use takes 16 bytes of the protocol table.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_PCI_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
  // Repeats the read until (value & Mask) == Value or Delay, in 100 ns units, runs out; the last
  // value read lands in *Result.
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_STATUS(EFIAPI *CopyMem)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 DestBarIndex,
                              UINT64 DestOffset, UINT8 SrcBarIndex, UINT64 SrcOffset, UINTN Count);
  // NumberOfBytes is in and out: it can come back smaller than requested, and the caller must then
  // split the transfer.
  EFI_STATUS(EFIAPI *Map)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, void *HostAddress,
                          UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress, void **Mapping);
  // Call this before reading what a device wrote, because the data may sit in a bounce buffer
  // until then.
  EFI_STATUS(EFIAPI *Unmap)(EFI_PCI_IO_PROTOCOL *This, void *Mapping);
  EFI_STATUS(EFIAPI *AllocateBuffer)(EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                     UINTN Pages, void **HostAddress, UINT64 Attributes);
  EFI_STATUS(EFIAPI *FreeBuffer)(EFI_PCI_IO_PROTOCOL *This, UINTN Pages, void *HostAddress);
  EFI_STATUS(EFIAPI *Flush)(EFI_PCI_IO_PROTOCOL *This);
  EFI_STATUS(EFIAPI *GetLocation)(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber, UINTN *BusNumber,
                                  UINTN *DeviceNumber, UINTN *FunctionNumber);
  EFI_STATUS(EFIAPI *Attributes)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                 UINT64 Attributes, UINT64 *Result);
  // A returned Resources list belongs to the caller, who frees it with FreePool.
  EFI_STATUS(EFIAPI *GetBarAttributes)(EFI_PCI_IO_PROTOCOL *This, UINT8 BarIndex, UINT64 *Supports, void **Resources);
  EFI_STATUS(EFIAPI *SetBarAttributes)(EFI_PCI_IO_PROTOCOL *This, UINT64 Attributes, UINT8 BarIndex, UINT64 *Offset,
                                       UINT64 *Length);
  UINT64 RomSize;
  void *RomImage;
};
// Two poll pointers (16 bytes) plus two 16-byte access pairs give 48.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 48);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 112);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == 120);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 144);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 160);

// Configuration space offsets of the type 0/1 header common part.
inline constexpr UINT32 PCI_VENDOR_ID_OFFSET = 0x00;
inline constexpr UINT32 PCI_DEVICE_ID_OFFSET = 0x02;
inline constexpr UINT32 PCI_COMMAND_OFFSET = 0x04;
inline constexpr UINT32 PCI_REVISION_ID_OFFSET = 0x08;
// Reading three bytes from here gives the interface first and the base class last; an NVMe
// controller yields 02 08 01.
inline constexpr UINT32 PCI_CLASSCODE_OFFSET = 0x09;  // programming interface, sub-class, base class
inline constexpr UINT32 PCI_SUBCLASS_OFFSET = 0x0A;
inline constexpr UINT32 PCI_BASE_CLASS_OFFSET = 0x0B;
// Bit 7 marks a multi-function device, so mask it off before comparing the layout: 0x81 & 0x7F is
// 1, a bridge.
inline constexpr UINT32 PCI_HEADER_TYPE_OFFSET = 0x0E;
// BAR n sits at 0x10 + 4 * n, up to 0x24 for BAR 5 in a type 0 header.
inline constexpr UINT32 PCI_BASE_ADDRESSREG_OFFSET = 0x10;
// Valid for type 0 headers; a bridge keeps a different register at this offset.
inline constexpr UINT32 PCI_SUBSYSTEM_VENDOR_ID_OFFSET = 0x2C;

// Type 1 (bridge) header: the secondary bus number; the subordinate bus
// number follows it.
inline constexpr UINT32 PCI_BRIDGE_SECONDARY_BUS_OFFSET = 0x19;

// Base classes, sub-classes and interfaces of the PCI class code.
inline constexpr UINT8 PCI_CLASS_MASS_STORAGE = 0x01;
// A sub-class has meaning only together with its base class: 0x01 is IDE here but ISA under
// PCI_CLASS_BRIDGE.
inline constexpr UINT8 PCI_SUBCLASS_IDE = 0x01;
inline constexpr UINT8 PCI_SUBCLASS_RAID = 0x04;
inline constexpr UINT8 PCI_SUBCLASS_SATA = 0x06;  // AHCI
inline constexpr UINT8 PCI_SUBCLASS_NVM = 0x08;
inline constexpr UINT8 PCI_IF_NVMHCI = 0x02;
inline constexpr UINT8 PCI_SUBCLASS_UFS = 0x09;
inline constexpr UINT8 PCI_CLASS_NETWORK = 0x02;
inline constexpr UINT8 PCI_CLASS_DISPLAY = 0x03;
inline constexpr UINT8 PCI_CLASS_BRIDGE = 0x06;
inline constexpr UINT8 PCI_SUBCLASS_ISA = 0x01;
inline constexpr UINT8 PCI_SUBCLASS_P2P = 0x04;
inline constexpr UINT8 PCI_CLASS_SCC = 0x07;  // simple communication controllers
inline constexpr UINT8 PCI_SUBCLASS_SERIAL = 0x00;
inline constexpr UINT8 PCI_CLASS_SERIAL_BUS = 0x0C;
inline constexpr UINT8 PCI_SUBCLASS_USB = 0x03;
