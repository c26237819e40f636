// A machine for the chipset console and graphics hooks: bootselect's entry,
// then the boot-flow steps a test names, run in one boot on a platform with
// multi-output display controllers and the platform components it adds.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bootselect/core/boot_flow.h"
#include "bootselect/platform/chipset_console_hooks.h"
#include "sim/devices/device_path_nodes.h"
#include "sim/devices/devices.h"
#include "sim/platform.h"
#include "uefi/protocol/graphics_output.h"
#include "zynboot/chipset_console.h"

extern "C" EFI_STATUS EFIAPI BootSelectEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace chipset_test {

namespace dp = sim::dp;
using sim::devices::PciFunctionSpec;
using sim::devices::PciKind;

inline constexpr uint32_t kFirstOutput = 0x80010100;
inline constexpr uint32_t kSecondOutput = 0x80010200;

// PciRoot(0x0)/Pci(0x2,0x0), and the add-in card behind the root port at 0:1.0.
inline dp::Bytes OnboardPath() { return dp::Path({dp::PciRoot(0), dp::Pci(0x02, 0)}); }
inline dp::Bytes AddInPath() { return dp::Path({dp::PciRoot(0), dp::Pci(0x01, 0), dp::Pci(0x00, 0)}); }
inline dp::Bytes OutputOf(const dp::Bytes &controller, uint32_t adr) {
  return dp::Append(dp::AsPath(controller), sim::devices::nodes::AcpiAdr(adr));
}

class ChipsetConsoleTest : public ::testing::Test {
 protected:
  ChipsetConsoleTest() : devices_(std::make_unique<sim::devices::Devices>(p_)) {}

  PciFunctionSpec &AddDisplay(bool onboard, std::vector<uint32_t> outputs) {
    PciFunctionSpec &f = devices_->AddDisplay(onboard);
    f.kind = PciKind::DisplayOutputs;
    f.outputs = std::move(outputs);
    return f;
  }
  // Onboard graphics with one output and an add-in card with two.
  void AddBothDisplays() {
    AddDisplay(true, {kFirstOutput});
    AddDisplay(false, {kFirstOutput, kSecondOutput});
  }
  void SetVariable(std::u16string_view name, const EFI_GUID &guid, uint32_t attributes, std::vector<uint8_t> data) {
    p_.Variables().Preload(name, guid, attributes, data);
  }
  void StoreGopOutput(const dp::Bytes &path) { SetVariable(u"ZynGopOutputDp", GopOutputVariableGuid, 0x7, path); }

  // One boot: bootselect's entry, then body (the steps under test).
  void Boot(const std::function<void()> &body) {
    devices_->Install();
    sim::BootEnd end = p_.RunBoot([&] {
      EFI_HANDLE image = p_.CreateDriverImage(u"bootselect");
      ASSERT_EQ(BootSelectEntryPoint(image, p_.SystemTable()), EFI_SUCCESS);
      traceStart_ = p_.Trace().size();
      body();
    });
    ASSERT_EQ(end.kind, sim::BootEnd::Kind::Returned) << end.haltReason;
    for (const auto &m : p_.Misuses()) ADD_FAILURE() << m;
  }

  EFI_HANDLE HandleAt(const dp::Bytes &path) {
    for (EFI_HANDLE h : p_.Protocols().AllHandles()) {
      auto *own = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p_.Protocols().Find(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
      if (own != nullptr && dp::Copy(own) == path) return h;
    }
    return nullptr;
  }
  // Device path texts of every handle with a graphics output, sorted.
  std::vector<std::string> GraphicsOutputs() {
    std::vector<std::string> out;
    for (EFI_HANDLE h : p_.Protocols().HandlesWith(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID))
      out.push_back(
          dp::ToText(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p_.Protocols().Find(h, EFI_DEVICE_PATH_PROTOCOL_GUID))));
    std::sort(out.begin(), out.end());
    return out;
  }
  // Details of the trace entries of one service since the steps began.
  std::vector<std::string> Calls(const std::string &service) {
    std::vector<std::string> out;
    for (size_t i = traceStart_; i < p_.Trace().size(); ++i)
      if (p_.Trace()[i].service == service) out.push_back(p_.Trace()[i].detail);
    return out;
  }
  std::vector<sim::VariableWrite> WritesOf(std::u16string_view name) {
    std::vector<sim::VariableWrite> out;
    for (const auto &w : p_.Variables().Writes())
      if (w.name == name) out.push_back(w);
    return out;
  }

  sim::Platform p_;
  std::unique_ptr<sim::devices::Devices> devices_;
  size_t traceStart_ = 0;
};

inline std::string Text(const dp::Bytes &path) { return dp::ToText(dp::AsPath(path)); }
inline dp::Bytes AdrRemaining(uint32_t adr) { return dp::Path({sim::devices::nodes::AcpiAdr(adr)}); }

}  // namespace chipset_test
