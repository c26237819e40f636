/*
 * Simulates a PCI bus: functions with their own configuration space, a root bridge that finds them
 * by address, and the bus driver that gives each one a handle. Configuration accesses end in a
 * function's config_ bytes, whether they come through its PCI I/O or through the root bridge.
 * Memory accesses go on to the host register registry instead. PciBusDriver::Start needs a root
 * bridge made by this code, because it reads the function list straight from the object behind the
 * protocol.
 */
#include "sim/devices/pci_bus.h"

#include <fmt/format.h>

#include <cstring>
#include <string>

#include "hw/host/registry.h"
#include "sim/platform.h"

namespace sim::devices {
namespace {

// Widths come in groups of four (plain, FIFO, fill), so the low two bits give the element size: 0
// to 3 mean 1, 2, 4 and 8 bytes.
unsigned WidthBytes(unsigned width) { return 1u << (width & 3); }

}  // namespace

// Lays out the configuration header from the description, then fills the protocol table. The
// values are copied in host byte order, which matches PCI on a little-endian host.
PciFunction::PciFunction(const PciFunctionSpec &spec) : spec_(spec), rom_(spec.rom) {
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&config_[at], &v, 2); };
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&config_[at], &v, 4); };
  put16(0x00, spec.vendorId);
  put16(0x02, spec.deviceId);
  config_[0x09] = spec.progIf;
  config_[0x0A] = spec.subClass;
  config_[0x0B] = spec.baseClass;
  // Header type 1 marks a PCI-to-PCI bridge, whose layout from 0x10 on differs from that of an
  // ordinary function.
  config_[0x0E] = spec.kind == PciKind::Bridge ? 0x01 : 0x00;
  if (spec.kind == PciKind::Bridge) {
    // Secondary and subordinate bus get the same number, so the bridge claims exactly one bus.
    config_[0x19] = spec.secondaryBus;
    config_[0x1A] = spec.secondaryBus;
  } else {
    for (int i = 0; i < 6; ++i) put32(0x10 + 4 * i, static_cast<uint32_t>(spec.barBase[i]));
    // A 64-bit BAR takes two slots, so its upper half replaces what the loop wrote for BAR 1. A
    // base of 0x400000000 is stored as 0x00000004 (the type bits alone) and 0x00000004 (the upper
    // half).
    if (spec.bar0Is64) {
      put32(0x10, static_cast<uint32_t>(spec.barBase[0]) | 0x4);  // memory, 64-bit
      put32(0x14, static_cast<uint32_t>(spec.barBase[0] >> 32));
    }
    // Offset 0x60 is where USB host controllers keep their serial bus release number.
    if (spec.kind == PciKind::UsbHost) config_[0x60] = spec.serialBusRelease;
    // The subsystem ids repeat the vendor and device ids.
    put16(0x2C, spec.vendorId);
    put16(0x2E, spec.deviceId);
  }
  attributes_ = spec.embedded ? EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE : 0;
  if (!rom_.empty() && spec.romEmbedded) attributes_ |= EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM;
  // PollMem stands twice because it also fills the PollIo slot. The table holds a pointer into
  // rom_, which therefore must not be resized later.
  pciIo_.proto = {PollMem,
                  PollMem,
                  {MemRead, MemWrite},
                  {IoRead, IoWrite},
                  {PciRead, PciWrite},
                  CopyMem,
                  Map,
                  Unmap,
                  AllocateBuffer,
                  FreeBuffer,
                  Flush,
                  GetLocation,
                  Attributes,
                  GetBarAttributes,
                  SetBarAttributes,
                  rom_.size(),
                  rom_.empty() ? nullptr : rom_.data()};
  pciIo_.owner = this;
}

// Recognises an interface of this model by its GetLocation pointer. Another implementation yields
// nullptr, since OwnerOf would read memory that is not a PciFunction.
PciFunction *PciFunction::From(EFI_PCI_IO_PROTOCOL *pciIo) {
  if (!pciIo || pciIo->GetLocation != GetLocation) return nullptr;
  return OwnerOf<PciFunction>(pciIo);
}

