// Trusted devices: the support setting, the filter on handle lookups for
// input devices, and the controllers of the trusted-connect protocol.
#include "bootselect/core/boot_flow.h"
#include "bootselect/platform/chipset_console_hooks.h"
#include "uefi/protocol/simple_text.h"
#include "zynboot/chipset_console.h"
#include "zynboot/pcd_tokens.h"

namespace bootselect {

namespace {

// PciRoot(0)/Pci(Device,0) and its end node, as a console path carries it.
struct FixedPciPath {
  UINT8 Acpi[12];
  UINT8 Pci[6];
  UINT8 End[4];
};
// Instances are compared with this structure byte by byte, so it must have no padding: 12 + 6 + 4
// = 22.
static_assert(sizeof(FixedPciPath) == 22);
// The end node is left out of the comparison, which leaves 22 - 4 = 18 bytes, so that longer paths
// below the same controller match too.
constexpr UINTN FixedPathBodySize = sizeof(FixedPciPath) - sizeof(EFI_DEVICE_PATH_PROTOCOL);

constexpr FixedPciPath MakeFixedPciPath(UINT8 Device) {
  // The hardware ID is stored lowest byte first, as device path nodes require; the four zeros
  // after it are the UID, the 0 in PciRoot(0).
  constexpr UINT32 hid = EisaPnpId(0x0A03);
  return {{ACPI_DEVICE_PATH, ACPI_DP, 12, 0, static_cast<UINT8>(hid), static_cast<UINT8>(hid >> 8),
           static_cast<UINT8>(hid >> 16), static_cast<UINT8>(hid >> 24), 0, 0, 0, 0},
          {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, Device},
          {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}};
}
constexpr FixedPciPath TrustedInputPath = MakeFixedPciPath(0x14);
constexpr FixedPciPath TrustedOutputPath = MakeFixedPciPath(0x02);

// The values index both names and found in TrustedConsoleConnect, so they must stay 0 and 1 in
// this order.
enum ConsoleKind : UINTN { ConsoleInput = 0, ConsoleOutput = 1 };

BOOLEAN IsAdrNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == ACPI_DEVICE_PATH && Node->SubType == ACPI_ADR_DP ? TRUE : FALSE;
}
BOOLEAN IsControllerNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == HARDWARE_DEVICE_PATH && Node->SubType == HW_CONTROLLER_DP ? TRUE : FALSE;
}
BOOLEAN IsUsbShortFormNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == MESSAGING_DEVICE_PATH && (Node->SubType == MSG_USB_CLASS_DP || Node->SubType == MSG_USB_WWID_DP)
             ? TRUE
             : FALSE;
}

// Bytes of Instance before its first _ADR node (or its end).
UINTN BytesBeforeAdr(const EFI_DEVICE_PATH_PROTOCOL *Instance) {
  // Stops at any end node, so a path without an _ADR node yields its full length before the end.
  const EFI_DEVICE_PATH_PROTOCOL *node = Instance;
  while (!IsDevicePathEndType(node) && !IsAdrNode(node)) node = NextDevicePathNode(node);
  return static_cast<UINTN>(reinterpret_cast<const UINT8 *>(node) - reinterpret_cast<const UINT8 *>(Instance));
}

// Length is checked first, so the comparison never reads past the bytes the caller vouches for.
BOOLEAN BeginsWith(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Length, const FixedPciPath &Fixed) {
  return Length >= FixedPathBodySize && common::CompareBytes(Path, &Fixed, FixedPathBodySize) == 0 ? TRUE : FALSE;
}

