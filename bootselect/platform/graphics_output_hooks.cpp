// Graphics output: the platform notification, the onboard display and the
// choice of one output device kept in a variable.
#include "bootselect/core/boot_flow.h"
#include "bootselect/platform/chipset_console_hooks.h"
#include "uefi/protocol/graphics_output.h"
#include "uefi/protocol/pci_io.h"
#include "zynboot/chipset_console.h"

namespace bootselect {

namespace {

// Base class 0x03 stands for display controllers of every subclass, so a graphics adapter that is
// not VGA compatible passes the test as well.
constexpr UINT8 PciClassDisplay = 0x03;

BOOLEAN IsDisplayFunction(EFI_PCI_IO_PROTOCOL *PciIo) {
  UINT8 baseClass = 0;
  // One byte at the base class offset is enough; a failed configuration read counts as no display,
  // so such a controller is neither connected nor hooked.
  if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, PCI_BASE_CLASS_OFFSET, 1, &baseClass))) return FALSE;
  return baseClass == PciClassDisplay ? TRUE : FALSE;
}

BOOLEAN IsOnboardDisplayLocation(EFI_PCI_IO_PROTOCOL *PciIo) {
  // GetLocation wants a place for all four numbers; the segment takes no part in the test below.
  UINTN segment = 0, bus = 0, device = 0, function = 0;
  if (EFI_ERROR(PciIo->GetLocation(PciIo, &segment, &bus, &device, &function))) return FALSE;
  // Only bus 0, device 2, function 0 can pass, the same place that TrustedOutputPath names for the
  // trusted console output.
  if (bus != 0 || device != 2 || function != 0) return FALSE;
  UINT64 attributes = 0;
  // The location alone does not tell a built-in device from a card, so the embedded attribute must
  // be set too. The Get operation ignores the attribute argument and only fills in the result.
  if (EFI_ERROR(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &attributes))) return FALSE;
  return (attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE) != 0 ? TRUE : FALSE;
}

// The stored graphics output path; NULL when absent or when its nodes do
// not fit the bytes read. The caller releases it.
EFI_DEVICE_PATH_PROTOCOL *ReadStoredGopOutput(BOOLEAN *Present) {
  UINTN size = 0;
  void *buffer = nullptr;
  EFI_STATUS status = VarReadAlloc(u"ZynGopOutputDp", &GopOutputVariableGuid, nullptr, &size, &buffer);
  // Present reports whether the variable could be read, not whether its path is usable. A
  // malformed path gives TRUE together with a NULL result, and ValidateGopOutput depends on that
  // pair to delete the variable.
  if (Present != nullptr) *Present = EFI_ERROR(status) ? FALSE : TRUE;
  if (EFI_ERROR(status)) {
    PoolRelease(buffer);
    return nullptr;
  }
  // On success the read buffer itself becomes the result, which is why only the failing ways
  // release it here.
  if (StoredPathFits(buffer, size)) return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(buffer);
  PoolRelease(buffer);
  return nullptr;
}

// Looks for a live graphics output whose whole device path equals Path; a matching prefix does not
// count. When no handle carries the protocol the answer is FALSE.
BOOLEAN GraphicsOutputHasPath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(BootServices()->LocateHandleBuffer(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &count,
                                                   &handles))) {
    return FALSE;
  }
  BOOLEAN found = FALSE;
  for (UINTN i = 0; i < count && !found; ++i) {
    EFI_DEVICE_PATH_PROTOCOL *own = HandlePath(handles[i]);
    if (own != nullptr && DpEqual(own, Path)) found = TRUE;
  }
  PoolRelease(handles);
  return found;
}

// The driver that opened a protocol of Controller BY_DRIVER; NULL when none.
EFI_HANDLE ManagingDriver(EFI_HANDLE Controller) {
  EFI_BOOT_SERVICES *bs = BootServices();
  EFI_GUID **protocols = nullptr;
  UINTN protocolCount = 0;
  if (EFI_ERROR(bs->ProtocolsPerHandle(Controller, &protocols, &protocolCount))) return nullptr;
  // The agent of a BY_DRIVER open is the handle that carries the driver's binding protocol, which
  // is what HookDriverOf opens next. The first such agent ends both loops, and a protocol whose
  // open list cannot be read is skipped.
  EFI_HANDLE driver = nullptr;
  for (UINTN p = 0; p < protocolCount && driver == nullptr; ++p) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
    UINTN entryCount = 0;
    if (EFI_ERROR(bs->OpenProtocolInformation(Controller, protocols[p], &entries, &entryCount))) continue;
    for (UINTN e = 0; e < entryCount && driver == nullptr; ++e)
      if ((entries[e].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) driver = entries[e].AgentHandle;
    PoolRelease(entries);
  }
  PoolRelease(protocols);
  return driver;
}

