/*
 * Builds a simulated UEFI machine from a scenario and runs boots on it. Entry points are
 * registered first, then Build sets up once what lasts across boots: non-volatile variables,
 * devices, components and PCD values. Before each boot PrepareBoot fills in the state that starts
 * empty: image behaviours, volatile variables, firmware volumes and HOBs. RunBoot then runs a
 * caller's function inside the boot, while Boot dispatches the scenario's drivers and calls the
 * BDS entry. During Boot the guest calls back through the step hook, and BeforeStep and EndStep
 * turn those calls into step events for the observers.
 */
#include "sim/machine/machine.h"

#include <fmt/format.h>

#include <cstring>
#include <type_traits>

#include "sim/components/capsule_hook.h"
#include "sim/components/capsule_images.h"
#include "sim/components/fast_boot_handler.h"
#include "sim/components/fast_boot_hook.h"
#include "sim/components/fast_boot_policy.h"
#include "sim/components/platform_control.h"
#include "sim/components/smbios_protocol.h"
#include "sim/components/memory_type_information.h"
#include "sim/components/legacy_bios.h"
#include "sim/components/pre_discovery_hook.h"
#include "sim/components/raid_controller.h"
#include "sim/components/secure_boot_service.h"
#include "sim/components/usb_policy_protocol.h"
#include "sim/core/image_service.h"
#include "sim/devices/chipset_register.h"
#include "sim/devices/debug_scratch.h"
#include "sim/devices/extended_cmos.h"
#include "sim/crypto/signature_service.h"
#include "sim/fv/firmware_volume.h"
#include "sim/hob/firmware_area_table.h"
#include "sim/scenario/chipset_console_section.h"
#include "sim/scenario/spi_flash_scenario.h"
#include "sim/scenario/usb_stack_scenario.h"
#include "uefi/protocol/bds_arch.h"
#include "zynboot/bootselect_protocols.h"
#include "zynboot/pcd_tokens.h"
#include "zynboot/trace_hub.h"
#include "hw/hw.h"
#include "uefi/protocol/firmware_volume.h"