// Instance is a well-formed copy ended by an end-entire node, InstanceSize
// bytes long.
BOOLEAN IsTrustedConsole(UINTN Kind, const EFI_DEVICE_PATH_PROTOCOL *Instance, UINTN InstanceSize) {
  // A path given by the protocol is tried first, for input and output alike. Only its first
  // instance counts, and it must equal Instance in size and in every byte, end node included.
  auto *paths = LocatedProtocol<TrustedConsolePathProtocol>(TrustedConsolePathProtocolGuid);
  EFI_DEVICE_PATH_PROTOCOL *given = nullptr;
  if (paths != nullptr && paths->PathAvailable() && paths->GetConsolePath(&given) && given != nullptr) {
    EFI_DEVICE_PATH_PROTOCOL *cursor = given;
    UINTN firstSize = 0;
    auto first = PoolOwner(DpNextInstance(&cursor, &firstSize));
    if (first.Get() != nullptr && firstSize == InstanceSize &&
        common::CompareBytes(first.Get(), Instance, firstSize) == 0) {
      return TRUE;
    }
  }
  // An input may be anything at or below PciRoot(0)/Pci(0x14,0), so the 18 fixed bytes only have
  // to start the path. For an output they must lie before the _ADR node: PciRoot(0)/Pci(2,0)/_ADR
  // has exactly 18 bytes there and matches.
  const UINTN body = InstanceSize - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  if (Kind == ConsoleInput) return BeginsWith(Instance, body, TrustedInputPath);
  return BeginsWith(Instance, BytesBeforeAdr(Instance), TrustedOutputPath);
}

// A USB class or WWID path names no host controller, so it is offered to each one (PCI class 0x0C,
// subclass 0x03) as the remaining path. Results are ignored because the device may sit behind just
// one of them.
void ConnectThroughUsbHosts(EFI_DEVICE_PATH_PROTOCOL *Instance) {
  UINTN count = 0;
  EFI_HANDLE *hosts = nullptr;
  if (EFI_ERROR(FindPciHandlesByClass(0x0C, 0x03, &count, &hosts))) return;
  for (UINTN i = 0; i < count; ++i) (void)BootServices()->ConnectController(hosts[i], nullptr, Instance, FALSE);
  PoolRelease(hosts);
}

void ConnectTrustedInstance(EFI_DEVICE_PATH_PROTOCOL *Instance) {
  // Only the first node is checked, since a short-form path starts with its USB node instead of a
  // PCI root.
  if (IsUsbShortFormNode(Instance)) {
    ConnectThroughUsbHosts(Instance);
    return;
  }
  // A display output or a device behind a controller node is reached by
  // connecting its controller recursively.
  EFI_DEVICE_PATH_PROTOCOL *node = Instance;
  // Stops at the first _ADR node, or one node earlier when a controller node stands directly
  // before it. PciRoot(0)/Pci(2,0)/Ctrl(0)/_ADR is thus cut to PciRoot(0)/Pci(2,0). Looking at the
  // next node is possible because the current one is known not to be an end node.
  while (!IsDevicePathEndType(node) && !IsAdrNode(node) &&
         !(IsControllerNode(node) && IsAdrNode(NextDevicePathNode(node)))) {
    node = NextDevicePathNode(node);
  }
  if (IsDevicePathEndType(node)) {
    (void)ConnectDevicePathToEnd(Instance, nullptr);
    return;
  }
  // The copy is the caller's own; cutting it in place costs nothing.
  common::CopyBytes(node, &EndEntireNode, sizeof(EndEntireNode));
  EFI_HANDLE handle = nullptr;
  // The handle is that of the shortened path, the display controller itself. Connecting it
  // recursively lets its driver create the outputs that the cut removed from the path.
  if (!EFI_ERROR(ConnectDevicePathToEnd(Instance, &handle)))
    (void)BootServices()->ConnectController(handle, nullptr, nullptr, TRUE);
}

}  // namespace

