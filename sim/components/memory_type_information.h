// The memory type information of the platform's earlier phases and of the
// DXE core, and the component that signals the memory checkpoint:
// - the GUID HOB each boot starts with: the bins of "MemoryTypeInformation"
//   when the variable is there (as the phase before DXE sizes them), the
//   scenario's bins otherwise; with `platform_namespace`, the HOB that moves
//   the variables into the platform-state namespace;
// - the configuration table of this boot's use per type;
// - the system memory of the GCD memory space map;
// - at the chosen step, the boot-services-data pages the boot has used are
//   allocated and MemoryCheckpointSignalGuid is installed.
// Every boot's choices show in the trace as component:MemoryTypeInformation.*.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/core/observer.h"
#include "sim/hob/hob_builder.h"

namespace sim {
class Platform;
}

namespace sim::components {

struct MemoryTypeBinSpec {
  uint32_t type = 0;
  uint32_t pages = 0;            // the bin when no variable sizes it
  std::optional<uint32_t> used;  // this boot's use; none: no table entry
};

struct SystemMemorySpec {
  uint64_t base = 0;
  uint64_t size = 0;
  bool nonVolatile = false;  // EFI_MEMORY_NV in the capabilities
};

struct MemoryTypeInformationSpec {
  std::vector<MemoryTypeBinSpec> bins;  // in file order
  bool platformNamespace = false;
  bool table = true;                     // publish the configuration table
  std::vector<SystemMemorySpec> memory;  // empty: 1 GiB of volatile memory at 0
  uint64_t bootServicesDataPages = 0;    // allocated right before the signal
  unsigned checkpointStep = 0;           // 0: never signalled
};

class MemoryTypeInformationModel : public Observer {
 public:
  MemoryTypeInformationModel(Platform &platform, MemoryTypeInformationSpec spec);
  ~MemoryTypeInformationModel() override;
  MemoryTypeInformationModel(const MemoryTypeInformationModel &) = delete;
  MemoryTypeInformationModel &operator=(const MemoryTypeInformationModel &) = delete;

  // At every boot, before dispatch: the HOBs, the GCD map and the table.
  void PrepareBoot(HobBuilder &hobs);
  // The HOB data this boot started with.
  const std::vector<uint8_t> &HobData() const { return hobData_; }
  bool HobFromVariable() const { return fromVariable_; }
  bool Signalled() const { return signalled_; }

  void BootStarting(const EventContext &at) override;
  // The machine calls this once every observer knows the step has started,
  // so what the signal sets off is seen as that step's doing.
  void BeforeStep(unsigned step);

 private:
  Platform &platform_;
  MemoryTypeInformationSpec spec_;
  std::vector<uint8_t> hobData_;
  std::vector<uint8_t> table_;
  bool fromVariable_ = false;
  bool signalled_ = false;
};

}  // namespace sim::components
