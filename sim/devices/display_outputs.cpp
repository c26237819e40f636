/*
 * Drives a graphics controller that has several outputs, giving each started output a child handle
 * with its own graphics and text output protocols. Supported and Start both use OutputNamed to
 * read from the remaining device path whether one output is asked for. The first Start opens PCI
 * I/O and takes the controller under management; later ones can add outputs to it. The outputs_
 * list records what is running and owns the memory that the children's protocols point to.
 */
#include "sim/devices/display_outputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "sim/components/component_trace.h"
#include "sim/devices/device_path_nodes.h"
#include "sim/devices/graphics_output_checks.h"
#include "sim/devices/pci_bus.h"
#include "sim/devices/storage_controllers.h"
#include "sim/platform.h"
#include "uefi/protocol/graphics_output.h"
#include "uefi/protocol/simple_text.h"

namespace sim::devices {

// One running output. The protocol tables point at mode, textMode and info inside this same
// object, and the mode gives out the address of frame, so neither the object may move nor the
// frame be resized once the child exists.
struct DisplayOutputDriver::Output {
  EFI_HANDLE controller = nullptr;
  uint32_t adr = 0;
  std::string pathText;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
  std::vector<uint32_t> frame;
  Bound<EFI_GRAPHICS_OUTPUT_PROTOCOL, Output> gop{};
  SIMPLE_TEXT_OUTPUT_MODE textMode{};
  Bound<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Output> text{};

  static EFI_STATUS EFIAPI QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 n, UINTN *size,
                                     EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
    auto *self = OwnerOf<Output>(This);
    return CopyModeInformation(self->info, self->mode.MaxMode, n, size, info);
  }
  static EFI_STATUS EFIAPI SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 n) {
    // StartOutput sets MaxMode to 1, so mode 0 is the one accepted.
    return n < OwnerOf<Output>(This)->mode.MaxMode ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  // Video fills only draw; the other operations are checked as a GOP
  // checks them and change nothing here, since no caller reads pixels back.
  static EFI_STATUS EFIAPI Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer,
                               EFI_GRAPHICS_OUTPUT_BLT_OPERATION op, UINTN sx, UINTN sy, UINTN dx, UINTN dy, UINTN w,
                               UINTN h, UINTN delta) {
    auto *self = OwnerOf<Output>(This);
    const UINTN W = self->info.HorizontalResolution, H = self->info.VerticalResolution;
    (void)delta;
    // The fill below indexes the frame without bounds checks of its own, so this check has to come
    // first.
    if (EFI_STATUS s = CheckBlt(W, H, buffer, op, sx, sy, dx, dy, w, h); s != EFI_SUCCESS) return s;
    if (op != EfiBltVideoFill) return EFI_SUCCESS;
    uint32_t pixel = 0;
    // The pixel's bytes are taken as they lie in memory: blue 0x10, green 0x20, red 0x30 and
    // reserved 0 make 0x00302010 on a little-endian host, the layout the mode information
    // announces.
    std::memcpy(&pixel, buffer, sizeof pixel);
    // Rows are W pixels apart: at width 1024, a fill at dx 10 and dy 2 starts at index 2 * 1024 +
    // 10 = 2058.
    for (UINTN y = dy; y < dy + h; ++y) std::fill_n(self->frame.begin() + y * W + dx, w, pixel);
    const bool whole = dx == 0 && dy == 0 && w == W && h == H;
    components::RecordCall("Display", "Fill",
                           fmt::format("{}: 0x{:08X} at {},{} {}x{}{}", self->pathText, pixel, dx, dy, w, h,
                                       whole ? ", whole screen" : ""),
                           EFI_SUCCESS);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI TextReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
  // Also installed as TestString, so both accept any non-null string.
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *s) {
    return s ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  static EFI_STATUS EFIAPI TextQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN n, UINTN *cols, UINTN *rows) {
    if (!cols || !rows) return EFI_INVALID_PARAMETER;
    if (n >= static_cast<UINTN>(OwnerOf<Output>(This)->textMode.MaxMode)) return EFI_UNSUPPORTED;
    *cols = 80;
    *rows = 25;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI TextSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN n) {
    return n < static_cast<UINTN>(OwnerOf<Output>(This)->textMode.MaxMode) ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN a) {
    // An attribute has four foreground bits and three background bits, which makes 0x7F the
    // highest.
    return a > 0x7F ? EFI_UNSUPPORTED : EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN c, UINTN r) {
    return c >= 80 || r >= 25 ? EFI_UNSUPPORTED : EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
};

