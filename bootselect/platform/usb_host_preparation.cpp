// USB host controllers made ready for the USB stack: the xHCI controllers'
// memory below 4 GB with their scratchpad buffers, their BIOS ownership and
// SMIs released, the EHCI controllers' blocks, and the records the stack
// reads when it starts.
#include "bootselect/core/boot_flow.h"
#include "bootselect/core/shared_services.h"
#include "common/unaligned.h"
#include "uefi/protocol/pcd.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/smm_control2.h"
#include "zynboot/usb_host_data.h"

namespace bootselect {
namespace {

using common::LoadUnaligned;
using common::StoreUnaligned;

constexpr UINT32 XhciClassCode = 0x0C0330;
constexpr UINT32 EhciClassCode = 0x0C0320;
// Page counts throughout are in these 4 KB units, whatever page size the controller itself
// reports.
constexpr UINT64 PageBytes = 4096;
constexpr UINT64 SupportedCapabilityId = 2;
constexpr UINT64 LegacySupportId = 1;
constexpr UINT64 DebugCapabilityId = 10;
// Capabilities of one controller a walk follows at most; the list of a real
// controller is a handful long, and a read past the registers answering all
// ones must not keep the walk going.
constexpr UINTN CapabilityWalkLimit = 256;

// What the step works with; it lives only while the step runs.
struct UsbPreparation {
  EFI_HANDLE Xhci[UsbControllerListLimit];
  UINTN XhciCount;
  EFI_HANDLE Ehci[UsbControllerListLimit];
  UINTN EhciCount;
  // Borrowed from the USB support protocol. It stays null when that protocol is not found, and the
  // flag and option helpers read through it unchecked, so test Global or Table before calling
  // them.
  UINT8 *Global;
  UINT8 *Table;
  EFI_MEMORY_TYPE MemoryType;
  UINT32 PageBudget;
};

// Memory handed out by page allocations and bus addresses are plain
// numbers in the records the stack reads; this is where they become memory.
void *AtAddress(UINT64 Address) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the blocks live at the physical addresses the records hold
  return reinterpret_cast<void *>(static_cast<UINTN>(Address));
}

UINT64 RoundUpToPage(UINT64 Value) { return (Value + PageBytes - 1) & ~(PageBytes - 1); }

UINT32 GlobalFlags(const UsbPreparation &Prep) { return LoadUnaligned<UINT32>(Prep.Global + usb_global::Flags); }
UINT32 GlobalOptions(const UsbPreparation &Prep) { return LoadUnaligned<UINT32>(Prep.Global + usb_global::Options); }
BOOLEAN BootServicesMemory(const UsbPreparation &Prep) {
  return (Prep.Global[usb_global::MemoryPolicy] & usb_global::MemoryPolicyBootServices) != 0;
}
UINT8 *TablePointer(const UsbPreparation &Prep, UINTN Offset) { return LoadUnaligned<UINT8 *>(Prep.Table + Offset); }

EFI_PCI_IO_PROTOCOL *PciIoOf(EFI_HANDLE Handle) {
  return ProtocolOn<EFI_PCI_IO_PROTOCOL>(Handle, EFI_PCI_IO_PROTOCOL_GUID);
}

EFI_STATUS ConfigRead32(EFI_PCI_IO_PROTOCOL *PciIo, UINT32 Offset, UINT32 *Value) {
  return PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, Offset, 1, Value);
}

EFI_STATUS BarRead32(EFI_PCI_IO_PROTOCOL *PciIo, UINT64 Offset, UINT32 *Value) {
  return PciIo->Mem.Read(PciIo, EfiPciIoWidthUint32, 0, Offset, 1, Value);
}

EFI_PCD_PROTOCOL *PiPcd() {
  void *pcd = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, nullptr, &pcd))) return nullptr;
  return static_cast<EFI_PCD_PROTOCOL *>(pcd);
}

// Memory for a controller, below 4 GB when the platform has it there, else
// anywhere; 0 when neither can be had.
UINT64 AllocateBelow4GbPages(EFI_PCI_IO_PROTOCOL *PciIo, EFI_MEMORY_TYPE Type, UINT64 Pages) {
  if (Pages == 0) return 0;
  // AllocateMaxAddress takes the highest acceptable address in HostAddress.
  void *host = AtAddress(0xFFFFFFFF);
  if (!EFI_ERROR(PciIo->AllocateBuffer(PciIo, AllocateMaxAddress, Type, Pages, &host, 0)) && host != nullptr) {
    return reinterpret_cast<UINTN>(host);
  }
  host = nullptr;
  if (!EFI_ERROR(PciIo->AllocateBuffer(PciIo, AllocateAnyPages, Type, Pages, &host, 0)) && host != nullptr) {
    return reinterpret_cast<UINTN>(host);
  }
  return 0;
}

