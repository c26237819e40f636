// The late boot-flow steps: the option-ROM policy signal, the last DXE
// dispatch, the late platform call, the promotion of untested memory and the
// closing step that publishes the boot capabilities.
#include "bootselect/console/console_connect.h"
#include "bootselect/core/boot_flow.h"
#include "bootselect/options/boot_option_list.h"

namespace bootselect {

namespace {

// GCD capability bits 56..58 and the runtime bit, as the PI GCD map carries them.
constexpr UINT64 GcdCapabilityPresent = 1ull << 56;
constexpr UINT64 GcdCapabilityInitialized = 1ull << 57;
constexpr UINT64 GcdCapabilityTested = 1ull << 58;
constexpr UINT64 GcdCapabilityStateMask = GcdCapabilityPresent | GcdCapabilityInitialized | GcdCapabilityTested;
constexpr UINT64 GcdCapabilityRuntime = 1ull << 63;

constexpr UINT32 BootOptionSupportValue = 0x00000313;
constexpr UINT64 OsIndicationsSupportedValue = 0x1F;
constexpr UINT32 VolatileStatusAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

}  // namespace

EFI_STATUS SignalOptionRomPolicyDone() {
  SignalProtocolOnce(&OptionRomPolicyDoneGuid);
  return EFI_SUCCESS;
}

EFI_STATUS DispatchLateDrivers() {
  if (SystemTable() == nullptr) return EFI_NOT_READY;
  EFI_DXE_SERVICES *dxe = DxeServicesTable();
  if (dxe == nullptr) return EFI_NOT_FOUND;
  return dxe->Dispatch();
}

EFI_STATUS CallLateBdsPlatform() {
  void *interface = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&LateBdsPlatformProtocolGuid, nullptr, &interface)) ||
      interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  return static_cast<LateBdsPlatformProtocol *>(interface)->LateBds();
}

EFI_STATUS PromoteUntestedMemory() {
  if (SystemTable() == nullptr) return EFI_NOT_READY;
  EFI_DXE_SERVICES *dxe = DxeServicesTable();
  if (dxe == nullptr) return EFI_NOT_FOUND;
  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *map = nullptr;
  EFI_STATUS status = dxe->GetMemorySpaceMap(&count, &map);
  if (EFI_ERROR(status)) return status;
  for (UINTN i = 0; i < count; ++i) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &range = map[i];
    if (range.GcdMemoryType != EfiGcdMemoryTypeReserved) continue;
    if ((range.Capabilities & GcdCapabilityStateMask) != (GcdCapabilityPresent | GcdCapabilityInitialized)) continue;
    if (EFI_ERROR(dxe->RemoveMemorySpace(range.BaseAddress, range.Length))) continue;
    dxe->AddMemorySpace(EfiGcdMemoryTypeSystemMemory, range.BaseAddress, range.Length,
                        range.Capabilities & ~(GcdCapabilityStateMask | GcdCapabilityRuntime));
  }
  PoolRelease(map);
  return EFI_SUCCESS;
}

EFI_STATUS PublishBootCapabilities() {
  EFI_RUNTIME_SERVICES *rt = RuntimeServices();
  UINT32 bootOptionSupport = BootOptionSupportValue;
  rt->SetVariable(u"BootOptionSupport", &EFI_GLOBAL_VARIABLE, VolatileStatusAttributes, sizeof(bootOptionSupport),
                  &bootOptionSupport);
  UINT64 osIndicationsSupported = OsIndicationsSupportedValue;
  rt->SetVariable(u"OsIndicationsSupported", &EFI_GLOBAL_VARIABLE, VolatileStatusAttributes,
                  sizeof(osIndicationsSupported), &osIndicationsSupported);

  InstallDeviceConnectProtocol();
  // The records go; the variables they came from stay.
  BootOptionList &options = Options();
  while (options.Head != nullptr) BootOptionRemove(&options, options.Head);

  void *interface = nullptr;
  if (!EFI_ERROR(BootServices()->LocateProtocol(&FastBootHandlerGuid, nullptr, &interface)) && interface != nullptr) {
    // May boot and never come back; when it returns the boot loop follows.
    static_cast<FastBootHandlerProtocol *>(interface)->Run();
  }
  return EFI_SUCCESS;
}

}  // namespace bootselect