namespace {
// Describes the remaining path for the call trace. NULL and End get different texts because Start
// treats them differently.
std::string RemainingText(const EFI_DEVICE_PATH_PROTOCOL *remaining) {
  if (remaining == nullptr) return "NULL";
  if (dp::IsEnd(remaining)) return "End";
  // Eight bytes are the 4-byte node header and one 4-byte _ADR, the least that can be read below.
  if (remaining->Type == ACPI_DEVICE_PATH && remaining->SubType == ACPI_ADR_DP && dp::NodeLength(remaining) >= 8) {
    uint32_t adr = 0;
    std::memcpy(&adr, reinterpret_cast<const uint8_t *>(remaining) + 4, sizeof adr);
    return fmt::format("AcpiAdr(0x{:X})", adr);
  }
  return dp::ToText(remaining);
}
}  // namespace

DisplayOutputDriver::DisplayOutputDriver() : Driver(u"Multi-Head Graphics Driver") {}
DisplayOutputDriver::~DisplayOutputDriver() = default;

// Returns the index of the output that the path names, -1 when it names none (null or End), or -2
// when it names something this controller lacks. With outputs {0x100, 0x200}, AcpiAdr(0x200) gives
// 1 and AcpiAdr(0x300) gives -2. Callers that must tell null from End have to look at the path
// again.
int DisplayOutputDriver::OutputNamed(const PciFunction &f, const EFI_DEVICE_PATH_PROTOCOL *remaining) {
  if (remaining == nullptr || dp::IsEnd(remaining)) return -1;
  if (remaining->Type != ACPI_DEVICE_PATH || remaining->SubType != ACPI_ADR_DP || dp::NodeLength(remaining) < 8)
    return -2;
  uint32_t adr = 0;
  // Copied instead of dereferenced, since device path nodes may be unaligned.
  std::memcpy(&adr, reinterpret_cast<const uint8_t *>(remaining) + 4, sizeof adr);
  const auto &outputs = f.Spec().outputs;
  auto it = std::find(outputs.begin(), outputs.end(), adr);
  return it == outputs.end() ? -2 : static_cast<int>(it - outputs.begin());
}

bool DisplayOutputDriver::Started(EFI_HANDLE controller, uint32_t adr) const {
  return std::any_of(outputs_.begin(), outputs_.end(),
                     [&](const auto &o) { return o->controller == controller && o->adr == adr; });
}

bool DisplayOutputDriver::AnyStarted(EFI_HANDLE controller) const {
  return std::any_of(outputs_.begin(), outputs_.end(), [&](const auto &o) { return o->controller == controller; });
}

EFI_STATUS DisplayOutputDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  void *iface = nullptr;
  // GET_PROTOCOL only looks the interface up, so there is nothing to close on the returns below.
  if (Bs()->OpenProtocol(controller, &EFI_PCI_IO_PROTOCOL_GUID, &iface, image_, controller,
                         EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS)
    return EFI_UNSUPPORTED;
  PciFunction *f = PciFunction::From(static_cast<EFI_PCI_IO_PROTOCOL *>(iface));
  if (!f || f->Spec().kind != PciKind::DisplayOutputs) return EFI_UNSUPPORTED;
  const int named = OutputNamed(*f, remaining);
  if (named == -2) return EFI_UNSUPPORTED;
  // Even an End path is accepted here: a controller may be started without any output.
  if (!Manages(controller)) return EFI_SUCCESS;
  // A running controller takes one more output when asked for it by name,
  // and all of them when it was started without any.
  if (named >= 0)
    return Started(controller, f->Spec().outputs[static_cast<size_t>(named)]) ? EFI_ALREADY_STARTED : EFI_SUCCESS;
  // Without a named output, a running controller accepts only a null path, and only while none of
  // its outputs runs.
  return remaining == nullptr && !AnyStarted(controller) ? EFI_SUCCESS : EFI_ALREADY_STARTED;
}

