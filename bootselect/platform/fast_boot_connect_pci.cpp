// The platform's PCI connection for a fast boot: every handle step 1 found
// is connected, the PCI functions under a root bridge only as the fast-boot
// policy and "PchSetup" allow.
#include "bootselect/boot/fast_boot.h"
#include "bootselect/console/console_connect.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/pci_root_bridge_io.h"
#include "zynboot/chipset_console.h"

namespace bootselect {

namespace {

// "PchSetup" bytes that together keep NVMe drives behind the root ports
// connected whatever the skip list says.
constexpr UINTN PchSetupNvmeRootPortOffsets[] = {0x49, 0x90};

// The function the platform keeps to itself (segment 0, bus 0).
constexpr UINTN ReservedDevice = 0x16;
constexpr UINTN ReservedFunction = 4;
// Root ports of bus 0 whose bus ranges are looked at.
constexpr UINTN RootPortDevice = 1;
constexpr UINTN MaxRootPortFunctions = 8;

struct PciClass {
  UINT8 Interface;
  UINT8 SubClass;
  UINT8 Base;
};

PciClass ClassOf(UINT32 ClassCode) {
  return {static_cast<UINT8>(ClassCode >> 8), static_cast<UINT8>(ClassCode >> 16), static_cast<UINT8>(ClassCode >> 24)};
}

// Secondary and subordinate buses of the root ports seen so far.
struct RootPortBuses {
  UINT8 Secondary[MaxRootPortFunctions];
  UINT8 Subordinate[MaxRootPortFunctions];
  UINTN Count;
};

BOOLEAN NvmeRootPortRuleOn() {
  const UINT8 *pch = State().FastBoot.PchSetup;
  if (pch == nullptr) return FALSE;
  for (UINTN offset : PchSetupNvmeRootPortOffsets) {
    if (pch[offset] != 1) return FALSE;
  }
  return TRUE;
}

// Notes a root port's bus range, and answers whether an NVMe controller
// sits within one of the ranges noted so far (root ports come before the
// functions behind them in handle order).
BOOLEAN NvmeBehindRootPort(RootPortBuses *Buses, EFI_PCI_IO_PROTOCOL *PciIo, UINTN Bus, UINTN Device,
                           const PciClass &Class) {
  if (!NvmeRootPortRuleOn()) return FALSE;
  if (Class.Base == PCI_CLASS_BRIDGE && Class.SubClass == PCI_SUBCLASS_P2P && Bus == 0 && Device == RootPortDevice) {
    UINT8 range[2] = {};
    if (Buses->Count < MaxRootPortFunctions &&
        !EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, PCI_BRIDGE_SECONDARY_BUS_OFFSET, 2, range))) {
      Buses->Secondary[Buses->Count] = range[0];
      Buses->Subordinate[Buses->Count] = range[1];
      ++Buses->Count;
    }
    return FALSE;
  }
  if (Class.Base != PCI_CLASS_MASS_STORAGE || Class.SubClass != PCI_SUBCLASS_NVM || Class.Interface != PCI_IF_NVMHCI) {
    return FALSE;
  }
  for (UINTN i = 0; i < Buses->Count; ++i) {
    if (Bus >= Buses->Secondary[i] && Bus <= Buses->Subordinate[i]) return TRUE;
  }
  return FALSE;
}

// The policy's list holds (base class, sub-class) pairs; a trailing odd
// byte is no pair and matches nothing. A size no list can have is not
// followed into memory past the list: nothing is skipped then, which costs
// only time.
BOOLEAN InSkipList(const FastBootPolicy *Policy, const PciClass &Class) {
  const UINT8 *list = Policy->SkipClassList;
  const UINT64 size = Policy->SkipClassListSize;
  if (list == nullptr || size > FastBootSkipClassListLimit) return FALSE;
  for (UINT64 i = 0; i + 2 <= size; i += 2) {
    if (list[i] == Class.Base && (list[i + 1] == FastBootAnySubClass || list[i + 1] == Class.SubClass)) return TRUE;
  }
  return FALSE;
}

void ReadPchSetup() {
  FastBootState &fast = State().FastBoot;
  PoolRelease(fast.PchSetup);
  fast.PchSetup = static_cast<UINT8 *>(PoolAllocZeroed(PchSetupVariableSize));
  if (fast.PchSetup == nullptr) return;
  UINTN size = PchSetupVariableSize;
  if (EFI_ERROR(RuntimeServices()->GetVariable(const_cast<CHAR16 *>(u"PchSetup"), &PchSetupVariableGuid, nullptr, &size,
                                               fast.PchSetup))) {
    PoolRelease(fast.PchSetup);
    fast.PchSetup = nullptr;
  }
}

BOOLEAN IsRootBridge(EFI_HANDLE Handle) {
  return HandlePath(Handle) != nullptr && ProtocolOn<void>(Handle, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID) != nullptr
             ? TRUE
             : FALSE;
}

}  // namespace

void ConnectPciByPolicy() {
  auto *policy = LocatedProtocol<FastBootPolicy>(FastBootPolicyGuid);
  if (policy == nullptr) return;
  EFI_BOOT_SERVICES *bs = BootServices();
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &handles))) return;
  auto owner = PoolOwner(handles);
  RootPortBuses buses = {};
  for (UINTN i = 0; i < count; ++i) {
    auto *pciIo = ProtocolOn<EFI_PCI_IO_PROTOCOL>(handles[i], EFI_PCI_IO_PROTOCOL_GUID);
    if (pciIo == nullptr) continue;
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    if (!EFI_ERROR(pciIo->GetLocation(pciIo, &segment, &bus, &device, &function)) && segment == 0 && bus == 0 &&
        device == ReservedDevice && function == ReservedFunction) {
      continue;
    }
    UINT32 classCode = 0;  // revision ID, then the three class-code bytes
    if (EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint32, PCI_REVISION_ID_OFFSET, 1, &classCode))) continue;
    const PciClass pciClass = ClassOf(classCode);
    const BOOLEAN behindRootPort = NvmeBehindRootPort(&buses, pciIo, bus, device, pciClass);
    if (InSkipList(policy, pciClass) && !behindRootPort) continue;
    if (policy->UsbMode == 0 && pciClass.Base == PCI_CLASS_SERIAL_BUS && pciClass.SubClass == PCI_SUBCLASS_USB)
      continue;
    const BOOLEAN recursive = pciClass.Base == PCI_CLASS_NETWORK && policy->ConnectNetworkRecursive == 0 ? FALSE : TRUE;
    bs->ConnectController(handles[i], nullptr, nullptr, recursive);
  }
}

EFI_STATUS FastBootConnectPci() {
  ReadPchSetup();
  DriverState &state = State();
  for (UINTN i = 0; i < state.StepOneHandleCount; ++i) {
    EFI_HANDLE handle = state.StepOneHandles[i];
    if (IsRootBridge(handle)) {
      ConnectPciByPolicy();
    } else {
      BootServices()->ConnectController(handle, nullptr, nullptr, TRUE);
    }
  }
  PoolRelease(state.StepOneHandles);
  state.StepOneHandles = nullptr;
  state.StepOneHandleCount = 0;
  MarkConsolePresent(nullptr, &ConsoleOutMarkerGuid);
  MarkConsolePresent(nullptr, &ConsoleInMarkerGuid);
  return EFI_SUCCESS;
}

}  // namespace bootselect
