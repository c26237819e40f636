// Secure Boot provisioning: the factory cycle driven by "OemManufactureKey"
// and "OemManufactureMode", and the consequences of "SecureBootSetup".
#include "bootselect/platform/secure_boot_setup.h"

#include "hw/hw.h"

namespace bootselect {

namespace {

constexpr UINT32 StoredAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// "SystemAccess" lives for this boot only and is never seen at runtime.
constexpr UINT32 SystemAccessAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;

// "SecureBootSetup" as read: written back with the attributes and the size
// the read returned, so a record of another length keeps its length. Bytes
// past a short record read as 0.
struct SecureBootSetupRecord {
  UINT8 Bytes[SecureBootSetupSize];
  UINT32 Attributes;
  UINTN Size;
};

EFI_STATUS ReadSecureBootSetup(SecureBootSetupRecord *Record) {
  common::ZeroBytes(Record->Bytes, sizeof(Record->Bytes));
  Record->Attributes = 0;
  Record->Size = sizeof(Record->Bytes);
  return RuntimeServices()->GetVariable(SecureBootSetupVariableName, &SecureBootSetupVariableGuid, &Record->Attributes,
                                        &Record->Size, Record->Bytes);
}

EFI_STATUS WriteSecureBootSetup(SecureBootSetupRecord *Record) {
  return RuntimeServices()->SetVariable(SecureBootSetupVariableName, &SecureBootSetupVariableGuid, Record->Attributes,
                                        Record->Size, Record->Bytes);
}

EFI_STATUS WriteSystemAccess() {
  UINT8 value = 0;
  return RuntimeServices()->SetVariable(SystemAccessVariableName, &SystemAccessVariableGuid, SystemAccessAttributes,
                                        sizeof(value), &value);
}

EFI_STATUS DeleteVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  return RuntimeServices()->SetVariable(Name, Guid, 0, 0, nullptr);
}

void WriteProvisioningMarker() {
  UINT8 value = 1;
  RuntimeServices()->SetVariable(ProvisioningMarker, &OemManufactureVariableGuid, StoredAttributes, sizeof(value),
                                 &value);
}

void DeleteProvisioningMarker() { DeleteVariable(ProvisioningMarker, &OemManufactureVariableGuid); }

void ResetCold() { RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr); }

// Tells the platform that its configuration changed, when it keeps that
// record at all.
void MarkPlatformConfigurationChange() {
  UINT32 value = 0;
  UINT32 attributes = 0;
  UINTN size = sizeof(value);
  if (EFI_ERROR(RuntimeServices()->GetVariable(PlatformConfigurationChangeVariableName,
                                               &PlatformConfigurationChangeVariableGuid, &attributes, &size, &value))) {
    return;
  }
  value = PlatformConfigurationChangedByProvisioning;
  RuntimeServices()->SetVariable(PlatformConfigurationChangeVariableName, &PlatformConfigurationChangeVariableGuid,
                                 attributes, size, &value);
}

// The Setup correction and the vendor service run of step 4; Setup is the
// caller's SetupVariableSize buffer, zeroed, so a short "Setup" reads as 0
// past its end.
EFI_STATUS ApplySecureBootSetup(UINT8 *Setup, BOOLEAN *ResetDue) {
  EFI_RUNTIME_SERVICES *rt = RuntimeServices();
  UINT32 setupAttributes = 0;
  UINTN setupSize = SetupVariableSize;
  EFI_STATUS status = rt->GetVariable(u"Setup", &SetupVariableGuid, &setupAttributes, &setupSize, Setup);
  if (EFI_ERROR(status)) return status;
  SecureBootSetupRecord record;
  status = ReadSecureBootSetup(&record);
  if (EFI_ERROR(status)) return status;
  const BOOLEAN secureBootRequested = record.Bytes[SecureBootRequestedByte] == 1;

  // The built-in shell would bypass Secure Boot, so it may not stay allowed.
  if (secureBootRequested && Setup[SetupShellBootOffset] == 1) {
    Setup[SetupShellBootOffset] = 0;
    status = rt->SetVariable(u"Setup", &SetupVariableGuid, setupAttributes, setupSize, Setup);
    if (!EFI_ERROR(status)) *ResetDue = TRUE;
  }

  void *interface = nullptr;
  EFI_STATUS located = BootServices()->LocateProtocol(&SecureBootServiceProtocolGuid, nullptr, &interface);
  auto *service = EFI_ERROR(located) ? nullptr : static_cast<SecureBootServiceProtocol *>(interface);
  State().SecureBootService = service;
  if (service == nullptr || !secureBootRequested || record.Bytes[SecureBootServiceByte] == 0 ||
      Setup[SetupSecureBootServiceOffset] != 1 || service->Entry2 == nullptr) {
    return status;
  }
  status = service->Entry2(service);
  if (EFI_ERROR(status)) return status;
  // The service sees "SystemAccess" only while it runs.
  WriteSystemAccess();
  if (service->Entry3 != nullptr) service->Entry3(service);
  DeleteVariable(SystemAccessVariableName, &SystemAccessVariableGuid);
  *ResetDue = TRUE;
  return status;
}

}  // namespace