namespace sim::machine {
namespace {

ImageBehaviour MakeBehaviour(const scenario::BehaviourSpec &b,
                             const std::map<std::string, EFI_IMAGE_ENTRY_POINT> &entryPoints) {
  using Kind = scenario::BehaviourSpec::Kind;
  switch (b.kind) {
    case Kind::OsLoader:
      return ImageBehaviour::OsLoader(true);
    case Kind::OsLoaderNoExit:
      return ImageBehaviour::OsLoader(false);
    case Kind::ReturnStatus:
      return ImageBehaviour::ReturnStatus(b.status);
    case Kind::InstallProtocol: {
      // One static buffer serves all images of this kind, so the interface pointer stays valid for
      // the life of the process.
      static uint8_t dummy[64];  // vendor protocols whose members nobody calls
      return ImageBehaviour::InstallProtocol(b.protocol, dummy);
    }
    case Kind::Entry:
      // at() throws for an unknown name. Build checks the same names beforehand, so it has to
      // succeed before a boot gets here.
      return ImageBehaviour::Entry(entryPoints.at(b.entry));
    case Kind::ReportLoadOptions:
      return ImageBehaviour::ReportLoadOptions(b.status);
  }
  // Reached when b.kind matches none of the cases above; the image then just reports success.
  return ImageBehaviour::ReturnStatus(EFI_SUCCESS);
}

// The builders place each controller and give it its identity; the entry
// adds what every kind has and what its own kind has.
void ApplyCommon(const scenario::PciCommonSpec &from, devices::PciFunctionSpec &to) {
  to.name = from.name;
  to.embedded = from.embedded;
  to.rom = from.rom;
  to.romEmbedded = from.romEmbedded;
}

// Visits the variant and picks the branch by the spec's type at compile time. In the typed
// branches the device builder creates the function and returns its spec, which is then completed
// in place.
void AddController(const scenario::ControllerSpec &controller, devices::Devices &devices) {
  std::visit(
      [&](const auto &c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, scenario::SataSpec>) {
          devices::PciFunctionSpec &f = *devices.AddSata(c.device, c.function).spec;
          ApplyCommon(c, f);
          f.ideMode = c.ideMode;
          f.sataPorts = c.ports;
        } else if constexpr (std::is_same_v<T, scenario::NvmeSpec>) {
          devices::PciFunctionSpec &f = *devices.AddNvme(c.device, c.function).spec;
          ApplyCommon(c, f);
          f.nvmeSerial = c.serial;
          f.nvmeModel = c.model;
          f.namespaces = c.namespaces;
        } else if constexpr (std::is_same_v<T, scenario::UsbHostSpec>) {
          // A root port takes precedence: with one set, c.device and c.function are not used, and
          // c.ehci is passed on to choose the controller type. Otherwise ehci selects between the
          // two builders that take a position.
          devices::PciFunctionSpec &f = *(c.rootPort ? devices.AddUsbHostBehindRootPort(c.ehci, *c.rootPort)
                                          : c.ehci   ? devices.AddEhci(c.device, c.function)
                                                     : devices.AddXhci(c.device, c.function))
                                             .spec;
          ApplyCommon(c, f);
          f.usbDevices = c.devices;
        } else if constexpr (std::is_same_v<T, scenario::NicSpec>) {
          devices::PciFunctionSpec &f = devices.AddNic(c.device, c.function, c.network);
          ApplyCommon(c, f);
          f.mac = c.mac;
        } else if constexpr (std::is_same_v<T, scenario::DisplaySpec>) {
          devices::PciFunctionSpec &f = devices.AddDisplay(c.embedded, c.device, c.function);
          ApplyCommon(c, f);
          f.width = c.width;
          f.height = c.height;
          // Listing outputs changes the kind of the function; without them it keeps the kind
          // AddDisplay gave it.
          if (!c.outputs.empty()) {
            f.kind = devices::PciKind::DisplayOutputs;
            f.outputs = c.outputs;
          }
        } else {
          // The generic PCI function has no builder, so its position, IDs and class codes all come
          // from the scenario. A new spec type without a branch of its own would also land here,
          // and compiles only if it has these fields.
          devices::PciFunctionSpec f;
          ApplyCommon(c, f);
          f.bus = c.bus;
          f.device = c.device;
          f.function = c.function;
          f.vendorId = c.vendorId;
          f.deviceId = c.deviceId;
          f.baseClass = c.baseClass;
          f.subClass = c.subClass;
          f.progIf = c.progIf;
          devices.AddPci(std::move(f));
        }
      },
      controller);
}

}  // namespace

// What the guest sees as the step hook protocol. A C function pointer cannot carry a Machine, so
// BeforeStepThunk casts the protocol pointer back to this struct and reads owner. It lives on the
// heap, which keeps its address fixed while the Machine exists.
struct Machine::HookInstance {
  BdsStepHookProtocol protocol;  // first: the interface pointer is the instance
  Machine *owner;
};

Machine::Machine() : devices_(platform_), hook_(std::make_unique<HookInstance>()) {
  hook_->protocol.BeforeStep = BeforeStepThunk;
  hook_->owner = this;
  // Available without registration; AddEntryPoint with the same name replaces it.
  entryPoints_["signature_service"] = SignatureServiceEntryPoint;
  // The board's PCD database holds the dynamic tokens its drivers read, at
  // their build defaults; a scenario's [[pcd]] entries redefine them.
  for (UINTN token : {JumperLockDownPcdToken, FastBootPlatformBlockPcdToken}) platform_.Pcd().SetBool(token, false);
}

// Runs the default constructor first, so the hook and the default tokens are in place. Only a
// pointer to the scenario is kept, and it is read again at each boot, so the scenario must outlive
// the Machine.
Machine::Machine(const scenario::Scenario &scenario) : Machine() { scenario_ = &scenario; }

