// The variables, the chipset register and the vendor protocol of the
// factory Secure Boot provisioning cycle and of "SecureBootSetup".
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"
#include "uefi/status.h"

// ---------------------------------------------------------------- variables
inline constexpr EFI_GUID SecureBootSetupVariableGuid = MakeGuid("7B59104A-C00D-4158-87FF-F04D6396A915");
inline constexpr EFI_GUID SystemAccessVariableGuid = MakeGuid("E770BB69-BCB4-4D04-9E97-23FF9456FEAC");
inline constexpr EFI_GUID OemSecureBootStatusVariableGuid = MakeGuid("CA23243B-7CFA-4825-A862-8856C2C01DEF");
// Namespace of "OemManufactureKey" and of the provisioning marker.
inline constexpr EFI_GUID OemManufactureVariableGuid = MakeGuid("C2F4EACD-C369-4DA2-8F9B-4D4C2B662C1F");
inline constexpr EFI_GUID OemManufactureModeVariableGuid = MakeGuid("3B226AEF-8BD0-4B01-A635-12D780697604");
inline constexpr EFI_GUID PlatformConfigurationChangeVariableGuid = MakeGuid("E3CACF62-3062-4E1D-978E-46807AB9747D");

inline constexpr const CHAR16 *SecureBootSetupVariableName = u"SecureBootSetup";
inline constexpr const CHAR16 *SystemAccessVariableName = u"SystemAccess";
inline constexpr const CHAR16 *OemSecureBootStatusVariableName = u"OemSecurebootStatus";
inline constexpr const CHAR16 *OemManufactureKeyVariableName = u"OemManufactureKey";
inline constexpr const CHAR16 *OemManufactureModeVariableName = u"OemManufactureMode";
inline constexpr const CHAR16 *PlatformConfigurationChangeVariableName = u"PlatformConfigurationChange";
// Exists exactly while the provisioning status is open.
inline constexpr const CHAR16 *ProvisioningMarker = u"#9vgQ!zeb&Hwx2Lp4y%";

// "OemSecurebootStatus": provisioning still open, or closed for good.
inline constexpr UINT8 ProvisioningOpen = 1;
inline constexpr UINT8 ProvisioningClosed = 0;
// The value "PlatformConfigurationChange" is set to while the status is open.
inline constexpr UINT32 PlatformConfigurationChangedByProvisioning = 2;

// "SecureBootSetup": 7 bytes; only the first three mean anything here, the
// rest is written back as read.
inline constexpr UINTN SecureBootSetupSize = 7;
inline constexpr UINTN SecureBootRequestedByte = 0;  // 1: Secure Boot requested
inline constexpr UINTN SecureBootServiceByte = 1;    // nonzero: the vendor service may run
inline constexpr UINTN ProvisioningRequestByte = 2;  // one-shot request, cleared by the completion

// "Setup" bytes the Secure Boot setup step reads.
inline constexpr UINTN SetupShellBootOffset = 0xF3F;          // 1: the built-in shell may boot
inline constexpr UINTN SetupSecureBootServiceOffset = 0xED2;  // 1: run the vendor service

// ---------------------------------------------------------------- chipset register
// A 32-bit chipset register; provisioning clears two of its bits before the
// reset that makes the new settings take effect.
inline constexpr UINT16 ProvisioningChipsetPort = 0x1854;
inline constexpr UINT32 ProvisioningChipsetClearBits = (1u << 15) | (1u << 22);

// ---------------------------------------------------------------- vendor protocol
// Installed by another driver. Only the third and fourth members are called,
// each with the interface itself; what they do belongs to that driver. A
// failure of the first of them means the second must not run.
inline constexpr EFI_GUID SecureBootServiceProtocolGuid = MakeGuid("DAEEAFC8-D2A8-4D9F-B093-3438984E5FDD");

struct SecureBootServiceProtocol;
using SECURE_BOOT_SERVICE_ENTRY = EFI_STATUS(EFIAPI *)(SecureBootServiceProtocol *This);

struct SecureBootServiceProtocol {
  SECURE_BOOT_SERVICE_ENTRY Entry0;  // not called by bootselect
  SECURE_BOOT_SERVICE_ENTRY Entry1;  // not called by bootselect
  SECURE_BOOT_SERVICE_ENTRY Entry2;
  SECURE_BOOT_SERVICE_ENTRY Entry3;
};
static_assert(offsetof(SecureBootServiceProtocol, Entry2) == 16);
static_assert(offsetof(SecureBootServiceProtocol, Entry3) == 24);