// Connects a path step by step. For PciRoot(0)/Pci(0x14,0)/USB, one pass finds the PCI handle and
// connects it towards the USB node; the next finds the new USB handle with only the end node
// remaining, connects it and stops. Handle receives the handle last found, which after success is
// that of the whole path.
EFI_STATUS ConnectDevicePathToEnd(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Handle) {
  if (Path == nullptr) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = BootServices();
  // Raising and restoring at once is the way to learn the current TPL, as boot services have no
  // call that just reads it.
  const EFI_TPL tpl = bs->RaiseTPL(TPL_HIGH_LEVEL);
  bs->RestoreTPL(tpl);
  EFI_HANDLE previous = nullptr;
  EFI_STATUS status = EFI_SUCCESS;
  EFI_DEVICE_PATH_PROTOCOL *remaining = nullptr;
  do {
    // LocateDevicePath moves this pointer past the nodes it matched, so each pass has to start
    // from the full path again.
    remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
    EFI_HANDLE handle = nullptr;
    status = bs->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &remaining, &handle);
    if (EFI_ERROR(status)) return status;
    // No progress since the last pass: a driver that is still to be
    // dispatched may be the one that makes the next handle.
    if (handle == previous) {
      // Drivers can be dispatched only at TPL_APPLICATION; above it a pass without progress is
      // final. Dispatch returns an error when it found no driver to start, which keeps this loop
      // from running forever.
      if (tpl != TPL_APPLICATION) return EFI_NOT_FOUND;
      EFI_DXE_SERVICES *dxe = DxeServicesTable();
      if (dxe == nullptr) return EFI_NOT_FOUND;
      status = dxe->Dispatch();
      if (EFI_ERROR(status)) return status;
    }
    previous = handle;
    status = bs->ConnectController(handle, nullptr, remaining, FALSE);
    // No driver for this handle is not yet a failure: the next pass either gets further or finds
    // the same handle and turns to the dispatcher.
    if (status == EFI_NOT_FOUND) status = EFI_SUCCESS;
    if (Handle != nullptr) *Handle = handle;
  } while (!EFI_ERROR(status) && !IsDevicePathEnd(remaining));
  return status;
}

// Connects the trusted instances of "ConIn" and "ConOut". The result is TRUE only when both
// variables hold at least one; a missing or malformed variable leaves its side FALSE but does not
// keep the other from being handled.
BOOLEAN TrustedConsoleConnect() {
  static const CHAR16 *const names[] = {u"ConIn", u"ConOut"};
  BOOLEAN found[2] = {FALSE, FALSE};
  for (UINTN kind = ConsoleInput; kind <= ConsoleOutput; ++kind) {
    void *value = nullptr;
    UINTN size = 0;
    if (EFI_ERROR(GlobalVarReadNew(names[kind], &value, &size))) continue;
    auto owner = PoolOwner(value);
    // The instance walk below trusts the node lengths, so a value whose nodes do not end exactly
    // at size must be dropped first.
    if (!StoredPathFits(value, size)) continue;
    auto *cursor = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(value);
    while (cursor != nullptr) {
      UINTN instanceSize = 0;
      // Each instance is a separate copy that also moves the cursor on, so ConnectTrustedInstance
      // may cut it without harming the variable's remaining instances.
      auto instance = PoolOwner(DpNextInstance(&cursor, &instanceSize));
      if (instance.Get() == nullptr) break;
      if (!IsTrustedConsole(kind, instance.Get(), instanceSize)) continue;
      // Records that a trusted path is listed, not that its device was connected; the outcome of
      // the connection is not looked at.
      found[kind] = TRUE;
      ConnectTrustedInstance(instance.Get());
    }
  }
  return found[ConsoleInput] && found[ConsoleOutput] ? TRUE : FALSE;
}

// Applies the trusted-device support setting.
EFI_STATUS TrustedDeviceSetup() {
  if (!ProtocolPresent(TrustedDeviceInfoProtocolGuid)) return EFI_SUCCESS;
  (void)ChipsetConsoleHook(4);
  // The variable is written only when the PCD is set, and without the non-volatile attribute, so
  // it has to be set again on each boot and cannot be seen at runtime.
  if (PcdGetBool(TrustedDevicesSupportedPcdToken)) {
    const UINT8 supported = 1;
    (void)RuntimeServices()->SetVariable(u"TrustedDeviceSupported", &TrustedDeviceVariableGuid,
                                         EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof supported, &supported);
  }
  return EFI_SUCCESS;
}