// Matches by the address of the binding. HookDriverOf uses it to avoid a second hook, and
// GopOutputStart uses it to get back to the Start function that was replaced.
DisplayDriverHook *HookOf(const EFI_DRIVER_BINDING_PROTOCOL *Binding) {
  for (DisplayDriverHook *hook = State().DisplayDriverHooks.Head; hook != nullptr; hook = hook->Forward)
    if (hook->Binding == Binding) return hook;
  return nullptr;
}

// Finds the driver through a controller it already manages, so a display that no driver has
// started yet gets no hook. The change is made in the driver's own binding and therefore affects
// its later starts on every controller.
void HookDriverOf(EFI_HANDLE Controller) {
  EFI_HANDLE driver = ManagingDriver(Controller);
  if (driver == nullptr) return;
  void *exempt = nullptr;
  // A driver whose handle carries the exempt protocol keeps its own Start.
  if (!EFI_ERROR(BootServices()->HandleProtocol(driver, &GopHookExemptProtocolGuid, &exempt))) return;
  void *interface = nullptr;
  if (EFI_ERROR(BootServices()->OpenProtocol(driver, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &interface, ImageHandle(),
                                             nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
      interface == nullptr) {
    return;
  }
  auto *binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(interface);
  // One driver often runs several display controllers; hooking it twice
  // would save GopOutputStart as its own Start and recurse.
  if (binding->Start == GopOutputStart || HookOf(binding) != nullptr) return;
  auto *hook = static_cast<DisplayDriverHook *>(PoolAllocZeroed(sizeof(DisplayDriverHook)));
  if (hook == nullptr) return;
  hook->Binding = binding;
  // The original Start must be saved before the next line overwrites it, because the hook record
  // is the only place GopOutputStart can find it.
  hook->SavedStart = binding->Start;
  binding->Start = GopOutputStart;
  State().DisplayDriverHooks.Append(hook);
}

}  // namespace

// Walks the nodes without leaving the buffer. With Size 22 and nodes of 12, 6 and 4 bytes the
// offset goes 12, 18, 22 and the path fits; with Size 24 two bytes would be left over and the
// result is FALSE. End-of-instance nodes are walked past, so paths of several instances are
// accepted.
BOOLEAN StoredPathFits(const void *Buffer, UINTN Size) {
  if (Buffer == nullptr) return FALSE;
  const auto *bytes = static_cast<const UINT8 *>(Buffer);
  UINTN offset = 0;
  // The subtraction cannot wrap, since each accepted length is at most the bytes left. Fewer than
  // four bytes left cannot hold a node header and end the walk.
  while (Size - offset >= sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes + offset);
    const UINTN length = DevicePathNodeLength(node);
    // A length below the header size must be refused, as a length of 0 would keep the loop at the
    // same node forever.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length > Size - offset) return FALSE;
    offset += length;
    if (IsDevicePathEnd(node)) return offset == Size && length == sizeof(EFI_DEVICE_PATH_PROTOCOL) ? TRUE : FALSE;
  }
  return FALSE;
}

// Registers the graphics platform notification.
EFI_STATUS RegisterGopPlatformNotify() {
  DriverState &state = State();
  // A non-null event means that a notification is pending. GopPlatformNotify clears the field when
  // it has finished, after which registering is possible again.
  if (state.GopPlatformEvent != nullptr) return EFI_ALREADY_STARTED;
  EFI_BOOT_SERVICES *bs = BootServices();
  EFI_STATUS status =
      bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, GopPlatformNotify, nullptr, &state.GopPlatformEvent);
  if (EFI_ERROR(status)) {
    state.GopPlatformEvent = nullptr;
    return status;
  }
  status = bs->RegisterProtocolNotify(&GopPlatformProtocolGuid, state.GopPlatformEvent, &state.GopPlatformRegistration);
  if (EFI_ERROR(status)) {
    // Without a registration nothing would ever signal the event, so it is closed and the field
    // goes back to NULL, which lets a later call try again.
    bs->CloseEvent(state.GopPlatformEvent);
    state.GopPlatformEvent = nullptr;
  }
  return status;
}