EFI_STATUS PciFunction::ConfigRead(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, void *buffer) {
  // Low bits of 3 mean 64-bit elements, which are refused in the plain, FIFO and fill groups
  // alike.
  if (!buffer || width >= EfiPciIoWidthMaximum || (width & 3) == 3) return EFI_INVALID_PARAMETER;
  unsigned w = WidthBytes(width);
  bool fifo = width >= EfiPciIoWidthFifoUint8 && width <= EfiPciIoWidthFifoUint64;
  // A FIFO access stays on one register, so only a single element has to fit, whatever the count.
  uint64_t span = fifo ? w : static_cast<uint64_t>(w) * count;
  if (offset % w != 0) return EFI_UNSUPPORTED;
  // The offset is checked first so that the subtraction cannot wrap below zero.
  if (offset >= config_.size() || span > config_.size() - offset) return EFI_UNSUPPORTED;
  auto *out = static_cast<uint8_t *>(buffer);
  // The buffer advances in both cases; with a FIFO width the same register is read into each
  // element.
  for (UINTN i = 0; i < count; ++i) std::memcpy(out + i * w, &config_[offset + (fifo ? 0 : i * w)], w);
  return EFI_SUCCESS;
}

EFI_STATUS PciFunction::ConfigWrite(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, const void *buffer) {
  if (!buffer || width >= EfiPciIoWidthMaximum || (width & 3) == 3) return EFI_INVALID_PARAMETER;
  unsigned w = WidthBytes(width);
  if (offset % w != 0 || offset >= config_.size() || static_cast<uint64_t>(w) * count > config_.size() - offset)
    return EFI_UNSUPPORTED;
  auto *in = static_cast<const uint8_t *>(buffer);
  // Working byte by byte lets a write cover protected and writable bytes together. A 32-bit write
  // at 0x0C changes 0x0C, 0x0D and 0x0F but leaves the header type at 0x0E alone.
  for (UINTN i = 0; i < count * w; ++i) {
    uint32_t at = offset + static_cast<uint32_t>(i);
    // Identity, class code and header type are read-only.
    if (at < 0x04 || (at >= 0x08 && at < 0x0C) || at == 0x0E || (at >= 0x2C && at < 0x30)) continue;
    config_[at] = in[i];
  }
  return EFI_SUCCESS;
}

// Turns a BAR-relative access into absolute addresses and passes it to the registry one element at
// a time.
EFI_STATUS PciFunction::MemAccess(bool write, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar, UINT64 offset, UINTN count,
                                  void *buffer) {
  if (!buffer || width >= EfiPciIoWidthMaximum || (width & 3) == 3) return EFI_INVALID_PARAMETER;
  uint64_t base = 0;
  unsigned w = WidthBytes(width);
  bool fifo = width >= EfiPciIoWidthFifoUint8 && width <= EfiPciIoWidthFifoUint64;
  bool fill = width >= EfiPciIoWidthFillUint8;
  // With the pass-through BAR the offset already is the absolute address, so base stays 0 and no
  // size limit applies.
  if (bar != EFI_PCI_IO_PASS_THROUGH_BAR) {
    if (bar >= 6 || spec_.barSize[bar] == 0) return EFI_UNSUPPORTED;
    uint64_t span = fifo ? w : static_cast<uint64_t>(w) * count;
    // Written as a subtraction so that a huge offset cannot overflow the sum. In a BAR of 0x1000
    // bytes, one 4-byte element at 0xFFC fits and two do not.
    if (offset > spec_.barSize[bar] || span > spec_.barSize[bar] - offset) return EFI_UNSUPPORTED;
    base = spec_.barBase[bar];
  }
  auto &registry = hw::host::Registry::Instance();
  auto *p = static_cast<uint8_t *>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    // FIFO widths hold the device address still, while fill widths hold the buffer position still
    // and repeat one value over a range.
    uint64_t address = base + offset + (fifo ? 0 : i * w);
    uint8_t *slot = p + (fill ? 0 : i * w);
    if (write) {
      // Cleared first because an element narrower than 8 bytes sets only the low part.
      uint64_t v = 0;
      std::memcpy(&v, slot, w);
      registry.Write(hw::host::AccessKind::MmioWrite, address, w, v);
    } else {
      uint64_t v = registry.Read(hw::host::AccessKind::MmioRead, address, w);
      std::memcpy(slot, &v, w);
    }
  }
  return EFI_SUCCESS;
}

