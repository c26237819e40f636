// The end of a fast boot: the hand-off to the platform's fast-boot handler
// and the launch of the recorded target, UEFI image or legacy disk.
#include "bootselect/boot/boot_loop.h"
#include "bootselect/boot/fast_boot.h"
#include "bootselect/core/boot_flow.h"
#include "bootselect/options/boot_option_list.h"
#include "bootselect/platform/debug_print.h"
#include "hw/hw.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/simple_text.h"

namespace bootselect {

namespace {

constexpr UINT32 ProgressFastBootLoad = 0x03090001;
constexpr UINT16 PostCodePort = 0x80;
constexpr UINT16 PostCodeFastBootLaunch = 0x00FB;

FastBootLaunchProtocol gLaunchProtocol = {FastBootLaunch, FastBootConnectConsoleIn, IsFastBootLaunched};

FastBootPolicy *Policy() { return State().FastBoot.Policy; }

// The launch runs at TPL_CALLBACK, as the boot target expects to be entered.
// A target that comes back hands the boot flow back at the TPL it had, since
// nothing of the normal boot may run at TPL_CALLBACK.
class LaunchTpl {
 public:
  LaunchTpl() : previous_(BootServices()->RaiseTPL(TPL_HIGH_LEVEL)) { BootServices()->RestoreTPL(TPL_CALLBACK); }
  ~LaunchTpl() {
    if (previous_ < TPL_CALLBACK) BootServices()->RestoreTPL(previous_);
  }
  LaunchTpl(const LaunchTpl &) = delete;
  LaunchTpl &operator=(const LaunchTpl &) = delete;

