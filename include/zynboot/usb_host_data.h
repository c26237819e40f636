// Contracts shared with the firmware's USB stack: its support protocol, the
// global data and controller table it reads, and the records and memory
// blocks the boot driver prepares for each host controller before the stack
// starts. The layouts are the stack's, byte for byte; fields named Reserved
// are the stack's own and are neither read nor written here.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"

inline constexpr EFI_GUID UsbSupportProtocolGuid = MakeGuid("2AD8E2D2-2E91-4CD1-95F5-E78FE5EBE316");
inline constexpr EFI_GUID XhciMemoryProtocolGuid = MakeGuid("3279A703-BA93-4CBC-AD11-5C2A82C94A80");
inline constexpr EFI_GUID UsbPreparedEventGroupGuid = MakeGuid("56346C8D-0237-485A-BF49-B3CADF936C65");
inline constexpr EFI_GUID UsbPcdTokenSpaceGuid = MakeGuid("A13D1E82-21B8-4204-92BB-373AFB01C6AC");
// The IOMMU protocol; only its presence matters here.
inline constexpr EFI_GUID IommuProtocolGuid = MakeGuid("4E939DE9-D948-4B0F-88ED-E6E1CE517C1E");

// PCD tokens of UsbPcdTokenSpaceGuid.
inline constexpr UINTN UsbMapThroughIommuPcdToken = 73;  // boolean
inline constexpr UINTN XhciPageBudgetPcdToken = 107;     // UINT32 pages, 0 = no budget

// The record the service at 0x08 fills. Only the sum of bytes 0, 1 and 3
// is read by the boot flow: nonzero says the stack needs no settle time.
inline constexpr UINTN UsbStackRecordSize = 16;
struct UsbStackRecord {
  UINT8 Bytes[UsbStackRecordSize];
};

// One entry of the stack's USB device list (the service at 0x68).
inline constexpr UINTN UsbDeviceListEntrySize = 16;

// Fills Record (a UsbStackRecord).
using UsbRecordService = EFI_STATUS(EFIAPI *)(void *Record);
// A service whose result is ignored.
using UsbPlainService = EFI_STATUS(EFIAPI *)();
// Get with Entry NULL: the entry count into *Data; Get with a buffer: that
// many entries into Entry; Get FALSE: the list becomes the *Data entries at
// Entry.
using UsbDeviceListService = EFI_STATUS(EFIAPI *)(void *Entry, UINT8 *Data, BOOLEAN Get);

// The support protocol's interface: 8-byte slots. Slot 0x00 points to the
// stack's global data; the others are the stack's services.
struct UsbSupportProtocol {
  void *GlobalData;
  UsbRecordService Slot08Record;
  void *Slots10To20[3];
  UsbPlainService Slot28Service;
  void *Slots30To60[7];
  UsbDeviceListService Slot68DeviceList;
};
static_assert(sizeof(UsbSupportProtocol) == 0x70);
static_assert(__builtin_offsetof(UsbSupportProtocol, Slot08Record) == 0x08);
static_assert(__builtin_offsetof(UsbSupportProtocol, Slot28Service) == 0x28);
static_assert(__builtin_offsetof(UsbSupportProtocol, Slot68DeviceList) == 0x68);

// UsbGlobalData: byte offsets and bits of the fields used here. The table
// pointer sits at an odd offset, so it is read with an unaligned load.
namespace usb_global {
inline constexpr UINTN Flags = 0x000;              // UINT32
inline constexpr UINTN ControllerTable = 0x6A1;    // pointer, unaligned
inline constexpr UINTN Options = 0x6C9;            // UINT32, unaligned
inline constexpr UINTN SmmAvailable = 0x6CF;       // UINT8
inline constexpr UINTN SmiCommand = 0x71A;         // UINT8
inline constexpr UINTN SmmRequestEnabled = 0x766;  // UINT8
inline constexpr UINTN MemoryPolicy = 0x921;       // UINT8
inline constexpr UINTN Size = 0x922;               // the bytes above are all inside this

inline constexpr UINT32 FlagEhciPrepared = 0x00200000;
inline constexpr UINT32 FlagEhciShared = 0x00400000;
inline constexpr UINT32 FlagXhciShared = 0x00800000;
inline constexpr UINT32 FlagXhciMapped = 0x01000000;
inline constexpr UINT32 OptionEhci = 0x4;
inline constexpr UINT32 OptionXhci = 0x8;
inline constexpr UINT32 OptionBehindBridge = 0x400;
inline constexpr UINT8 MemoryPolicyBootServices = 0x10;
}  // namespace usb_global

