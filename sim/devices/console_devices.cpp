/*
 * Implements display, keyboard and console splitter drivers on the UEFI Supported/Start pattern.
 * The first two build a heap object per controller whose Bound members pair a protocol table with
 * a pointer back to the object, which the static callbacks recover through OwnerOf. The splitter
 * opens the text interfaces found on handles, keeps the device paths of outputs and inputs in two
 * lists, and mirrors these into the ConOutDev, ErrOutDev and ConInDev variables. A handle
 * therefore needs its text interface installed before the splitter can start on it.
 */
#include "sim/devices/console_devices.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include <string>

#include "sim/components/component_trace.h"
#include "sim/devices/device_path_nodes.h"
#include "sim/devices/graphics_output_checks.h"
#include "sim/devices/isa_bridge.h"
#include "sim/platform.h"

namespace sim::devices {

// ---------------------------------------------------------------- display

struct DisplayDriver::Display {
  // The members point at one another once Start has filled them in (gop to mode, mode to info and
  // frame, text to textMode), so a Display must not be moved or copied afterwards.
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
  // calloc'd: a frame buffer reads as black, and the pages nothing drew on
  // cost no memory and no time to clear.
  struct FreeFrame {
    void operator()(uint32_t *p) const { std::free(p); }
  };
  std::unique_ptr<uint32_t[], FreeFrame> frame;
  size_t pixels = 0;
  Bound<EFI_GRAPHICS_OUTPUT_PROTOCOL, Display> gop{};
  SIMPLE_TEXT_OUTPUT_MODE textMode{};
  Bound<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Display> text{};
  std::u16string written;  // everything output as text, for tests
  // Stop receives child handles and finds the Display to take down by this one.
  EFI_HANDLE child = nullptr;

  static EFI_STATUS EFIAPI QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 n, UINTN *size,
                                     EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
    auto *self = OwnerOf<Display>(This);
    return CopyModeInformation(self->info, self->mode.MaxMode, n, size, info);
  }
  // Start sets MaxMode to 1, so mode 0 is the only one accepted.
  static EFI_STATUS EFIAPI SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 n) {
    return n < OwnerOf<Display>(This)->mode.MaxMode ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer,
                               EFI_GRAPHICS_OUTPUT_BLT_OPERATION op, UINTN sx, UINTN sy, UINTN dx, UINTN dy, UINTN w,
                               UINTN h, UINTN delta) {
    auto *self = OwnerOf<Display>(This);
    const UINTN W = self->info.HorizontalResolution, H = self->info.VerticalResolution;
    if (EFI_STATUS s = CheckBlt(W, H, buffer, op, sx, sy, dx, dy, w, h); s != EFI_SUCCESS) return s;
    // A delta of zero means tightly packed buffer rows: a rectangle 100 pixels wide has rows of
    // 400 bytes.
    if (delta == 0) delta = w * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
    auto pixel = [&](UINTN x, UINTN y) -> uint32_t & { return self->frame[y * W + x]; };
    // delta counts bytes while x counts pixels, so the row is found on a byte pointer before the
    // cast to 32-bit pixels.
    auto blt = [&](UINTN x, UINTN y) -> uint32_t * {
      return reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(buffer) + y * delta) + x;
    };
    for (UINTN y = 0; y < h; ++y)
      for (UINTN x = 0; x < w; ++x) {
        switch (op) {
          case EfiBltVideoFill:
            // A fill reads just the first pixel of the buffer, which need not hold a whole
            // rectangle.
            pixel(dx + x, dy + y) = *reinterpret_cast<uint32_t *>(buffer);
            break;
          case EfiBltVideoToBltBuffer:
            *blt(dx + x, dy + y) = pixel(sx + x, sy + y);
            break;
          case EfiBltBufferToVideo:
            pixel(dx + x, dy + y) = *blt(sx + x, sy + y);
            break;
          default:
            pixel(dx + x, dy + y) = pixel(sx + x, sy + y);
            break;
        }
      }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI TextReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *s) {
    if (!s) return EFI_INVALID_PARAMETER;
    // Text is only collected; neither the frame buffer nor the cursor position changes.
    OwnerOf<Display>(This)->written += s;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *s) {
    return s ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  static EFI_STATUS EFIAPI TextQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN n, UINTN *cols, UINTN *rows) {
    auto *self = OwnerOf<Display>(This);
    if (!cols || !rows) return EFI_INVALID_PARAMETER;
    // Mode 0 is the fixed 80 by 25 grid and mode 1 fills the screen with cells of 8 by 19 pixels:
    // 1024 by 768 gives 128 columns and 40 rows, the remainder being dropped.
    if (n >= static_cast<UINTN>(self->textMode.MaxMode)) return EFI_UNSUPPORTED;
    *cols = n == 0 ? 80 : self->info.HorizontalResolution / 8;
    *rows = n == 0 ? 25 : self->info.VerticalResolution / 19;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI TextSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN n) {
    auto *self = OwnerOf<Display>(This);
    if (n >= static_cast<UINTN>(self->textMode.MaxMode)) return EFI_UNSUPPORTED;
    self->textMode.Mode = static_cast<INT32>(n);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN a) {
    // The attribute holds the foreground in bits 3:0 and the background in bits 6:4, so 0x7F is
    // the largest value that fits.
    if (a > 0x7F) return EFI_UNSUPPORTED;
    OwnerOf<Display>(This)->textMode.Attribute = static_cast<INT32>(a);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
    auto *self = OwnerOf<Display>(This);
    self->textMode.CursorColumn = self->textMode.CursorRow = 0;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN c, UINTN r) {
    auto *self = OwnerOf<Display>(This);
    if (c >= 80 || r >= 25) return EFI_UNSUPPORTED;
    self->textMode.CursorColumn = static_cast<INT32>(c);
    self->textMode.CursorRow = static_cast<INT32>(r);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN v) {
    OwnerOf<Display>(This)->textMode.CursorVisible = v;
    return EFI_SUCCESS;
  }
};

