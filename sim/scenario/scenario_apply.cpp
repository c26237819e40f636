// Turns a Scenario into a running platform description.
#include <fmt/format.h>

#include <cstring>

#include "sim/core/image_service.h"
#include "sim/fv/firmware_volume.h"
#include "sim/hob/hob_builder.h"
#include "sim/platform.h"
#include "sim/scenario/scenario.h"
#include "uefi/protocol/firmware_volume.h"

namespace sim::scenario {
namespace {

// Each controller is first placed by the builder for its kind, and then the scenario's entry is
// laid over the result.
void AddControllers(const Scenario &s, devices::Devices &devices) {
  for (const auto &c : s.controllers) {
    devices::PciFunctionSpec *spec = nullptr;
    switch (c.kind) {
      case devices::PciKind::Sata:
        spec = devices.AddSata(c.device, c.function).spec;
        break;
      case devices::PciKind::Nvme:
        spec = devices.AddNvme(c.device, c.function).spec;
        break;
      case devices::PciKind::UsbHost:
        // Programming interface 0x20 is EHCI in the PCI class codes; any other value gets an xHCI
        // controller.
        spec = (c.progIf == 0x20 ? devices.AddEhci(c.device, c.function) : devices.AddXhci(c.device, c.function)).spec;
        break;
      case devices::PciKind::Nic:
        spec = &devices.AddNic(c.device, c.function, c.network);
        break;
      case devices::PciKind::Display:
        spec = &devices.AddDisplay(c.embedded, c.device, c.function);
        break;
      default:
        spec = &devices.AddPci(c);
        break;
    }
    // The builders place the function; the rest is what the file said.
    if (c.kind != devices::PciKind::Generic) {
      // The assignment below replaces the whole spec, so the builder's placement, IDs, class codes
      // and register blocks are saved first and put back. A field not restored here takes the
      // scenario's value. Generic functions skip this because AddPci was given the entire entry.
      auto keep = *spec;
      *spec = c;
      spec->bus = keep.bus;
      spec->device = keep.device;
      spec->function = keep.function;
      spec->parentBridge = keep.parentBridge;
      spec->vendorId = keep.vendorId;
      spec->deviceId = keep.deviceId;
      spec->baseClass = keep.baseClass;
      spec->subClass = keep.subClass;
      spec->progIf = keep.progIf;
      spec->kind = keep.kind;
      // Register blocks sit where the board decodes them.
      spec->barBase = keep.barBase;
      spec->barSize = keep.barSize;
    }
  }
  if (s.ps2Keyboard) devices.AddPs2Keyboard();
  for (const auto &d : s.hostDirectories) devices.AddHostDirectory(d);
}

ImageBehaviour MakeBehaviour(const BehaviourSpec &b, const ScenarioHooks &hooks) {
  switch (b.kind) {
    case BehaviourSpec::Kind::OsLoader:
      return ImageBehaviour::OsLoader(true);
    case BehaviourSpec::Kind::OsLoaderNoExit:
      return ImageBehaviour::OsLoader(false);
    case BehaviourSpec::Kind::ReturnStatus:
      return ImageBehaviour::ReturnStatus(b.status);
    case BehaviourSpec::Kind::InstallProtocol: {
      // Static, because the interface pointer is used after this function returns; every protocol
      // installed this way shares the one buffer.
      static uint8_t dummy[64];  // vendor protocols whose members nobody calls
      return ImageBehaviour::InstallProtocol(b.protocol, dummy);
    }
    case BehaviourSpec::Kind::Entry:
      // at() throws for an unknown name; ApplyScenario has already checked the names of all volume
      // files before any behaviour is made.
      return ImageBehaviour::Entry(hooks.entryPoints.at(b.entry));
  }
  return ImageBehaviour::ReturnStatus(EFI_SUCCESS);
}

}  // namespace

// The entry point names are checked before anything is changed, so a false return leaves the
// platform and devices untouched. The callbacks registered here refer to s without copying it, so
// the scenario must outlive every boot of the platform; hooks is copied.
bool ApplyScenario(const Scenario &s, Platform &platform, devices::Devices &devices, const ScenarioHooks &hooks,
                   std::string *error) {
  for (const auto &fv : s.volumes)
    for (const auto &f : fv.files)
      if (f.behaviour && f.behaviour->kind == BehaviourSpec::Kind::Entry &&
          !hooks.entryPoints.count(f.behaviour->entry)) {
        if (error) *error = fmt::format("{}: no entry point named '{}' is available", s.path, f.behaviour->entry);
        return false;
      }
  // Non-volatile variables are preloaded once, here, so that later boots keep what the firmware
  // wrote. The volatile ones are preloaded in the callback below, at every boot.
  for (const auto &v : s.variables)
    if (v.attributes & EFI_VARIABLE_NON_VOLATILE) platform.Variables().Preload(v.name, v.guid, v.attributes, v.data);
  // The image service starts empty at every boot, so what each image does is
  // told again at each one.
  platform.OnEveryBoot([&s, hooks](Platform &p) {
    for (const auto &fv : s.volumes)
      for (const auto &f : fv.files)
        if (f.behaviour) p.Images().SetBehaviourForFvFile(f.name, MakeBehaviour(*f.behaviour, hooks));
  });
  AddControllers(s, devices);
  // Every board has these; the boot driver measures its timer at start-up.
  devices.AddPmTimer();
  devices.AddCpuMsrs();
  if (s.spiFlash) ApplySpiFlashSection(*s.spiFlash, platform, devices.AddCpuMsrs());
  if (s.usbStack) ApplyUsbStackSection(*s.usbStack, platform, devices);
  // Install comes after the controllers, the timer, the MSRs and the optional SPI flash and USB
  // sections have been added.
  devices.Install();

  const Scenario *scenario = &s;
  platform.OnEveryBoot([scenario](Platform &p) {
    for (const auto &v : scenario->variables)
      if (!(v.attributes & EFI_VARIABLE_NON_VOLATILE)) p.Variables().Preload(v.name, v.guid, v.attributes, v.data);
    HobBuilder hobs(scenario->bootMode);
    // A copy, because the volumes' areas are appended below; adding them to the scenario itself
    // would pile them up from boot to boot.
    std::vector<FirmwareArea> areas = scenario->firmwareAreas;
    for (const auto &fv : scenario->volumes) {
      FvSpec spec;
      spec.name = fv.name;
      for (const auto &f : fv.files) {
        FvFileSpec file;
        file.name = f.name;
        file.type = f.type;
        // A file with an image gets a PE32 section and no raw one; without an image it gets a raw
        // section, even if the payload is empty. Every file thus has at least one section, with
        // the user interface name optional.
        if (!f.image.empty()) file.sections.push_back(FvSection::Pe32(f.image));
        if (!f.uiName.empty()) file.sections.push_back(FvSection::UserInterface(f.uiName));
        if (f.image.empty()) file.sections.push_back(FvSection::Raw(f.raw));
        spec.files.push_back(std::move(file));
      }
      // The volume has to be added first: its base and length go into both the HOB and the trusted
      // area entry.
      FirmwareVolume &volume = p.AddFirmwareVolume(spec);
      hobs.Fv(volume.Base(), volume.Length());
      // The platform's own volumes are trusted areas, so images in them are
      // firmware images.
      if (fv.trusted)
        areas.push_back({fv.name.value_or(EFI_GUID{}), volume.Base(), static_cast<uint32_t>(volume.Length()),
                         kFirmwareAreaTrusted});
    }
    for (const auto &h : scenario->hobs) hobs.GuidHob(h.guid, h.data);
    // With neither listed areas nor trusted volumes, no firmware area table HOB is produced at
    // all.
    if (!areas.empty()) {
      hobs.GuidHob(kFirmwareAreaTableGuid, FirmwareAreaTableData(areas));
    }
    p.SetHobList(hobs.Build());
    static uint8_t vendorInterface[64];
    for (const auto &g : scenario->protocols) p.AddHandle({{g, vendorInterface}});
  });
  return true;
}

// Returns one status per entry of dispatchOrder, in the same order. A driver that fails does not
// stop the ones after it.
std::vector<EFI_STATUS> DispatchDrivers(const Scenario &s, Platform &platform) {
  std::vector<EFI_STATUS> results;
  auto *bs = platform.BootServices();
  for (const EFI_GUID &name : s.dispatchOrder) {
    EFI_STATUS status = EFI_NOT_FOUND;
    // The volumes are looked up again for each driver, so one that an earlier driver installed is
    // searched too. The first volume holding the file wins.
    for (EFI_HANDLE h : platform.Protocols().HandlesWith(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID)) {
      auto *fv2 = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(
          platform.Protocols().Find(h, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID));
      UINTN size = 0;
      EFI_FV_FILETYPE type = 0;
      EFI_FV_FILE_ATTRIBUTES attrs = 0;
      UINT32 auth = 0;
      // With a null buffer pointer ReadFile reports only size and type, so this merely asks
      // whether the volume has the file.
      if (fv2->ReadFile(fv2, &name, nullptr, &size, &type, &attrs, &auth) != EFI_SUCCESS) continue;
      auto *volumePath =
          static_cast<EFI_DEVICE_PATH_PROTOCOL *>(platform.Protocols().Find(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
      dp::Bytes path = dp::Append(volumePath, dp::FvFile(name));
      EFI_HANDLE image = nullptr;
      // No source buffer is passed, so LoadImage finds the image through the path: the volume's
      // device path followed by a node with the file's GUID.
      status = bs->LoadImage(FALSE, platform.CoreImageHandle(), platform.KeepPath(path), nullptr, 0, &image);
      if (!EFI_ERROR(status)) status = bs->StartImage(image, nullptr, nullptr);
      break;
    }
    // This is EFI_NOT_FOUND if no volume had the file, the load error if loading failed, and
    // otherwise what StartImage returned.
    results.push_back(status);
  }
  return results;
}

}  // namespace sim::scenario
