/*
 * Plays the trusted-device driver: at every boot it publishes its protocols again, and it answers
 * calls from fixed settings while keeping what it was asked. The service and console path entries
 * get no interface pointer, so they work through active_, a shared pointer set by the constructor.
 * PCI controllers are handled apart: a protocol notification runs OnPciIo, which marks the
 * controllers listed in the settings.
 */
#include "sim/components/trusted_devices.h"

#include <fmt/format.h>

#include "sim/components/component_trace.h"
#include "sim/platform.h"
#include "uefi/protocol/pci_io.h"

namespace sim::components {

namespace {
uint8_t connectMarker;  // TrustedConnectProtocol carries no members anyone calls
}

TrustedDevices::TrustedDevices(Platform &platform, TrustedDeviceSettings settings)
    : platform_(platform), settings_(std::move(settings)) {
  info_[TrustedDeviceModeOffset] = settings_.mode;
  service_.ConsoleConnectWanted = &ConsoleConnectWantedThunk;
  service_.Configure = &ConfigureThunk;
  paths_.GetConsolePath = &GetConsolePathThunk;
  paths_.PathAvailable = &PathAvailableThunk;
  active_ = this;
  // The callback holds this, so the object must be alive whenever a boot runs it.
  platform_.OnEveryBoot([this](Platform &p) {
    p.AddHandle({{TrustedDeviceInfoProtocolGuid, info_.data()}});
    p.AddHandle({{TrustedDeviceServiceProtocolGuid, &service_}});
    if (settings_.consolePath) p.AddHandle({{TrustedConsolePathProtocolGuid, &paths_}});
    // A null interface is enough here: the handle only shows that the protocol is present.
    if (settings_.inputFilter) p.AddHandle({{TrustedInputFilterProtocolGuid, nullptr}});
    // Cleared first because an event belongs to the boot that created it; with no controllers to
    // mark, none is made.
    pciWatch_ = nullptr;
    if (settings_.connect.empty()) return;
    EFI_BOOT_SERVICES *bs = p.BootServices();
    if (bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnPciIo, this, &pciWatch_) == EFI_SUCCESS)
      bs->RegisterProtocolNotify(&EFI_PCI_IO_PROTOCOL_GUID, pciWatch_, &pciRegistration_);
  });
}

TrustedDevices::~TrustedDevices() {
  // A newer instance may have taken over active_, and destroying the older one must not disconnect
  // it.
  if (active_ == this) active_ = nullptr;
}

void EFIAPI TrustedDevices::OnPciIo(EFI_EVENT, void *Context) {
  auto *self = static_cast<TrustedDevices *>(Context);
  EFI_BOOT_SERVICES *bs = self->platform_.BootServices();
  // One notification can stand for several new handles, so the loop takes one handle per pass
  // until LocateHandle finds no more. The size is set afresh on each pass because the call may
  // rewrite it.
  for (;;) {
    UINTN size = sizeof(EFI_HANDLE);
    EFI_HANDLE handle = nullptr;
    if (bs->LocateHandle(ByRegisterNotify, nullptr, self->pciRegistration_, &size, &handle) != EFI_SUCCESS) return;
    void *iface = nullptr;
    if (bs->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &iface) != EFI_SUCCESS) continue;
    auto *io = static_cast<EFI_PCI_IO_PROTOCOL *>(iface);
    UINTN seg = 0, bus = 0, dev = 0, fn = 0;
    if (io->GetLocation(io, &seg, &bus, &dev, &fn) != EFI_SUCCESS) continue;
    // The segment isn't compared: an entry {0, 20, 0} matches device 20, function 0 on bus 0 of
    // any segment.
    for (const auto &at : self->settings_.connect)
      if (at[0] == bus && at[1] == dev && at[2] == fn)
        bs->InstallProtocolInterface(&handle, &TrustedConnectProtocolGuid, EFI_NATIVE_INTERFACE, &connectMarker);
  }
}

void TrustedDevices::CheckTpl(const char *call) {
  const EFI_TPL tpl = platform_.Events().CurrentTpl();
  if (tpl != TPL_APPLICATION) platform_.ReportMisuse(fmt::format("TrustedDevices.{} called at TPL {}", call, tpl));
}

BOOLEAN EFIAPI TrustedDevices::ConsoleConnectWantedThunk(UINT8 Mode) {
  TrustedDevices *self = active_;
  if (self == nullptr) return FALSE;
  self->CheckTpl("ConsoleConnectWanted");
  self->connectAsked_.push_back(Mode);
  RecordCall("TrustedDevices", "ConsoleConnectWanted",
             fmt::format("mode {}: {}", Mode, self->settings_.connectConsoles ? "TRUE" : "FALSE"), EFI_SUCCESS);
  return self->settings_.connectConsoles ? TRUE : FALSE;
}

EFI_STATUS EFIAPI TrustedDevices::ConfigureThunk(UINT32 Base, UINT32 Length, UINT8 Mode, UINT8 Flags) {
  TrustedDevices *self = active_;
  if (self == nullptr) return EFI_NOT_READY;
  self->CheckTpl("Configure");
  self->configure_.push_back({Base, Length, Mode, Flags, self->platform_.Events().CurrentTpl()});
  RecordCall("TrustedDevices", "Configure",
             fmt::format("0x{:08X}, 0x{:08X}, mode {}, flags 0x{:02X}", Base, Length, Mode, Flags),
             self->settings_.configure);
  return self->settings_.configure;
}

BOOLEAN EFIAPI TrustedDevices::PathAvailableThunk() {
  TrustedDevices *self = active_;
  if (self == nullptr) return FALSE;
  RecordCall("TrustedDevices", "PathAvailable", self->settings_.consolePathAvailable ? "TRUE" : "FALSE", EFI_SUCCESS);
  return self->settings_.consolePathAvailable ? TRUE : FALSE;
}

BOOLEAN EFIAPI TrustedDevices::GetConsolePathThunk(EFI_DEVICE_PATH_PROTOCOL **Path) {
  TrustedDevices *self = active_;
  // The caller's pointer is written only when there's a path to give; the refusals here leave it
  // alone and go untraced.
  if (self == nullptr || Path == nullptr || !self->settings_.consolePath) return FALSE;
  *Path = self->platform_.KeepPath(*self->settings_.consolePath);
  RecordCall("TrustedDevices", "GetConsolePath", dp::ToText(*Path), EFI_SUCCESS);
  return TRUE;
}

}  // namespace sim::components