void ZeroBlock(UINT64 Address, UINT64 Bytes) { common::ZeroBytes(AtAddress(Address), Bytes); }

// TRUE when the first PCI node of the path is a PCI-to-PCI bridge, that is
// the controller sits behind a root port.
BOOLEAN IsBehindPciBridge(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  // The loop below has no bound of its own; it relies on this check for usable node lengths and a
  // final end node.
  if (!DpIsWellFormed(DevicePath)) return FALSE;
  const auto *bytes = reinterpret_cast<const UINT8 *>(DevicePath);
  UINTN offset = 0;
  for (;;) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes + offset);
    UINTN length = LoadUnaligned<UINT16>(node->Length);
    if (node->Type == 0x7F && node->SubType == 0xFF) return FALSE;
    offset += length;
    if (node->Type == 0x01 && node->SubType == 0x01) break;
  }
  // The path is cut after its first PCI node, so PciRoot/Pci(1C,0)/Pci(0,0) becomes
  // PciRoot/Pci(1C,0) and LocateDevicePath finds that first device, not the controller. A
  // controller directly on the root bus finds itself and fails the class test. LocateDevicePath
  // advances cursor, so copy keeps the address to release.
  auto *copy = static_cast<UINT8 *>(PoolAlloc(offset + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
  if (copy == nullptr) return FALSE;
  common::CopyBytes(copy, bytes, offset);
  const UINT8 end[4] = {0x7F, 0xFF, 0x04, 0x00};
  common::CopyBytes(copy + offset, end, sizeof end);
  auto *cursor = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy);
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = BootServices()->LocateDevicePath(&EFI_PCI_IO_PROTOCOL_GUID, &cursor, &handle);
  PoolRelease(copy);
  if (EFI_ERROR(status)) return FALSE;
  EFI_PCI_IO_PROTOCOL *pciIo = PciIoOf(handle);
  UINT8 classCode[3] = {};  // programming interface, sub-class, base class
  if (pciIo == nullptr || EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint8, 0x09, 3, classCode))) return FALSE;
  return classCode[2] == 0x06 && classCode[1] == 0x04;
}

// Must run before the other steps, which take their handles, table and memory type from Prep. A
// return before the table is found leaves Table null, and one before the scan leaves both counts
// 0; the later passes test these and do nothing.
void CollectUsbControllers(UsbPreparation &Prep) {
  EFI_BOOT_SERVICES *bs = BootServices();
  void *interface = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&UsbSupportProtocolGuid, nullptr, &interface)) || interface == nullptr) return;
  Prep.Global = static_cast<UINT8 *>(static_cast<UsbSupportProtocol *>(interface)->GlobalData);
  if (Prep.Global == nullptr) return;
  // Has to precede the area and block allocations, which use this type. The OS may reuse boot
  // services memory after ExitBootServices, but not runtime services data.
  if (BootServicesMemory(Prep)) Prep.MemoryType = EfiBootServicesData;
  Prep.Table = LoadUnaligned<UINT8 *>(Prep.Global + usb_global::ControllerTable);
  if (Prep.Table == nullptr) return;

  EFI_PCD_PROTOCOL *pcd = PiPcd();
  void *iommu = nullptr;
  BOOLEAN throughIommu = pcd != nullptr && pcd->GetBool(&UsbPcdTokenSpaceGuid, UsbMapThroughIommuPcdToken) &&
                         !EFI_ERROR(bs->LocateProtocol(&IommuProtocolGuid, nullptr, &iommu));
  // An IOMMU in use or missing SMM support turns on both flags: xHCI blocks are then mapped for
  // bus master access and EHCI blocks are cut from one shared allocation. The flags go back to the
  // global data because the later passes read them from there.
  if (throughIommu || Prep.Global[usb_global::SmmAvailable] == 0) {
    StoreUnaligned<UINT32>(Prep.Global + usb_global::Flags,
                           GlobalFlags(Prep) | usb_global::FlagEhciShared | usb_global::FlagXhciMapped);
  }

  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &handles))) return;
  const UINT32 options = GlobalOptions(Prep);
  // EHCI controllers are counted only if PrepareEhciControllers would go on to handle them, as it
  // tests the same option and flag; change the two together.
  const BOOLEAN takeEhci =
      (options & usb_global::OptionEhci) != 0 && (GlobalFlags(Prep) & usb_global::FlagEhciPrepared) != 0;
  for (UINTN i = 0; i < count; ++i) {
    EFI_PCI_IO_PROTOCOL *pciIo = PciIoOf(handles[i]);
    UINT32 classWord = 0;
    if (pciIo == nullptr || EFI_ERROR(ConfigRead32(pciIo, 0x08, &classWord))) continue;
    // The low byte of this dword is the revision ID, so 0x0C033001 becomes 0x0C0330.
    const UINT32 classCode = classWord >> 8;
    if (classCode != XhciClassCode && classCode != EhciClassCode) continue;
    EFI_DEVICE_PATH_PROTOCOL *path = HandlePath(handles[i]);
    if (path == nullptr) continue;
    if ((options & usb_global::OptionBehindBridge) == 0 && IsBehindPciBridge(path)) continue;
    if (classCode == XhciClassCode) {
      if (Prep.XhciCount < UsbControllerListLimit) Prep.Xhci[Prep.XhciCount++] = handles[i];
    } else if (takeEhci && Prep.EhciCount < UsbControllerListLimit) {
      Prep.Ehci[Prep.EhciCount++] = handles[i];
    }
  }
  PoolRelease(handles);
  if (Prep.XhciCount == 0 && Prep.EhciCount == 0) return;

  StoreUnaligned<UINT32>(Prep.Table + usb_table::XhciCount, static_cast<UINT32>(Prep.XhciCount));
  StoreUnaligned<UINT32>(Prep.Table + usb_table::EhciCount, static_cast<UINT32>(Prep.EhciCount));
  Prep.PageBudget = pcd != nullptr ? pcd->Get32(&UsbPcdTokenSpaceGuid, XhciPageBudgetPcdToken) : 0;

  // With a page budget the stack expects a fixed 16 KB area; more
  // controllers than that holds still get room for every record.
  const UINTN needed = XhciAreaBytesPerController * Prep.XhciCount + EhciAreaBytesPerController * Prep.EhciCount;
  const UINTN size =
      Prep.PageBudget != 0 && needed < BudgetedControllerAreaBytes ? BudgetedControllerAreaBytes : needed;
  // The zeroing matters: a null entry in the pointer arrays marks a controller that could not be
  // prepared, and the record fields start from 0, which SizeXhciMemory and FinishXhciController
  // read as not yet set.
  auto *area = static_cast<UINT8 *>(PoolAllocZeroedOfType(Prep.MemoryType, size));
  if (area == nullptr) return;
  if (Prep.XhciCount > 0) StoreUnaligned<UINT8 *>(Prep.Table + usb_table::XhciArea, area);
  if (Prep.EhciCount > 0) {
    StoreUnaligned<UINT8 *>(Prep.Table + usb_table::EhciArea, area + XhciAreaBytesPerController * Prep.XhciCount);
  }
}

