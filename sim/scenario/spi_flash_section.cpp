/*
 * Builds the simulated flash board from a section that has been read, applies the requested faults
 * to it and ties it to the platform's boots. Board, service and SMM protocol sit in one shared
 * object that the boot callback captures, so the returned controller pointer stays valid as long
 * as the platform keeps that callback.
 */
#include "sim/scenario/spi_flash_section.h"

#include <memory>

#include "sim/components/bios_guard_flash_service.h"
#include "sim/components/smm_base2.h"
#include "sim/platform.h"

namespace sim::scenario {

namespace {

// Everything the section builds, kept alive by the platform's per-boot
// callback.
struct SpiFlashMachine {
  // Members are destroyed in reverse order, so the SMM model and the service, which are built on
  // the controller, go before the board.
  std::unique_ptr<devices::SpiFlashBoard> board;
  std::unique_ptr<components::BiosGuardFlashServiceModel> service;
  std::unique_ptr<components::SmmBase2> smm;
};

}  // namespace

devices::SpiController *ApplySpiFlashSection(const SpiFlashScenario &section, Platform &platform, CpuMsrs &msrs) {
  auto machine = std::make_shared<SpiFlashMachine>();
  machine->board = std::make_unique<devices::SpiFlashBoard>(section.board);
  // Returns before the platform or the MSRs have been changed.
  if (!machine->board->Valid()) return nullptr;
  devices::SpiController &spi = machine->board->Controller();
  for (const auto &[index, value] : section.regionRegisters) spi.OverrideRegion(index, value);
  for (const auto &[chip, address] : section.neverErase) machine->board->Chip(chip).NeverErase(address);
  for (size_t chip : section.ignore64kErase) machine->board->Chip(chip).Ignore64kErase(true);
  spi.HangCycles(section.hangCycles);
  spi.ShiftSfdp(section.shiftSfdp);
  spi.RefuseSfdpCycles(section.refuseSfdp);
  spi.PowerOn();
  if (section.smm != SpiFlashScenario::Smm::None) {
    machine->service = std::make_unique<components::BiosGuardFlashServiceModel>(spi);
    // The installation itself waits for the boot callback.
    machine->smm = std::make_unique<components::SmmBase2>(platform, section.smm == SpiFlashScenario::Smm::Inside);
    if (section.biosGuardService)
      machine->smm->AddSmmProtocol(BiosGuardFlashServiceGuid, machine->service->Interface());
  }
  msrs.SetBiosGuardEnabled(section.biosGuard);
  platform.OnEveryBoot([machine](Platform &) {
    // A reset reloads the controller's registers and empties the cache;
    // the flash keeps its contents.
    machine->board->Controller().PowerOn();
    machine->board->Window().PowerOn();
    if (machine->smm) machine->smm->Install();
  });
  return &spi;
}

}  // namespace sim::scenario
