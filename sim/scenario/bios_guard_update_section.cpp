/*
 * Builds the simulated parts of a BIOS Guard update and hooks them into each boot of the platform.
 * ApplyBiosGuardUpdateSection creates them once from the section, then registers a boot callback
 * that installs the ones the section asks for and ties the update tool to an image. When that
 * image runs, RunUpdateTool looks through the firmware management instances for the BIOS image and
 * passes the package to its SetImage. Results go to the platform's record under "UpdateTool", so a
 * scenario can be judged by that record.
 */
#include <fmt/format.h>

#include <memory>
#include <string>

#include "sim/components/bios_guard_platform.h"
#include "sim/components/bios_guard_validation.h"
#include "sim/components/firmware_management.h"
#include "sim/components/smm_communication.h"
#include "sim/platform.h"
#include "sim/scenario/bios_guard_update_scenario.h"

namespace sim::scenario {

namespace {

// Everything the section builds, kept alive by the platform's per-boot
// callback.
struct BiosGuardUpdateMachine {
  std::vector<std::unique_ptr<components::FirmwareManagementModel>> instances;
  std::unique_ptr<components::SmmCommunicationModel> communication;
  std::unique_ptr<components::BiosGuardValidationService> validation;
  std::unique_ptr<components::BiosGuardPlatformModel> biosGuard;
};

// A field update application: finds the firmware management instance of
// the BIOS image and hands it the package, reporting what it is told.
EFI_STATUS EFIAPI ToolProgress(UINTN Completion) {
  // The protocol passes a progress callback no context pointer, so the platform has to come from
  // the current-platform lookup; without one the call is accepted and not recorded.
  if (Platform *p = Platform::CurrentOrNull()) p->Record("UpdateTool", fmt::format("progress {}", Completion), 0);
  return EFI_SUCCESS;
}

EFI_STATUS RunUpdateTool(Platform &p, const std::vector<uint8_t> &package) {
  EFI_BOOT_SERVICES *bs = p.SystemTable()->BootServices;
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status =
      bs->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID, nullptr, &count, &handles);
  if (EFI_ERROR(status)) {
    p.Record("UpdateTool", "no firmware management instance", status);
    return status;
  }
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL *bios = nullptr;
  // Stops at the first match, so with two BIOS instances the one listed first gets the package.
  for (UINTN i = 0; i < count && bios == nullptr; ++i) {
    void *interface = nullptr;
    // A handle that does not give up its protocol is passed over and the search goes on.
    if (bs->HandleProtocol(handles[i], &EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID, &interface) != EFI_SUCCESS) continue;
    auto *fmp = static_cast<EFI_FIRMWARE_MANAGEMENT_PROTOCOL *>(interface);
    EFI_FIRMWARE_IMAGE_DESCRIPTOR descriptor{};
    // There is room for one descriptor only. An instance that needs more fails GetImageInfo and is
    // not chosen.
    UINTN size = sizeof(descriptor);
    UINT32 version = 0, packageVersion = 0;
    UINT8 descriptors = 0;
    UINTN descriptorSize = 0;
    CHAR16 *name = nullptr;
    if (fmp->GetImageInfo(fmp, &size, &descriptor, &version, &descriptors, &descriptorSize, &packageVersion, &name) ==
            EFI_SUCCESS &&
        descriptors > 0 && descriptor.ImageTypeId == BiosImageTypeGuid)
      bios = fmp;
    // The name is pool memory that the caller owns, so it is freed whether or not this instance
    // matched.
    if (name) bs->FreePool(name);
  }
  bs->FreePool(handles);
  if (bios == nullptr) {
    p.Record("UpdateTool", "no BIOS image instance", EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  CHAR16 *reason = nullptr;
  status = bios->SetImage(bios, 1, package.data(), package.size(), nullptr, ToolProgress, &reason);
  std::string text = fmt::format("SetImage of {} bytes", package.size());
  if (reason != nullptr) {
    std::string ascii;
    // The record takes plain ASCII: a UCS-2 character from 0x80 up becomes '?', so "né" is
    // recorded as "n?".
    for (const CHAR16 *c = reason; *c; ++c) ascii += static_cast<char>(*c < 0x80 ? *c : '?');
    text += fmt::format(", abort reason \"{}\"", ascii);
    bs->FreePool(reason);
  }
  p.Record("UpdateTool", text, status);
  return status;
}

}  // namespace

void ApplyBiosGuardUpdateSection(const BiosGuardUpdateScenario &section, Platform &platform,
                                 devices::SpiController &controller) {
  // Shared, because the boot callback below holds a copy; that copy keeps the components alive
  // after this function returns.
  auto machine = std::make_shared<BiosGuardUpdateMachine>();
  for (const EFI_GUID &type : section.firmwareManagement)
    machine->instances.push_back(std::make_unique<components::FirmwareManagementModel>(platform, type));
  machine->communication = std::make_unique<components::SmmCommunicationModel>(platform);
  machine->validation = std::make_unique<components::BiosGuardValidationService>(platform, section.validationKey);
  machine->validation->ForceStatus(section.validationStatus);
  if (section.validation)
    machine->communication->AddHandler(BiosGuardValidateHandlerGuid, machine->validation->Handler());
  machine->biosGuard = std::make_unique<components::BiosGuardPlatformModel>(platform, controller, section.biosGuard);
  for (unsigned b : section.failBlocks) machine->biosGuard->FailBlock(b);
  if (section.noStatusFrom) machine->biosGuard->LeaveNoStatus(*section.noStatusFrom);
  // Only the address is kept. The section must stay in place, unmoved, for as long as the platform
  // can boot, since the callback and the tool read its flags and package through it.
  const BiosGuardUpdateScenario *s = &section;
  platform.OnEveryBoot([machine, s](Platform &p) {
    for (auto &fmp : machine->instances) fmp->Install();
    if (s->smmCommunication) machine->communication->Install();
    if (s->platformProtocol) machine->biosGuard->Install();
    auto tool = ImageBehaviour::Host("update tool", [s](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
      return RunUpdateTool(*Platform::CurrentOrNull(), s->package);
    });
    if (s->toolFile) p.Images().SetBehaviourForFvFile(*s->toolFile, tool);
    if (!s->toolImage.empty()) p.Images().SetBehaviour(s->toolImage, tool);
  });
}

}  // namespace sim::scenario