EFI_STATUS SetOemSecureBootStatus(UINT8 Value) {
  EFI_STATUS status = RuntimeServices()->SetVariable(OemSecureBootStatusVariableName, &OemSecureBootStatusVariableGuid,
                                                     StoredAttributes, sizeof(Value), &Value);
  WriteSystemAccess();
  return status;
}

void SetSecureBootSetupFlags(BOOLEAN Flag) {
  SecureBootSetupRecord record;
  if (EFI_ERROR(ReadSecureBootSetup(&record))) return;
  record.Bytes[SecureBootRequestedByte] = Flag ? 1 : 0;
  record.Bytes[SecureBootServiceByte] = 0;
  record.Bytes[ProvisioningRequestByte] = Flag ? 1 : 0;
  WriteSecureBootSetup(&record);
}

BOOLEAN IsOemManufactureMode() {
  UINT8 mode = 0;
  UINTN size = sizeof(mode);
  if (EFI_ERROR(RuntimeServices()->GetVariable(OemManufactureModeVariableName, &OemManufactureModeVariableGuid, nullptr,
                                               &size, &mode))) {
    return FALSE;
  }
  return mode == 1;
}

EFI_STATUS CompleteManufactureProvisioning() {
  SecureBootSetupRecord record;
  EFI_STATUS status = ReadSecureBootSetup(&record);
  if (EFI_ERROR(status)) return status;
  if (record.Bytes[SecureBootRequestedByte] != 1 || record.Bytes[SecureBootServiceByte] != 0 ||
      record.Bytes[ProvisioningRequestByte] != 1) {
    return status;
  }
  record.Bytes[ProvisioningRequestByte] = 0;
  WriteSystemAccess();
  WriteSecureBootSetup(&record);
  ResetCold();
  // The request is cleared already; running on would boot with the settings
  // of the provisioning boot, so nothing more may happen here.
  for (;;) hw::CpuPause();
}

EFI_STATUS ManufactureProvisioningHook() {
  EFI_RUNTIME_SERVICES *rt = RuntimeServices();
  // Two bytes or more do not fit the buffer: such a status counts as absent.
  UINT8 provisioning = 0;
  UINTN size = sizeof(provisioning);
  EFI_STATUS status =
      rt->GetVariable(OemSecureBootStatusVariableName, &OemSecureBootStatusVariableGuid, nullptr, &size, &provisioning);
  if (!EFI_ERROR(status) && provisioning != ProvisioningOpen) {
    // Closed for good: "OemManufactureKey" no longer counts.
    DeleteProvisioningMarker();
    if (IsOemManufactureMode()) return CompleteManufactureProvisioning();
    return EFI_SUCCESS;
  }
  SetOemSecureBootStatus(ProvisioningOpen);
  WriteProvisioningMarker();
  if (!EFI_ERROR(status)) MarkPlatformConfigurationChange();

  UINT8 key = 0;
  UINT32 keyAttributes = 0;
  size = sizeof(key);
  status = rt->GetVariable(OemManufactureKeyVariableName, &OemManufactureVariableGuid, &keyAttributes, &size, &key);
  if (EFI_ERROR(status)) return status;
  if (key == 0) return EFI_SUCCESS;

  SetSecureBootSetupFlags(IsOemManufactureMode());
  status = SetOemSecureBootStatus(ProvisioningClosed);
  DeleteProvisioningMarker();
  // Without a closed status the next boot would provision again; resetting
  // now would only repeat this boot.
  if (EFI_ERROR(status)) return status;
  UINT32 chipset = hw::IoRead32(ProvisioningChipsetPort);
  hw::IoWrite32(ProvisioningChipsetPort, chipset & ~ProvisioningChipsetClearBits);
  ResetCold();
  return EFI_SUCCESS;
}

EFI_STATUS SecureBootSetupHook() {
  BOOLEAN resetDue = FALSE;
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
  {
    auto setup = PoolOwner(static_cast<UINT8 *>(PoolAllocZeroed(SetupVariableSize)));
    if (!setup) return status;
    status = ApplySecureBootSetup(setup.Get(), &resetDue);
  }
  if (resetDue) ResetCold();
  return status;
}

}  // namespace bootselect
