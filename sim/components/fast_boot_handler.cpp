/*
 * Answers the boot driver's fast-boot call according to the scenario. Run first decides whether
 * the call is a hand-off, by looking for the launch protocol and then reading the boot flow
 * variable; if either test fails it answers EFI_NOT_FOUND. On a hand-off the mode picks one of
 * three endings. Ways out that return a status go through Done, which traces and stores the call.
 */
#include "sim/components/fast_boot_handler.h"

#include <fmt/format.h>

#include "sim/components/component_trace.h"
#include "sim/platform.h"

namespace sim::components {
namespace {

// Run takes no argument, so the thunk finds its object here; the newest handler wins.
FastBootHandler *gActive = nullptr;

}  // namespace

FastBootHandler::FastBootHandler(Platform &platform, FastBootHandlerSpec spec) : platform_(platform), spec_(spec) {
  protocol_.Run = RunThunk;
  gActive = this;
  platform_.OnEveryBoot([this](Platform &p) {
    // Emptied at the start of each boot, so Calls() never mixes two boots.
    calls_.clear();
    p.AddHandle({{FastBootHandlerGuid, &protocol_}});
  });
}

FastBootHandler::~FastBootHandler() {
  if (gActive == this) gActive = nullptr;
}

EFI_STATUS EFIAPI FastBootHandler::RunThunk() { return gActive ? gActive->Run() : EFI_NOT_READY; }

EFI_STATUS FastBootHandler::Done(Call call) {
  RecordCall("FastBootHandler", "Run", fmt::format("at TPL {}: {}", call.tpl, call.action), call.status);
  // Copied out first, because the move on the next line gives the record away.
  const EFI_STATUS status = call.status;
  calls_.push_back(std::move(call));
  return status;
}

EFI_STATUS FastBootHandler::Run() {
  Call call{platform_.Events().CurrentTpl(), false, "", EFI_SUCCESS};
  // Both callers run it from the boot flow, which runs at TPL_APPLICATION.
  if (call.tpl != TPL_APPLICATION) platform_.ReportMisuse(fmt::format("FastBootHandler called at TPL {}", call.tpl));
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  void *interface = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&FastBootLaunchProtocolGuid, nullptr, &interface)) || interface == nullptr) {
    call.action = "no launch protocol, not a hand-off";
    call.status = EFI_NOT_FOUND;
    return Done(std::move(call));
  }
  UINT32 bootFlow = 0;
  UINTN size = sizeof(bootFlow);
  const EFI_STATUS read = platform_.RuntimeServicesTable()->GetVariable(const_cast<CHAR16 *>(BootFlowVariableName),
                                                                        const_cast<EFI_GUID *>(&BootFlowVariableGuid),
                                                                        nullptr, &size, &bootFlow);
  // The value must be exactly 4 bytes. A shorter variable reads without error but leaves size
  // below 4, and a longer one fails with EFI_BUFFER_TOO_SMALL; neither counts as a hand-off.
  if (EFI_ERROR(read) || size != sizeof(bootFlow) || bootFlow != BootFlowHandOff) {
    call.action = EFI_ERROR(read) ? "no \"BootFlow\", not a hand-off"
                                  : fmt::format("\"BootFlow\" is {}, not a hand-off", bootFlow);
    call.status = EFI_NOT_FOUND;
    return Done(std::move(call));
  }
  call.handOff = true;
  auto *launch = static_cast<FastBootLaunchProtocol *>(interface);
  switch (spec_.mode) {
    case FastBootHandlerMode::Return:
      call.action = "returns";
      call.status = spec_.result;
      return Done(std::move(call));
    case FastBootHandlerMode::TakeOver: {
      call.action = "takes the launch over";
      // The call is stored before EndBoot, since within a boot EndBoot does not come back and the
      // record would be lost.
      Done(std::move(call));
      BootEnd end;
      end.kind = BootEnd::Kind::LoaderTookOver;
      end.loaderPath = kFastBootHandlerBoot;
      platform_.EndBoot(std::move(end));
      return EFI_SUCCESS;  // outside a boot EndBoot returns
    }
    case FastBootHandlerMode::Launch:
      break;
  }
  if (spec_.connectConsoleIn) {
    const EFI_STATUS s = launch->ConnectConsoleIn();
    RecordCall("FastBootHandler", "ConnectConsoleIn", "", s);
  }
  // A launch that works does not come back; one that returns is reported.
  RecordCall("FastBootHandler", "Launch", fmt::format("IsFastBootLaunched {}", launch->IsFastBootLaunched()),
             EFI_SUCCESS);
  // A launch that does not return leaves no entry in calls_, just the trace line above. If it
  // returns, its status becomes the handler's answer, and IsFastBootLaunched is asked again
  // because Launch may have changed it.
  call.status = launch->Launch();
  call.action = fmt::format("Launch returned, IsFastBootLaunched {}", launch->IsFastBootLaunched());
  return Done(std::move(call));
}

}  // namespace sim::components
