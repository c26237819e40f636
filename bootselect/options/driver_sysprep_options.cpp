// Driver#### and SysPrep#### load options, and the Setup gates in front of
// them.
#include "bootselect/options/driver_sysprep_options.h"

#include "bootselect/core/boot_flow.h"
#include "bootselect/options/load_option_format.h"
#include "common/unaligned.h"
#include "uefi/protocol/loaded_image.h"

namespace bootselect {

namespace {

// What differs between the two kinds of option.
struct LoadOptionKind {
  const CHAR16 *OrderName;
  const CHAR16 *NameFormat;
  // The loaded image's code type must be one of these (0 ends the list).
  EFI_MEMORY_TYPE CodeTypes[3];
  // A driver stays resident, so the load options that point into the reused
  // variable buffer must be taken back; an application is gone once it
  // returns.
  BOOLEAN ClearLoadOptions;
  BOOLEAN HonoursForceReconnect;
};

constexpr LoadOptionKind DriverOptions = {
    u"DriverOrder", u"Driver%04X", {EfiBootServicesCode, EfiRuntimeServicesCode}, TRUE, TRUE};
constexpr LoadOptionKind SysPrepOptions = {u"SysPrepOrder", u"SysPrep%04X", {EfiLoaderCode}, FALSE, FALSE};

BOOLEAN AcceptsCodeType(const LoadOptionKind &Kind, EFI_MEMORY_TYPE Type) {
  for (EFI_MEMORY_TYPE t : Kind.CodeTypes) {
    if (t != 0 && t == Type) return TRUE;
  }
  return FALSE;
}

// Loads and starts one option; TRUE when it was started and asks for the
// devices to be reconnected.
BOOLEAN RunLoadOption(const LoadOptionKind &Kind, UINT8 *Option, UINTN Size) {
  EFI_BOOT_SERVICES *bs = BootServices();
  // Sizes that do not add up would make the optional data size wrap; such an
  // option is not loaded at all.
  LoadOptionLayout layout;
  if (!GetLoadOptionLayout(Option, Size, &layout)) return FALSE;
  const UINT32 attributes = common::LoadUnaligned<UINT32>(Option);
  if ((attributes & LOAD_OPTION_ACTIVE) == 0) return FALSE;

  auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Option + layout.FilePathOffset);
  EFI_HANDLE image = nullptr;
  if (EFI_ERROR(bs->LoadImage(FALSE, ImageHandle(), path, nullptr, 0, &image))) return FALSE;
  auto *loaded = ProtocolOn<EFI_LOADED_IMAGE_PROTOCOL>(image, EFI_LOADED_IMAGE_PROTOCOL_GUID);
  // A rejected image stays loaded: nothing here knows who else holds it.
  if (loaded == nullptr || !AcceptsCodeType(Kind, loaded->ImageCodeType)) return FALSE;

  // LoadOptionsSize is 32 bits wide; larger data cannot be handed over.
  const BOOLEAN withOptions = (layout.OptionalDataSize != 0 && layout.OptionalDataSize <= 0xFFFFFFFF) ? TRUE : FALSE;
  if (withOptions) {
    loaded->LoadOptionsSize = static_cast<UINT32>(layout.OptionalDataSize);
    loaded->LoadOptions = Option + layout.OptionalDataOffset;
  }
  EFI_STATUS status = bs->StartImage(image, nullptr, nullptr);
  if (withOptions && Kind.ClearLoadOptions) {
    // A driver that failed has been unloaded with its loaded image record;
    // only one that is still there is taken back.
    loaded = ProtocolOn<EFI_LOADED_IMAGE_PROTOCOL>(image, EFI_LOADED_IMAGE_PROTOCOL_GUID);
    if (loaded != nullptr) {
      loaded->LoadOptionsSize = 0;
      loaded->LoadOptions = nullptr;
    }
  }
  return (!EFI_ERROR(status) && Kind.HonoursForceReconnect && (attributes & LOAD_OPTION_FORCE_RECONNECT) != 0) ? TRUE
                                                                                                               : FALSE;
}

// Runs the options of Kind in order; TRUE when one asked for a reconnect.
BOOLEAN ProcessLoadOptions(const LoadOptionKind &Kind) {
  UINTN orderSize = 0;
  void *order = nullptr;
  if (EFI_ERROR(VarReadAlloc(Kind.OrderName, &EFI_GLOBAL_VARIABLE, nullptr, &orderSize, &order))) {
    PoolRelease(order);
    return FALSE;
  }
  auto orderOwner = PoolOwner(order);
  void *option = nullptr;
  UINTN optionSize = 0;
  BOOLEAN reconnect = FALSE;
  const auto *numbers = static_cast<const UINT8 *>(order);
  for (UINTN i = 0; i + sizeof(UINT16) <= orderSize; i += sizeof(UINT16)) {
    CHAR16 name[16];
    FormatToBuffer(name, sizeof(name), Kind.NameFormat,
                   static_cast<UINT32>(common::LoadUnaligned<UINT16>(numbers + i)));
    if (EFI_ERROR(VarReadAlloc(name, &EFI_GLOBAL_VARIABLE, nullptr, &optionSize, &option))) continue;
    if (RunLoadOption(Kind, static_cast<UINT8 *>(option), optionSize)) reconnect = TRUE;
  }
  PoolRelease(option);
  return reconnect;
}

BOOLEAN SetupEnablesLoadOptions() {
  UINT8 enabled = 0;
  return (ReadSetupByte(SetupDriverSysPrepOffset, &enabled) && enabled != 0) ? TRUE : FALSE;
}

}  // namespace

void ProcessDriverOptions() {
  if (!ProcessLoadOptions(DriverOptions)) return;
  // A driver that asks for a reconnect wants to bind to controllers other
  // drivers already hold, so everything is taken apart and connected anew.
  DriverState &state = State();
  for (UINTN i = 0; i < state.StartupHandleCount; ++i) {
    BootServices()->DisconnectController(state.StartupHandles[i], nullptr, nullptr);
  }
  ConnectAllDevices();
}

void ProcessSysPrepOptions() { ProcessLoadOptions(SysPrepOptions); }

EFI_STATUS DriverOptionGate() {
  if (SetupEnablesLoadOptions()) ProcessDriverOptions();
  return EFI_SUCCESS;
}

EFI_STATUS SysPrepOptionGate() {
  if (SetupEnablesLoadOptions()) ProcessSysPrepOptions();
  return EFI_SUCCESS;
}

}  // namespace bootselect