 private:
  EFI_TPL previous_;
};

void CallBeforeStart() {
  if (auto *hook = LocatedProtocol<FastBootHookProtocol>(FastBootHookProtocolGuid)) {
    if (hook->BeforeStart != nullptr) (void)hook->BeforeStart();
  }
}

// From here on the boot target owns the machine.
void MarkLaunched() {
  State().FastBoot.Launched = TRUE;
  hw::IoWrite16(PostCodePort, PostCodeFastBootLaunch);
  DebugPrint("POSTCODE = <%08x>\n", static_cast<UINT32>(PostCodeFastBootLaunch));
}

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut() { return SystemTable() != nullptr ? SystemTable()->ConOut : nullptr; }

// A shell clears the screen the loader may have left and wants its cursor.
void EFIAPI OnShellStarted(EFI_EVENT Event, void *) {
  BootServices()->CloseEvent(Event);
  if (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = ConOut()) {
    out->ClearScreen(out);
    out->EnableCursor(out, TRUE);
  }
}

constexpr const EFI_GUID *ShellProtocols[] = {&ShellEnvironmentProtocolGuid, &ShellProtocolGuid};

void WatchForShell() {
  for (const EFI_GUID *guid : ShellProtocols) {
    EFI_EVENT event = nullptr;
    void *registration = nullptr;
    (void)NotifyOnProtocol(guid, OnShellStarted, &event, &registration);
  }
}

BBS_TABLE *EntryOfDisk(BBS_TABLE *Table, UINT16 Count, EFI_HANDLE Disk) {
  const auto low = static_cast<UINT32>(reinterpret_cast<UINTN>(Disk));
  for (UINT16 i = 0; i < Count; ++i) {
    if (Table[i].IBV1 == low) return &Table[i];
  }
  return nullptr;
}

// Every entry steps back one place so the disk can take the first.
void ShiftBbsPriorities(BBS_TABLE *Table, UINT16 Count) {
  // The entries are packed: the priority is read and written as a member,
  // never through a reference.
  for (UINT16 i = 0; i < Count; ++i) {
    const UINT16 priority = Table[i].BootPriority;
    if (priority < BBS_DO_NOT_BOOT_FROM) {
      Table[i].BootPriority = static_cast<UINT16>(priority + 1);
    } else if (priority != BBS_IGNORE_ENTRY) {
      Table[i].BootPriority = BBS_DO_NOT_BOOT_FROM;
    }
  }
}

}  // namespace

EFI_STATUS HandOffLaunch() {
  EFI_BOOT_SERVICES *bs = BootServices();
  void *interface = nullptr;
  EFI_STATUS status = bs->LocateProtocol(&FastBootHandlerGuid, nullptr, &interface);
  if (EFI_ERROR(status)) return status;
  auto *handler = static_cast<FastBootHandlerProtocol *>(interface);
  if (handler == nullptr || handler->Run == nullptr) return EFI_NOT_FOUND;
  FastBootState &fast = State().FastBoot;
  fast.LaunchHandle = nullptr;
  status =
      bs->InstallMultipleProtocolInterfaces(&fast.LaunchHandle, &FastBootLaunchProtocolGuid, &gLaunchProtocol, nullptr);
  if (EFI_ERROR(status)) {
    fast.LaunchHandle = nullptr;
    return status;
  }
  UINT32 bootFlow = BootFlowHandOff;
  status = RuntimeServices()->SetVariable(const_cast<CHAR16 *>(BootFlowVariableName), &BootFlowVariableGuid,
                                          BootFlowVariableAttributes, sizeof(bootFlow), &bootFlow);
  if (!EFI_ERROR(status)) {
    ReportFastBootOutcome(FastBootOutcomeKind::HandedOff, FastBootHandOffEntry, EFI_SUCCESS);
    (void)handler->Run();
    bootFlow = 0;
    (void)RuntimeServices()->SetVariable(const_cast<CHAR16 *>(BootFlowVariableName), &BootFlowVariableGuid,
                                         BootFlowVariableAttributes, sizeof(bootFlow), &bootFlow);
    status = EFI_ABORTED;
  }
  // The interface launches the record of this fast boot; the normal boot
  // that follows, and its call of the handler, must not find it.
  (void)bs->UninstallMultipleProtocolInterfaces(fast.LaunchHandle, &FastBootLaunchProtocolGuid, &gLaunchProtocol,
                                                nullptr);
  fast.LaunchHandle = nullptr;
  return status;
}

EFI_STATUS EFIAPI FastBootLaunch() {
  if (Policy() == nullptr) return EFI_NOT_READY;
  ReportFastBootOutcome(FastBootOutcomeKind::Launching, FastBootHandOffEntry, EFI_SUCCESS);
  return Policy()->LastBootWasUefi == 1 ? LaunchUefi() : LaunchLegacy();
}

EFI_STATUS EFIAPI FastBootConnectConsoleIn() { return ConnectConIn(); }

BOOLEAN EFIAPI IsFastBootLaunched() { return State().FastBoot.Launched; }

EFI_STATUS LaunchUefi() {
  EFI_BOOT_SERVICES *bs = BootServices();
  const FastBootPolicy *policy = Policy();
  const EFI_DEVICE_PATH_PROTOCOL *path = RecordedBootPath();
  UINT32 optionalSize = 0;
  const UINT8 *optionalData = nullptr;
  if (policy == nullptr || path == nullptr || EFI_ERROR(RecordedOptionalData(&optionalSize, &optionalData))) {
    return EFI_NOT_FOUND;
  }
  LaunchTpl tpl;
  if (policy->DirectLaunch != 0) SignalReadyToBoot(policy->LastBootOption);
  ReportProgressCode(ProgressFastBootLoad);
  EFI_HANDLE image = nullptr;
  EFI_STATUS status =
      bs->LoadImage(TRUE, ImageHandle(), const_cast<EFI_DEVICE_PATH_PROTOCOL *>(path), nullptr, 0, &image);
  if (EFI_ERROR(status)) {
    // A refused image comes back loaded; it is of no further use.
    if (status == EFI_SECURITY_VIOLATION && image != nullptr) bs->UnloadImage(image);
    return status;
  }
  if (optionalSize != 0) {
    auto *loaded = ProtocolOn<EFI_LOADED_IMAGE_PROTOCOL>(image, EFI_LOADED_IMAGE_PROTOCOL_GUID);
    if (loaded != nullptr) {
      loaded->LoadOptionsSize = optionalSize;
      loaded->LoadOptions = const_cast<UINT8 *>(optionalData);
    }
  }
  if (policy->DirectLaunch != 0) CallBeforeStart();
  ClearLastBootFailed();
  if (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = ConOut()) out->EnableCursor(out, FALSE);
  WatchForShell();
  if (UINT8 *record = State().FastBoot.UsbPolicyRecord) record[FastBootUsbPolicyByte] = 1;
  MarkLaunched();
  return bs->StartImage(image, nullptr, nullptr);
}

EFI_STATUS LaunchLegacy() {
  EFI_BOOT_SERVICES *bs = BootServices();
  const FastBootPolicy *policy = Policy();
  if (policy == nullptr) return EFI_NOT_READY;
  LaunchTpl tpl;
  auto *legacy = LocatedProtocol<EFI_LEGACY_BIOS_PROTOCOL>(EFI_LEGACY_BIOS_PROTOCOL_GUID);
  if (legacy == nullptr) return EFI_NOT_FOUND;
  UINT16 hddCount = 0;
  HDD_INFO *hddInfo = nullptr;
  UINT16 count = 0;
  BBS_TABLE *table = nullptr;
  EFI_STATUS status = legacy->GetBbsInfo(legacy, &hddCount, &hddInfo, &count, &table);
  if (EFI_ERROR(status)) return status;
  if (table == nullptr) return EFI_NOT_FOUND;
  ShiftBbsPriorities(table, count);
  // Without a disk from the last-boot check an entry that names no device
  // (IBV1 0) would match.
  EFI_HANDLE disk = State().FastBoot.LegacyBootDisk;
  BBS_TABLE *entry = disk != nullptr ? EntryOfDisk(table, count, disk) : nullptr;
  // The disk has gone from the legacy BIOS's list: nothing to boot.
  if (entry == nullptr) return EFI_NOT_FOUND;
  if (policy->CheckLegacyChecksum != 0 && BbsDescriptionChecksum(entry) != policy->LastBootChecksum) {
    return EFI_DEVICE_ERROR;
  }
  entry->BootPriority = 0;
  EFI_EVENT event = nullptr;
  status = bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ClearLastBootFailedNotify, nullptr,
                             &EFI_EVENT_LEGACY_BOOT_GUID, &event);
  if (EFI_ERROR(status)) return status;
  SignalReadyToBoot(UnnumberedOption);
  CallBeforeStart();
  MarkLaunched();
  return legacy->LegacyBoot(legacy, nullptr, 0, nullptr);
}

}  // namespace bootselect