// Enable and Disable act on what the function supports; Set replaces the
// current settings; EMBEDDED_DEVICE and EMBEDDED_ROM describe the function
// and cannot be changed.
EFI_STATUS PciFunction::DoAttributes(EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION op, UINT64 attributes, UINT64 *result) {
  const UINT64 fixed = EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE | EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM;
  // The fixed bits count as supported only when the function has them, so a value obtained with
  // Get does not fail a later Set because of them.
  const UINT64 supported = (spec_.supportedAttributes & ~fixed) | (attributes_ & fixed);
  switch (op) {
    case EfiPciIoAttributeOperationGet:
      if (!result) return EFI_INVALID_PARAMETER;
      *result = attributes_;
      return EFI_SUCCESS;
    case EfiPciIoAttributeOperationSupported:
      if (!result) return EFI_INVALID_PARAMETER;
      *result = supported;
      return EFI_SUCCESS;
    case EfiPciIoAttributeOperationSet:
      // A single unsupported bit rejects the whole request and leaves the settings unchanged.
      if ((attributes & ~supported) != 0) return EFI_UNSUPPORTED;
      // The fixed bits are taken from the current state, whether or not the caller passes them.
      attributes_ = (attributes & ~fixed) | (attributes_ & fixed);
      break;
    case EfiPciIoAttributeOperationEnable:
      if ((attributes & ~supported) != 0) return EFI_UNSUPPORTED;
      attributes_ |= attributes & ~fixed;
      break;
    case EfiPciIoAttributeOperationDisable:
      if ((attributes & ~supported) != 0) return EFI_UNSUPPORTED;
      // Fixed bits named in the request are ignored rather than refused.
      attributes_ &= ~(attributes & ~fixed);
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  // The command register follows the I/O, memory and bus master bits.
  uint16_t command = 0;
  if (attributes_ & EFI_PCI_IO_ATTRIBUTE_IO) command |= 0x1;
  if (attributes_ & EFI_PCI_IO_ATTRIBUTE_MEMORY) command |= 0x2;
  if (attributes_ & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER) command |= 0x4;
  // Replaces both bytes of the register: with memory and bus master on and I/O off it becomes 0x6.
  // Get and Supported have returned earlier and never reach this.
  std::memcpy(&config_[0x04], &command, 2);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciFunction::PollMem(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64,
                                       UINT64, UINT64 *) {
  return EFI_UNSUPPORTED;
}
// The static entry points recover the object from the protocol pointer and leave all checking to
// the shared member function.
EFI_STATUS EFIAPI PciFunction::MemRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH w, UINT8 bar, UINT64 off,
                                       UINTN n, void *buf) {
  return OwnerOf<PciFunction>(This)->MemAccess(false, w, bar, off, n, buf);
}
EFI_STATUS EFIAPI PciFunction::MemWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH w, UINT8 bar, UINT64 off,
                                        UINTN n, void *buf) {
  return OwnerOf<PciFunction>(This)->MemAccess(true, w, bar, off, n, buf);
}
// The models decode no I/O BARs.
EFI_STATUS EFIAPI PciFunction::IoRead(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, void *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciFunction::IoWrite(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, void *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciFunction::PciRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH w, UINT32 off, UINTN n,
                                       void *buf) {
  return OwnerOf<PciFunction>(This)->ConfigRead(w, off, n, buf);
}
EFI_STATUS EFIAPI PciFunction::PciWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH w, UINT32 off, UINTN n,
                                        void *buf) {
  return OwnerOf<PciFunction>(This)->ConfigWrite(w, off, n, buf);
}
EFI_STATUS EFIAPI PciFunction::CopyMem(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT8, UINT64,
                                       UINTN) {
  return EFI_UNSUPPORTED;
}
// Host memory is device memory on the simulated bus: identity mapping.
EFI_STATUS EFIAPI PciFunction::Map(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION op, void *host,
                                   UINTN *bytes, EFI_PHYSICAL_ADDRESS *device, void **mapping) {
  if (op >= EfiPciIoOperationMaximum || !host || !bytes || !device || !mapping) return EFI_INVALID_PARAMETER;
  const auto &spec = OwnerOf<PciFunction>(This)->spec_;
  Platform &p = Platform::Current();
  // Lets a test play a platform without mapping resources. The outputs stay untouched, and the
  // refusal still goes into the trace.
  if (spec.mapFails) {
    p.Record("PciIo.Map", fmt::format("{} bytes: no mapping resources", *bytes), EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  // Plays a mapping shorter than requested: 0x3000 bytes become 0x2000, while a request of one
  // page or less is mapped whole. A driver has to compare *bytes after the call.
  if (spec.mapShort && *bytes > EFI_PAGE_SIZE) *bytes -= EFI_PAGE_SIZE;
  *device = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(host);
  *mapping = host;
  p.Record("PciIo.Map", fmt::format("{} bytes at 0x{:X}", *bytes, *device), EFI_SUCCESS);
  return EFI_SUCCESS;
}
// Map reserves nothing, so there is nothing to give back.
EFI_STATUS EFIAPI PciFunction::Unmap(EFI_PCI_IO_PROTOCOL *, void *) { return EFI_SUCCESS; }
// AllocateMaxAddress takes its limit from *host, as the UEFI specification
// has it; only the two data types a driver may ask for are accepted.
EFI_STATUS EFIAPI PciFunction::AllocateBuffer(EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mem,
                                              UINTN pages, void **host, UINT64 attributes) {
  if (!host) return EFI_INVALID_PARAMETER;
  // Allocation at a fixed address is refused together with out-of-range types.
  if (type == AllocateAddress || type >= MaxAllocateType) return EFI_INVALID_PARAMETER;
  if (mem != EfiBootServicesData && mem != EfiRuntimeServicesData) return EFI_INVALID_PARAMETER;
  const UINT64 allowed = EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE | EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED |
                         EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
  if (attributes & ~allowed) return EFI_UNSUPPORTED;
  const auto &spec = OwnerOf<PciFunction>(This)->spec_;
  Platform &p = Platform::Current();
  EFI_PHYSICAL_ADDRESS address = type == AllocateMaxAddress ? reinterpret_cast<EFI_PHYSICAL_ADDRESS>(*host) : 0;
  // The text is made now because AllocatePages overwrites address, which until then holds the
  // limit.
  const std::string limit = type == AllocateMaxAddress ? fmt::format(" below 0x{:X}", address) : "";
  EFI_STATUS s = EFI_SUCCESS;
  // The exhausted case applies only to limits within the first 4 GB: 0xFFFFFFFF fails, 0x100000000
  // goes on to AllocatePages.
  if (spec.allocateFails || (type == AllocateMaxAddress && spec.below4GbExhausted && address <= 0xFFFFFFFFull))
    s = EFI_OUT_OF_RESOURCES;
  else
    s = Bs()->AllocatePages(type, mem, pages, &address);
  // On failure the caller's pointer keeps its old value, including a limit passed in through it.
  if (!EFI_ERROR(s)) *host = reinterpret_cast<void *>(address);
  p.Record("PciIo.AllocateBuffer",
           fmt::format("{} pages of type {}{}{}", pages, static_cast<int>(mem), limit,
                       EFI_ERROR(s) ? std::string() : fmt::format(" at 0x{:X}", address)),
           s);
  return s;
}
EFI_STATUS EFIAPI PciFunction::FreeBuffer(EFI_PCI_IO_PROTOCOL *, UINTN pages, void *host) {
  return Bs()->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(host), pages);
}
// Writes reach the registry directly, so nothing is waiting to be flushed.
EFI_STATUS EFIAPI PciFunction::Flush(EFI_PCI_IO_PROTOCOL *) { return EFI_SUCCESS; }
// Besides reporting the address, this function's own pointer serves as the mark that From looks
// for.
EFI_STATUS EFIAPI PciFunction::GetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *seg, UINTN *bus, UINTN *dev, UINTN *fn) {
  if (!seg || !bus || !dev || !fn) return EFI_INVALID_PARAMETER;
  const auto &s = OwnerOf<PciFunction>(This)->spec_;
  *seg = 0;
  *bus = s.bus;
  *dev = s.device;
  *fn = s.function;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PciFunction::Attributes(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION op,
                                          UINT64 attributes, UINT64 *result) {
  return OwnerOf<PciFunction>(This)->DoAttributes(op, attributes, result);
}
EFI_STATUS EFIAPI PciFunction::GetBarAttributes(EFI_PCI_IO_PROTOCOL *This, UINT8 bar, UINT64 *supports,
                                                void **resources) {
  if (!supports && !resources) return EFI_INVALID_PARAMETER;
  const auto &s = OwnerOf<PciFunction>(This)->spec_;
  // Rejecting empty BARs here also keeps the end address below from dropping under the base.
  if (bar >= 6 || s.barSize[bar] == 0) return EFI_UNSUPPORTED;
  if (supports) *supports = EFI_PCI_IO_ATTRIBUTE_MEMORY;
  if (resources) {
    // One QWORD address space descriptor followed by the end tag.
    uint8_t desc[46 + 2] = {};
    desc[0] = 0x8A;
    // The length leaves out the tag and the two length bytes themselves: 46 - 3 = 43.
    desc[1] = 43;
    desc[3] = 0;  // memory
    std::memcpy(desc + 14, &s.barBase[bar], 8);
    // The maximum is the last address inside the range: base 0xFE000000 with size 0x1000 gives
    // 0xFE000FFF.
    uint64_t max = s.barBase[bar] + s.barSize[bar] - 1;
    std::memcpy(desc + 22, &max, 8);
    std::memcpy(desc + 38, &s.barSize[bar], 8);
    // The checksum byte after the end tag stays 0, which ACPI treats as a valid checksum.
    desc[46] = 0x79;
    void *p = nullptr;
    // The caller owns the returned list and frees it from pool.
    if (Bs()->AllocatePool(EfiBootServicesData, sizeof desc, &p) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
    std::memcpy(p, desc, sizeof desc);
    *resources = p;
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PciFunction::SetBarAttributes(EFI_PCI_IO_PROTOCOL *, UINT64, UINT8, UINT64 *, UINT64 *) {
  return EFI_UNSUPPORTED;
}

// ---------------------------------------------------------------- root bridge

PciRootBridge::PciRootBridge(std::vector<PciFunctionSpec> functions, UINT32 segment) {
  // Each function sits in its own allocation, so its protocol and owner pointers survive growth of
  // the vector.
  for (auto &f : functions) functions_.push_back(std::make_unique<PciFunction>(f));
  // Members the models do not serve answer EFI_UNSUPPORTED rather than
  // leaving a null pointer for a caller to jump through.
  io_.proto.PollMem =
      io_.proto.PollIo = [](EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64, UINT64,
                            UINT64, UINT64, UINT64 *) EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
  io_.proto.Io.Read = io_.proto.Io.Write = [](EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH,
                                              UINT64, UINTN, void *) EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
  io_.proto.CopyMem = [](EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64, UINT64,
                         UINTN) EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
  io_.proto.Map = [](EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION, void *, UINTN *,
                     EFI_PHYSICAL_ADDRESS *, void **) EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
  io_.proto.Unmap = [](EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, void *) EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
  io_.proto.AllocateBuffer = [](EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, void **,
                                UINT64) EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
  io_.proto.FreeBuffer = [](EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, UINTN, void *)
                             EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
  // Unlike its neighbours this one reports success, as there are no posted writes to push out.
  io_.proto.Flush = [](EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *) EFIAPI -> EFI_STATUS { return EFI_SUCCESS; };
  io_.proto.SetAttributes = [](EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, UINT64, UINT64 *, UINT64 *)
                                EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
  io_.proto.Configuration = [](EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, void **)
                                EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
  io_.proto.ParentHandle = nullptr;
  // From here on come the members that are really served.
  io_.proto.Mem = {MemRead, MemWrite};
  io_.proto.Pci = {PciRead, PciWrite};
  io_.proto.GetAttributes = GetAttributes;
  io_.proto.SegmentNumber = segment;
  io_.owner = this;
}

// Compares the configuration read pointer to tell this model from another root bridge
// implementation before reaching for its owner.
PciRootBridge *PciRootBridge::From(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *io) {
  if (!io || io->Pci.Read != PciRead) return nullptr;
  return OwnerOf<PciRootBridge>(io);
}

// The address holds the register in its low byte, then function, device and bus: 0x021F0310 is bus
// 2, device 0x1F, function 3, register 0x10. Bits above 31 are ignored, and nullptr means no
// function answers there.
PciFunction *PciRootBridge::At(UINT64 address) {
  uint8_t bus = static_cast<uint8_t>(address >> 24), dev = static_cast<uint8_t>(address >> 16),
          fn = static_cast<uint8_t>(address >> 8);
  for (auto &f : functions_)
    if (f->Spec().bus == bus && f->Spec().device == dev && f->Spec().function == fn) return f.get();
  return nullptr;
}

// An absent function reads all ones, as on a real bus.
EFI_STATUS EFIAPI PciRootBridge::PciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                         EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width, UINT64 address, UINTN count,
                                         void *buffer) {
  if (!buffer || width >= EfiPciWidthMaximum) return EFI_INVALID_PARAMETER;
  PciFunction *f = OwnerOf<PciRootBridge>(This)->At(address);
  if (!f) {
    std::memset(buffer, 0xFF, count * WidthBytes(width));
    return EFI_SUCCESS;
  }
  // The cast works because both protocols number their widths alike. Range, alignment and the
  // 64-bit refusal are left to ConfigRead.
  return f->ConfigRead(static_cast<EFI_PCI_IO_PROTOCOL_WIDTH>(width), address & 0xFF, count, buffer);
}
EFI_STATUS EFIAPI PciRootBridge::PciWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                          EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width, UINT64 address, UINTN count,
                                          void *buffer) {
  if (!buffer || width >= EfiPciWidthMaximum) return EFI_INVALID_PARAMETER;
  PciFunction *f = OwnerOf<PciRootBridge>(This)->At(address);
  // A write to an absent function vanishes without an error.
  if (!f) return EFI_SUCCESS;
  return f->ConfigWrite(static_cast<EFI_PCI_IO_PROTOCOL_WIDTH>(width), address & 0xFF, count, buffer);
}
// The address is absolute here, so there is no BAR to add or range to check; the registry gets it
// as it is.
EFI_STATUS EFIAPI PciRootBridge::MemRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width,
                                         UINT64 address, UINTN count, void *buffer) {
  if (!buffer || width >= EfiPciWidthMaximum) return EFI_INVALID_PARAMETER;
  unsigned w = WidthBytes(width);
  for (UINTN i = 0; i < count; ++i) {
    uint64_t v = hw::host::Registry::Instance().Read(hw::host::AccessKind::MmioRead, address + i * w, w);
    std::memcpy(static_cast<uint8_t *>(buffer) + i * w, &v, w);
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PciRootBridge::MemWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *,
                                          EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width, UINT64 address, UINTN count,
                                          void *buffer) {
  if (!buffer || width >= EfiPciWidthMaximum) return EFI_INVALID_PARAMETER;
  unsigned w = WidthBytes(width);
  for (UINTN i = 0; i < count; ++i) {
    // Cleared so that the bytes beyond a narrow element reach the registry as zero.
    uint64_t v = 0;
    std::memcpy(&v, static_cast<uint8_t *>(buffer) + i * w, w);
    hw::host::Registry::Instance().Write(hw::host::AccessKind::MmioWrite, address + i * w, w, v);
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PciRootBridge::GetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, UINT64 *supports,
                                               UINT64 *attributes) {
  // Either output may be left out, but not both; the ones given are set to 0, as this bridge
  // offers no attributes.
  if (!supports && !attributes) return EFI_INVALID_PARAMETER;
  if (supports) *supports = 0;
  if (attributes) *attributes = 0;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------- bus driver

bool ReadClassCode(EFI_PCI_IO_PROTOCOL *pciIo, uint8_t &base, uint8_t &sub, uint8_t &progIf) {
  uint8_t cc[3];
  // Reads through the protocol, so it works on any PCI I/O instance. The bytes lie in the order
  // interface, subclass, base class: a 06/01 bridge with interface 0 reads 00 01 06. On failure
  // the outputs are not touched.
  if (pciIo->Pci.Read(pciIo, EfiPciIoWidthUint8, PCI_CLASSCODE_OFFSET, 3, cc) != EFI_SUCCESS) return false;
  progIf = cc[0];
  sub = cc[1];
  base = cc[2];
  return true;
}

EFI_STATUS PciBusDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  if (Manages(controller)) return EFI_ALREADY_STARTED;
  // The device path is required as well, because Start builds the children's paths on it.
  if (!Has(controller, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID) || !Has(controller, EFI_DEVICE_PATH_PROTOCOL_GUID))
    return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

// Creates handles for all functions in one go, whatever remaining path is given.
EFI_STATUS PciBusDriver::Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  void *iface = nullptr;
  EFI_STATUS s = OpenByDriver(controller, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, &iface);
  if (EFI_ERROR(s)) return s;
  PciRootBridge *bridge = PciRootBridge::From(static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *>(iface));
  // A root bridge of another implementation has no function list to read, so it cannot be
  // enumerated here.
  if (!bridge) return EFI_UNSUPPORTED;
  Manage(controller, u"PCI Root Bridge");
  dp::Bytes rootPath = dp::Copy(DevicePathOf(controller));
  // Every function gets a handle; a function behind bridges has the bridges'
  // Pci nodes before its own.
  auto &functions = bridge->Functions();
  for (auto &f : functions) {
    std::vector<const PciFunctionSpec *> chain;
    for (const PciFunctionSpec *at = &f->Spec(); at;) {
      // Inserting at the front puts the outermost bridge first, the order device path nodes need.
      // A function 0.0 behind bridge 1C.0 gets Pci(0x1C,0x0) and then Pci(0x0,0x0).
      chain.insert(chain.begin(), at);
      // parentBridge is an index into this same list; a negative or out-of-range value means the
      // function sits on the root bus.
      at = at->parentBridge >= 0 && static_cast<size_t>(at->parentBridge) < functions.size()
               ? &functions[at->parentBridge]->Spec()
               : nullptr;
      // A chain longer than the list can only come from bridges naming each other as parents, and
      // without this stop the walk would never end.
      if (chain.size() > functions.size()) break;
    }
    dp::Bytes path = rootPath;
    for (auto *spec : chain) path = dp::Append(dp::AsPath(path), dp::Pci(spec->device, spec->function));
    EFI_HANDLE child =
        CreateChild(controller, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, path, {{&EFI_PCI_IO_PROTOCOL_GUID, f->PciIo()}});
    // A child that could not be created goes unnamed, and the loop carries on with the next
    // function.
    if (child) NameChild(controller, child, f->Spec().name.empty() ? u"PCI Device" : f->Spec().name);
  }
  return EFI_SUCCESS;
}

}  // namespace sim::devices