// Defined here, after HookInstance, because destroying the unique_ptr that holds it needs the
// complete type.
Machine::~Machine() = default;

void Machine::AddEntryPoint(std::string name, EFI_IMAGE_ENTRY_POINT entry) { entryPoints_[std::move(name)] = entry; }

// Copies the list, so the caller's buffer may go away afterwards. The key is the entry point's
// name, not an image; PrepareBoot links the list to each image whose behaviour uses that entry. A
// second call with the same name replaces the first list.
void Machine::AddImageResources(std::string entryName, std::span<const uint8_t> packageList) {
  imageResources_[std::move(entryName)].assign(packageList.begin(), packageList.end());
}

// Hooks run in the order they were added, at the end of the HOB setup of each boot. On a machine
// without a scenario, the first hook also makes PrepareBoot set a HOB list.
void Machine::AddPerBootHook(PerBootHook hook) { perBootHooks_.push_back(std::move(hook)); }

// Does its work once; later calls return true at once. The entry point names are checked before
// anything is changed, so after a failure the caller can add the missing entry point and call
// again.
bool Machine::Build(std::string *error) {
  if (built_) return true;
  if (scenario_ != nullptr) {
    const scenario::Scenario &s = *scenario_;
    for (const auto &fv : s.volumes)
      for (const auto &f : fv.files)
        if (f.behaviour && f.behaviour->kind == scenario::BehaviourSpec::Kind::Entry &&
            !entryPoints_.count(f.behaviour->entry)) {
          if (error) *error = fmt::format("{}: no entry point named '{}' is available", s.path, f.behaviour->entry);
          return false;
        }
    if (s.nonVolatileStorage) platform_.Variables().SetNonVolatileStorage(*s.nonVolatileStorage);
    // Only non-volatile variables are loaded here. Loading them at each boot would overwrite what
    // the previous boot stored; the volatile ones are left to PrepareBoot.
    for (const auto &v : s.variables)
      if (v.attributes & EFI_VARIABLE_NON_VOLATILE) platform_.Variables().Preload(v.name, v.guid, v.attributes, v.data);
    for (const auto &c : s.controllers) AddController(c, devices_);
    if (s.ps2Keyboard) devices_.AddPs2Keyboard();
    if (s.isaBridge) {
      devices::PciFunctionSpec &bridge = devices_.AddIsaBridge(s.isaBridge->device, s.isaBridge->function);
      bridge.isaFloppy = s.isaBridge->floppy;
      bridge.isaKeyboard = s.isaBridge->keyboard;
      bridge.isaMouse = s.isaBridge->mouse;
    }
    devices_.SetConsoleDriverSettings(s.consoleDrivers);
    for (const auto &d : s.hostDirectories) devices_.AddHostDirectory(d);
    // Every board has these; the boot driver measures its timer at start-up.
    devices_.AddPmTimer();
    devices_.AddCpuMsrs();
    // Null when the scenario has no SPI flash section; the BIOS Guard update below is then not
    // applied, since it needs the controller.
    devices::SpiController *spi =
        s.spiFlash ? ApplySpiFlashSection(*s.spiFlash, platform_, devices_.AddCpuMsrs()) : nullptr;
    if (s.biosGuardUpdate && spi) ApplyBiosGuardUpdateSection(*s.biosGuardUpdate, platform_, *spi);
    chipset_ = std::make_unique<ChipsetRegister>(s.chipsetRegister);
    if (s.secureBootService) {
      secureBootService_ = std::make_unique<components::SecureBootService>(platform_);
      for (unsigned entry = 0; entry < s.secureBootService->results.size(); ++entry)
        secureBootService_->SetResult(entry, s.secureBootService->results[entry]);
    }
    if (s.capsuleHook) {
      capsuleHook_ = std::make_unique<components::CapsuleHook>(platform_);
      capsuleHook_->SetResult(s.capsuleHook->result);
    }
    cmos_ = std::make_unique<ExtendedCmos>();
    for (unsigned i = 0; i < s.extendedCmos.size(); ++i) cmos_->Set(i, s.extendedCmos[i]);
    scratch_ = std::make_unique<DebugScratch>(s.scratchByte);
    if (s.smbios) {
      // The system information record is present whenever SMBIOS is; the BIOS information record
      // joins it only on request.
      std::vector<components::SmbiosRecordSpec> records = {
          components::SmbiosSystemInformation("Zyn Systems", "Simulated Board")};
      if (s.smbios->biosInformation)
        records.push_back(
            components::SmbiosBiosInformation(s.smbios->vendor, s.smbios->version, s.smbios->releaseDate));
      smbios_ = std::make_unique<components::SmbiosProtocolModel>(platform_, std::move(records));
    }
    if (s.platformControl) {
      platformControl_ = std::make_unique<components::PlatformControl>(platform_);
      platformControl_->SetResult(s.platformControl->result);
    }
    if (s.usbPolicyMode) usbPolicy_ = std::make_unique<components::UsbPolicyProtocol>(platform_, *s.usbPolicyMode);
    if (s.usbStack) ApplyUsbStackSection(*s.usbStack, platform_, devices_);
    chipsetConsole_ = std::make_unique<scenario::ChipsetConsoleComponents>(s.chipsetConsole, platform_);
    if (s.memoryTypeInformation) {
      memoryTypes_ = std::make_unique<components::MemoryTypeInformationModel>(platform_, *s.memoryTypeInformation);
      // A platform with memory type information has the reset token in its
      // PCD database; unless the scenario says otherwise it is FALSE.
      platform_.Pcd().SetBool(ResetOnMemoryTypeChangePcdToken, false);
    }
    if (s.legacyBios) legacyBios_ = std::make_unique<components::LegacyBios>(platform_, *s.legacyBios);
    if (s.raid) raidDrivers_ = std::make_unique<components::RaidDrivers>(platform_, *s.raid);
    if (s.preDiscoveryHook)
      preDiscoveryHook_ = std::make_unique<components::PreDiscoveryHook>(platform_, *s.preDiscoveryHook);
    if (s.fastBootPolicy)
      fastBootPolicy_ = std::make_unique<components::FastBootPolicyComponent>(platform_, *s.fastBootPolicy);
    if (s.fastBootHook) fastBootHook_ = std::make_unique<components::FastBootHook>(platform_, *s.fastBootHook);
    if (s.fastBootHandler)
      fastBootHandler_ = std::make_unique<components::FastBootHandler>(platform_, *s.fastBootHandler);
    // Runs after the defaults set in the constructor and for memory type information above, so
    // that a scenario's value for the same token wins.
    for (const auto &pcd : s.pcds) {
      const EFI_GUID *space = pcd.space ? &*pcd.space : nullptr;
      // The size is in bytes, with 0 for a boolean. The casts keep only the low bits: value 0x1FF
      // with size 1 is stored as 0xFF. A size not listed is stored as 64 bits.
      switch (pcd.size) {
        case 0:
          platform_.Pcd().SetBool(pcd.token, pcd.value != 0, space);
          break;
        case 1:
          platform_.Pcd().Set8(pcd.token, static_cast<uint8_t>(pcd.value), space);
          break;
        case 2:
          platform_.Pcd().Set16(pcd.token, static_cast<uint16_t>(pcd.value), space);
          break;
        case 4:
          platform_.Pcd().Set32(pcd.token, static_cast<uint32_t>(pcd.value), space);
          break;
        default:
          platform_.Pcd().Set64(pcd.token, pcd.value, space);
          break;
      }
    }
    // Comes after the controllers, the ISA bridge, the timer and the USB stack section, so that
    // the full set of devices is known when it runs.
    devices_.Install();
  }
  built_ = true;
  return true;
}