// Takes the place of the boot service of the same name. No handle is removed: for text input
// lookups the first and last entries trade places, so A, B, C becomes C, B, A, and a single handle
// stays as it is. Other lookups pass through unchanged.
EFI_STATUS EFIAPI FilteredLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                             void *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer) {
  LocateHandleBufferFunction kept = State().KeptLocateHandleBuffer;
  if (kept == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS status = kept(SearchType, Protocol, SearchKey, NoHandles, Buffer);
  // Trusted keyboards are placed last by enumeration; swapping the ends
  // makes every console splitter that builds its list now see one first.
  if (!EFI_ERROR(status) && Protocol != nullptr && GuidEqual(*Protocol, EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID) &&
      NoHandles != nullptr && Buffer != nullptr && *Buffer != nullptr && *NoHandles > 0) {
    EFI_HANDLE first = (*Buffer)[0];
    (*Buffer)[0] = (*Buffer)[*NoHandles - 1];
    (*Buffer)[*NoHandles - 1] = first;
  }
  return status;
}

namespace {

void PutLocateHandleBuffer(LocateHandleBufferFunction Function) {
  EFI_BOOT_SERVICES *bs = BootServices();
  // At the highest TPL no event notification can run while the pointer and the table's checksum
  // disagree.
  EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  bs->LocateHandleBuffer = Function;
  // The header checksum is defined over the table with this field as 0, so it must be cleared
  // before the calculation. If that fails, the field stays 0.
  bs->Hdr.CRC32 = 0;
  UINT32 crc = 0;
  if (!EFI_ERROR(bs->CalculateCrc32(bs, bs->Hdr.HeaderSize, &crc))) bs->Hdr.CRC32 = crc;
  bs->RestoreTPL(old);
}

}  // namespace

// Starts filtering handle lookups down to the trusted input devices.
EFI_STATUS StartInputFilter() {
  DriverState &state = State();
  // Keeping the filter as the function to call would make it call itself.
  if (state.KeptLocateHandleBuffer != nullptr || !ProtocolPresent(TrustedInputFilterProtocolGuid)) return EFI_SUCCESS;
  // Must be stored before the table is changed, because the filter returns EFI_NOT_FOUND to its
  // callers while no kept function is set.
  state.KeptLocateHandleBuffer = BootServices()->LocateHandleBuffer;
  PutLocateHandleBuffer(FilteredLocateHandleBuffer);
  return EFI_SUCCESS;
}

// Ends the filtering of handle lookups.
EFI_STATUS EndInputFilter() {
  DriverState &state = State();
  if (!ProtocolPresent(TrustedInputFilterProtocolGuid)) return EFI_SUCCESS;
  if (state.KeptLocateHandleBuffer != nullptr) {
    // The reverse order of StartInputFilter: the table is restored first and the kept pointer
    // cleared afterwards, so no lookup reaches the filter without a function to call.
    PutLocateHandleBuffer(state.KeptLocateHandleBuffer);
    state.KeptLocateHandleBuffer = nullptr;
  }
  EFI_KEY_TOGGLE_STATE toggle = 0;
  // A stored value larger than one toggle state makes the read fail, and the keyboards then keep
  // the state they have.
  UINTN size = sizeof toggle;
  if (EFI_ERROR(
          RuntimeServices()->GetVariable(u"TdsToggleState", &TrustedDeviceVariableGuid, nullptr, &size, &toggle))) {
    return EFI_SUCCESS;
  }
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(BootServices()->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID, nullptr, &count,
                                                   &handles))) {
    return EFI_SUCCESS;
  }
  for (UINTN i = 0; i < count; ++i) {
    auto *input = ProtocolOn<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL>(handles[i], EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID);
    if (input == nullptr) continue;
    // SetState takes a pointer, so every device gets a fresh copy and cannot alter the value meant
    // for the next one.
    EFI_KEY_TOGGLE_STATE wanted = toggle;
    (void)input->SetState(input, &wanted);
  }
  PoolRelease(handles);
  return EFI_SUCCESS;
}

// Connects the controllers of the trusted-connect protocol when a PCD allows it.
EFI_STATUS ConnectTrustedControllers() {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  // The handles are looked for first so a board without any never asks
  // for the PCD.
  if (EFI_ERROR(
          BootServices()->LocateHandleBuffer(ByProtocol, &TrustedConnectProtocolGuid, nullptr, &count, &handles))) {
    return EFI_SUCCESS;
  }
  if (PcdGetBool(TrustedDevicesSupportedPcdToken)) {
    for (UINTN i = 0; i < count; ++i) {
      // Connecting an earlier handle recursively can change the handle database, so each handle is
      // tested for the protocol again just before its turn. A test open leaves nothing to close.
      if (EFI_ERROR(BootServices()->OpenProtocol(handles[i], &TrustedConnectProtocolGuid, nullptr, ImageHandle(),
                                                 nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL))) {
        continue;
      }
      (void)BootServices()->ConnectController(handles[i], nullptr, nullptr, TRUE);
    }
  }
  PoolRelease(handles);
  return EFI_SUCCESS;
}

}  // namespace bootselect
