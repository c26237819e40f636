/*
 * Serves GopPlatformProtocol from a settings record. At each boot start the constructor's callback
 * either installs the protocol at once or arms a notification, and OnGraphicsOutput then installs
 * it. The thunks reach the object through active_, not through This, which they only compare with
 * the expected pointer. SetCurrentThunk changes the settings that GetCurrentThunk reads, and
 * nothing here resets them, so a value set in one boot is still there in the next.
 */
#include "sim/components/gop_platform.h"

#include <fmt/format.h>

#include "sim/components/component_trace.h"
#include "sim/platform.h"
#include "uefi/protocol/graphics_output.h"

namespace sim::components {

GopPlatform::GopPlatform(Platform &platform, GopPlatformSettings settings) : platform_(platform), settings_(settings) {
  protocol_.Revision = settings_.revision;
  protocol_.GetMaximum = &GetMaximumThunk;
  protocol_.GetCurrent = &GetCurrentThunk;
  protocol_.SetCurrent = &SetCurrentThunk;
  // The object built last takes all calls; Check then rejects the interface pointer of an earlier
  // one.
  active_ = this;
  platform_.OnEveryBoot([this](Platform &p) {
    watch_ = nullptr;
    if (!settings_.withGraphicsOutput) {
      Install();
      return;
    }
    EFI_BOOT_SERVICES *bs = p.BootServices();
    if (bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnGraphicsOutput, this, &watch_) == EFI_SUCCESS)
      bs->RegisterProtocolNotify(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, watch_, &registration_);
  });
}

GopPlatform::~GopPlatform() {
  if (active_ == this) active_ = nullptr;
}

void GopPlatform::Install() { platform_.AddHandle({{GopPlatformProtocolGuid, &protocol_}}); }

void EFIAPI GopPlatform::OnGraphicsOutput(EFI_EVENT Event, void *Context) {
  auto *self = static_cast<GopPlatform *>(Context);
  void *gop = nullptr;
  // Asking with the registration finds only an output that is new to this notification; with none,
  // the event stays open and waits for the next.
  if (self->platform_.BootServices()->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, self->registration_, &gop) !=
      EFI_SUCCESS)
    return;
  // Closing the event makes this a one-time step: a second graphics output in the same boot
  // installs nothing more.
  self->platform_.BootServices()->CloseEvent(Event);
  self->watch_ = nullptr;
  self->Install();
}

bool GopPlatform::Check(GopPlatformProtocol *This, const char *call) {
  if (This == &protocol_) return true;
  platform_.ReportMisuse(fmt::format("GopPlatform.{} called with another interface pointer", call));
  return false;
}

EFI_STATUS EFIAPI GopPlatform::GetMaximumThunk(GopPlatformProtocol *This, UINT32 *Maximum) {
  GopPlatform *self = active_;
  if (self == nullptr) return EFI_NOT_READY;
  // Check runs first, so a wrong This is reported even when Maximum is null too. A configured
  // error leaves *Maximum untouched, yet the log below still shows the configured maximum.
  EFI_STATUS status = !self->Check(This, "GetMaximum") || !Maximum ? EFI_INVALID_PARAMETER : self->settings_.getMaximum;
  if (status == EFI_SUCCESS) *Maximum = self->settings_.maximum;
  const EFI_TPL tpl = self->platform_.Events().CurrentTpl();
  self->calls_.push_back({Call::Kind::GetMaximum, self->settings_.maximum, tpl});
  RecordCall("GopPlatform", "GetMaximum", fmt::format("maximum {}, TPL {}", self->settings_.maximum, tpl), status);
  return status;
}

EFI_STATUS EFIAPI GopPlatform::GetCurrentThunk(GopPlatformProtocol *This, UINT32 *Current) {
  GopPlatform *self = active_;
  if (self == nullptr) return EFI_NOT_READY;
  EFI_STATUS status = !self->Check(This, "GetCurrent") || !Current ? EFI_INVALID_PARAMETER : self->settings_.getCurrent;
  if (status == EFI_SUCCESS) *Current = self->settings_.current;
  const EFI_TPL tpl = self->platform_.Events().CurrentTpl();
  self->calls_.push_back({Call::Kind::GetCurrent, self->settings_.current, tpl});
  RecordCall("GopPlatform", "GetCurrent", fmt::format("current {}, TPL {}", self->settings_.current, tpl), status);
  return status;
}

EFI_STATUS EFIAPI GopPlatform::SetCurrentThunk(GopPlatformProtocol *This, UINT32 Value) {
  GopPlatform *self = active_;
  if (self == nullptr) return EFI_NOT_READY;
  EFI_STATUS status = EFI_SUCCESS;
  // The maximum itself is allowed: with maximum 3, a value of 3 is stored, while 4 answers
  // EFI_UNSUPPORTED and leaves current as it was.
  if (!self->Check(This, "SetCurrent"))
    status = EFI_INVALID_PARAMETER;
  else if (Value > self->settings_.maximum)
    status = EFI_UNSUPPORTED;
  if (status == EFI_SUCCESS) self->settings_.current = Value;
  const EFI_TPL tpl = self->platform_.Events().CurrentTpl();
  self->calls_.push_back({Call::Kind::SetCurrent, Value, tpl});
  RecordCall("GopPlatform", "SetCurrent", fmt::format("value {}, TPL {}", Value, tpl), status);
  return status;
}

}  // namespace sim::components
