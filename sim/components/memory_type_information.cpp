/*
 * Feeds each boot its memory type bins, its GCD system memory and a table of pages used per type,
 * then raises the checkpoint signal at a chosen step. PrepareBoot must run first: it re-arms the
 * signal and fills the entry bytes that BootStarting later turns into trace text. The HOB and the
 * table share one layout, a run of type and page count entries closed by an end entry. BeforeStep
 * acts at most once per prepared boot.
 */
#include "sim/components/memory_type_information.h"

#include <fmt/format.h>

#include <cstring>

#include "sim/components/component_trace.h"
#include "sim/platform.h"
#include "zynboot/memory_type_information.h"
#include "zynboot/platform_data.h"

namespace sim::components {
namespace {

constexpr std::string_view kComponent = "MemoryTypeInformation";
constexpr uint64_t kNonVolatile = 1ull << 15;
constexpr uint64_t kDefaultSystemMemory = 1ull << 30;
constexpr size_t kEntrySize = sizeof(MemoryTypeInformationEntry);

void PutEntry(std::vector<uint8_t> &out, uint32_t type, uint32_t pages) {
  MemoryTypeInformationEntry e{type, pages};
  const auto *b = reinterpret_cast<const uint8_t *>(&e);
  out.insert(out.end(), b, b + sizeof(e));
}

// Gives type:pages pairs parted by spaces, so entries (3, 16) and (4, 32) read "3:16 4:32". A
// trailing partial entry is left out by the loop bound.
std::string EntriesText(const std::vector<uint8_t> &data) {
  std::string text;
  for (size_t at = 0; at + kEntrySize <= data.size(); at += kEntrySize) {
    MemoryTypeInformationEntry e;
    std::memcpy(&e, data.data() + at, sizeof(e));
    text += fmt::format("{}{}:{}", text.empty() ? "" : " ", e.Type, e.NumberOfPages);
  }
  return text;
}

// What the phase before DXE accepts from the variable: whole entries, ending
// with the end entry, no more than its table holds. Anything else and it
// keeps its own defaults.
bool UsableBins(const std::vector<uint8_t> &data) {
  // The empty case needs its own test: 0 passes the modulo, and the subtraction that finds the
  // last entry would then wrap.
  if (data.empty() || data.size() % kEntrySize != 0) return false;
  // The extra entry leaves room for the end entry on top of a full table.
  if (data.size() > (MemoryTypeInformationMaxEntries + 1) * kEntrySize) return false;
  MemoryTypeInformationEntry last;
  std::memcpy(&last, data.data() + data.size() - kEntrySize, sizeof(last));
  return last.Type == MemoryTypeInformationEndType;
}

}  // namespace

MemoryTypeInformationModel::MemoryTypeInformationModel(Platform &platform, MemoryTypeInformationSpec spec)
    : platform_(platform), spec_(std::move(spec)) {
  platform_.Observers().Add(this);
}

MemoryTypeInformationModel::~MemoryTypeInformationModel() { platform_.Observers().Remove(this); }

void MemoryTypeInformationModel::PrepareBoot(HobBuilder &hobs) {
  signalled_ = false;
  // The same flag later publishes the namespace HOB, so the variable is looked up where that HOB
  // says it lives.
  const EFI_GUID &space = spec_.platformNamespace ? PlatformStateVariableGuid : MemoryTypeInformationGuid;
  const StoredVariable *stored = platform_.Variables().Find(MemoryTypeInformationVariableName, space);
  fromVariable_ = stored != nullptr && UsableBins(stored->data);
  if (fromVariable_) {
    // Stored bytes go in unchanged because UsableBins has already found their end entry; the
    // scenario's bins need one appended.
    hobData_ = stored->data;
  } else {
    hobData_.clear();
    for (const MemoryTypeBinSpec &bin : spec_.bins) PutEntry(hobData_, bin.type, bin.pages);
    PutEntry(hobData_, MemoryTypeInformationEndType, 0);
  }
  if (spec_.platformNamespace) {
    // The payload of this HOB is itself a GUID, the raw bytes of MemoryTypeInformationGuid.
    const auto *g = reinterpret_cast<const uint8_t *>(&MemoryTypeInformationGuid);
    hobs.GuidHob(PlatformStateVariableGuid, std::span<const uint8_t>(g, sizeof(EFI_GUID)));
  }
  hobs.GuidHob(MemoryTypeInformationGuid, hobData_);

  if (spec_.memory.empty()) {
    platform_.Dxe().DescribeMemory(0, kDefaultSystemMemory, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB);
  }
  for (const SystemMemorySpec &m : spec_.memory)
    platform_.Dxe().DescribeMemory(m.base, m.size, EfiGcdMemoryTypeSystemMemory,
                                   EFI_MEMORY_WB | (m.nonVolatile ? kNonVolatile : 0));

  if (spec_.table) {
    table_.clear();
    // A bin with a use of 0 still gets an entry; only an unset one is skipped.
    for (const MemoryTypeBinSpec &bin : spec_.bins)
      if (bin.used) PutEntry(table_, bin.type, *bin.used);
    PutEntry(table_, MemoryTypeInformationEndType, 0);
    // Installed by raw pointer, so the table must be complete by now: another PutEntry could
    // reallocate the vector.
    platform_.InstallConfigurationTable(&MemoryTypeInformationGuid, table_.data());
  }
}

// Recorded once the boot runs, so the boot's trace holds what it started with.
void MemoryTypeInformationModel::BootStarting(const EventContext &) {
  RecordCall(kComponent, "Hob",
             fmt::format("{} ({})", EntriesText(hobData_),
                         fromVariable_ ? "from \"MemoryTypeInformation\"" : "from the scenario"),
             EFI_SUCCESS);
  if (spec_.table) RecordCall(kComponent, "Table", EntriesText(table_), EFI_SUCCESS);
}

void MemoryTypeInformationModel::BeforeStep(unsigned step) {
  if (signalled_ || spec_.checkpointStep == 0 || step != spec_.checkpointStep) return;
  // Set before the work, so Signalled() already holds while the install below runs, even if that
  // call never returns.
  signalled_ = true;
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  EFI_STATUS status = EFI_SUCCESS;
  if (spec_.bootServicesDataPages != 0) {
    EFI_PHYSICAL_ADDRESS at = 0;
    status = bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, spec_.bootServicesDataPages, &at);
  }
  // Recorded ahead of the install, which may not come back. A failed allocation shows up here as
  // the status and does not hold back the signal.
  RecordCall(kComponent, "Signal",
             fmt::format("before step {}, {} boot-services-data pages used", step, spec_.bootServicesDataPages),
             status);
  // The checkpoint may reset the platform from inside this call.
  EFI_HANDLE handle = nullptr;
  bs->InstallProtocolInterface(&handle, &MemoryCheckpointSignalGuid, EFI_NATIVE_INTERFACE, nullptr);
}

}  // namespace sim::components