void EFIAPI GopPlatformNotify(EFI_EVENT Event, void *) {
  auto *platform = LocatedProtocol<GopPlatformProtocol>(GopPlatformProtocolGuid);
  if (platform == nullptr) return;
  EFI_RUNTIME_SERVICES *rt = RuntimeServices();
  // Revision 0 skips all the settings and goes straight to closing the event.
  if (platform->Revision >= 1) {
    // Each early return leaves the event armed, so a later installation of
    // the protocol tries again.
    if (EFI_ERROR(rt->SetVariable(u"NBGopPlatformData", &SetupVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                  sizeof GopPlatformDataValue, GopPlatformDataValue))) {
      return;
    }
    UINT32 maximum = 0xFF;
    if (!EFI_ERROR(platform->GetMaximum(platform, &maximum))) {
      // The buffer has an owner, so each early return below releases it.
      auto setup = PoolOwner(static_cast<UINT8 *>(PoolAllocZeroed(SetupVariableSize)));
      if (setup.Get() == nullptr) return;
      UINTN size = SetupVariableSize;
      UINT32 attributes = 0;
      if (EFI_ERROR(rt->GetVariable(u"Setup", &SetupVariableGuid, &attributes, &size, setup.Get()))) return;
      UINT32 value = 0;
      // The setting lies at a byte offset in the raw record, so it is copied out rather than read
      // through a pointer that might be misaligned.
      common::CopyBytes(&value, setup.Get() + SetupGopSettingOffset, sizeof value);
      // A stored setting above the platform's maximum is lowered and written back with the
      // attributes and length just read. With 5 stored and a maximum of 3, Setup receives 3 and
      // the same 3 is used for SetCurrent below.
      if (value > maximum) {
        value = maximum;
        common::CopyBytes(setup.Get() + SetupGopSettingOffset, &value, sizeof value);
        (void)rt->SetVariable(u"Setup", &SetupVariableGuid, attributes, size, setup.Get());
      }
      UINT32 current = 0xFF;
      // The platform is only told when its current value differs from the wanted one; if the
      // current value cannot be read, it is left alone.
      if (!EFI_ERROR(platform->GetCurrent(platform, &current)) && current != value)
        (void)platform->SetCurrent(platform, value);
    }
  }
  // Reaching this point means the work is done once and for all, so the event is closed and later
  // installations of the protocol no longer call this function.
  BootServices()->CloseEvent(Event);
  if (Event == State().GopPlatformEvent) State().GopPlatformEvent = nullptr;
}