DisplayDriver::DisplayDriver() : Driver(u"Graphics Output Driver") {}
DisplayDriver::~DisplayDriver() = default;

EFI_STATUS DisplayDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  return OpenPciController(*this, controller, PciKind::Display, true) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS DisplayDriver::Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  PciFunction *f = OpenPciController(*this, controller, PciKind::Display, false);
  if (!f) return EFI_UNSUPPORTED;
  const auto &spec = f->Spec();
  auto d = std::make_unique<Display>();
  // The last value is the pixels per scan line. It equals the width, so rows carry no padding,
  // which the y * W + x indexing in Blt relies on.
  d->info = {0, spec.width, spec.height, PixelBlueGreenRedReserved8BitPerColor, {}, spec.width};
  d->pixels = static_cast<size_t>(spec.width) * spec.height;
  // calloc may return null for zero elements, which the next check would take for exhausted
  // memory, so at least one pixel is requested.
  d->frame.reset(static_cast<uint32_t *>(std::calloc(std::max<size_t>(1, d->pixels), sizeof(uint32_t))));
  if (!d->frame) return EFI_OUT_OF_RESOURCES;
  // One mode, currently mode 0. The frame buffer address is the host address of the allocation,
  // and its size is in bytes: 1024 by 768 pixels take 3,145,728.
  d->mode = {1, 0, &d->info, sizeof d->info, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(d->frame.get()), d->pixels * 4};
  d->gop.proto = {Display::QueryMode, Display::SetMode, Display::Blt, &d->mode};
  d->gop.owner = d.get();
  // Two text modes, starting in mode 0 with attribute 0x07 (light gray on black), the cursor at
  // the origin and visible.
  d->textMode = {2, 0, 0x07, 0, 0, TRUE};
  d->text.proto = {Display::TextReset,    Display::OutputString, Display::TestString,  Display::TextQueryMode,
                   Display::TextSetMode,  Display::SetAttribute, Display::ClearScreen, Display::SetCursorPosition,
                   Display::EnableCursor, &d->textMode};
  d->text.owner = d.get();
  // A name in the spec wins; otherwise the embedded flag chooses between the two defaults.
  Manage(controller, spec.name.empty() ? (spec.embedded ? u"Onboard Graphics" : u"Add-in Graphics") : spec.name);
  // _ADR of the first display output: a digital panel/monitor, index 0.
  EFI_HANDLE child = CreateChild(
      controller, EFI_PCI_IO_PROTOCOL_GUID, dp::Append(DevicePathOf(controller), nodes::AcpiAdr(0x80010100)),
      {{&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &d->gop.proto}, {&EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &d->text.proto}});
  if (child) NameChild(controller, child, u"Display Output");
  d->child = child;
  // Moving the unique_ptr leaves the Display at its address, so the protocol pointers handed to
  // the child stay valid.
  displays_.push_back(std::move(d));
  return EFI_SUCCESS;
}

