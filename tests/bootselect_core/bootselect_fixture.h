// A simulated machine with bootselect loaded, for the tests of the driver
// frame and the boot flow.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "bootselect/core/boot_flow.h"
#include "sim/machine/machine.h"
#include "sim/platform.h"
#include "uefi/protocol/pci_io.h"

#include <cstring>

extern "C" EFI_STATUS EFIAPI BootSelectEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace bootselect_test {

class BootSelectTest : public ::testing::Test {
 public:
  // Runs body inside one boot, after the driver entry when asked.
  void InBoot(const std::function<void()> &body, bool runEntry = true) {
    sim::BootEnd end = machine_.RunBoot([&] {
      image_ = p_.CreateDriverImage(u"bootselect");
      if (runEntry) entryStatus_ = BootSelectEntryPoint(image_, p_.SystemTable());
      body();
    });
    ASSERT_EQ(end.kind, sim::BootEnd::Kind::Returned) << end.haltReason;
  }

  bootselect::DriverState &State() { return bootselect::gDriverState; }

  sim::machine::Machine machine_;
  sim::Platform &p_ = machine_.Platform();
  EFI_HANDLE image_ = nullptr;
  EFI_STATUS entryStatus_ = EFI_NOT_STARTED;
};

// A PCI function: configuration space and the attributes its I/O protocol
// reports (the embedded-ROM bit among them).
struct FakePciFunction {
  explicit FakePciFunction(uint8_t baseClass, uint8_t subClass = 0, UINT64 attributes = 0) : attributes(attributes) {
    protocol.Pci.Read = &FakePciFunction::ConfigRead;
    protocol.Attributes = &FakePciFunction::GetAttributes;
    config[0x0B] = baseClass;
    config[0x0A] = subClass;
  }
  FakePciFunction(const FakePciFunction &) = delete;

  EFI_PCI_IO_PROTOCOL protocol{};  // first, so This finds the record
  uint8_t config[256] = {};
  UINT64 attributes;
  bool failAttributes = false;

 private:
  static FakePciFunction *Of(EFI_PCI_IO_PROTOCOL *This) { return reinterpret_cast<FakePciFunction *>(This); }
  static EFI_STATUS EFIAPI ConfigRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                      UINTN Count, void *Buffer) {
    UINTN unit = Width == EfiPciIoWidthUint8    ? 1
                 : Width == EfiPciIoWidthUint16 ? 2
                 : Width == EfiPciIoWidthUint32 ? 4
                                                : 8;
    if (Offset + unit * Count > sizeof(config)) return EFI_UNSUPPORTED;
    std::memcpy(Buffer, Of(This)->config + Offset, unit * Count);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetAttributes(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                         UINT64, UINT64 *Result) {
    if (Of(This)->failAttributes || Operation != EfiPciIoAttributeOperationGet || Result == nullptr) {
      return EFI_UNSUPPORTED;
    }
    *Result = Of(This)->attributes;
    return EFI_SUCCESS;
  }
};

}  // namespace bootselect_test
