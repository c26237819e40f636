// A simulated machine at step 21 with a fast-boot policy of the test's own,
// stand-ins for the platform's hook and handler protocols that record how
// they were called, and a reader of the outcome the driver reports.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bootselect/boot/fast_boot.h"
#include "bootselect/core/boot_flow.h"
#include "bootselect/resources/string_package.h"
#include "sim/core/status_code_service.h"
#include "sim/devices/devices.h"
#include "sim/image/pe_builder.h"
#include "sim/machine/machine.h"
#include "sim/platform.h"
#include "sim/storage/disk_builder.h"
#include "uefi/protocol/hii.h"
#include "uefi/protocol/status_code.h"
#include "zynboot/bootselect_protocols.h"
#include "zynboot/fast_boot.h"

extern "C" EFI_STATUS EFIAPI BootSelectEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace fastboot_test {

namespace dp = sim::dp;
using Bytes = std::vector<uint8_t>;

struct Outcome {
  FastBootOutcomeKind kind;
  UINT32 number;
  EFI_STATUS status;
  bool operator==(const Outcome &) const = default;
};

// The outcomes the driver reported, in order, read from the status codes
// as the tools read them.
inline std::vector<Outcome> Outcomes(sim::Platform &p) {
  std::vector<Outcome> out;
  for (const sim::StatusCodeRecord &r : p.StatusCode().Records()) {
    if (r.value != FastBootOutcomeProgressCode) continue;
    EFI_STATUS_CODE_DATA header;
    FastBootOutcome outcome;
    if (r.data.size() < sizeof(header) + sizeof(outcome)) {
      ADD_FAILURE() << "outcome without its record";
      continue;
    }
    std::memcpy(&header, r.data.data(), sizeof(header));
    EXPECT_EQ(header.Type, FastBootOutcomeDataGuid);
    std::memcpy(&outcome, r.data.data() + header.HeaderSize, sizeof(outcome));
    out.push_back({outcome.Kind, outcome.Number, outcome.Status});
  }
  return out;
}

inline Outcome RefusedAt(UINT32 entry, EFI_STATUS status) {
  return {FastBootOutcomeKind::RefusedAtEntry, entry, status};
}

// A one-partition GPT disk holding the files.
inline sim::storage::DiskBackingPtr DiskWith(std::vector<sim::storage::FatFile> files) {
  sim::storage::DiskSpec spec;
  spec.diskGuid = MakeGuid("7B1C2D3E-4F50-4A61-8B72-0C1D2E3F4A5B");
  sim::storage::PartitionSpec partition;
  partition.sizeBytes = 8u << 20;
  partition.files = std::move(files);
  spec.partitions.push_back(partition);
  std::string error;
  auto bytes = sim::storage::BuildDisk(spec, &error);
  EXPECT_TRUE(bytes.has_value()) << error;
  return sim::storage::MakeMemoryDisk(bytes ? *bytes : Bytes{});
}

inline Bytes Loader(uint8_t marker) {
  return sim::PeBuilder()
      .Subsystem(EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION)
      .AddSection(".text", {0xC3, marker}, EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE | EFI_IMAGE_SCN_MEM_READ)
      .Build();
}

// What the platform saw: controllers connected (path text, recursive),
// ports written, and the TPL at each LoadImage.
struct Watch : sim::Observer {
  explicit Watch(sim::Platform &p) : p(p) {}
  void ControllerConnected(const sim::ConnectEvent &e, const sim::EventContext &) override {
    auto *path =
        static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p.Protocols().Find(e.controller, EFI_DEVICE_PATH_PROTOCOL_GUID));
    connects.push_back({path != nullptr ? dp::ToText(path) : std::string("(no path)"), e.recursive});
  }
  void PortWritten(const sim::PortWriteEvent &e, const sim::EventContext &) override { ports.push_back(e); }
  // What the policy said about the fast boot at each service the driver
  // called.
  void ServiceCalled(const sim::TraceEntry &, const sim::EventContext &) override {
    if (policy != nullptr) inFastBootSeen.insert(policy->InFastBoot);
  }
  void LoadStarting(const sim::LoadEvent &, const sim::EventContext &) override {
    loadTpls.push_back(p.Events().CurrentTpl());
  }
  // The first connection of the controller at text: 0 none, 1 not
  // recursive, 2 recursive.
  int ConnectionOf(const std::string &text) const {
    for (auto &[path, recursive] : connects) {
      if (path == text) return recursive ? 2 : 1;
    }
    return 0;
  }
  // The 16-bit POST codes written to port 0x80.
  std::vector<uint64_t> PostCodes16() const {
    std::vector<uint64_t> out;
    for (const auto &w : ports) {
      if (w.port == 0x80 && w.width == 2) out.push_back(w.value);
    }
    return out;
  }
  sim::Platform &p;
  const FastBootPolicy *policy = nullptr;
  std::set<UINT8> inFastBootSeen;
  std::vector<std::pair<std::string, bool>> connects;
  std::vector<sim::PortWriteEvent> ports;
  std::vector<EFI_TPL> loadTpls;
};