// A display driver gives its controller up on request (a legacy video ROM
// taking the hardware over, for one): the output child goes, then the
// controller's PCI I/O.
EFI_STATUS DisplayDriver::Stop(EFI_HANDLE controller, UINTN childCount, EFI_HANDLE *children) {
  // UEFI stops a bus driver in two steps, first with the list of children and then with a count of
  // zero to release the controller itself.
  if (childCount == 0) return Bs()->CloseProtocol(controller, &EFI_PCI_IO_PROTOCOL_GUID, image_, controller);
  // The first failure ends the loop, and children handled before it stay removed.
  for (UINTN i = 0; i < childCount; ++i) {
    auto it = std::find_if(displays_.begin(), displays_.end(), [&](const auto &d) { return d->child == children[i]; });
    if (it == displays_.end()) return EFI_DEVICE_ERROR;
    void *path = nullptr;
    // Uninstalling requires the very interface pointer that was installed, so the path is fetched
    // from the handle instead of being rebuilt.
    Bs()->HandleProtocol(children[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, &path);
    Bs()->CloseProtocol(controller, &EFI_PCI_IO_PROTOCOL_GUID, image_, children[i]);
    EFI_STATUS s = Bs()->UninstallMultipleProtocolInterfaces(
        children[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, path, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &(*it)->gop.proto,
        &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &(*it)->text.proto, nullptr);
    if (EFI_ERROR(s)) return s;
    // The protocol tables and the frame buffer live in the Display, so it is freed only once the
    // uninstall has succeeded.
    displays_.erase(it);
  }
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------- keyboard

struct KeyboardDriver::Keyboard {
  EFI_KEY_TOGGLE_STATE toggle = 0;
  std::string where;  // device path text of the handle with its text input
  Bound<EFI_SIMPLE_TEXT_INPUT_PROTOCOL, Keyboard> in{};
  Bound<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, Keyboard> inEx{};
  // One event serves both the plain and the extended input interface.
  EFI_EVENT wait = nullptr;

  // No keystrokes arrive from the simulated keyboard unless a test injects them.
  static void EFIAPI NoKeyYet(EFI_EVENT, void *) {}
  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
  // No key is ever delivered: a valid pointer gets EFI_NOT_READY and its target is left unwritten.
  static EFI_STATUS EFIAPI ReadKey(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key) {
    return key ? EFI_NOT_READY : EFI_INVALID_PARAMETER;
  }
  static EFI_STATUS EFIAPI ResetEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI ReadKeyEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, EFI_KEY_DATA *key) {
    return key ? EFI_NOT_READY : EFI_INVALID_PARAMETER;
  }
  static EFI_STATUS EFIAPI SetState(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_TOGGLE_STATE *state) {
    // The null test has to come first because the second one dereferences state. The valid bit is
    // 0x80, so 0x81 (scroll lock on) is accepted while a bare 0x01 is unsupported.
    const EFI_STATUS status = !state                               ? EFI_INVALID_PARAMETER
                              : !(*state & EFI_TOGGLE_STATE_VALID) ? EFI_UNSUPPORTED
                                                                   : EFI_SUCCESS;
    auto *self = OwnerOf<Keyboard>(This);
    // Refused calls are recorded too, with their status; a null state shows as 0x00.
    components::RecordCall("Keyboard", "SetState", fmt::format("{}: 0x{:02X}", self->where, state ? *state : 0),
                           status);
    if (status == EFI_SUCCESS) self->toggle = *state;
    return status;
  }
  static EFI_STATUS EFIAPI RegisterNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, EFI_KEY_DATA *data,
                                          EFI_KEY_NOTIFY_FUNCTION fn, void **handle) {
    // Nothing is stored and fn is not called. The handle is just the function's address, so
    // registering one function twice yields equal handles, and UnregisterNotify accepts any handle
    // that is not null.
    if (!data || !fn || !handle) return EFI_INVALID_PARAMETER;
    *handle = reinterpret_cast<void *>(fn);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI UnregisterNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, void *handle) {
    return handle ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
};

KeyboardDriver::KeyboardDriver() : Driver(u"Keyboard Driver") {}
KeyboardDriver::~KeyboardDriver() = default;

EFI_STATUS KeyboardDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  // The opens below use GET_PROTOCOL, which does not claim the controller and needs no close. They
  // would succeed again on a controller already started, so this test is what turns it away.
  if (Manages(controller)) return EFI_ALREADY_STARTED;
  void *iface = nullptr;
  if (Bs()->OpenProtocol(controller, &EFI_USB_IO_PROTOCOL_GUID, &iface, image_, controller,
                         EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS) {
    // The first interface found decides. A USB device that is not a keyboard is refused here
    // without trying PCI or ISA.
    const UsbDeviceSpec *spec = UsbSpecOf(static_cast<EFI_USB_IO_PROTOCOL *>(iface));
    return spec && spec->keyboard ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  if (Bs()->OpenProtocol(controller, &EFI_PCI_IO_PROTOCOL_GUID, &iface, image_, controller,
                         EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS) {
    PciFunction *f = PciFunction::From(static_cast<EFI_PCI_IO_PROTOCOL *>(iface));
    return f && f->Spec().ps2Keyboard ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  // The id compared here is the one Start also writes into the device path of the child it creates
  // below a PCI controller.
  if (Bs()->OpenProtocol(controller, &IsaDeviceGuid, &iface, image_, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL) ==
      EFI_SUCCESS)
    return static_cast<IsaDevice *>(iface)->Hid == EisaPnpId(0x0303) ? EFI_SUCCESS : EFI_UNSUPPORTED;
  return EFI_UNSUPPORTED;
}

// Builds one Keyboard and publishes it in one of two ways: on the controller's own handle for USB
// and ISA devices, or on a new child handle for anything else, which after Supported means a PCI
// keyboard controller.
EFI_STATUS KeyboardDriver::Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  auto k = std::make_unique<Keyboard>();
  // The notify function of such an event runs when someone checks or waits on it. NoKeyYet signals
  // nothing, so a check finds no key pending.
  Bs()->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, Keyboard::NoKeyYet, nullptr, &k->wait);
  k->in.proto = {Keyboard::Reset, Keyboard::ReadKey, k->wait};
  k->in.owner = k.get();
  k->inEx.proto = {Keyboard::ResetEx,  Keyboard::ReadKeyEx,      k->wait,
                   Keyboard::SetState, Keyboard::RegisterNotify, Keyboard::UnregisterNotify};
  k->inEx.owner = k.get();
  std::vector<std::pair<const EFI_GUID *, void *>> protos = {{&EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &k->in.proto},
                                                             {&EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID, &k->inEx.proto}};
  void *isa = nullptr;
  if (Has(controller, EFI_USB_IO_PROTOCOL_GUID)) {
    // A USB keyboard's text input sits on its USB I/O handle.
    EFI_HANDLE h = controller;
    // With a handle already set, InstallProtocolInterface adds to that handle rather than creating
    // one; h is a local copy because the call takes a pointer to it.
    for (auto &[g, i] : protos) Bs()->InstallProtocolInterface(&h, g, EFI_NATIVE_INTERFACE, i);
    Manage(controller, u"Generic Usb Keyboard");
    k->where = dp::ToText(DevicePathOf(controller));
  } else if (OpenByDriver(controller, IsaDeviceGuid, &isa) == EFI_SUCCESS) {
    // So is a PS/2 keyboard's on the ISA bus driver's child.
    EFI_HANDLE h = controller;
    for (auto &[g, i] : protos) Bs()->InstallProtocolInterface(&h, g, EFI_NATIVE_INTERFACE, i);
    Manage(controller, u"PS/2 Keyboard Device");
    k->where = dp::ToText(DevicePathOf(controller));
  } else {
    Manage(controller, u"PS/2 Keyboard Controller");
    // The child's path is the controller's path with an ACPI keyboard node appended, which sets
    // the keyboard apart from its controller.
    EFI_HANDLE child = CreateChild(controller, EFI_PCI_IO_PROTOCOL_GUID,
                                   dp::Append(DevicePathOf(controller), nodes::Acpi(EisaPnpId(0x0303), 0)), protos);
    if (child) NameChild(controller, child, u"PS/2 Keyboard Device");
    if (child) k->where = dp::ToText(DevicePathOf(child));
  }
  // The installed tables point into the Keyboard, so the list keeps it alive; its heap address
  // survives the move.
  keyboards_.push_back(std::move(k));
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------- console splitter

ConsoleSplitterDriver::ConsoleSplitterDriver(ConsoleDriverSettings settings)
    : Driver(u"Console Splitter Driver"), settings_(settings) {}

EFI_STATUS ConsoleSplitterDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  if (Manages(controller)) return EFI_ALREADY_STARTED;
  // The path is what Start records and the variables list, so a console without one cannot be
  // managed.
  if (!DevicePathOf(controller)) return EFI_UNSUPPORTED;
  return Has(controller, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID) || Has(controller, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID)
             ? EFI_SUCCESS
             : EFI_UNSUPPORTED;
}

EFI_STATUS ConsoleSplitterDriver::Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  // A copy by value, so that Stop can find the entry by comparing contents.
  const dp::Bytes path = dp::Copy(DevicePathOf(controller));
  void *iface = nullptr;
  bool took = false;
  // Each interface is tried on its own: a handle carrying both output and input enters both lists,
  // and failing to open one does not prevent the other.
  if (OpenByDriver(controller, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &iface) == EFI_SUCCESS) {
    outputs_.push_back(path);
    took = true;
  }
  if (OpenByDriver(controller, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &iface) == EFI_SUCCESS) {
    inputs_.push_back(path);
    took = true;
  }
  // Reached when neither interface could be opened, for instance because another driver holds
  // them; no list or variable has changed by then.
  if (!took) return EFI_ACCESS_DENIED;
  Manage(controller);
  WriteVariables();
  return EFI_SUCCESS;
}

EFI_STATUS ConsoleSplitterDriver::Stop(EFI_HANDLE controller, UINTN, EFI_HANDLE *) {
  const dp::Bytes path = dp::Copy(DevicePathOf(controller));
  auto *rt = Platform::Current().SystemTable()->RuntimeServices;
  // The last console of a kind gone: its variables go with it.
  auto drop = [&](std::vector<dp::Bytes> &list, std::initializer_list<const char16_t *> names) {
    // Removes one entry with equal path bytes. A handle that was never in this list leaves the
    // list and its variables alone.
    auto it = std::find(list.begin(), list.end(), path);
    if (it == list.end()) return;
    list.erase(it);
    // A SetVariable of size zero deletes the variable. It has to happen here, because
    // WriteVariables skips empty lists and would leave the old value standing.
    if (list.empty())
      for (const char16_t *name : names) rt->SetVariable(name, &EFI_GLOBAL_VARIABLE, 0, 0, nullptr);
  };
  drop(outputs_, {u"ConOutDev", u"ErrOutDev"});
  drop(inputs_, {u"ConInDev"});
  // Both closes are attempted whichever interface Start opened, and their results are ignored.
  Bs()->CloseProtocol(controller, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, image_, controller);
  Bs()->CloseProtocol(controller, &EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, image_, controller);
  Unmanage(controller);
  // Lists that still have entries are written again without the path just removed.
  WriteVariables();
  return EFI_SUCCESS;
}

void ConsoleSplitterDriver::WriteVariables() const {
  // Joins the paths into one multi-instance device path, in the order the consoles were started.
  auto multi = [](const std::vector<dp::Bytes> &paths) {
    dp::Bytes out;
    for (const dp::Bytes &one : paths) {
      // An end node alone takes 4 bytes, so anything shorter is not a device path, and skipping it
      // keeps the index below within the buffer.
      if (one.size() < 4) continue;
      // The end node is type, subtype and a two-byte length, which puts the subtype 3 bytes from
      // the end. After a 20-byte path, byte 17 changes from 0xFF to 0x01, and the last path keeps
      // its end-entire node.
      if (!out.empty()) out[out.size() - 3] = END_INSTANCE_DEVICE_PATH_SUBTYPE;  // previous end becomes end-instance
      out.insert(out.end(), one.begin(), one.end());
    }
    return out;
  };
  auto *rt = Platform::Current().SystemTable()->RuntimeServices;
  // Without the non-volatile attribute the variables do not persist, so they describe only the
  // consoles of the current boot.
  const UINT32 attrs = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  auto put = [&](const char16_t *name, const dp::Bytes &value) {
    if (!value.empty()) rt->SetVariable(name, &EFI_GLOBAL_VARIABLE, attrs, value.size(), value.data());
  };
  const dp::Bytes out = multi(outputs_);
  put(u"ConOutDev", out);
  // Error output gets the same list as normal output, and only when the settings ask for it.
  if (settings_.errOutDev) put(u"ErrOutDev", out);
  put(u"ConInDev", multi(inputs_));
}

}  // namespace sim::devices
