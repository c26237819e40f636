// The PCI host bridge (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL), its functions
// (EFI_PCI_IO_PROTOCOL) and the PCI bus driver that makes a handle for each
// function when the root bridge is connected.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "sim/devices/devices.h"
#include "sim/devices/driver_model.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/pci_root_bridge_io.h"

namespace sim::devices {

// The protocol's entry points are static because firmware calls them through plain function
// pointers with only the protocol instance; From() leads from that instance back to the object.
// The instance is embedded in pciIo_, so a pointer from PciIo() dangles once the function is
// destroyed.
class PciFunction {
 public:
  explicit PciFunction(const PciFunctionSpec &spec);
  EFI_PCI_IO_PROTOCOL *PciIo() { return &pciIo_.proto; }
  const PciFunctionSpec &Spec() const { return spec_; }
  uint64_t Attributes() const { return attributes_; }
  // The function behind a PCI I/O instance this model produced; nullptr for
  // any other instance.
  static PciFunction *From(EFI_PCI_IO_PROTOCOL *pciIo);

  // count is in elements of width, not bytes: a Uint32 width with count 2 covers 8 bytes. config_
  // holds 256 bytes, so a Uint32 element has to start at 0xFC or below to fit.
  EFI_STATUS ConfigRead(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, void *buffer);
  EFI_STATUS ConfigWrite(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, const void *buffer);

 private:
  // One signature serves both directions, which is why buffer isn't const: it is the source when
  // write is true and the destination otherwise.
  EFI_STATUS MemAccess(bool write, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar, UINT64 offset, UINTN count,
                       void *buffer);
  EFI_STATUS DoAttributes(EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION op, UINT64 attributes, UINT64 *result);

  // After the BAR index come offset, mask, value and delay, all UINT64, so the compiler can't
  // catch a swapped pair. The delay counts 100 ns units.
  static EFI_STATUS EFIAPI PollMem(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64,
                                   UINT64, UINT64 *);
  static EFI_STATUS EFIAPI MemRead(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, void *);
  static EFI_STATUS EFIAPI MemWrite(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, void *);
  static EFI_STATUS EFIAPI IoRead(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, void *);
  static EFI_STATUS EFIAPI IoWrite(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, void *);
  static EFI_STATUS EFIAPI PciRead(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, void *);
  static EFI_STATUS EFIAPI PciWrite(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, void *);
  // The destination BAR and offset come before the source pair.
  static EFI_STATUS EFIAPI CopyMem(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT8, UINT64,
                                   UINTN);
  // The UINTN pointer is both input and output: the caller passes the bytes wanted and must use
  // the count returned, which may be smaller. The last argument receives the token that Unmap
  // takes.
  static EFI_STATUS EFIAPI Map(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_OPERATION, void *, UINTN *,
                               EFI_PHYSICAL_ADDRESS *, void **);
  static EFI_STATUS EFIAPI Unmap(EFI_PCI_IO_PROTOCOL *, void *);
  static EFI_STATUS EFIAPI AllocateBuffer(EFI_PCI_IO_PROTOCOL *, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, void **,
                                          UINT64);
  static EFI_STATUS EFIAPI FreeBuffer(EFI_PCI_IO_PROTOCOL *, UINTN, void *);
  static EFI_STATUS EFIAPI Flush(EFI_PCI_IO_PROTOCOL *);
  static EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *, UINTN *, UINTN *, UINTN *, UINTN *);
  static EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION, UINT64, UINT64 *);
  static EFI_STATUS EFIAPI GetBarAttributes(EFI_PCI_IO_PROTOCOL *, UINT8, UINT64 *, void **);
  // Here the attributes come before the BAR index, the reverse of GetBarAttributes. Both are
  // integers, so swapped arguments would still compile.
  static EFI_STATUS EFIAPI SetBarAttributes(EFI_PCI_IO_PROTOCOL *, UINT64, UINT8, UINT64 *, UINT64 *);

  PciFunctionSpec spec_;
  // Covers conventional configuration space, offsets 0x00 to 0xFF; there is no storage here for
  // the PCI Express extended range from 0x100 up.
  std::array<uint8_t, 256> config_{};
  uint64_t attributes_ = 0;
  std::vector<uint8_t> rom_;
  Bound<EFI_PCI_IO_PROTOCOL, PciFunction> pciIo_{};
};

class PciRootBridge {
 public:
  PciRootBridge(std::vector<PciFunctionSpec> functions, UINT32 segment);
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Io() { return &io_.proto; }
  // This is the owning list itself, not a copy: erasing an entry destroys the function along with
  // the protocol instance that others may still hold.
  std::vector<std::unique_ptr<PciFunction>> &Functions() { return functions_; }
  static PciRootBridge *From(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *io);

 private:
  // The address is in the root bridge encoding: register in bits 0-7, function in 8-15, device in
  // 16-23, bus in 24-31. For example, 0x001F0210 means bus 0, device 0x1F, function 2, register
  // 0x10.
  PciFunction *At(UINT64 address);
  static EFI_STATUS EFIAPI PciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64,
                                   UINTN, void *);
  static EFI_STATUS EFIAPI PciWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64,
                                    UINTN, void *);
  static EFI_STATUS EFIAPI MemRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64,
                                   UINTN, void *);
  static EFI_STATUS EFIAPI MemWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64,
                                    UINTN, void *);
  static EFI_STATUS EFIAPI GetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, UINT64 *, UINT64 *);
  // Takes nothing but the instance, so its type fits only protocol slots without further
  // arguments, such as Flush.
  static EFI_STATUS EFIAPI Unsupported0(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *);

  // Held by pointer so that growth of the vector leaves each function, and the protocol instance
  // inside it, at a fixed address.
  std::vector<std::unique_ptr<PciFunction>> functions_;
  Bound<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, PciRootBridge> io_{};
};

class PciBusDriver final : public Driver {
 public:
  PciBusDriver() : Driver(u"PCI Bus Driver") {}
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
};

// Class code of a PCI I/O instance (base, sub, interface); false when the
// configuration read fails.
bool ReadClassCode(EFI_PCI_IO_PROTOCOL *pciIo, uint8_t &base, uint8_t &sub, uint8_t &progIf);

}  // namespace sim::devices
