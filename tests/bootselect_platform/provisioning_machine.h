// A board for the provisioning and Secure Boot setup steps: bootselect's
// entry, then steps 3 and 4 as the boot flow runs them, boot after boot on
// the same NVRAM. Each boot reports how it ended and which step reset.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootselect/platform/secure_boot_setup.h"
#include "sim/components/secure_boot_service.h"
#include "sim/devices/chipset_register.h"
#include "sim/platform.h"
#include "zynboot/secure_boot_provisioning.h"

extern "C" EFI_STATUS EFIAPI BootSelectEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace provisioning_test {

inline constexpr uint32_t NV = 0x7;  // non-volatile, boot-service and runtime access

struct BootResult {
  sim::BootEnd::Kind kind = sim::BootEnd::Kind::NotRun;
  unsigned resetStep = 0;  // the step running when the boot reset (0: none)
  std::string haltReason;
};

class ProvisioningMachine {
 public:
  explicit ProvisioningMachine(bool withService = false) : chipset_(0xFFFFFFFFu) {
    if (withService) service_ = std::make_unique<sim::components::SecureBootService>(p_);
  }

  // ---- NVRAM as the factory tools leave it
  void Set(const char16_t *name, const EFI_GUID &guid, std::vector<uint8_t> data, uint32_t attributes = NV) {
    p_.Variables().Preload(name, guid, attributes, data);
  }
  void SetStatus(std::vector<uint8_t> data) {
    Set(OemSecureBootStatusVariableName, OemSecureBootStatusVariableGuid, data);
  }
  void SetKey(uint8_t key) { Set(OemManufactureKeyVariableName, OemManufactureVariableGuid, {key}); }
  void SetMode(uint8_t mode) { Set(OemManufactureModeVariableName, OemManufactureModeVariableGuid, {mode}); }
  void SetSecureBootSetup(std::vector<uint8_t> bytes) {
    Set(SecureBootSetupVariableName, SecureBootSetupVariableGuid, bytes);
  }
  // "Setup" of full size with the two bytes step 4 reads.
  void SetSetup(uint8_t shellBoot, uint8_t service) {
    std::vector<uint8_t> setup(SetupVariableSize, 0x5A);
    setup[SetupShellBootOffset] = shellBoot;
    setup[SetupSecureBootServiceOffset] = service;
    Set(u"Setup", SetupVariableGuid, setup);
  }

  // ---- what the board holds
  const sim::StoredVariable *Find(const char16_t *name, const EFI_GUID &guid) {
    return p_.Variables().Find(name, guid);
  }
  std::optional<std::vector<uint8_t>> Data(const char16_t *name, const EFI_GUID &guid) {
    const sim::StoredVariable *v = Find(name, guid);
    if (v == nullptr) return std::nullopt;
    return v->data;
  }
  std::optional<std::vector<uint8_t>> Status() {
    return Data(OemSecureBootStatusVariableName, OemSecureBootStatusVariableGuid);
  }
  bool Marker() { return Find(ProvisioningMarker, OemManufactureVariableGuid) != nullptr; }
  std::optional<std::vector<uint8_t>> SecureBootSetup() {
    return Data(SecureBootSetupVariableName, SecureBootSetupVariableGuid);
  }
  std::optional<std::vector<uint8_t>> SystemAccess() {
    return Data(SystemAccessVariableName, SystemAccessVariableGuid);
  }
  uint8_t SetupByte(size_t offset) { return Find(u"Setup", SetupVariableGuid)->data.at(offset); }

  // ---- boots
  // One boot: the driver entry, step 3, then step 4 (unless step 3 reset).
  BootResult Boot(bool stepFour = true) {
    if (booted_) p_.Reboot();
    booted_ = true;
    unsigned *running = &running_;
    running_ = 0;
    sim::BootEnd end = p_.RunBoot([this, running, stepFour] {
      EFI_HANDLE image = p_.CreateDriverImage(u"bootselect");
      BootSelectEntryPoint(image, p_.SystemTable());
      *running = 3;
      bootselect::ManufactureProvisioningHook();
      if (stepFour) {
        *running = 4;
        bootselect::SecureBootSetupHook();
      }
      *running = 0;
    });
    BootResult result;
    result.kind = end.kind;
    result.haltReason = end.haltReason;
    if (end.kind == sim::BootEnd::Kind::Reset) {
      EXPECT_EQ(end.resetType, EfiResetCold);
      EXPECT_EQ(end.resetStatus, EFI_SUCCESS);
      EXPECT_TRUE(end.resetData.empty());
      result.resetStep = running_;
    }
    EXPECT_TRUE(p_.Misuses().empty()) << p_.Misuses().front();
    return result;
  }
  // Boots until a boot returns, at most `limit` boots; the steps that reset,
  // in order.
  std::vector<unsigned> BootUntilQuiet(unsigned limit = 6) {
    std::vector<unsigned> resets;
    for (unsigned i = 0; i < limit; ++i) {
      BootResult r = Boot();
      if (r.kind != sim::BootEnd::Kind::Reset) {
        EXPECT_EQ(r.kind, sim::BootEnd::Kind::Returned) << r.haltReason;
        return resets;
      }
      resets.push_back(r.resetStep);
    }
    ADD_FAILURE() << "still resetting after " << limit << " boots";
    return resets;
  }

  sim::Platform p_;
  sim::ChipsetRegister chipset_;
  std::unique_ptr<sim::components::SecureBootService> service_;

 private:
  bool booted_ = false;
  unsigned running_ = 0;
};

}  // namespace provisioning_test
