// The fast-boot sequence and its clean-up list.
#include "bootselect/boot/fast_boot.h"
#include "bootselect/core/boot_flow.h"
#include "uefi/protocol/hii.h"
#include "uefi/protocol/pci_io.h"
#include "zynboot/usb_host_data.h"

namespace bootselect {

namespace {

constexpr UINT32 BootFlowRefusedValue = 4;

FastBootPolicy *Policy() { return State().FastBoot.Policy; }

// "BootFlow" as a UINT32; FALSE when it cannot be read as one.
BOOLEAN ReadBootFlow(UINT32 *Value) {
  UINTN size = sizeof(*Value);
  *Value = 0;
  return !EFI_ERROR(RuntimeServices()->GetVariable(const_cast<CHAR16 *>(BootFlowVariableName), &BootFlowVariableGuid,
                                                   nullptr, &size, Value)) &&
                 size == sizeof(*Value)
             ? TRUE
             : FALSE;
}

// Another component is in the middle of its own boot flow.
EFI_STATUS CheckBootFlowClear() {
  UINT32 value = 0;
  return ReadBootFlow(&value) && value != 0 ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

EFI_STATUS CheckBootFlowNotRefused() {
  UINT32 value = 0;
  return ReadBootFlow(&value) && value == BootFlowRefusedValue ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

// The record is refreshed at the ReadyToBoot of whatever boot follows, a
// refused fast boot included, so the notification goes in before the check.
EFI_STATUS RegisterRecordAndCheckValid() {
  FastBootState &fast = State().FastBoot;
  if (EFI_ERROR(BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordLastBoot, nullptr,
                                              &EFI_EVENT_GROUP_READY_TO_BOOT, &fast.RecordEvent))) {
    fast.RecordEvent = nullptr;
  }
  return Policy()->LastBootValid == 0 ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

EFI_STATUS RegisterGraphicsNotification() {
  (void)RegisterGopPlatformNotify();
  return EFI_SUCCESS;
}

EFI_HII_DATABASE_PROTOCOL *HiiDatabase() {
  if (State().HiiDatabase != nullptr) return static_cast<EFI_HII_DATABASE_PROTOCOL *>(State().HiiDatabase);
  return LocatedProtocol<EFI_HII_DATABASE_PROTOCOL>(EFI_HII_DATABASE_PROTOCOL_GUID);
}

// The driver's strings are needed by the consoles of a fast boot before the
// normal flow would register them.
EFI_STATUS RegisterHiiPackages() {
  void *list = nullptr;
  EFI_HII_DATABASE_PROTOCOL *database = HiiDatabase();
  if (database == nullptr ||
      EFI_ERROR(BootServices()->OpenProtocol(ImageHandle(), &EFI_HII_PACKAGE_LIST_PROTOCOL_GUID, &list, ImageHandle(),
                                             nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
      list == nullptr) {
    return EFI_SUCCESS;
  }
  EFI_HII_HANDLE handle = nullptr;
  if (!EFI_ERROR(
          database->NewPackageList(database, static_cast<EFI_HII_PACKAGE_LIST_HEADER *>(list), nullptr, &handle))) {
    State().FastBoot.HiiPackages = handle;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ConnectPciForFastBoot() {
  (void)FastBootConnectPci();
  return EFI_SUCCESS;
}

EFI_STATUS CheckLastBootDevice() {
  return Policy()->LastBootWasUefi == 1 ? CheckUefiLastBootDevice() : CheckLegacyLastBootDevice();
}

EFI_STATUS RunLateSteps() {
  (void)ConnectTrustedControllers();
  (void)SignalOptionRomPolicyDone();
  (void)InvokeUsbSupportService();
  return EFI_SUCCESS;
}

EFI_STATUS RunDispatcher() {
  (void)DispatchLateDrivers();
  return EFI_SUCCESS;
}

EFI_STATUS PromoteMemory() {
  (void)PromoteUntestedMemory();
  return EFI_SUCCESS;
}

EFI_STATUS Nothing() { return EFI_SUCCESS; }

// A handler that returns has given the boot back; any other result (no
// handler, no protocol installed) leaves the launch to the next entry.
EFI_STATUS HandOffUnlessDirect() {
  if (Policy()->DirectLaunch != 0) return EFI_SUCCESS;
  return HandOffLaunch() == EFI_ABORTED ? EFI_ABORTED : EFI_SUCCESS;
}

EFI_STATUS LaunchRecordedTarget() {
  ReportFastBootOutcome(FastBootOutcomeKind::Launching, FastBootLaunchEntry, EFI_SUCCESS);
  if (auto *hook = LocatedProtocol<FastBootHookProtocol>(FastBootHookProtocolGuid)) {
    if (hook->BeforeLaunch != nullptr) (void)hook->BeforeLaunch();
  }
  (void)(Policy()->LastBootWasUefi == 1 ? LaunchUefi() : LaunchLegacy());
  // Reached only when the target gave control back.
  return EFI_ABORTED;
}

using FastBootEntry = EFI_STATUS (*)();

// Tried in order; the first error ends the fast boot. Entry N is at index
// N - 1, the number the outcome reports.
constexpr FastBootEntry FastBootSequence[] = {
    CheckBootFlowClear,            // 1
    CheckBootFlowNotRefused,       // 2
    RegisterRecordAndCheckValid,   // 3
    CheckFirstBootOption,          // 4
    RegisterGraphicsNotification,  // 5
    FastBootConnectConsoles,       // 6
    RegisterHiiPackages,           // 7
    ConnectPciForFastBoot,         // 8
    FastBootConnectStorage,        // 9
    FastBootConnectNvme,           // 10
    FastBootConnectUfs,            // 11
    CheckLastBootDevice,           // 12
    RunLateSteps,                  // 13
    RunDispatcher,                 // 14
    PromoteMemory,                 // 15
    Nothing,                       // 16
    HandOffUnlessDirect,           // 17
    LaunchRecordedTarget,          // 18
};
static_assert(sizeof(FastBootSequence) / sizeof(FastBootSequence[0]) == FastBootLaunchEntry);

}  // namespace

void FastBootPath() {
  if (!ProtocolPresent(FastBootHookProtocolGuid) || Policy() == nullptr) return;
  Policy()->InFastBoot = 1;
  for (UINT32 i = 0; i < FastBootLaunchEntry; ++i) {
    EFI_STATUS status = FastBootSequence[i]();
    if (EFI_ERROR(status)) {
      ReportFastBootOutcome(FastBootOutcomeKind::RefusedAtEntry, i + 1, status);
      break;
    }
  }
  RunFastBootCleanUp();
  Policy()->InFastBoot = 0;
}

void RunFastBootCleanUp() {
  (void)ResetFastBootState();
  (void)RestoreUsbState();
  (void)RemoveFastBootHiiPackages();
}

// The USB stack gets back the device list and policy byte it had before
// the fast boot changed them; its controllers are let go so the normal flow
// starts them afresh with that list.
EFI_STATUS RestoreUsbState() {
  FastBootState &fast = State().FastBoot;
  if (fast.Policy == nullptr || fast.Policy->UsbMode != 2) return EFI_SUCCESS;
  if (fast.UsbPolicyRecord != nullptr) {
    fast.UsbPolicyRecord[FastBootUsbPolicyByte] = fast.SavedUsbPolicyByte;
    fast.UsbPolicyRecord = nullptr;
  }
  if (!fast.UsbListChanged) return EFI_SUCCESS;
  if (auto *usb = LocatedProtocol<UsbSupportProtocol>(UsbSupportProtocolGuid)) {
    if (usb->Slot68DeviceList != nullptr) (void)usb->Slot68DeviceList(fast.SavedUsbList, &fast.SavedUsbCount, FALSE);
  }
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (!EFI_ERROR(FindPciHandlesByClass(PCI_CLASS_SERIAL_BUS, PCI_SUBCLASS_USB, &count, &handles))) {
    for (UINTN i = 0; i < count; ++i) BootServices()->DisconnectController(handles[i], nullptr, nullptr);
    PoolRelease(handles);
  }
  PoolRelease(fast.SavedUsbList);
  fast.SavedUsbList = nullptr;
  fast.SavedUsbCount = 0;
  fast.UsbListChanged = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS RemoveFastBootHiiPackages() {
  FastBootState &fast = State().FastBoot;
  if (fast.HiiPackages == nullptr) return EFI_SUCCESS;
  EFI_HII_DATABASE_PROTOCOL *database = HiiDatabase();
  EFI_STATUS status = database != nullptr ? database->RemovePackageList(database, fast.HiiPackages) : EFI_NOT_FOUND;
  fast.HiiPackages = nullptr;
  return status;
}

}  // namespace bootselect