EFI_STATUS EnableControllerAttributes(EFI_PCI_IO_PROTOCOL *PciIo) {
  UINT64 supported = 0;
  UINT32 classWord = 0;
  if (EFI_ERROR(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSupported, 0, &supported)) ||
      EFI_ERROR(ConfigRead32(PciIo, 0x08, &classWord))) {
    return EFI_DEVICE_ERROR;
  }
  // Dual address cycle, the 64-bit addressing attribute, is kept only for xHCI. Masking with
  // supported below keeps Enable from being asked for an attribute the device lacks, which would
  // make the call fail.
  if ((classWord >> 8) != XhciClassCode) supported &= ~EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
  const UINT64 wanted = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER |
                        EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
  if (EFI_ERROR(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationEnable, supported & wanted, nullptr))) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// Calls Visit(offset, first dword) for each extended capability.
template <typename Visitor>
EFI_STATUS WalkExtendedCapabilities(EFI_PCI_IO_PROTOCOL *PciIo, const XhciControllerRecord &Record, Visitor Visit) {
  // The upper half of HCCPARAMS1 counts dwords from the start of the register window: 0x0200 gives
  // offset 0x800. 0 means there is no list, which is success with no visits.
  UINT64 offset = 4ull * (Record.HccParams1 >> 16);
  if (offset == 0) return EFI_SUCCESS;
  for (UINTN walked = 0; walked < CapabilityWalkLimit; ++walked) {
    UINT32 header = 0;
    EFI_STATUS status = BarRead32(PciIo, offset, &header);
    if (EFI_ERROR(status)) return status;
    status = Visit(offset, header);
    if (EFI_ERROR(status)) return status;
    const UINT32 next = (header >> 8) & 0xFF;
    if (next == 0) return EFI_SUCCESS;
    // Next pointers are relative to the current capability and also in dwords: a header of
    // 0x00000401 moves on 4 * 4 = 16 bytes. A header of all ones gives 255, not 0, so only the
    // walk limit ends a run of them, with EFI_DEVICE_ERROR.
    offset += 4ull * next;
  }
  return EFI_DEVICE_ERROR;
}