std::string Machine::UseNvramFile(const std::filesystem::path &path) { return platform_.UseNvramFile(path); }

// Returns the NVRAM file messages recorded since the last call. misuseMark_ is the index of the
// first entry not yet looked at: with a mark of 3 and five entries, 3 and 4 are examined and the
// mark becomes 5. Entries of other kinds are passed over but stay in the platform's list.
std::vector<std::string> Machine::TakeWarnings() {
  std::vector<std::string> out;
  const auto &misuses = platform_.Misuses();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  for (size_t i = misuseMark_; i < misuses.size(); ++i)
    if (misuses[i].rfind("NVRAM file", 0) == 0) out.push_back(misuses[i]);
  misuseMark_ = misuses.size();
  return out;
}

void Machine::Reboot() { platform_.Reboot(); }

// What the scenario sets up at every boot (the image service, the firmware
// volumes, volatile variables and the HOB list start empty at each one),
// then the per-boot hooks.
void Machine::PrepareBoot() {
  // A machine with neither a scenario nor hooks leaves the platform's HOB list alone instead of
  // setting an empty one.
  const bool withHobs = scenario_ != nullptr || !perBootHooks_.empty();
  HobBuilder hobs(scenario_ != nullptr ? scenario_->BootModeOf(platform_.BootNumber()) : BOOT_WITH_FULL_CONFIGURATION);
  if (scenario_ != nullptr) {
    const scenario::Scenario &s = *scenario_;
    for (const auto &fv : s.volumes)
      for (const auto &f : fv.files)
        if (f.behaviour) platform_.Images().SetBehaviourForFvFile(f.name, MakeBehaviour(*f.behaviour, entryPoints_));
    for (const auto &v : s.variables)
      if (!(v.attributes & EFI_VARIABLE_NON_VOLATILE))
        platform_.Variables().Preload(v.name, v.guid, v.attributes, v.data);
    // A copy, because the trusted volumes are appended below with the addresses of this boot;
    // adding them to the scenario would pile up entries from boot to boot.
    std::vector<scenario::FirmwareArea> areas = s.firmwareAreas;
    for (const auto &fv : s.volumes) {
      FvSpec spec;
      spec.name = fv.name;
      for (const auto &f : fv.files) {
        FvFileSpec file;
        file.name = f.name;
        file.type = f.type;
        if (!f.image.empty()) file.sections.push_back(FvSection::Pe32(f.image));
        if (!f.uiName.empty()) file.sections.push_back(FvSection::UserInterface(f.uiName));
        // Raw content is used only for a file without an image; if f has both, the raw bytes are
        // ignored.
        if (f.image.empty())
          file.sections.push_back(f.subtype ? FvSection::FreeformSubtype(*f.subtype, f.raw) : FvSection::Raw(f.raw));
        spec.files.push_back(std::move(file));
      }
      FirmwareVolume &volume = platform_.AddFirmwareVolume(spec);
      // The base address is known only after the platform has placed the volume, so the HOB and
      // the trusted area entry are made from the returned volume and not from the scenario.
      hobs.Fv(volume.Base(), volume.Length());
      // The platform's own volumes are trusted areas, so images in them are
      // firmware images.
      if (fv.trusted)
        areas.push_back({fv.name.value_or(EFI_GUID{}), volume.Base(), static_cast<uint32_t>(volume.Length()),
                         scenario::kFirmwareAreaTrusted});
    }
    for (const auto &h : s.hobs) hobs.GuidHob(h.guid, h.data);
    if (chipsetConsole_) chipsetConsole_->AddHobs(hobs);
    components::AddCapsuleHobs(platform_, hobs, s.capsules);
    if (memoryTypes_) memoryTypes_->PrepareBoot(hobs);
    // Has to follow the loop over the volumes, which adds the trusted ones. With no areas at all,
    // the table is left out.
    if (!areas.empty()) hobs.GuidHob(scenario::kFirmwareAreaTableGuid, FirmwareAreaTableData(areas));
    // The fault is the store's from its first boot on; before, it answers.
    if (s.refuseVariableWrites) {
      // Copied by value into the lambda, which the variable store keeps after this function has
      // returned. With fromBoot 2, boots numbered below 2 clear the fault and those from 2 on set
      // it.
      const scenario::VariableStoreFault fault = *s.refuseVariableWrites;
      if (platform_.BootNumber() >= fault.fromBoot)
        platform_.Variables().SetWriteFault(
            [fault](const VariableWrite &) -> std::optional<EFI_STATUS> { return fault.status; });
      else
        platform_.Variables().SetWriteFault(nullptr);
    }
  }
  BootSetup setup{platform_, hobs};
  // The hooks get the builder before Build is called on it, so the HOBs they add end up in this
  // boot's list.
  for (auto &hook : perBootHooks_) hook(setup);
  if (withHobs) platform_.SetHobList(hobs.Build());
  if (scenario_ != nullptr) {
    // The listed protocols all share this buffer as their interface. It is static so that the
    // pointer handed to the platform outlives this call.
    static uint8_t vendorInterface[64];
    for (const auto &g : scenario_->protocols) platform_.AddHandle({{g, vendorInterface}});
    // The DXE core publishes an image's HII resources at load.
    for (const auto &fv : scenario_->volumes)
      for (const auto &f : fv.files)
        if (f.behaviour && f.behaviour->kind == scenario::BehaviourSpec::Kind::Entry && !f.image.empty())
          if (auto r = imageResources_.find(f.behaviour->entry); r != imageResources_.end())
            platform_.Images().SetPackageList(f.image, r->second);
  }
}