// UsbControllerTable: the fields used here.
namespace usb_table {
inline constexpr UINTN SmmRequest = 0x000;  // pointer to a UsbSmmRequest
inline constexpr UINTN SmmReady64 = 0x008;  // UINT64, nonzero for the request
inline constexpr UINTN SmmReady8 = 0x010;   // UINT8, nonzero for the request
inline constexpr UINTN XhciArea = 0x3C2;    // pointer, unaligned
inline constexpr UINTN XhciCount = 0x3CA;   // UINT32, unaligned
inline constexpr UINTN EhciArea = 0x3CE;    // pointer, unaligned
inline constexpr UINTN EhciCount = 0x3D6;   // UINT32, unaligned
inline constexpr UINTN Size = 0x3DA;
}  // namespace usb_table

// The controller area: xHCI record pointers, records and USB 3.x protocol
// lists, then the EHCI pointers and records.
inline constexpr UINTN XhciAreaBytesPerController = 800;
inline constexpr UINTN EhciAreaBytesPerController = 28;
inline constexpr UINTN BudgetedControllerAreaBytes = 0x4000;
inline constexpr UINTN Usb3ProtocolListBytes = 256;
inline constexpr UINT8 Usb3ProtocolListLimit = Usb3ProtocolListBytes / 12;  // 21
inline constexpr UINTN UsbControllerListLimit = 50;

struct XhciProtocolDwords {
  UINT32 Dword[3];
};
static_assert(sizeof(XhciProtocolDwords) == 12);