// An active EFI_LOAD_OPTION "fast" for the path.
inline Bytes LoadOption(const Bytes &path) {
  Bytes b = {1, 0, 0, 0, static_cast<uint8_t>(path.size()), static_cast<uint8_t>(path.size() >> 8)};
  for (char16_t ch : std::u16string(u"fast")) {
    b.push_back(static_cast<uint8_t>(ch));
    b.push_back(0);
  }
  b.insert(b.end(), {0, 0});
  b.insert(b.end(), path.begin(), path.end());
  return b;
}

class SequenceTest : public ::testing::Test {
 public:
  SequenceTest() {
    active_ = this;
    p_.Observers().Add(&watch_);
    watch_.policy = &policy_;
    policy_.FastBootEnabled = 1;
    policy_.LastBootValid = 1;
    policy_.LastBootWasUefi = 1;
    policy_.LastBootOption = 1;
    policy_.DirectLaunch = 1;
    policy_.StorageMode = FastBootStorageNone;
  }
  ~SequenceTest() override {
    p_.Observers().Remove(&watch_);
    active_ = nullptr;
  }

  // The recorded target: a path and, for a UEFI boot, the optional data
  // behind it.
  void Record(const Bytes &path, const Bytes &optionalData = {}) {
    record_ = path;
    if (policy_.LastBootWasUefi == 1) {
      const auto size = static_cast<uint32_t>(optionalData.size());
      const auto *s = reinterpret_cast<const uint8_t *>(&size);
      record_.insert(record_.end(), s, s + sizeof(size));
      record_.insert(record_.end(), optionalData.begin(), optionalData.end());
    }
  }

  // Runs body in a boot at the point of step 21: the driver entered, the
  // handles of step 1 taken, the root bridges connected, the policy (and
  // the hook, unless withHook_ is cleared) published and located.
  sim::BootEnd RunBoot(const std::function<void()> &body) {
    return machine_.RunBoot([&] {
      // The image service starts empty at every boot.
      for (auto &[file, behaviour] : images_) p_.Images().SetBehaviour(file, behaviour);
      image_ = p_.CreateDriverImage(u"bootselect");
      EFI_HANDLE handle = image_;
      p_.Protocols().Install(&handle, &EFI_HII_PACKAGE_LIST_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                             const_cast<uint8_t *>(bootselect::StringPackageList.Bytes));
      ASSERT_EQ(BootSelectEntryPoint(image_, p_.SystemTable()), EFI_SUCCESS);
      if (atBootStart_) atBootStart_();
      policy_.LastBootRecord = record_.empty() ? nullptr : record_.data();
      p_.AddHandle({{FastBootPolicyGuid, &policy_}});
      if (withHook_) p_.AddHandle({{FastBootHookProtocolGuid, &hook_}});
      if (withHandler_) p_.AddHandle({{FastBootHandlerGuid, &handler_}});
      bootselect::CaptureAllHandles();
      bootselect::ConnectRootBridges();
      State().FastBoot.Policy = &policy_;
      body();
    });
  }
  void InBoot(const std::function<void()> &body) {
    sim::BootEnd end = RunBoot(body);
    ASSERT_EQ(end.kind, sim::BootEnd::Kind::Returned) << end.haltReason;
  }