UINT8 CapabilityId(UINT32 Header) { return static_cast<UINT8>(Header); }
UINT8 MinorRevision(UINT32 Header) { return static_cast<UINT8>(Header >> 16); }
UINT8 MajorRevision(UINT32 Header) { return static_cast<UINT8>(Header >> 24); }
// Header 0x03100802 has ID 2, major 3 and minor 0x10, that is USB 3.1. Minor 0x00 is not accepted
// here because USB 3.0 has its own field in the record.
BOOLEAN IsUsb3xProtocol(UINT32 Header) {
  const UINT8 minor = MinorRevision(Header);
  return CapabilityId(Header) == SupportedCapabilityId && MajorRevision(Header) == 3 &&
         (minor == 0x01 || minor == 0x10 || minor == 0x20);
}

// The first of two walks. It must run before ReadXhciExtendedCapabilities, which fills the list
// through the pointer set here and only up to this count. With no match both stay zero and the
// second walk skips the list.
EFI_STATUS CountUsb3Protocols(EFI_PCI_IO_PROTOCOL *PciIo, XhciControllerRecord &Record, UINT8 *List) {
  UINTN count = 0;
  EFI_STATUS status = WalkExtendedCapabilities(PciIo, Record, [&](UINT64, UINT32 header) {
    if (IsUsb3xProtocol(header)) ++count;
    return EFI_SUCCESS;
  });
  if (EFI_ERROR(status)) return status;
  if (count > 0) {
    Record.Usb3ProtocolCount = count < Usb3ProtocolListLimit ? static_cast<UINT8>(count) : Usb3ProtocolListLimit;
    Record.Usb3ProtocolList = reinterpret_cast<XhciProtocolDwords *>(List);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ReadProtocolDwords(EFI_PCI_IO_PROTOCOL *PciIo, UINT64 Offset, XhciProtocolDwords *Into) {
  return PciIo->Mem.Read(PciIo, EfiPciIoWidthUint32, 0, Offset, 3, Into->Dword);
}

// Releases the controller from BIOS ownership and its SMIs, and notes the
// capabilities the stack looks for.
EFI_STATUS ReadXhciExtendedCapabilities(EFI_PCI_IO_PROTOCOL *PciIo, XhciControllerRecord &Record) {
  UINTN filled = 0;
  return WalkExtendedCapabilities(PciIo, Record, [&](UINT64 offset, UINT32 header) -> EFI_STATUS {
    const UINT8 id = CapabilityId(header);
    if (id == LegacySupportId) {
      Record.LegacySupportOffset = static_cast<UINT32>(offset);
      UINT32 value = 0;
      EFI_STATUS status = BarRead32(PciIo, offset, &value);
      if (EFI_ERROR(status)) return status;
      value &= 0xFEFEFFFF;  // HC BIOS Owned and HC OS Owned semaphores
      status = PciIo->Mem.Write(PciIo, EfiPciIoWidthUint32, 0, offset, 1, &value);
      if (EFI_ERROR(status)) return status;
      // The control dword directly follows the ownership dword. A failed access here is returned
      // from the visitor and ends the walk, so capabilities further along the list go unrecorded.
      status = BarRead32(PciIo, offset + 4, &value);
      if (EFI_ERROR(status)) return status;
      value &= 0xFFFFDFFE;  // USB SMI Enable, SMI on OS Ownership Enable
      return PciIo->Mem.Write(PciIo, EfiPciIoWidthUint32, 0, offset + 4, 1, &value);
    }
    if (id == SupportedCapabilityId && MajorRevision(header) == 2) {
      return ReadProtocolDwords(PciIo, offset, &Record.Usb2Protocol);
    }
    if (id == SupportedCapabilityId && MajorRevision(header) == 3 && MinorRevision(header) == 0) {
      return ReadProtocolDwords(PciIo, offset, &Record.Usb30Protocol);
    }
    if (IsUsb3xProtocol(header)) {
      // Drops matches beyond the capped count; without this, filled would run past the room in the
      // list.
      if (Record.Usb3ProtocolList == nullptr || filled >= Record.Usb3ProtocolCount) return EFI_SUCCESS;
      return ReadProtocolDwords(PciIo, offset, &Record.Usb3ProtocolList[filled++]);
    }
    if (id == DebugCapabilityId) Record.DebugCapabilityOffset = static_cast<UINT32>(offset);
    return EFI_SUCCESS;
  });
}

UINT64 MaxSlots(const XhciControllerRecord &Record) { return Record.HcsParams1 & 0xFF; }
// HCSPARAMS2 splits the count: bits 25:21 are its high five bits and bits 31:27 its low five.
// 0x08200000 gives 1 * 32 + 1 = 33, and the largest possible result is 1023.
UINT64 MaxScratchpadBuffers(const XhciControllerRecord &Record) {
  return ((Record.HcsParams2 >> 21) & 0x1F) * 32 + ((Record.HcsParams2 >> 27) & 0x1F);
}
// Bytes of the block before the scratchpad array: the fixed areas and, per
// slot, its slot, context and endpoint areas.
UINT64 ContextBytes(const XhciControllerRecord &Record) {
  // A slot has 32 contexts of 32 or 64 bytes, so 1024 or 2048 bytes. HcsParams1 and ContextSize
  // must be read first; SizeXhciMemory and SetupScratchpad both build on this result, and the
  // scratchpad offsets fit the block only while it is the same for both.
  return XhciDeviceContextOffset + MaxSlots(Record) * (XhciSlotBytes + XhciContextBytes + 32ull * Record.ContextSize);
}

EFI_STATUS SizeXhciMemory(EFI_PCI_IO_PROTOCOL *PciIo, XhciControllerRecord &Record, const UsbPreparation &Prep) {
  const UINT64 contextBytes = ContextBytes(Record);
  const UINT64 buffers = MaxScratchpadBuffers(Record);
  // Record.PageSize already counts 4 KB pages, since a PAGESIZE value of 1 stands for 4 KB and 2
  // for 8 KB. With 33 buffers of PageSize 1 the sum is 33 pages, plus 1 for the 264-byte array,
  // plus the context bytes rounded up to pages.
  const UINT64 pages =
      buffers * Record.PageSize + RoundUpToPage(8 * buffers) / PageBytes + RoundUpToPage(contextBytes) / PageBytes;
  // With a shared allocation only Pages is worked out here; PrepareXhciControllers hands out the
  // addresses once the total is known.
  if ((GlobalFlags(Prep) & usb_global::FlagXhciShared) == 0) {
    if (Record.Memory != 0) {
      ZeroBlock(Record.Memory, contextBytes);
    } else {
      Record.Memory = AllocateBelow4GbPages(PciIo, Prep.MemoryType, pages);
      if (Record.Memory == 0) return EFI_OUT_OF_RESOURCES;
      ZeroBlock(Record.Memory, pages * PageBytes);
    }
  }
  Record.Pages = pages;
  return EFI_SUCCESS;
}

EFI_STATUS SetupScratchpad(XhciControllerRecord &Record) {
  const UINT64 buffers = MaxScratchpadBuffers(Record);
  if (buffers == 0) return EFI_SUCCESS;
  if (Record.ScratchpadArray == 0) {
    // The array and the buffers each start on a fresh page after the context areas. If those end
    // at 0x5010 and there are 33 buffers, the array goes to 0x6000 and the first buffer to 0x7000,
    // as 0x6000 + 264 rounds up.
    const UINT64 arrayOffset = RoundUpToPage(ContextBytes(Record));
    UINT64 bufferOffset = RoundUpToPage(arrayOffset + 8 * buffers);
    // Checked before anything is written, so a block too small for the buffers is left untouched.
    if (bufferOffset + buffers * Record.PageSize * PageBytes > Record.Pages * PageBytes) return EFI_BAD_BUFFER_SIZE;
    Record.ScratchpadArray = Record.Memory + arrayOffset;
    auto *array = static_cast<UINT64 *>(AtAddress(Record.ScratchpadArray));
    ZeroBlock(Record.ScratchpadArray, 8 * buffers);
    for (UINT64 i = 0; i < buffers; ++i) {
      // The controller reads these entries, so they hold device addresses, while the code writes
      // through the host address; the two can differ once the block is mapped. After the loop,
      // entry 0 of the device context base address array, at the start of the block, gets the
      // array's device address in the same way.
      array[i] = Record.DeviceAddress + bufferOffset;
      bufferOffset += Record.PageSize * PageBytes;
    }
  }
  *static_cast<UINT64 *>(AtAddress(Record.Memory)) = Record.DeviceAddress + (Record.ScratchpadArray - Record.Memory);
  return EFI_SUCCESS;
}

EFI_STATUS PublishXhciMemory(EFI_HANDLE Controller, UINT64 Address, UINT64 Pages) {
  // A controller that already carries the protocol keeps its record, so a repeated call neither
  // fails nor replaces the address.
  if (ProtocolOn<void>(Controller, XhciMemoryProtocolGuid) != nullptr) return EFI_SUCCESS;
  auto *record = static_cast<XhciMemoryRecord *>(PoolAllocOfType(EfiBootServicesData, sizeof(XhciMemoryRecord)));
  if (record == nullptr) return EFI_OUT_OF_RESOURCES;
  record->Address = Address;
  record->Pages = Pages;
  EFI_HANDLE handle = Controller;
  EFI_STATUS status =
      BootServices()->InstallProtocolInterface(&handle, &XhciMemoryProtocolGuid, EFI_NATIVE_INTERFACE, record);
  // Once installed, the record belongs to the protocol on the handle and must stay allocated; only
  // a failed install leaves it to be freed here.
  if (EFI_ERROR(status)) PoolRelease(record);
  return status;
}

// The first pass for one controller: enabled, its registers and
// capabilities in the record, its memory sized (and, unless shared,
// allocated).
EFI_STATUS ReadXhciController(EFI_HANDLE Controller, XhciControllerRecord &Record, UINT8 *Usb3List,
                              const UsbPreparation &Prep) {
  EFI_PCI_IO_PROTOCOL *pciIo = PciIoOf(Controller);
  if (pciIo == nullptr) return EFI_NOT_FOUND;
  UINT64 attributes = 0;
  EFI_STATUS status = pciIo->Attributes(pciIo, EfiPciIoAttributeOperationGet, 0, &attributes);
  if (EFI_ERROR(status)) return status;
  // Register reads through the BAR need memory decoding, so enabling comes first. A failure is not
  // fatal: OriginalAttributes stays 0 and the reads below decide.
  if (!EFI_ERROR(EnableControllerAttributes(pciIo))) Record.OriginalAttributes = attributes;

  UINT32 barLow = 0;
  status = ConfigRead32(pciIo, 0x10, &barLow);
  if (EFI_ERROR(status)) return status;
  UINT64 bar = barLow;
  // Type 2 in bits 2:1 marks a 64-bit BAR whose upper half is the next dword; 0xF7E00004 is such a
  // value. The address only feeds OperationalBase, while register access goes through PciIo
  // offsets.
  if (((barLow >> 1) & 3) == 2) {
    UINT32 both[2] = {};
    status = pciIo->Pci.Read(pciIo, EfiPciIoWidthUint32, 0x10, 2, both);
    if (EFI_ERROR(status)) return status;
    bar = both[0] | (static_cast<UINT64>(both[1]) << 32);
  }
  bar &= ~0x7Full;

  status = pciIo->Pci.Read(pciIo, EfiPciIoWidthUint16, 0x00, 1, &Record.VendorId);
  if (!EFI_ERROR(status)) status = pciIo->Pci.Read(pciIo, EfiPciIoWidthUint16, 0x02, 1, &Record.DeviceId);
  if (!EFI_ERROR(status)) status = pciIo->Mem.Read(pciIo, EfiPciIoWidthUint8, 0, 0x00, 1, &Record.CapLength);
  if (!EFI_ERROR(status)) status = pciIo->Mem.Read(pciIo, EfiPciIoWidthUint16, 0, 0x02, 1, &Record.HciVersion);
  // The order must match the register layout, as entry i is read from 0x04 + 4 * i: HcsParams1 at
  // 0x04, HccParams1 at 0x10, HccParams2 at 0x1C. The first failed read stops the loop and the
  // controller is given up.
  UINT32 *const registers[] = {&Record.HcsParams1, &Record.HcsParams2, &Record.HcsParams3, &Record.HccParams1,
                               &Record.DbOff,      &Record.RtsOff,     &Record.HccParams2};
  for (UINTN i = 0; i < sizeof registers / sizeof registers[0] && !EFI_ERROR(status); ++i) {
    status = BarRead32(pciIo, 0x04 + 4 * i, registers[i]);
  }
  if (EFI_ERROR(status)) return status;

  Record.OperationalBase = bar + Record.CapLength;
  UINT32 pageSize = 0;
  status = BarRead32(pciIo, Record.CapLength + 8ull, &pageSize);
  if (EFI_ERROR(status)) return status;
  // PAGESIZE has exactly one bit set; anything else would size the
  // scratchpad buffers wrongly, so the controller is left alone.
  if (pageSize == 0 || (pageSize & (pageSize - 1)) != 0) return EFI_DEVICE_ERROR;
  Record.PageSize = pageSize;
  // Bit 2 of HCCPARAMS1 selects the context size: clear gives 32 bytes, set gives 64.
  Record.ContextSize = static_cast<UINT8>(32u << ((Record.HccParams1 >> 2) & 1));
  (void)pciIo->Pci.Read(pciIo, EfiPciIoWidthUint8, 0x60, 1, &Record.SerialBusRelease);

  status = CountUsb3Protocols(pciIo, Record, Usb3List);
  if (EFI_ERROR(status)) return status;
  (void)ReadXhciExtendedCapabilities(pciIo, Record);
  // Comes last because the size depends on HcsParams1, HcsParams2, PageSize and ContextSize. A
  // failed capability pass just above does not prevent it.
  return SizeXhciMemory(pciIo, Record, Prep);
}

// The second pass for one controller: its block (from the shared
// allocation when there is one), mapped, its scratchpad and areas filled and
// published. FALSE ends the preparation.
BOOLEAN FinishXhciController(XhciControllerRecord &Record, const UsbPreparation &Prep) {
  // Nothing was assigned, for example because the page budget ran out; TRUE lets the remaining
  // controllers go on.
  if (Record.Memory == 0 || Record.Pages == 0) return TRUE;
  EFI_PCI_IO_PROTOCOL *pciIo = PciIoOf(Record.Controller);
  if (pciIo == nullptr) return FALSE;
  // The host address is the default, replaced by a full-length mapping. DeviceAddress must be
  // final before SetupScratchpad, which writes it into the block.
  Record.DeviceAddress = Record.Memory;
  Record.Mapping = 0;
  if ((GlobalFlags(Prep) & usb_global::FlagXhciMapped) != 0) {
    const UINT64 bytes = Record.Pages * PageBytes;
    UINTN mapped = bytes;
    EFI_PHYSICAL_ADDRESS device = 0;
    void *mapping = nullptr;
    if (!EFI_ERROR(pciIo->Map(pciIo, EfiPciIoOperationBusMasterCommonBuffer, AtAddress(Record.Memory), &mapped, &device,
                              &mapping))) {
      // A shorter mapping would give the controller less than its block;
      // the host address serves instead, as when Map fails.
      if (mapped == bytes) {
        Record.DeviceAddress = device;
        Record.Mapping = reinterpret_cast<UINTN>(mapping);
      } else {
        (void)pciIo->Unmap(pciIo, mapping);
      }
    }
  }
  // Without its scratchpad this controller gets no area addresses and is not published, but the
  // others are still finished.
  if (EFI_ERROR(SetupScratchpad(Record))) return TRUE;
  if (Record.CommandArea == 0) Record.CommandArea = Record.Memory + XhciCommandAreaOffset;
  // This area and the next two follow one another in the order ContextBytes adds them up, so the
  // last ends where the room before the scratchpad array ends. All are host addresses.
  if (Record.DeviceContextArea == 0) Record.DeviceContextArea = Record.Memory + XhciDeviceContextOffset;
  if (Record.SlotArea == 0) Record.SlotArea = Record.DeviceContextArea + MaxSlots(Record) * XhciSlotBytes;
  if (Record.ContextArea == 0) Record.ContextArea = Record.SlotArea + MaxSlots(Record) * XhciContextBytes;
  if (!BootServicesMemory(Prep)) (void)PublishXhciMemory(Record.Controller, Record.Memory, Record.Pages);
  return TRUE;
}

void PrepareXhciControllers(UsbPreparation &Prep) {
  if (Prep.Table == nullptr || Prep.XhciCount == 0) return;
  UINT8 *area = TablePointer(Prep, usb_table::XhciArea);
  if (area == nullptr || (GlobalOptions(Prep) & usb_global::OptionXhci) == 0) return;
  const UINTN n = Prep.XhciCount;
  // The area holds n record pointers, then n records, then n USB 3 lists. With two controllers the
  // records start at byte 16 and the lists at 16 + 2 * sizeof(XhciControllerRecord).
  // XhciAreaBytesPerController must cover one of each.
  auto **pointers = reinterpret_cast<XhciControllerRecord **>(area);
  const BOOLEAN shared = (GlobalFlags(Prep) & usb_global::FlagXhciShared) != 0;
  UINT64 total = 0;
  for (UINTN k = 0; k < n; ++k) {
    auto *record = reinterpret_cast<XhciControllerRecord *>(area + 8 * n + sizeof(XhciControllerRecord) * k);
    UINT8 *usb3List = area + (8 + sizeof(XhciControllerRecord)) * n + Usb3ProtocolListBytes * k;
    // A controller that fails here keeps its null pointer, and the second pass skips it.
    if (EFI_ERROR(ReadXhciController(Prep.Xhci[k], *record, usb3List, Prep))) continue;
    record->Controller = Prep.Xhci[k];
    pointers[k] = record;
    if (shared) total += record->Pages;
  }

  UINT64 next = 0;
  UINT64 remaining = Prep.PageBudget;
  if (shared && total != 0) {
    EFI_PCI_IO_PROTOCOL *pciIo = PciIoOf(Prep.Xhci[0]);
    // The budget replaces the total even when it is smaller, so the loop below has to check each
    // controller's need against what remains.
    const UINT64 pages = Prep.PageBudget != 0 ? Prep.PageBudget : total;
    next = pciIo != nullptr ? AllocateBelow4GbPages(pciIo, Prep.MemoryType, pages) : 0;
    if (next == 0) return;
    ZeroBlock(next, pages * PageBytes);
  }
  for (UINTN k = 0; k < n; ++k) {
    XhciControllerRecord *record = pointers[k];
    if (record == nullptr) continue;
    if (shared && record->Pages != 0) {
      // The comparison is strict: with a budget of 100 pages, a controller needing 60 leaves 40,
      // and a second one needing exactly 40 gets none. A smaller one later in the list can still
      // be served.
      if (Prep.PageBudget == 0 || remaining > record->Pages) {
        record->Memory = next;
        next += record->Pages * PageBytes;
        if (Prep.PageBudget != 0) remaining -= record->Pages;
      } else {
        record->Pages = 0;
        record->Memory = 0;
      }
    }
    if (!FinishXhciController(*record, Prep)) return;
  }
}

void PrepareEhciControllers(UsbPreparation &Prep) {
  if (Prep.Table == nullptr || Prep.EhciCount == 0) return;
  UINT8 *area = TablePointer(Prep, usb_table::EhciArea);
  const UINT32 flags = GlobalFlags(Prep);
  if (area == nullptr || (GlobalOptions(Prep) & usb_global::OptionEhci) == 0 ||
      (flags & usb_global::FlagEhciPrepared) == 0) {
    return;
  }
  const UINTN m = Prep.EhciCount;
  const BOOLEAN shared = (flags & usb_global::FlagEhciShared) != 0;
  UINT64 sharedBlock = 0;
  if (shared) {
    EFI_PCI_IO_PROTOCOL *pciIo = PciIoOf(Prep.Ehci[0]);
    sharedBlock =
        pciIo != nullptr ? AllocateBelow4GbPages(pciIo, Prep.MemoryType, EhciSharedPagesPerController * m) : 0;
    if (sharedBlock == 0) return;
  }
  for (UINTN i = 0; i < m; ++i) {
    EFI_PCI_IO_PROTOCOL *pciIo = PciIoOf(Prep.Ehci[i]);
    if (pciIo == nullptr) continue;
    UINT16 ids[2] = {};
    if (EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint16, 0x00, 2, ids))) continue;
    auto *record = reinterpret_cast<EhciControllerRecord *>(area + 8 * m + sizeof(EhciControllerRecord) * i);
    record->VendorId = ids[0];
    record->DeviceId = ids[1];
    record->Controller = Prep.Ehci[i];
    // In a shared allocation each block starts one page into its controller's share, so controller
    // 0 begins at sharedBlock + 4096. Otherwise every controller gets an allocation of its own,
    // and a failure skips only that controller.
    const UINT64 block = shared ? sharedBlock + EhciSharedPagesPerController * PageBytes * i + PageBytes
                                : AllocateBelow4GbPages(pciIo, Prep.MemoryType, EhciBlockPages);
    if (block == 0) continue;
    record->Memory = block;
    ZeroBlock(block, EhciBlockBytes);
    // Stored last, so a non-null entry means the IDs, handle and cleared block are in place.
    StoreUnaligned<void *>(area + 8 * i, record);
  }
}