// Fills in the output's tables before creating the child, because the protocols are usable as soon
// as they are installed. If no child results, the Output is freed on return and never enters
// outputs_.
EFI_STATUS DisplayOutputDriver::StartOutput(EFI_HANDLE controller, const PciFunction &f, uint32_t adr) {
  if (Started(controller, adr)) return EFI_ALREADY_STARTED;
  const auto &spec = f.Spec();
  auto o = std::make_unique<Output>();
  o->controller = controller;
  o->adr = adr;
  // The last field is the pixels per scan line. It equals the width, so rows have no padding,
  // which Blt relies on when it multiplies by W.
  o->info = {0, spec.width, spec.height, PixelBlueGreenRedReserved8BitPerColor, {}, spec.width};
  o->frame.assign(static_cast<size_t>(spec.width) * spec.height, 0);
  // The frame buffer address is that of the host vector, and its size is in bytes: 1024 x 768
  // pixels of 4 bytes are 3145728.
  o->mode = {
      1, 0, &o->info, sizeof o->info, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(o->frame.data()), o->frame.size() * 4};
  o->gop.proto = {Output::QueryMode, Output::SetMode, Output::Blt, &o->mode};
  o->gop.owner = o.get();
  o->textMode = {1, 0, 0x07, 0, 0, TRUE};
  o->text.proto = {Output::TextReset,    Output::OutputString, Output::OutputString, Output::TextQueryMode,
                   Output::TextSetMode,  Output::SetAttribute, Output::ClearScreen,  Output::SetCursorPosition,
                   Output::EnableCursor, &o->textMode};
  o->text.owner = o.get();
  const dp::Bytes path = dp::Append(DevicePathOf(controller), nodes::AcpiAdr(adr));
  o->pathText = fmt::format("{}/AcpiAdr(0x{:X})", dp::ToText(DevicePathOf(controller)), adr);
  EFI_HANDLE child = CreateChild(
      controller, EFI_PCI_IO_PROTOCOL_GUID, path,
      {{&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &o->gop.proto}, {&EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &o->text.proto}});
  if (!child) return EFI_OUT_OF_RESOURCES;
  NameChild(controller, child, u"Display Output");
  // The move passes on ownership without changing the Output's address, which the child's
  // protocols already use.
  outputs_.push_back(std::move(o));
  return EFI_SUCCESS;
}

// Starts the output named by the path, all outputs for a null path when none runs yet, or no
// output for End. Every call is recorded with its status, failed ones included.
EFI_STATUS DisplayOutputDriver::Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  void *iface = nullptr;
  PciFunction *f = nullptr;
  if (Bs()->OpenProtocol(controller, &EFI_PCI_IO_PROTOCOL_GUID, &iface, image_, controller,
                         EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS)
    f = PciFunction::From(static_cast<EFI_PCI_IO_PROTOCOL *>(iface));
  EFI_STATUS status = EFI_UNSUPPORTED;
  std::string what = "no output";
  if (f && f->Spec().kind == PciKind::DisplayOutputs) {
    const int named = OutputNamed(*f, remaining);
    // Must be read before Manage is called below, since the status depends on whether this call
    // was the first.
    const bool first = !Manages(controller);
    // Tested before PCI I/O is opened, so an unknown output name leaves the controller untouched.
    if (named == -2) {
      status = EFI_INVALID_PARAMETER;
    } else if (first && OpenByDriver(controller, EFI_PCI_IO_PROTOCOL_GUID, &iface) != EFI_SUCCESS) {
      status = EFI_ACCESS_DENIED;
    } else {
      if (first) {
        const auto &spec = f->Spec();
        Manage(controller, spec.name.empty() ? (spec.embedded ? u"Onboard Graphics" : u"Add-in Graphics") : spec.name);
      }
      // Stays empty for an End path, and for a null path when an output is already running.
      std::vector<uint32_t> wanted;
      if (named >= 0) {
        wanted.push_back(f->Spec().outputs[static_cast<size_t>(named)]);
      } else if (remaining == nullptr && !AnyStarted(controller)) {
        wanted = f->Spec().outputs;
      }
      // A first start succeeds even with no output wanted, because the controller itself is now
      // managed. A later call that wants nothing reports EFI_ALREADY_STARTED.
      status = first || !wanted.empty() ? EFI_SUCCESS : EFI_ALREADY_STARTED;
      std::vector<std::string> made;
      for (uint32_t adr : wanted) {
        // A failure changes the returned status only when this output was asked for by name. When
        // starting all of them, the others are still tried and the trace lists those that were
        // made.
        EFI_STATUS s = StartOutput(controller, *f, adr);
        if (s == EFI_SUCCESS)
          made.push_back(fmt::format("AcpiAdr(0x{:X})", adr));
        else if (named >= 0)
          status = s;
      }
      if (!made.empty()) {
        what.clear();
        for (const auto &m : made) what += (what.empty() ? "" : ", ") + m;
      }
    }
  }
  components::RecordCall(
      "Display", "Start",
      fmt::format("{} remaining {}: {}", dp::ToText(DevicePathOf(controller)), RemainingText(remaining), what), status);
  return status;
}

}  // namespace sim::devices