  bootselect::DriverState &State() { return bootselect::gDriverState; }

  // The first handle with a device path whose text contains text.
  EFI_HANDLE HandleAt(const std::string &text) {
    for (EFI_HANDLE h : p_.Protocols().HandlesWith(EFI_DEVICE_PATH_PROTOCOL_GUID)) {
      auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p_.Protocols().Find(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
      if (dp::ToText(path).find(text) != std::string::npos) return h;
    }
    return nullptr;
  }
  Bytes PathAt(const std::string &text) {
    EFI_HANDLE h = HandleAt(text);
    if (h == nullptr) {
      ADD_FAILURE() << "no handle at " << text;
      return dp::Path({});
    }
    return dp::Copy(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p_.Protocols().Find(h, EFI_DEVICE_PATH_PROTOCOL_GUID)));
  }

  UINT32 BootFlow() {
    const sim::StoredVariable *v = p_.Variables().Find(BootFlowVariableName, BootFlowVariableGuid);
    uint32_t value = 0;
    if (v != nullptr && v->data.size() == 4) std::memcpy(&value, v->data.data(), 4);
    return value;
  }
  void PlantBootFlow(uint32_t value) {
    p_.Variables().Preload(BootFlowVariableName, BootFlowVariableGuid, BootFlowVariableAttributes,
                           Bytes(reinterpret_cast<uint8_t *>(&value), reinterpret_cast<uint8_t *>(&value) + 4));
  }

  // What the hook and handler were asked, with the TPL of each call.
  struct Call {
    std::string what;
    EFI_TPL tpl;
    bool operator==(const Call &) const = default;
  };
  std::vector<Call> calls_;

  enum class HandlerMode { Return, CallLaunch };
  HandlerMode handlerMode_ = HandlerMode::Return;
  UINT32 bootFlowInHandler_ = 0xFFFFFFFF;
  EFI_STATUS launchStatus_ = EFI_NOT_STARTED;
  BOOLEAN launchedSeenByHandler_ = FALSE;

  sim::machine::Machine machine_;
  sim::Platform &p_ = machine_.Platform();
  sim::devices::Devices &devices_ = machine_.Devices();
  FastBootPolicy policy_{};
  Bytes record_;
  bool withHook_ = true;
  bool withHandler_ = false;
  // What the image files on the disks do when started, at every boot.
  std::vector<std::pair<Bytes, sim::ImageBehaviour>> images_;
  // Components a test publishes at every boot, before step 1.
  std::function<void()> atBootStart_;
  EFI_HANDLE image_ = nullptr;
  Watch watch_{p_};

 private:
  static inline SequenceTest *active_ = nullptr;
  void Note(const char *what) { calls_.push_back({what, p_.Events().CurrentTpl()}); }
  static EFI_STATUS EFIAPI BeforeLaunch() {
    active_->Note("BeforeLaunch");
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI BeforeStart() {
    active_->Note("BeforeStart");
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI HandlerRun() {
    SequenceTest &t = *active_;
    t.Note("Handler");
    t.bootFlowInHandler_ = t.BootFlow();
    if (t.handlerMode_ == HandlerMode::CallLaunch) {
      void *interface = nullptr;
      if (t.p_.BootServices()->LocateProtocol(&FastBootLaunchProtocolGuid, nullptr, &interface) == EFI_SUCCESS) {
        auto *launch = static_cast<FastBootLaunchProtocol *>(interface);
        t.launchStatus_ = launch->Launch();
        t.launchedSeenByHandler_ = launch->IsFastBootLaunched();
      }
    }
    return EFI_SUCCESS;
  }
  FastBootHookProtocol hook_{nullptr, BeforeLaunch, BeforeStart};
  FastBootHandlerProtocol handler_{HandlerRun};
};

}  // namespace fastboot_test
