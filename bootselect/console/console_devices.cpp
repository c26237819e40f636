// The console device variables and the markers of the consoles present.
#include "bootselect/console/console_connect.h"
#include "bootselect/core/boot_flow.h"

namespace bootselect {

namespace {

constexpr UINT32 StoredChoiceAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 VolatileDeviceAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

void WriteGlobal(const CHAR16 *Name, UINT32 Attributes, UINTN Size, const void *Data) {
  RuntimeServices()->SetVariable(Name, &EFI_GLOBAL_VARIABLE, Attributes, Size, Data);
}

// The devices found this boot become the user's console choice.
void CopyDevicesToChoice(const CHAR16 *Devices, const CHAR16 *Choice) {
  void *value = nullptr;
  UINTN size = 0;
  if (EFI_ERROR(GlobalVarReadNew(Devices, &value, &size))) return;
  auto owner = PoolOwner(value);
  WriteGlobal(Choice, StoredChoiceAttributes, size, owner.Get());
}

}  // namespace

void MarkConsolePresent(const CHAR16 *Name, const EFI_GUID *Marker) {
  EFI_BOOT_SERVICES *bs = BootServices();
  if (Name != nullptr) {
    UINTN size = 0;
    if (RuntimeServices()->GetVariable(Name, &EFI_GLOBAL_VARIABLE, nullptr, &size, nullptr) == EFI_NOT_FOUND) return;
  }
  // The markers carry no interface, so only LocateProtocol's answer counts.
  void *existing = nullptr;
  if (!EFI_ERROR(bs->LocateProtocol(Marker, nullptr, &existing))) return;
  EFI_HANDLE handle = ImageHandle();
  bs->InstallProtocolInterface(&handle, Marker, EFI_NATIVE_INTERFACE, nullptr);
}

EFI_STATUS MarkConOutDevicesPresent() {
  MarkConsolePresent(u"ConOutDev", &ConsoleOutMarkerGuid);
  return EFI_SUCCESS;
}

EFI_STATUS MarkConInDevicesPresent() {
  MarkConsolePresent(u"ConInDev", &ConsoleInMarkerGuid);
  return EFI_SUCCESS;
}

EFI_STATUS CompleteErrorConsoles() {
  // Drivers waiting for the markers must not wait for ever when no console
  // turned up.
  MarkConsolePresent(nullptr, &ConsoleOutMarkerGuid);
  MarkConsolePresent(nullptr, &ConsoleInMarkerGuid);
  CopyDevicesToChoice(u"ConOutDev", u"ConOut");
  CopyDevicesToChoice(u"ConInDev", u"ConIn");

  void *errOut = nullptr;
  UINTN size = 0;
  EFI_STATUS status = GlobalVarReadNew(u"ErrOutDev", &errOut, &size);
  auto owner = PoolOwner(errOut);
  if (status == EFI_NOT_FOUND) {
    // No driver named an error console: it is the output console.
    void *conOut = nullptr;
    if (EFI_ERROR(GlobalVarReadNew(u"ConOutDev", &conOut, &size))) return EFI_SUCCESS;
    owner.Reset(conOut);
    WriteGlobal(u"ErrOutDev", VolatileDeviceAttributes, size, owner.Get());
  } else if (EFI_ERROR(status)) {
    return EFI_SUCCESS;
  }
  WriteGlobal(u"ErrOut", StoredChoiceAttributes, size, owner.Get());
  return EFI_SUCCESS;
}

}  // namespace bootselect
