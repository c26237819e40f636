// Identity strings of bootable devices: the text an option keeps in its
// identity node so that it finds its own device again, and not another one
// in the same port or slot.
#include "bootselect/core/shared_services.h"
#include "bootselect/options/option_discovery.h"
#include "bootselect/options/option_naming.h"
#include "uefi/protocol/disk_info.h"
#include "uefi/protocol/legacy_bios.h"
#include "uefi/protocol/nvme_pass_thru.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/usb_io.h"

namespace bootselect {

namespace {

constexpr UINT16 UsbEnglishLanguage = 0x0409;
// CommandTimeout counts in units of 100 ns, so this allows the command one second.
constexpr UINT64 NvmeIdentifyTimeout = 10000000;

// Length bytes of ASCII text (stopping at a NUL) as "%a" would print them.
UINTN AsciiField(const UINT8 *Field, UINTN Length, CHAR16 *Buffer, UINTN BufferChars) {
  CHAR8 text[64];
  // The field need not hold a NUL, so at most 63 bytes are taken and the last place is kept for
  // the terminator.
  if (Length >= sizeof(text)) Length = sizeof(text) - 1;
  common::CopyBytes(text, Field, Length);
  text[Length] = 0;
  return FormatToBuffer(Buffer, BufferChars * sizeof(CHAR16), u"%a", text);
}

// The serial is passed on as the drive returns it, neither reordered nor trimmed. Identity nodes
// are compared byte for byte, so tidying the text here would stop stored nodes from matching.
UINTN AtaIdentity(const BootOption *Source, CHAR16 *Buffer, UINTN BufferChars) {
  if (Source->DeviceHandle == nullptr) return 0;
  EFI_DISK_INFO_PROTOCOL *info = AtaDiskInfo(FindWholeDisk(Source->DeviceHandle));
  if (info == nullptr) return 0;
  UINT8 identify[AtaIdentifySize];
  if (EFI_ERROR(AtaIdentify(info, identify))) return 0;
  return AsciiField(identify + AtaSerialOffset, AtaSerialLength, Buffer, BufferChars);
}

UINTN UsbIdentity(const BootOption *Source, CHAR16 *Buffer, UINTN BufferChars) {
  if (Source->DeviceHandle == nullptr) return 0;
  auto *usb = ProtocolOn<EFI_USB_IO_PROTOCOL>(FindWholeDisk(Source->DeviceHandle), EFI_USB_IO_PROTOCOL_GUID);
  if (usb == nullptr) return 0;
  EFI_USB_DEVICE_DESCRIPTOR device = {};
  if (EFI_ERROR(usb->UsbGetDeviceDescriptor(usb, &device)) || device.StrSerialNumber == 0) return 0;
  CHAR16 *serial = nullptr;
  if (EFI_ERROR(usb->UsbGetStringDescriptor(usb, UsbEnglishLanguage, device.StrSerialNumber, &serial)) ||
      serial == nullptr) {
    return 0;
  }
  // One character is kept for the terminator. BuildDeviceIdentity refuses a BufferChars of 0, for
  // which this subtraction would wrap.
  UINTN length = StrLengthLimit(serial, BufferChars - 1);
  common::CopyBytes(Buffer, serial, length * sizeof(CHAR16));
  Buffer[length] = 0;
  PoolRelease(serial);
  return length;
}

UINTN NvmeIdentity(const BootOption *Source, CHAR16 *Buffer, UINTN BufferChars) {
  EFI_BOOT_SERVICES *bs = BootServices();
  auto *path = ProtocolOn<EFI_DEVICE_PATH_PROTOCOL>(Source->DeviceHandle, EFI_DEVICE_PATH_PROTOCOL_GUID);
  if (path == nullptr) return 0;
  const EFI_DEVICE_PATH_PROTOCOL *lastMessaging = nullptr;
  // A node shorter than its own header could not move the walk forward, so it ends the loop just
  // as an end node does.
  for (const EFI_DEVICE_PATH_PROTOCOL *node = path;
       !IsDevicePathEndType(node) && DevicePathNodeLength(node) >= sizeof(EFI_DEVICE_PATH_PROTOCOL);
       node = NextDevicePathNode(node)) {
    if (node->Type == MESSAGING_DEVICE_PATH) lastMessaging = node;
  }
  if (lastMessaging == nullptr || lastMessaging->SubType != MSG_NVME_NAMESPACE_DP) return 0;
  // LocateDevicePath moves the pointer it is given past the part it resolved, hence the separate
  // cursor. It yields the nearest handle along the path that carries the pass-through protocol.
  EFI_DEVICE_PATH_PROTOCOL *cursor = path;
  EFI_HANDLE controller = nullptr;
  if (EFI_ERROR(bs->LocateDevicePath(&EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, &cursor, &controller))) return 0;
  auto *nvme = ProtocolOn<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL>(controller, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID);
  if (nvme == nullptr) return 0;
  auto *data = static_cast<UINT8 *>(PoolAllocZeroed(NVME_IDENTIFY_DATA_SIZE));
  if (data == nullptr) return 0;
  EFI_NVM_EXPRESS_COMMAND command = {};
  command.Cdw0.OpCode = NVME_ADMIN_IDENTIFY_CMD;
  command.Flags = CDW10_VALID;
  // The serial is part of the controller's data and not of a namespace's, so the namespace is 0
  // here and in the PassThru call.
  command.Nsid = 0;
  command.Cdw10 = NVME_IDENTIFY_CONTROLLER;
  EFI_NVM_EXPRESS_COMPLETION completion = {};
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet = {};
  packet.CommandTimeout = NvmeIdentifyTimeout;
  packet.TransferBuffer = data;
  packet.TransferLength = NVME_IDENTIFY_DATA_SIZE;
  packet.QueueType = NVME_ADMIN_QUEUE;
  packet.NvmeCmd = &command;
  packet.NvmeCompletion = &completion;
  UINTN length = 0;
  if (!EFI_ERROR(nvme->PassThru(nvme, 0, &packet, nullptr))) {
    length = AsciiField(data + NVME_IDENTIFY_SERIAL_OFFSET, NVME_IDENTIFY_SERIAL_LENGTH, Buffer, BufferChars);
    // NVMe pads the serial with blanks: ABC123 and its padding come out as length 6. A length of 0
    // lets the next builder try.
    length = TrimTrailingBlanks(Buffer, length);
  }
  PoolRelease(data);
  return length;
}

UINTN LegacyPciIdentity(const BootOption *Source, CHAR16 *Buffer, UINTN BufferChars) {
  if (Source->BbsEntry == nullptr || Source->BbsIndex == NoBbsIndex) return 0;
  auto *pci = ProtocolOn<EFI_PCI_IO_PROTOCOL>(FindPciHandleByLocation(Source->BbsEntry), EFI_PCI_IO_PROTOCOL_GUID);
  if (pci == nullptr) return 0;
  UINT32 ids = 0;
  if (EFI_ERROR(pci->Pci.Read(pci, EfiPciIoWidthUint32, 0, 1, &ids))) return 0;
  // Configuration offset 0 holds the vendor ID in the low half and the device ID in the high half:
  // vendor 0x1234, device 0x5678 and instance 1 give "56781234;1". The instance tells apart
  // several table entries of one controller.
  return FormatToBuffer(Buffer, BufferChars * sizeof(CHAR16), u"%x;%x", ids,
                        static_cast<UINT32>(BbsInstanceNumber(Source->BbsIndex, Source->BbsEntry)));
}

// The first builder with a non-empty text wins, so the order is part of the identity: moving an
// entry can give a device another text than the one its option has stored.
constexpr DeviceIdentityBuilder DeviceIdentityBuilders[] = {
    AtaIdentity, UsbIdentity, NvmeIdentity, NameFromController, LegacyPciIdentity, NameFromBbsEntry,
};

BOOLEAN SameSlot(const BBS_TABLE &A, const BBS_TABLE &B) {
  // IBV1 and IBV2 are the halves of the device handle, as CollectBootDevices joins them, so
  // entries with different handles differ even on the same PCI function.
  return (A.Bus == B.Bus && A.Device == B.Device && A.Function == B.Function && A.Class == B.Class &&
          A.SubClass == B.SubClass && A.IBV1 == B.IBV1 && A.IBV2 == B.IBV2)
             ? TRUE
             : FALSE;
}

}  // namespace

EFI_DISK_INFO_PROTOCOL *AtaDiskInfo(EFI_HANDLE Disk) {
  auto *info = ProtocolOn<EFI_DISK_INFO_PROTOCOL>(Disk, EFI_DISK_INFO_PROTOCOL_GUID);
  if (info == nullptr) return nullptr;
  // The interface GUID tells the format of the identify data. The serial offset used by
  // AtaIdentity holds for ATA data alone, so other interfaces are refused.
  return (info->Interface == EFI_DISK_INFO_IDE_INTERFACE_GUID || info->Interface == EFI_DISK_INFO_AHCI_INTERFACE_GUID)
             ? info
             : nullptr;
}

EFI_STATUS AtaIdentify(EFI_DISK_INFO_PROTOCOL *Info, UINT8 *Identify) {
  // Identify must have room for AtaIdentifySize bytes; clearing it keeps stack contents out of a
  // short answer.
  common::ZeroBytes(Identify, AtaIdentifySize);
  UINT32 size = AtaIdentifySize;
  return Info->Identify(Info, Identify, &size);
}

// The builders take a BootOption, so a device is dressed up as one. The result is in no list and
// borrows the handle and the table entry.
BootOption DeviceAsSource(const BootDevice *Device) {
  BootOption source = {};
  source.DeviceHandle = Device->DeviceHandle;
  source.BbsIndex = Device->BbsIndex;
  source.BbsEntry = Device->BbsEntry;
  return source;
}

UINTN BuildDeviceIdentity(const BootOption *Source, CHAR16 *Buffer, UINTN BufferChars) {
  if (Source == nullptr || Buffer == nullptr || BufferChars == 0) return 0;
  for (DeviceIdentityBuilder builder : DeviceIdentityBuilders) {
    // What a builder wrote before giving up must not reach the next one.
    Buffer[0] = 0;
    UINTN length = builder(Source, Buffer, BufferChars);
    if (length != 0) return length;
  }
  Buffer[0] = 0;
  return 0;
}

UINT8 BbsInstanceNumber(UINT16 Index, const BBS_TABLE *Entry) {
  if (Index == 0 || Entry == nullptr) return 0;
  UINT8 count = 0;
  for (UINT16 k = 1; k <= Index; ++k) {
    // Entry has to be element Index of its table, since the walk steps back from it. The first
    // differing entry ends the run: at index 3, with entries 2 and 1 in the same slot and entry 0
    // in another, the result is 2.
    if (!SameSlot(Entry[-static_cast<INTN>(k)], *Entry)) break;
    ++count;
  }
  return count;
}

EFI_HANDLE FindPciHandleByLocation(const BBS_TABLE *Entry) {
  EFI_BOOT_SERVICES *bs = BootServices();
  if (bs == nullptr || Entry == nullptr) return nullptr;
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &handles))) {
    return nullptr;
  }
  EFI_HANDLE found = nullptr;
  for (UINTN i = 0; i < count && found == nullptr; ++i) {
    auto *pci = ProtocolOn<EFI_PCI_IO_PROTOCOL>(handles[i], EFI_PCI_IO_PROTOCOL_GUID);
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    if (pci == nullptr || EFI_ERROR(pci->GetLocation(pci, &segment, &bus, &device, &function))) continue;
    // The comparison has no segment from the BBS entry to go by, so segment 0 is required.
    if (segment == 0 && bus == Entry->Bus && device == Entry->Device && function == Entry->Function) {
      found = handles[i];
    }
  }
  PoolRelease(handles);
  return found;
}

}  // namespace bootselect
