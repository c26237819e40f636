// Prints what the firmware sees of every xHCI controller (PCI class
// 0C/03/30): its configuration header and PCI capability list, the xHCI
// capability registers, PAGESIZE and the extended capability list, one
// register a line, then powers the machine off. The firmware test run boots
// it under QEMU and compares the lines with the values the simulator's xHCI
// model starts with, so the model keeps the registers of a real device.
#include "firmware/support/debug_console.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/uefi.h"

namespace {

constexpr UINT8 kClassSerialBus = 0x0C, kSubclassUsb = 0x03, kInterfaceXhci = 0x30;
// The extended capability walk stops here even if a list loops.
constexpr unsigned kMostCapabilities = 32;

void Line(const char *what, UINT32 offset, UINT32 value) {
  firmware::Put("ZYN-XHCI ");
  firmware::Put(what);
  firmware::Put(" 0x");
  firmware::PutHex(offset, 2);
  firmware::Put(" 0x");
  firmware::PutHex(value, 8);
  firmware::Put("\n");
}

UINT32 Config(EFI_PCI_IO_PROTOCOL *pci, UINT32 offset) {
  UINT32 v = 0xFFFFFFFF;
  pci->Pci.Read(pci, EfiPciIoWidthUint32, offset, 1, &v);
  return v;
}

UINT32 Mmio(EFI_PCI_IO_PROTOCOL *pci, UINT64 offset) {
  UINT32 v = 0xFFFFFFFF;
  pci->Mem.Read(pci, EfiPciIoWidthUint32, 0, offset, 1, &v);
  return v;
}

void PrintController(EFI_PCI_IO_PROTOCOL *pci) {
  UINTN segment = 0, bus = 0, device = 0, function = 0;
  pci->GetLocation(pci, &segment, &bus, &device, &function);
  firmware::Put("ZYN-XHCI controller ");
  firmware::PutHex(bus, 2);
  firmware::Put(":");
  firmware::PutHex(device, 2);
  firmware::Put(".");
  firmware::PutHex(function, 1);
  firmware::Put("\n");
  // The identity and type dwords of the header; BAR values and the command
  // and status words are what this firmware assigned, not the device's own.
  constexpr UINT32 kHeaderDwords[] = {0x00, 0x08, 0x2C, 0x3C};
  for (UINT32 offset : kHeaderDwords) Line("config", offset, Config(pci, offset));
  Line("bar0-type", 0x10, Config(pci, 0x10) & 0xF);
  UINT32 capability = Config(pci, 0x34) & 0xFC;
  for (unsigned n = 0; capability != 0 && n < kMostCapabilities; ++n) {
    const UINT32 header = Config(pci, capability);
    // Only the ID and the message control word: the rest is addresses the
    // firmware programs.
    Line("pci-capability", capability, header & 0xFFFF00FF);
    capability = (header >> 8) & 0xFC;
  }

  const UINT32 first = Mmio(pci, 0);
  const UINT32 capLength = first & 0xFF;
  for (UINT32 offset = 0; offset < 0x20; offset += 4) Line("mmio", offset, Mmio(pci, offset));
  Line("mmio", capLength + 8, Mmio(pci, capLength + 8));  // PAGESIZE
  UINT32 extended = (Mmio(pci, 0x10) >> 16) << 2;
  for (unsigned n = 0; extended != 0 && n < kMostCapabilities; ++n) {
    const UINT32 header = Mmio(pci, extended);
    const UINT32 id = header & 0xFF;
    // Supported protocol capabilities are four dwords and their speed IDs;
    // the others are shown by their first two dwords (legacy support: the
    // semaphores and the SMI control and status).
    UINT32 dwords = 2;
    if (id == 2) dwords = 4 + ((Mmio(pci, extended + 8) >> 28) & 0xF);
    for (UINT32 d = 0; d < dwords; ++d) Line("mmio", extended + 4 * d, Mmio(pci, extended + 4 * d));
    const UINT32 next = (header >> 8) & 0xFF;
    extended = next != 0 ? extended + (next << 2) : 0;
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI XhciProbeEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *bs = SystemTable->BootServices;
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status = bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &handles);
  firmware::Put("ZYN-XHCI start\n");
  for (UINTN i = 0; !EFI_ERROR(status) && i < count; ++i) {
    EFI_PCI_IO_PROTOCOL *pci = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<void **>(&pci)))) continue;
    const UINT32 classCode = Config(pci, 0x08) >> 8;
    if (classCode == (UINT32(kClassSerialBus) << 16 | UINT32(kSubclassUsb) << 8 | kInterfaceXhci)) PrintController(pci);
  }
  if (handles != nullptr) bs->FreePool(handles);
  firmware::Put("ZYN-XHCI end\n");
  SystemTable->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
