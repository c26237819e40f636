// Memory type information: the checkpoint that compares this boot's memory
// use with the bins it started with.
#include "bootselect/core/memory_type_information.h"

#include "bootselect/core/boot_flow.h"
#include "bootselect/core/startup.h"
#include "common/unaligned.h"
#include "zynboot/memory_type_information.h"
#include "zynboot/pcd_tokens.h"

namespace bootselect {

namespace {

constexpr UINT32 BootModeS4Resume = 0x05;
constexpr UINT32 BootModeFlashUpdate = 0x12;
constexpr UINT32 BootModeRecovery = 0x20;

constexpr UINT64 PageSize = 0x1000;
constexpr UINT64 BudgetLimitBytes = 0x80000000;
constexpr UINT64 NonVolatileCapability = 1ull << 15;
// The boot-services-data bin follows the use in steps of this many pages,
// so small differences from boot to boot do not rewrite the variable.
constexpr UINT64 BootServicesDataGranule = 256;

// Memory whose layout S4 resume depends on: a change to one of these bins on
// a first boot is worth a reset so the bins are in place before any OS runs.
constexpr UINT32 RuntimeRelevantTypes[] = {EfiReservedMemoryType, EfiRuntimeServicesCode, EfiRuntimeServicesData,
                                           EfiACPIReclaimMemory, EfiACPIMemoryNVS};

BOOLEAN IsRuntimeRelevant(UINT32 Type) {
  for (UINT32 t : RuntimeRelevantTypes) {
    if (t == Type) return TRUE;
  }
  return FALSE;
}

// Bytes of volatile system memory in the GCD map; all ones when the map
// cannot be had, so the budget is then only the fixed limit.
UINT64 VolatileSystemMemory() {
  EFI_DXE_SERVICES *dxe = DxeServicesTable();
  if (dxe == nullptr) return ~0ull;
  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *map = nullptr;
  if (EFI_ERROR(dxe->GetMemorySpaceMap(&count, &map)) || map == nullptr) return ~0ull;
  auto owner = PoolOwner(map);
  UINT64 total = 0;
  for (UINTN i = 0; i < count; ++i) {
    if (map[i].GcdMemoryType != EfiGcdMemoryTypeSystemMemory) continue;
    if ((map[i].Capabilities & NonVolatileCapability) != 0) continue;
    // A map that adds up past 64 bits is as good as unlimited.
    if (map[i].Length > ~0ull - total) return ~0ull;
    total += map[i].Length;
  }
  return total;
}

UINT64 BudgetPages() {
  UINT64 bytes = VolatileSystemMemory() / 2;
  if (bytes > BudgetLimitBytes) bytes = BudgetLimitBytes;
  return (bytes + PageSize - 1) / PageSize;
}

void ComputeBootServicesDataBin(MemoryTypeWork &Entry, UINT64 Budget, BOOLEAN &Changed) {
  Entry.Next = Entry.Previous;
  UINT64 pages = CountBootServicesDataPages();
  if (pages == 0) return;
  // What this driver and the drivers after it used, not what the DXE core
  // had taken before.
  UINT32 atEntry = State().BootServicesDataPagesAtEntry;
  if (pages > atEntry) pages -= atEntry;
  Entry.Current = static_cast<UINT32>(pages);
  pages = (pages + BootServicesDataGranule - 1) / BootServicesDataGranule * BootServicesDataGranule;
  if (pages == 0 || pages > Budget) return;
  Entry.Next = static_cast<UINT32>(pages);
  if (Entry.Next != Entry.Previous) Changed = TRUE;
}

void ComputeGrowingBin(MemoryTypeWork &Entry, UINT64 Budget, BOOLEAN &Changed) {
  Entry.Next = Entry.Previous;
  UINT64 current = Entry.Current;
  if (current > Budget) return;
  // A quarter of headroom, so the next boot's slightly larger use still fits.
  UINT64 wanted = current + current / 4;
  if (wanted > Budget) wanted = current;
  if (wanted <= Entry.Previous) return;
  Entry.Next = static_cast<UINT32>(wanted);
  Changed = TRUE;
}

// The use of Type in the configuration table; 0 when it lists no such entry.
UINT32 CurrentUse(const UINT8 *Table, UINT32 Type) {
  for (UINTN i = 0; i <= MemoryTypeInformationMaxEntries; ++i) {
    const auto entry =
        common::LoadUnaligned<MemoryTypeInformationEntry>(Table + i * sizeof(MemoryTypeInformationEntry));
    if (entry.Type == MemoryTypeInformationEndType) break;
    if (entry.Type == Type) return entry.NumberOfPages;
  }
  return 0;
}

// The namespace of the variables: the platform-state one when the phase
// before DXE says it keeps them there.
const EFI_GUID *VariableNamespace() {
  EFI_HOB_GUID_TYPE *hob = FindGuidHob(&PlatformStateVariableGuid);
  if (hob != nullptr && hob->Header.HobLength == MemoryTypeNamespaceHobLength) {
    const auto named = common::LoadUnaligned<EFI_GUID>(GuidHobData(hob));
    if (GuidEqual(named, MemoryTypeInformationGuid)) return &PlatformStateVariableGuid;
  }
  return &MemoryTypeInformationGuid;
}

}  // namespace

BOOLEAN ComputeMemoryTypeBins(MemoryTypeWork *Work, UINTN Count) {
  const UINT64 budget = BudgetPages();
  BOOLEAN changed = FALSE;
  for (UINTN i = 0; i < Count; ++i) {
    if (Work[i].Type == EfiBootServicesData) {
      ComputeBootServicesDataBin(Work[i], budget, changed);
    } else {
      ComputeGrowingBin(Work[i], budget, changed);
    }
  }
  // Fifteen bins of up to 32 bits each overflow a 32-bit sum, which would
  // let an oversized set of bins pass as fitting.
  UINT64 total = 0;
  for (UINTN i = 0; i < Count; ++i) total += Work[i].Next;
  return (changed && total <= budget) ? TRUE : FALSE;
}

void UpdateMemoryTypeInformation(BOOLEAN *ResetNeeded) {
  *ResetNeeded = FALSE;
  DriverState &state = State();
  if (state.MemoryTypeUpdateDone) return;
  if (HobList() == nullptr) return;
  EFI_HOB_GUID_TYPE *hob = FindGuidHob(&MemoryTypeInformationGuid);
  if (hob == nullptr) return;
  auto *data = static_cast<UINT8 *>(GuidHobData(hob));
  const UINTN dataSize = GuidHobDataSize(hob);
  const EFI_GUID *space = VariableNamespace();

  EFI_RUNTIME_SERVICES *rt = RuntimeServices();
  UINTN probeSize = 0;
  const BOOLEAN firstBoot =
      rt->GetVariable(PreviousMemoryTypeInformationVariableName, space, nullptr, &probeSize, nullptr) == EFI_NOT_FOUND
          ? TRUE
          : FALSE;
  VarWriteRetry(PreviousMemoryTypeInformationVariableName, space, MemoryTypeInformationAttributes, dataSize, data);

  const auto *table = static_cast<const UINT8 *>(FindConfigurationTable(&MemoryTypeInformationGuid));
  if (table == nullptr) return;

  MemoryTypeWork work[MemoryTypeInformationMaxEntries];
  UINTN count = 0;
  while (count < MemoryTypeInformationMaxEntries && (count + 1) * sizeof(MemoryTypeInformationEntry) <= dataSize) {
    const auto entry =
        common::LoadUnaligned<MemoryTypeInformationEntry>(data + count * sizeof(MemoryTypeInformationEntry));
    if (entry.Type == MemoryTypeInformationEndType) break;
    work[count] = {entry.Type, entry.NumberOfPages, CurrentUse(table, entry.Type), entry.NumberOfPages};
    ++count;
  }

  if (ComputeMemoryTypeBins(work, count)) {
    for (UINTN i = 0; i < count; ++i) {
      common::StoreUnaligned<UINT32>(data + i * sizeof(MemoryTypeInformationEntry) + sizeof(UINT32), work[i].Next);
    }
    VarWriteRetry(MemoryTypeInformationVariableName, space, MemoryTypeInformationAttributes, dataSize, data);
    if (firstBoot && PcdGetBool(ResetOnMemoryTypeChangePcdToken)) {
      for (UINTN i = 0; i < count; ++i) {
        if (IsRuntimeRelevant(work[i].Type) && work[i].Next != work[i].Previous) {
          // Not done: the reset comes before anything else may run.
          *ResetNeeded = TRUE;
          return;
        }
      }
    }
  }
  state.MemoryTypeUpdateDone = TRUE;
}

void EFIAPI MemoryTypeCheckpoint(EFI_EVENT Event, void *Context) {
  (void)Context;
  BOOLEAN resetNeeded = FALSE;
  UpdateMemoryTypeInformation(&resetNeeded);
  if (resetNeeded || State().ResetRequested) {
    RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
    return;
  }
  BootServices()->CloseEvent(Event);
}

EFI_STATUS RegisterMemoryTypeCheckpoint() {
  DriverState &state = State();
  // Resume from S4 needs the bins of the boot that hibernated; a flash
  // update or recovery boot is no measure of normal use.
  if (state.BootMode == BootModeS4Resume || state.BootMode == BootModeFlashUpdate ||
      state.BootMode == BootModeRecovery) {
    return EFI_SUCCESS;
  }
  EFI_STATUS status = NotifyOnProtocol(&MemoryCheckpointSignalGuid, MemoryTypeCheckpoint, &state.MemoryCheckpointEvent,
                                       &state.MemoryCheckpointRegistration);
  EFI_STATUS legacy = BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MemoryTypeCheckpoint, nullptr,
                                                    &EFI_EVENT_LEGACY_BOOT_GUID, &state.LegacyBootCheckpointEvent);
  return EFI_ERROR(status) ? status : legacy;
}

}  // namespace bootselect