// Connects the onboard display controllers and applies the graphics settings.
EFI_STATUS ConnectOnboardDisplay() {
  EFI_BOOT_SERVICES *bs = BootServices();
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *collected = nullptr;
  if (!EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &handles))) {
    // The matching paths are first gathered as instances of one path and connected after the loop,
    // so the handle list is no longer needed when connecting creates new handles.
    for (UINTN i = 0; i < count; ++i) {
      auto *pciIo = ProtocolOn<EFI_PCI_IO_PROTOCOL>(handles[i], EFI_PCI_IO_PROTOCOL_GUID);
      EFI_DEVICE_PATH_PROTOCOL *path = HandlePath(handles[i]);
      if (pciIo == nullptr || path == nullptr || !IsDisplayFunction(pciIo) || !IsOnboardDisplayLocation(pciIo))
        continue;
      collected = DpAddInstanceFree(collected, path);
    }
    PoolRelease(handles);
  }
  if (collected != nullptr) {
    ConnectDevicePathChain(collected);
    PoolRelease(collected);
  }

  auto saSetup = PoolOwner(static_cast<UINT8 *>(PoolAllocZeroed(SaSetupVariableSize)));
  // This is the only error the function returns, and the displays have been connected by then.
  // Every later obstacle just leaves the screen as it is.
  if (saSetup.Get() == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN size = SaSetupVariableSize;
  if (EFI_ERROR(RuntimeServices()->GetVariable(u"SaSetup", &SaSetupVariableGuid, nullptr, &size, saSetup.Get())) ||
      saSetup.Get()[SaSetupClearScreenOffset] == 0) {
    return EFI_SUCCESS;
  }
  auto *gop = LocatedProtocol<EFI_GRAPHICS_OUTPUT_PROTOCOL>(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
  if (gop == nullptr || gop->Mode == nullptr) return EFI_SUCCESS;
  UINTN infoSize = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
  // QueryMode allocates the mode information and leaves it to the caller to release, hence the
  // PoolRelease after the fill.
  if (EFI_ERROR(gop->QueryMode(gop, gop->Mode->Mode, &infoSize, &info)) || info == nullptr) return EFI_SUCCESS;
  // A video fill takes its colour from the first pixel of the buffer, so this single black pixel
  // is enough for the full resolution.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL black = {0, 0, 0, 0};
  (void)gop->Blt(gop, &black, EfiBltVideoFill, 0, 0, 0, 0, info->HorizontalResolution, info->VerticalResolution, 0);
  PoolRelease(info);
  return EFI_SUCCESS;
}

// Checks the stored graphics output device path.
EFI_STATUS ValidateGopOutput() {
  BOOLEAN present = FALSE;
  EFI_DEVICE_PATH_PROTOCOL *stored = ReadStoredGopOutput(&present);
  // An absent variable is the normal case and needs no repair. A present but malformed one goes on
  // with stored NULL and is deleted below.
  if (!present) return EFI_SUCCESS;
  BOOLEAN named = FALSE;
  if (stored != nullptr) {
    // Connecting has to come before the lookup, because a graphics output handle exists only once
    // its driver has been started.
    ConnectDevicePathChain(stored);
    named = GraphicsOutputHasPath(stored);
    PoolRelease(stored);
  }
  // Without the variable the next boot falls back to the default output.
  if (!named) (void)RuntimeServices()->SetVariable(u"ZynGopOutputDp", &GopOutputVariableGuid, 0, 0, nullptr);
  return EFI_SUCCESS;
}

// Hooks the display drivers so that one graphics output is selected.
EFI_STATUS HookDisplayDrivers() {
  DriverState &state = State();
  if (state.DisplayDriversHooked) return EFI_SUCCESS;
  // Set before the checks, so the first call decides for the whole boot: later calls do nothing
  // even if no driver was hooked.
  state.DisplayDriversHooked = TRUE;
  UINTN size = 0;
  // Asking with size 0 and no buffer returns EFI_BUFFER_TOO_SMALL exactly when the variable exists
  // with data. Without a stored choice the drivers stay unhooked.
  if (RuntimeServices()->GetVariable(u"ZynGopOutputDp", &GopOutputVariableGuid, nullptr, &size, nullptr) !=
      EFI_BUFFER_TOO_SMALL) {
    return EFI_SUCCESS;
  }
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(BootServices()->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &handles)))
    return EFI_SUCCESS;
  for (UINTN i = 0; i < count; ++i) {
    auto *pciIo = ProtocolOn<EFI_PCI_IO_PROTOCOL>(handles[i], EFI_PCI_IO_PROTOCOL_GUID);
    if (pciIo != nullptr && IsDisplayFunction(pciIo)) HookDriverOf(handles[i]);
  }
  PoolRelease(handles);
  return EFI_SUCCESS;
}

// Stands in for the Start of each hooked driver and steers it to the stored output. The variable
// is read anew at each start, so once ValidateGopOutput has deleted it, calls pass straight
// through to the saved Start.
EFI_STATUS EFIAPI GopOutputStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  DisplayDriverHook *hook = HookOf(This);
  if (hook == nullptr || hook->SavedStart == nullptr) return EFI_NOT_FOUND;
  EFI_DEVICE_PATH_PROTOCOL *stored = ReadStoredGopOutput(nullptr);
  if (stored == nullptr) return hook->SavedStart(This, Controller, RemainingDevicePath);
  // This status stays when the chosen output already exists, and the driver is then not started on
  // this controller.
  EFI_STATUS status = EFI_ALREADY_STARTED;
  if (!GraphicsOutputHasPath(stored)) {
    // The last node of the stored path is handed over as the remaining path, which asks the driver
    // for that one output. If the driver refuses, the caller's own remaining path is tried, so a
    // choice that does not suit this controller does not block it.
    status = hook->SavedStart(This, Controller, DpLastNode(stored));
    if (EFI_ERROR(status)) status = hook->SavedStart(This, Controller, RemainingDevicePath);
  }
  // The last node passed above points into this buffer, so it may be released only after the
  // starts have returned.
  PoolRelease(stored);
  return status;
}

}  // namespace bootselect
