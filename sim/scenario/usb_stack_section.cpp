/*
 * Applies scenario settings to the board's USB host functions and PCDs, then registers a boot hook
 * that publishes the chosen protocols. Function specs and PCDs are written at once, while Install
 * runs later, at each boot, on objects the hook keeps alive.
 */
#include <memory>

#include "sim/components/iommu_protocol.h"
#include "sim/components/smm_control2.h"
#include "sim/components/usb_support_protocol.h"
#include "sim/devices/devices.h"
#include "sim/platform.h"
#include "sim/scenario/usb_stack_scenario.h"

namespace sim::scenario {
namespace {

struct UsbStackMachine {
  std::unique_ptr<components::UsbSupportProtocol> usb;
  std::unique_ptr<components::SmmControl2> smm;
  std::unique_ptr<components::IommuProtocol> iommu;
};

}  // namespace

void ApplyUsbStackSection(const UsbStackScenario &section, Platform &platform, devices::Devices &devices) {
  std::vector<devices::PciFunctionSpec *> usb;
  for (auto &f : devices.Functions())
    if (f.kind == devices::PciKind::UsbHost) usb.push_back(&f);
  // An entry's index counts UsbHost functions in Functions() order, so usb = 1 picks the second;
  // an index past the end is skipped.
  for (const auto &c : section.controllers) {
    if (c.usb >= usb.size()) continue;
    devices::PciFunctionSpec &spec = *usb[c.usb];
    spec.xhci = c.xhci;
    spec.bar0Is64 = c.bar64;
    if (c.barBase != 0 && spec.barSize[0] != 0) spec.barBase[0] = c.barBase;
    spec.below4GbExhausted = c.below4GbExhausted;
    spec.allocateFails = c.allocateFails;
    spec.mapFails = c.mapFails;
    spec.mapShort = c.mapShort;
  }
  // The hook's copy of this shared pointer keeps the protocol objects alive after return, so each
  // boot installs the same instances.
  auto machine = std::make_shared<UsbStackMachine>();
  machine->usb = std::make_unique<components::UsbSupportProtocol>(platform, section.stack);
  machine->smm = std::make_unique<components::SmmControl2>(platform);
  machine->iommu = std::make_unique<components::IommuProtocol>(platform);
  // Copied by value because the hook may run after the section is gone.
  const bool present = section.present, smm = section.smmControl, iommu = section.iommu;
  platform.Pcd().SetBool(UsbMapThroughIommuPcdToken, section.mapThroughIommu, &UsbPcdTokenSpaceGuid);
  platform.Pcd().Set32(XhciPageBudgetPcdToken, section.pageBudget, &UsbPcdTokenSpaceGuid);
  platform.OnEveryBoot([machine, present, smm, iommu](Platform &) {
    if (present) machine->usb->Install();
    if (smm) machine->smm->Install();
    if (iommu) machine->iommu->Install();
  });
}

}  // namespace sim::scenario
