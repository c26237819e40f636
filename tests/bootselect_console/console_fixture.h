// A simulated machine with bootselect loaded, for the console and
// connection steps: devices described by the test, the startup handle list
// taken as the BDS entry takes it, and a record of every connect,
// disconnect, POST code and stall.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bootselect/core/boot_flow.h"
#include "common/host/devicepath_text_host.h"
#include "sim/core/observer.h"
#include "sim/machine/machine.h"
#include "sim/platform.h"

extern "C" EFI_STATUS EFIAPI BootSelectEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace console_test {

// What the steps did to the platform, in order.
struct Watch : sim::Observer {
  struct Connect {
    std::string path;  // UEFI text of the controller's path ("" without one)
    EFI_STATUS status;
  };
  std::vector<Connect> connects;
  std::vector<std::string> events;  // "port 0x33", "stall 1000000"
  void ControllerConnected(const sim::ConnectEvent &c, const sim::EventContext &) override {
    auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(
        sim::Platform::Current().Protocols().Find(c.controller, EFI_DEVICE_PATH_PROTOCOL_GUID));
    connects.push_back({path ? common::host::DevicePathToUtf8(path).value_or("?") : "", c.status});
  }
  void PortWritten(const sim::PortWriteEvent &w, const sim::EventContext &) override {
    char text[32];
    std::snprintf(text, sizeof text, "port 0x%X=0x%X", w.port, static_cast<unsigned>(w.value));
    events.push_back(text);
  }
  void Stalled(UINTN us, const sim::EventContext &) override { events.push_back("stall " + std::to_string(us)); }
  std::vector<std::string> ConnectedPaths(bool onlySucceeded = false) const {
    std::vector<std::string> out;
    for (const auto &c : connects)
      if (!onlySucceeded || !EFI_ERROR(c.status)) out.push_back(c.path);
    return out;
  }
};

class ConsoleTest : public ::testing::Test {
 public:
  ConsoleTest() { p_.Observers().Add(&watch_); }
  ~ConsoleTest() override { p_.Observers().Remove(&watch_); }

  // Runs body inside one boot after the driver entry; the devices described
  // so far are installed first. Connects made before the body do not count.
  void InBoot(const std::function<void()> &body) {
    machine_.Devices().Install();
    sim::BootEnd end = machine_.RunBoot([&] {
      image_ = p_.CreateDriverImage(u"bootselect");
      ASSERT_EQ(BootSelectEntryPoint(image_, p_.SystemTable()), EFI_SUCCESS);
      TakeStartupHandles();
      watch_ = Watch{};
      body();
    });
    ASSERT_EQ(end.kind, sim::BootEnd::Kind::Returned) << end.haltReason;
  }

  // As BdsEntry takes it before the first step.
  void TakeStartupHandles() {
    bootselect::DriverState &state = bootselect::gDriverState;
    ASSERT_EQ(p_.BootServices()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &state.StartupHandleCount,
                                                    &state.StartupHandles),
              EFI_SUCCESS);
  }

  // The PCI functions as handles, as the root-bridge steps leave them.
  void EnumeratePci() {
    p_.BootServices()->ConnectController(machine_.Devices().RootBridge(), nullptr, nullptr, FALSE);
  }

  void SetGlobal(const char16_t *name, const std::vector<uint8_t> &data, UINT32 attributes = 0x7) {
    ASSERT_EQ(p_.SystemTable()->RuntimeServices->SetVariable(name, &EFI_GLOBAL_VARIABLE, attributes, data.size(),
                                                             data.data()),
              EFI_SUCCESS);
  }
  const sim::StoredVariable *Global(const char16_t *name) { return p_.Variables().Find(name, EFI_GLOBAL_VARIABLE); }
  // The handle whose device path reads as text, or NULL.
  EFI_HANDLE HandleAt(const std::string &text) {
    for (EFI_HANDLE h : p_.Protocols().HandlesWith(EFI_DEVICE_PATH_PROTOCOL_GUID)) {
      auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p_.Protocols().Find(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
      if (common::host::DevicePathToUtf8(path).value_or("") == text) return h;
    }
    return nullptr;
  }

  sim::machine::Machine machine_;
  sim::Platform &p_ = machine_.Platform();
  EFI_HANDLE image_ = nullptr;
  Watch watch_;
};

}  // namespace console_test