// Components that start on their own before the dispatcher runs, inside
// the boot so that what they do is seen as part of it.
void Machine::StartComponents() {
  // The policy is built from what the previous boot left in the store.
  if (fastBootPolicy_) fastBootPolicy_->Publish();
}

// Loads and starts the drivers of the dispatch order from the firmware
// volumes, as the DXE dispatcher would.
std::vector<EFI_STATUS> Machine::DispatchDrivers() {
  // Holds one status per name in the dispatch order, in that order. A failing driver does not stop
  // the ones after it.
  std::vector<EFI_STATUS> dispatched;
  if (scenario_ == nullptr) return dispatched;
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  for (const EFI_GUID &name : scenario_->dispatchOrder) {
    // Stays as it is when no volume contains the file.
    EFI_STATUS status = EFI_NOT_FOUND;
    for (EFI_HANDLE h : platform_.Protocols().HandlesWith(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID)) {
      auto *fv2 = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(
          platform_.Protocols().Find(h, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID));
      UINTN size = 0;
      EFI_FV_FILETYPE type = 0;
      EFI_FV_FILE_ATTRIBUTES attrs = 0;
      UINT32 auth = 0;
      // With a null buffer pointer ReadFile returns only the size, type and attributes, so this
      // merely asks whether the volume has the file.
      if (fv2->ReadFile(fv2, &name, nullptr, &size, &type, &attrs, &auth) != EFI_SUCCESS) continue;
      auto *volumePath =
          static_cast<EFI_DEVICE_PATH_PROTOCOL *>(platform_.Protocols().Find(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
      // The volume's path followed by the file's node. LoadImage gets no source buffer below, so
      // this path is what leads it to the image.
      dp::Bytes path = dp::Append(volumePath, dp::FvFile(name));
      EFI_HANDLE image = nullptr;
      status = bs->LoadImage(FALSE, platform_.CoreImageHandle(), platform_.KeepPath(path), nullptr, 0, &image);
      // Started only if loading worked; the recorded status is then the one StartImage returned.
      if (!EFI_ERROR(status)) status = bs->StartImage(image, nullptr, nullptr);
      // The first volume that has the file decides, even if loading or starting it failed; a copy
      // in a later volume is not tried.
      break;
    }
    dispatched.push_back(status);
  }
  return dispatched;
}

// Prepares the boot as Boot does, but body takes the place of the driver dispatch and the BDS
// call. The step hook is not installed, and the counters and flags that Boot resets keep their
// values.
BootEnd Machine::RunBoot(const std::function<void()> &body) {
  PrepareBoot();
  return platform_.RunBoot([this, &body] {
    platform_.Notify([](Observer &o, const EventContext &at) { o.BootStarting(at); });
    StartComponents();
    body();
  });
}

// Starts by clearing what the last Boot left behind, so that steps count from 0 again and the BDS
// flag speaks for this boot alone.
BootEnd Machine::Boot() {
  bdsEntryCalled_ = false;
  stepsCalled_ = 0;
  step_.reset();
  platform_.Observers().SetStep(std::nullopt);
  PrepareBoot();
  BootEnd end = platform_.RunBoot([this] {
    platform_.Notify([](Observer &o, const EventContext &at) { o.BootStarting(at); });
    StartComponents();
    // Installed before the dispatch so that drivers can already find the hook when they start. The
    // trace messages are written ahead of the drivers for the same reason.
    platform_.AddHandle({{BdsStepHookProtocolGuid, &hook_->protocol}});
    WriteEarlyTraceMessages();
    DispatchDrivers();
    // As the DXE core does once the dispatcher has nothing left to start.
    void *bds = nullptr;
    EFI_BOOT_SERVICES *bs = platform_.BootServices();
    if (!EFI_ERROR(bs->LocateProtocol(&EFI_BDS_ARCH_PROTOCOL_GUID, nullptr, &bds)) && bds != nullptr) {
      // Set before the call, so it holds even if control leaves Entry without coming back here.
      bdsEntryCalled_ = true;
      auto *arch = static_cast<EFI_BDS_ARCH_PROTOCOL *>(bds);
      arch->Entry(arch);
    }
  });
  // Each step is closed by the start of the next, so the last one of the boot has to be closed
  // here.
  EndStep();
  return end;
}

// What earlier firmware left on the trace hub's channels, written as such a
// writer would: the header to the time-stamped register, the data in 64-bit
// writes and then bytes, and the flag unless the writer never closed it.
void Machine::WriteEarlyTraceMessages() {
  if (scenario_ == nullptr) return;
  for (const scenario::TraceHubMessageSpec &m : scenario_->traceHubMessages) {
    const uint64_t window = TraceHubChannelAddress(m.master, m.channel);
    hw::MmioWrite32(window + TraceHubTimeStampedRegister, m.header);
    size_t at = 0;
    // Since at grows by 8 only while 8 bytes remain, it never passes the size and the unsigned
    // subtraction cannot wrap. 13 bytes of data become one 64-bit write here and five byte writes
    // in the next loop.
    for (; m.data.size() - at >= 8; at += 8) {
      uint64_t q = 0;
      std::memcpy(&q, m.data.data() + at, 8);
      hw::MmioWrite64(window + TraceHubDataRegister, q);
    }
    for (; at < m.data.size(); ++at) hw::MmioWrite8(window + TraceHubDataRegister, m.data[at]);
    if (m.close) hw::MmioWrite32(window + TraceHubFlagRegister, 0);
  }
}

void EFIAPI Machine::BeforeStepThunk(BdsStepHookProtocol *This) {
  reinterpret_cast<HookInstance *>(This)->owner->BeforeStep();
}

// Called by the guest before it runs a step. It closes the step still open, numbers the new one
// from 0 and announces it. The memory type model is told last, so what it does falls inside the
// new step.
void Machine::BeforeStep() {
  EndStep();
  step_ = stepsCalled_++;
  platform_.Observers().SetStep(step_);
  const unsigned step = *step_;
  platform_.Notify([&](Observer &o, const EventContext &at) { o.StepStarting(step, at); });
  if (memoryTypes_) memoryTypes_->BeforeStep(step);
}

// Does nothing when no step is open, so the first BeforeStep of a boot and a Boot without steps
// may call it freely. Observers are told while the step is still set; only then is it cleared.
void Machine::EndStep() {
  if (!step_) return;
  const unsigned step = *step_;
  platform_.Notify([&](Observer &o, const EventContext &at) { o.StepEnded(step, at); });
  step_.reset();
  platform_.Observers().SetStep(std::nullopt);
}

}  // namespace sim::machine
