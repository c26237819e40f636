/*
 * Plays a legacy BIOS: a table of boot entries, option ROMs that a policy may refuse, and a legacy
 * boot that ends the simulated boot. StartBoot rebuilds the per-boot state and publishes the
 * protocol; the thunks turn This into the object through Owner. GetBbsInfoThunk refreshes table_
 * and hands out the table itself, so the priorities a boot driver writes there are the ones Boot
 * later chooses by. Shadow and InstallPciRomThunk fill romsRun_, from which CheckPciRomThunk
 * answers. Entry descriptions are read through a claimed memory region that ReadRegion serves.
 */
#include "sim/components/legacy_bios.h"

#include <fmt/format.h>

#include "common/host/devicepath_text_host.h"
#include "hw/host/registry.h"
#include "sim/components/component_trace.h"
#include "sim/core/device_path_util.h"
#include "sim/platform.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/tables.h"

namespace sim::components {
namespace {

// Real-mode segment 0xF000 means linear 0xF0000 (the segment times 16), so the offsets stored in
// the table count from there.
constexpr uint16_t kLegacyRegionSegment = 0xF000;

// An empty tail matches nothing, so a blank configured path can't pick an arbitrary handle.
bool EndsWith(const std::string &text, const std::string &tail) {
  return !tail.empty() && text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool IsDiskType(uint16_t type) { return type != BBS_BEV_DEVICE && type != BBS_EMBED_NETWORK; }

// An EVT_NOTIFY_SIGNAL event needs a notify function, even where only the signal matters.
void EFIAPI NoNotify(EFI_EVENT, void *) {}

}  // namespace

LegacyBios::LegacyBios(Platform &platform, LegacyBiosSpec spec) : platform_(platform), spec_(std::move(spec)) {
  EFI_LEGACY_BIOS_PROTOCOL &i = protocol_.interface;
  i.GetBbsInfo = GetBbsInfoThunk;
  i.ShadowAllLegacyOproms = ShadowThunk;
  i.LegacyBoot = LegacyBootThunk;
  i.CheckPciRom = CheckPciRomThunk;
  i.InstallPciRom = InstallPciRomThunk;
  // Owner reads this back by casting the interface pointer, so interface has to stay the first
  // member of Instance.
  protocol_.owner = this;
  // The handler uses this object; the destructor releases the claim so that no read reaches it
  // afterwards.
  regionClaim_ = hw::host::Registry::Instance().ClaimMmio(
      kLegacyRegionBase, 0x10000,
      {[this](uint64_t address, unsigned) -> uint64_t { return ReadRegion(address); }, nullptr}, "legacy-region");
  platform_.OnEveryBoot([this](Platform &) { StartBoot(); });
}

LegacyBios::~LegacyBios() { hw::host::Registry::Instance().Release(regionClaim_); }

// A new boot starts from the configured table; the protocol is there from
// the start, as the compatibility module is dispatched before the boot driver.
void LegacyBios::StartBoot() {
  table_.assign(spec_.entries.size(), BBS_TABLE{});
  for (size_t i = 0; i < spec_.entries.size(); ++i) {
    BBS_TABLE &e = table_[i];
    e.BootPriority = spec_.entries[i].priority;
    e.DeviceType = spec_.entries[i].deviceType;
    e.DescStringSegment = kLegacyRegionSegment;
    // Entry i has its own slot of kBbsDescriptionStride bytes; ReadRegion does the reverse
    // division, so both must use the same constants. The last slot has to end within the 64 KiB
    // segment, as the offset has 16 bits.
    e.DescStringOffset = static_cast<uint16_t>(kBbsDescriptionFirstOffset + kBbsDescriptionStride * i);
  }
  romsRun_.clear();
  romsRefused_.clear();
  nullRomCalls_ = 0;
  policyDone_ = false;
  handle_ = platform_.AddHandle({{EFI_LEGACY_BIOS_PROTOCOL_GUID, &protocol_.interface}});
  EFI_EVENT event = nullptr;
  void *registration = nullptr;
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  if (bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnPolicyDone, this, &event) == EFI_SUCCESS)
    bs->RegisterProtocolNotify(&OptionRomPolicyDoneGuid, event, &registration);
}

void EFIAPI LegacyBios::OnPolicyDone(EFI_EVENT, void *context) {
  static_cast<LegacyBios *>(context)->policyDone_ = true;
}

// Bytes beyond the text read as 0, which ends the string. A description therefore has to be
// shorter than kBbsDescriptionStride, or no terminator falls into its slot. Slot position 3 of
// entry 1, for example, gives the fourth character of its text.
uint8_t LegacyBios::ReadRegion(uint64_t address) const {
  if (address < kLegacyRegionBase + kBbsDescriptionFirstOffset) return 0;
  uint64_t at = address - kLegacyRegionBase - kBbsDescriptionFirstOffset;
  size_t index = at / kBbsDescriptionStride;
  size_t offset = at % kBbsDescriptionStride;
  if (index >= spec_.entries.size()) return 0;
  const std::string &text = spec_.entries[index].description;
  return offset < text.size() ? static_cast<uint8_t>(text[offset]) : 0;
}

LegacyBios *LegacyBios::Owner(EFI_LEGACY_BIOS_PROTOCOL *This, const char *call) {
  if (This == nullptr) {
    if (Platform *p = Platform::CurrentOrNull())
      p->ReportMisuse(fmt::format("LegacyBios.{} called without This", call));
    return nullptr;
  }
  return reinterpret_cast<Instance *>(This)->owner;
}

// Reports and returns; the call itself goes on. TPL_CALLBACK (8) passes, TPL_NOTIFY (16) is
// reported.
void LegacyBios::CheckTpl(const char *call) {
  EFI_TPL tpl = platform_.Events().CurrentTpl();
  if (tpl > TPL_CALLBACK) platform_.ReportMisuse(fmt::format("LegacyBios.{} called at TPL {}", call, tpl));
}

// Empty for a handle with no path or one that can't be turned into text; such a handle matches no
// configured tail.
std::string LegacyBios::PathText(EFI_HANDLE handle) const {
  auto *path =
      static_cast<EFI_DEVICE_PATH_PROTOCOL *>(platform_.Protocols().Find(handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
  return path != nullptr ? common::host::DevicePathToUtf8(path).value_or(std::string()) : std::string();
}

// Handles, locations and presence as the devices are now; priorities stay
// as the boot driver left them.
void LegacyBios::RefreshEntries() {
  auto &db = platform_.Protocols();
  for (size_t i = 0; i < table_.size(); ++i) {
    const BbsEntrySpec &spec = spec_.entries[i];
    BBS_TABLE &e = table_[i];
    // Cleared first, so an entry whose device isn't found keeps no handle from an earlier refresh.
    e.IBV1 = e.IBV2 = 0;
    if (spec.device.empty()) continue;
    EFI_HANDLE found = nullptr;
    const EFI_GUID &protocol = IsDiskType(spec.deviceType) ? EFI_BLOCK_IO_PROTOCOL_GUID : EFI_PCI_IO_PROTOCOL_GUID;
    for (EFI_HANDLE h : db.HandlesWith(protocol)) {
      if (!EndsWith(PathText(h), spec.device)) continue;
      if (IsDiskType(spec.deviceType)) {
        auto *blockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(db.Find(h, EFI_BLOCK_IO_PROTOCOL_GUID));
        // A drive without a medium counts as absent, and the search goes on with the next handle.
        if (blockIo->Media == nullptr || !blockIo->Media->MediaPresent) continue;
      }
      found = h;
      break;
    }
    // A device that is gone has no entry in use; one that is back takes its
    // configured place.
    if (found == nullptr) {
      e.BootPriority = BBS_IGNORE_ENTRY;
      continue;
    }
    if (e.BootPriority == BBS_IGNORE_ENTRY) e.BootPriority = spec.priority;
    auto value = reinterpret_cast<uintptr_t>(found);
    // The 64-bit handle is split in two halves: 0x123456789 gives IBV1 0x23456789 and IBV2 0x1.
    e.IBV1 = static_cast<uint32_t>(value);
    e.IBV2 = static_cast<uint32_t>(value >> 32);
    // The PCI function the device sits on: the PCI I/O handle with the
    // longest path that begins the device's path.
    std::string devicePath = PathText(found);
    size_t best = 0;
    EFI_HANDLE pciHandle = nullptr;
    for (EFI_HANDLE h : db.HandlesWith(EFI_PCI_IO_PROTOCOL_GUID)) {
      std::string text = PathText(h);
      // With a bridge PciRoot(0x0)/Pci(0x1C,0x0) and a controller
      // PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0) above a disk, both begin its path and the longer
      // one, the controller, wins. An entry found by PCI I/O matches itself.
      if (text.size() > best && devicePath.compare(0, text.size(), text) == 0) {
        best = text.size();
        pciHandle = h;
      }
    }
    // Location and class then keep their earlier values, which are zero after StartBoot.
    if (pciHandle == nullptr) continue;
    auto *pciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(db.Find(pciHandle, EFI_PCI_IO_PROTOCOL_GUID));
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    pciIo->GetLocation(pciIo, &segment, &bus, &device, &function);
    e.Bus = static_cast<uint32_t>(bus);
    e.Device = static_cast<uint32_t>(device);
    e.Function = static_cast<uint32_t>(function);
    uint8_t classCode[2] = {};
    // Configuration space has the sub-class at 0x0A and the base class at 0x0B, so an NVMe
    // controller reads as {0x08, 0x01}: SubClass 8, Class 1.
    pciIo->Pci.Read(pciIo, EfiPciIoWidthUint8, 0x0A, 2, classCode);
    e.SubClass = classCode[0];
    e.Class = classCode[1];
  }
}

EFI_STATUS EFIAPI LegacyBios::GetBbsInfoThunk(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 *HddCount, HDD_INFO **HddInfo,
                                              UINT16 *BbsCount, BBS_TABLE **BbsTable) {
  LegacyBios *self = Owner(This, "GetBbsInfo");
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (HddCount == nullptr || HddInfo == nullptr || BbsCount == nullptr || BbsTable == nullptr) {
    self->platform_.ReportMisuse("LegacyBios.GetBbsInfo called with a NULL output");
    return EFI_INVALID_PARAMETER;
  }
  self->CheckTpl("GetBbsInfo");
  // Runs at most once a boot: NullRomCall raises the counter before it calls the policy.
  if (self->spec_.lateNullRomCall && self->policyDone_ && self->nullRomCalls_ == 0) self->NullRomCall();
  self->RefreshEntries();
  *HddCount = 0;
  *HddInfo = nullptr;
  *BbsCount = static_cast<UINT16>(self->table_.size());
  *BbsTable = self->table_.data();
  RecordCall("LegacyBios", "GetBbsInfo", fmt::format("{} entries", self->table_.size()), EFI_SUCCESS);
  return EFI_SUCCESS;
}

bool LegacyBios::HasLegacyRom(EFI_HANDLE pciHandle) const {
  std::string text = PathText(pciHandle);
  for (const std::string &tail : spec_.legacyRoms)
    if (EndsWith(text, tail)) return true;
  return false;
}

// The policy's member 1, as published on this handle; NULL without one.
ProcessLegacyRomFunction LegacyBios::Policy() const {
  // Looked up at each use, so a policy put on the handle later in the boot takes effect.
  if (auto *p =
          static_cast<RomPolicyByClassProtocol *>(platform_.Protocols().Find(handle_, RomPolicyByClassProtocolGuid)))
    return p->ProcessLegacyRom;
  return nullptr;
}

void LegacyBios::NullRomCall() {
  ++nullRomCalls_;
  ProcessLegacyRomFunction policy = Policy();
  RecordCall("LegacyBios", "ProcessLegacyRom", policyDone_ ? "NULL, after the policy was done" : "NULL, shadowing done",
             policy != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND);
  if (policy != nullptr) policy(nullptr);
}

EFI_STATUS LegacyBios::Shadow() {
  CheckTpl("ShadowAllLegacyOproms");
  for (EFI_HANDLE h : platform_.Protocols().HandlesWith(EFI_PCI_IO_PROTOCOL_GUID)) {
    if (!HasLegacyRom(h)) continue;
    std::string text = PathText(h);
    LegacyRomContext context{};
    context.PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(platform_.Protocols().Find(h, EFI_PCI_IO_PROTOCOL_GUID));
    // Launch starts as permission to run; the policy refuses by writing any value other than 1,
    // such as 0.
    context.Launch = 1;
    // Without a policy every legacy ROM runs.
    if (ProcessLegacyRomFunction policy = Policy()) policy(&context);
    bool run = context.Launch == 1;
    (run ? romsRun_ : romsRefused_).push_back(text);
    RecordCall("LegacyBios", "LegacyRom", fmt::format("{} {}", text, run ? "run" : "refused"), EFI_SUCCESS);
  }
  // With lateNullRomCall set, the call is left to GetBbsInfoThunk.
  if (!spec_.lateNullRomCall) NullRomCall();
  RecordCall("LegacyBios", "ShadowAllLegacyOproms",
             fmt::format("{} run, {} refused", romsRun_.size(), romsRefused_.size()), EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LegacyBios::ShadowThunk(EFI_LEGACY_BIOS_PROTOCOL *This) {
  LegacyBios *self = Owner(This, "ShadowAllLegacyOproms");
  return self == nullptr ? EFI_INVALID_PARAMETER : self->Shadow();
}

EFI_STATUS LegacyBios::Boot(BBS_BBS_DEVICE_PATH *BootOption) {
  CheckTpl("LegacyBoot");
  // Only the node type is checked: the rest of BootOption has no say in which entry boots. Null is
  // accepted.
  if (BootOption != nullptr &&
      (BootOption->Header.Type != BBS_DEVICE_PATH || BootOption->Header.SubType != BBS_BBS_DP)) {
    RecordCall("LegacyBios", "LegacyBoot", "not a BBS node", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  // Everyone who must know that the machine leaves UEFI hears it first.
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  EFI_EVENT event = nullptr;
  if (bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoNotify, nullptr, &EFI_EVENT_LEGACY_BOOT_GUID, &event) ==
      EFI_SUCCESS) {
    // Signalling one event of the group notifies all its members. This comes before
    // RefreshEntries, so changes those handlers make to devices or priorities still count.
    bs->SignalEvent(event);
    bs->CloseEvent(event);
  }
  RefreshEntries();
  // The legacy BIOS boots from its own order: the entry of lowest priority.
  size_t chosen = table_.size();
  for (size_t i = 0; i < table_.size(); ++i) {
    uint16_t priority = table_[i].BootPriority;
    if (priority == BBS_IGNORE_ENTRY || priority == BBS_DO_NOT_BOOT_FROM || priority == BBS_UNPRIORITIZED_ENTRY)
      continue;
    // Strictly lower is needed to replace the choice, so the first of equal entries wins:
    // priorities 2, 0, 0 choose entry 1. A chosen equal to the table size means none yet and is
    // tested first, as it is no valid index.
    if (chosen == table_.size() || priority < table_[chosen].BootPriority) chosen = i;
  }
  if (chosen == table_.size()) {
    RecordCall("LegacyBios", "LegacyBoot", "no bootable BBS entry", EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  const std::string &description = spec_.entries[chosen].description;
  // The configured failure comes after the legacy boot event was signalled, so a caller gets
  // control back with those handlers already run.
  if (spec_.legacyBootFails) {
    RecordCall("LegacyBios", "LegacyBoot", fmt::format("BBS entry {} ({}) returned", chosen, description),
               *spec_.legacyBootFails);
    return *spec_.legacyBootFails;
  }
  std::string priorities;
  for (size_t i = 0; i < table_.size(); ++i)
    priorities += fmt::format("{}{}:0x{:X}", i == 0 ? "" : " ", i, static_cast<unsigned>(table_[i].BootPriority));
  RecordCall("LegacyBios", "LegacyBoot",
             fmt::format("BBS entry {} ({}); priorities {}", chosen, description, priorities), EFI_SUCCESS);
  BootEnd end;
  end.kind = BootEnd::Kind::LegacyBoot;
  end.bbsIndex = static_cast<uint16_t>(chosen);
  end.bbsDescription = description;
  platform_.EndBoot(std::move(end));
  return EFI_SUCCESS;  // not reached inside a boot
}

EFI_STATUS EFIAPI LegacyBios::LegacyBootThunk(EFI_LEGACY_BIOS_PROTOCOL *This, BBS_BBS_DEVICE_PATH *BootOption,
                                              UINT32 LoadOptionsSize, void *LoadOptions) {
  LegacyBios *self = Owner(This, "LegacyBoot");
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  // A mismatch is only reported; the options themselves play no part in the boot.
  if ((LoadOptionsSize != 0) != (LoadOptions != nullptr))
    self->platform_.ReportMisuse("LegacyBios.LegacyBoot load options size and pointer disagree");
  return self->Boot(BootOption);
}

EFI_STATUS EFIAPI LegacyBios::CheckPciRomThunk(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle, void **RomImage,
                                               UINTN *RomSize, UINTN *Flags) {
  LegacyBios *self = Owner(This, "CheckPciRom");
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (Flags == nullptr) {
    self->platform_.ReportMisuse("LegacyBios.CheckPciRom called without Flags");
    return EFI_INVALID_PARAMETER;
  }
  auto *pciIo =
      static_cast<EFI_PCI_IO_PROTOCOL *>(self->platform_.Protocols().Find(PciHandle, EFI_PCI_IO_PROTOCOL_GUID));
  bool present = pciIo != nullptr && self->HasLegacyRom(PciHandle);
  std::string text = self->PathText(PciHandle);
  // A ROM counts as installed when either Shadow or InstallPciRomThunk ran it in this boot; a
  // refused one shows as present only.
  bool installed = std::find(self->romsRun_.begin(), self->romsRun_.end(), text) != self->romsRun_.end();
  *Flags = (present ? LEGACY_ROM_PRESENT : 0) | (present && installed ? LEGACY_ROM_INSTALLED : 0);
  // For a handle without a legacy ROM the outputs are still written, as null and 0, next to
  // EFI_UNSUPPORTED.
  if (RomImage != nullptr) *RomImage = present ? pciIo->RomImage : nullptr;
  if (RomSize != nullptr) *RomSize = present ? static_cast<UINTN>(pciIo->RomSize) : 0;
  EFI_STATUS status = present ? EFI_SUCCESS : EFI_UNSUPPORTED;
  RecordCall("LegacyBios", "CheckPciRom", text, status);
  return status;
}

EFI_STATUS EFIAPI LegacyBios::InstallPciRomThunk(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle, void **RomImage,
                                                 UINTN *Flags, UINT8 *DiskStart, UINT8 *DiskEnd,
                                                 void **RomShadowAddress, UINT32 *ShadowedRomSize) {
  LegacyBios *self = Owner(This, "InstallPciRom");
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  (void)RomImage;
  self->CheckTpl("InstallPciRom");
  std::string text = self->PathText(PciHandle);
  // The policy isn't asked here, so a ROM that Shadow refused can still be installed by this call.
  if (PciHandle == nullptr || !self->HasLegacyRom(PciHandle)) {
    RecordCall("LegacyBios", "InstallPciRom", text, EFI_UNSUPPORTED);
    return EFI_UNSUPPORTED;
  }
  if (std::find(self->romsRun_.begin(), self->romsRun_.end(), text) == self->romsRun_.end())
    self->romsRun_.push_back(text);
  if (Flags != nullptr) *Flags = LEGACY_ROM_PRESENT | LEGACY_ROM_INSTALLED;
  // Equal start and end mean that the ROM took over no disks.
  if (DiskStart != nullptr) *DiskStart = 0x80;
  if (DiskEnd != nullptr) *DiskEnd = 0x80;
  // Video ROMs live at C000:0000.
  if (RomShadowAddress != nullptr) *RomShadowAddress = reinterpret_cast<void *>(uintptr_t{0xC0000});
  if (ShadowedRomSize != nullptr) *ShadowedRomSize = 0x10000;
  RecordCall("LegacyBios", "InstallPciRom", text, EFI_SUCCESS);
  return EFI_SUCCESS;
}

}  // namespace sim::components