void RequestUsbSmmService(const UsbPreparation &Prep) {
  if (Prep.Table == nullptr || Prep.Table[usb_table::SmmReady8] == 0 ||
      LoadUnaligned<UINT64>(Prep.Table + usb_table::SmmReady64) == 0 ||
      Prep.Global[usb_global::SmmRequestEnabled] == 0) {
    return;
  }
  UINT8 *request = TablePointer(Prep, usb_table::SmmRequest);
  // The stack reads its request from this block; without one there is
  // nothing to ask for.
  if (request == nullptr) return;
  common::ZeroBytes(request, UsbSmmRequestBytes);
  request[0] = UsbSmmRequestCode;
  request[3] = UsbSmmRequestArgument;
  // A reference into the shared state: a protocol found here is kept for later use, and a failed
  // lookup leaves it null so that the next call tries again.
  auto *&control = State().SmmControl2;
  if (control == nullptr) {
    void *found = nullptr;
    if (EFI_ERROR(BootServices()->LocateProtocol(&EFI_SMM_CONTROL2_PROTOCOL_GUID, nullptr, &found))) return;
    control = found;
  }
  auto *smm = static_cast<EFI_SMM_CONTROL2_PROTOCOL *>(control);
  // Trigger raises the SMI, so the request block above has to be complete by now. FALSE asks for a
  // single SMI, not a periodic one.
  UINT8 command = Prep.Global[usb_global::SmiCommand];
  UINT8 data = 1;
  (void)smm->Trigger(smm, &command, &data, FALSE, 0);
}

}  // namespace

// Prepares the USB host controllers' memory for the USB stack and signals it.
EFI_STATUS PrepareUsbControllers() {
  // The braces zero the counts and pointers, on which the early returns of the steps rely.
  UsbPreparation prep{};
  prep.MemoryType = EfiRuntimeServicesData;
  CollectUsbControllers(prep);
  PrepareXhciControllers(prep);
  PrepareEhciControllers(prep);
  // Signalled after both passes, so that listeners find their results in the table, and also when
  // no controller was found or an allocation failed; the function reports success in these cases
  // too.
  SignalEventGroup(&UsbPreparedEventGroupGuid);
  if (prep.Global != nullptr && prep.Global[usb_global::SmmAvailable] != 0 && !BootServicesMemory(prep)) {
    RequestUsbSmmService(prep);
  }
  return EFI_SUCCESS;
}

}  // namespace bootselect