struct XhciControllerRecord {
  EFI_HANDLE Controller;
  UINT8 CapLength;
  UINT8 Reserved09;
  UINT16 HciVersion;
  UINT32 HcsParams1;
  UINT32 HcsParams2;
  UINT32 HcsParams3;
  UINT32 HccParams1;
  UINT32 DbOff;
  UINT32 RtsOff;
  UINT32 HccParams2;
  UINT64 OperationalBase;
  UINT8 Reserved30[8];
  UINT32 LegacySupportOffset;
  XhciProtocolDwords Usb2Protocol;
  XhciProtocolDwords Usb30Protocol;
  UINT8 Reserved54[4];
  XhciProtocolDwords *Usb3ProtocolList;
  UINT32 DebugCapabilityOffset;
  UINT16 VendorId;
  UINT16 DeviceId;
  UINT8 Reserved68[8];
  UINT64 PageSize;  // in 4 KB units
  UINT8 SerialBusRelease;
  UINT8 ContextSize;
  UINT8 Reserved7A[6];
  UINT64 Memory;
  UINT64 DeviceAddress;
  UINT64 Mapping;
  UINT8 Reserved98[0xD8 - 0x98];
  UINT64 DeviceContextArea;  // Memory + 0x6400
  UINT64 SlotArea;           // + MaxSlots * 1024
  UINT64 ContextArea;        // + MaxSlots * 32768
  UINT64 CommandArea;        // Memory + 0x940
  UINT64 ScratchpadArray;
  UINT8 Reserved100[0x200 - 0x100];
  UINT8 Usb3ProtocolCount;
  UINT8 Reserved201[7];
  UINT64 Pages;
  UINT64 OriginalAttributes;
};
static_assert(sizeof(XhciControllerRecord) == 536);
static_assert(__builtin_offsetof(XhciControllerRecord, CapLength) == 0x008);
static_assert(__builtin_offsetof(XhciControllerRecord, HciVersion) == 0x00A);
static_assert(__builtin_offsetof(XhciControllerRecord, HcsParams1) == 0x00C);
static_assert(__builtin_offsetof(XhciControllerRecord, HccParams1) == 0x018);
static_assert(__builtin_offsetof(XhciControllerRecord, HccParams2) == 0x024);
static_assert(__builtin_offsetof(XhciControllerRecord, OperationalBase) == 0x028);
static_assert(__builtin_offsetof(XhciControllerRecord, LegacySupportOffset) == 0x038);
static_assert(__builtin_offsetof(XhciControllerRecord, Usb2Protocol) == 0x03C);
static_assert(__builtin_offsetof(XhciControllerRecord, Usb30Protocol) == 0x048);
static_assert(__builtin_offsetof(XhciControllerRecord, Usb3ProtocolList) == 0x058);
static_assert(__builtin_offsetof(XhciControllerRecord, DebugCapabilityOffset) == 0x060);
static_assert(__builtin_offsetof(XhciControllerRecord, VendorId) == 0x064);
static_assert(__builtin_offsetof(XhciControllerRecord, DeviceId) == 0x066);
static_assert(__builtin_offsetof(XhciControllerRecord, PageSize) == 0x070);
static_assert(__builtin_offsetof(XhciControllerRecord, SerialBusRelease) == 0x078);
static_assert(__builtin_offsetof(XhciControllerRecord, ContextSize) == 0x079);
static_assert(__builtin_offsetof(XhciControllerRecord, Memory) == 0x080);
static_assert(__builtin_offsetof(XhciControllerRecord, DeviceAddress) == 0x088);
static_assert(__builtin_offsetof(XhciControllerRecord, Mapping) == 0x090);
static_assert(__builtin_offsetof(XhciControllerRecord, DeviceContextArea) == 0x0D8);
static_assert(__builtin_offsetof(XhciControllerRecord, SlotArea) == 0x0E0);
static_assert(__builtin_offsetof(XhciControllerRecord, ContextArea) == 0x0E8);
static_assert(__builtin_offsetof(XhciControllerRecord, CommandArea) == 0x0F0);
static_assert(__builtin_offsetof(XhciControllerRecord, ScratchpadArray) == 0x0F8);
static_assert(__builtin_offsetof(XhciControllerRecord, Usb3ProtocolCount) == 0x200);
static_assert(__builtin_offsetof(XhciControllerRecord, Pages) == 0x208);
static_assert(__builtin_offsetof(XhciControllerRecord, OriginalAttributes) == 0x210);

#pragma pack(push, 1)
struct EhciControllerRecord {
  EFI_HANDLE Controller;
  UINT16 VendorId;
  UINT16 DeviceId;
  UINT64 Memory;  // unaligned
};
#pragma pack(pop)
static_assert(sizeof(EhciControllerRecord) == 20);
static_assert(__builtin_offsetof(EhciControllerRecord, VendorId) == 8);
static_assert(__builtin_offsetof(EhciControllerRecord, Memory) == 12);
inline constexpr UINTN EhciBlockBytes = 0x20000;
inline constexpr UINTN EhciBlockPages = EhciBlockBytes / 4096;
// A shared EHCI allocation gives each controller a guard page before its block.
inline constexpr UINTN EhciSharedPagesPerController = EhciBlockPages + 1;

// The xHCI memory block.
inline constexpr UINT64 XhciCommandAreaOffset = 0x940;
inline constexpr UINT64 XhciDeviceContextOffset = 0x6400;
inline constexpr UINT64 XhciSlotBytes = 1024;
inline constexpr UINT64 XhciContextBytes = 32768;

// Interface of XhciMemoryProtocol on a prepared controller's handle.
struct XhciMemoryRecord {
  UINT64 Address;
  UINT64 Pages;
};
static_assert(sizeof(XhciMemoryRecord) == 16);

// The request the boot driver leaves for the stack's SMM part.
inline constexpr UINTN UsbSmmRequestBytes = 31;
inline constexpr UINT8 UsbSmmRequestCode = 0x36;
inline constexpr UINT8 UsbSmmRequestArgument = 2;
