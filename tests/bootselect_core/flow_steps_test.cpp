// The early and closing steps of the boot flow, each against the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bootselect/options/boot_option_list.h"
#include "bootselect_fixture.h"
#include "hw/host/registry.h"
#include "sim/core/device_path_util.h"
#include "sim/core/dxe_services_table.h"
#include "sim/core/status_code_service.h"
#include "uefi/protocol/deferred_image_load.h"
#include "uefi/protocol/firmware_volume.h"
#include "uefi/protocol/pci_root_bridge_io.h"
#include "uefi/protocol/smm_ready_to_lock.h"

namespace {

using bootselect_test::BootSelectTest;
using namespace bootselect;
namespace dp = sim::dp;

// Fixture for steps that announce themselves through protocol installations. Watch has to run
// inside a boot and before the step it observes, because RegisterProtocolNotify reports
// installations made after the registration.
class FlowStepsTest : public BootSelectTest {
 public:
  // A notification for protocol installations, counted.
  unsigned *Watch(const EFI_GUID &guid) {
    // The raw pointer goes both to the event as its context and to the caller, while counters_
    // owns the allocation. Each counter is a separate heap object, so growth of the vector does
    // not move one that an event still points to.
    auto *count = new unsigned(0);
    counters_.emplace_back(count);
    EFI_EVENT event = nullptr;
    // The lambda captures nothing, since it must convert to a plain EFI_EVENT_NOTIFY pointer; the
    // counter reaches it through the context argument. It runs at TPL_CALLBACK, so a test can read
    // the count straight after the step as long as the step returns at a lower TPL.
    p_.BootServices()->CreateEvent(
        EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, void *c) EFIAPI { ++*static_cast<unsigned *>(c); }, count,
        &event);
    void *registration = nullptr;
    p_.BootServices()->RegisterProtocolNotify(&guid, event, &registration);
    return count;
  }
  std::vector<std::unique_ptr<unsigned>> counters_;
};

// Runs each step in a boot of its own and expects exactly one further progress code from it.
// SignalEarlyBds and SignalEndOfDxe report the same value.
TEST_F(FlowStepsTest, ProgressCodeSteps) {
  struct Case {
    BootFlowStep step;
    UINT32 code;
  };
  const Case cases[] = {{SignalEarlyBds, 0x03051005},
                        {SignalEndOfDxe, 0x03051005},
                        {ReportConsoleOutputStart, 0x01030000},
                        {ReportConsoleInputStart, 0x01010000}};
  for (const Case &c : cases) {
    InBoot([&] {
      // Codes that the boot reported before the step are still in the list, so the test compares
      // growth instead of a total.
      size_t before = p_.StatusCode().ProgressCodes().size();
      c.step();
      std::vector<EFI_STATUS_CODE_VALUE> codes = p_.StatusCode().ProgressCodes();
      // A failed ASSERT leaves this lambda and not the test, so the remaining cases still run. It
      // also keeps back() from being called on an empty vector.
      ASSERT_EQ(codes.size(), before + 1);
      EXPECT_EQ(codes.back(), c.code);
    });
  }
}

// The signal is an installation followed by a removal: the listener has counted one installation,
// yet a lookup afterwards finds no interface.
TEST_F(FlowStepsTest, EarlyBdsWakesItsListenersAndLeavesNothingInstalled) {
  InBoot([&] {
    unsigned *early = Watch(EarlyBdsSignalGuid);
    SignalEarlyBds();
    EXPECT_EQ(*early, 1u);
    void *interface = nullptr;
    EXPECT_EQ(p_.BootServices()->LocateProtocol(&EarlyBdsSignalGuid, nullptr, &interface), EFI_NOT_FOUND);

    unsigned *romDone = Watch(OptionRomPolicyDoneGuid);
    SignalOptionRomPolicyDone();
    EXPECT_EQ(*romDone, 1u);
  });
}

// Records the calls made through the protocol. The list is static because Before is a plain
// function pointer, so it outlives a single stub and has to be cleared before use.
struct PreEndOfDxeStub {
  PreEndOfDxeProtocol protocol{nullptr, &PreEndOfDxeStub::Before};
  static inline std::vector<std::pair<void *, UINTN>> calls;
  static EFI_STATUS EFIAPI Before(PreEndOfDxeProtocol *This, UINTN phase) {
    calls.emplace_back(This, phase);
    return EFI_SUCCESS;
  }
};

// Checks the effects of the end-of-DXE step: one platform call with phase 0, the event group, the
// ready-to-lock installation, and the firmware volume handles kept in the driver state.
TEST_F(FlowStepsTest, EndOfDxeStepSignalsInOrderAndTakesTheVolumes) {
  PreEndOfDxeStub platform;
  // Only the handles are compared later, so the address of an int is enough as the interface, and
  // both handles can share it.
  static int fv = 0;
  EFI_HANDLE fvA = p_.AddHandle({{EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &fv}});
  EFI_HANDLE fvB = p_.AddHandle({{EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &fv}});
  InBoot([&] {
    // A null handle asks InstallProtocolInterface to create a new one. The stub is declared
    // outside the lambda, so the installed pointer stays valid for the whole boot body.
    EFI_HANDLE handle = nullptr;
    p_.BootServices()->InstallProtocolInterface(&handle, &PreEndOfDxeProtocolGuid, EFI_NATIVE_INTERFACE,
                                                &platform.protocol);
    unsigned *readyToLock = Watch(EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID);
    PreEndOfDxeStub::calls.clear();
    SignalEndOfDxe();
    // The count is asserted first because the next lines index the first call.
    ASSERT_EQ(PreEndOfDxeStub::calls.size(), 1u);
    EXPECT_EQ(PreEndOfDxeStub::calls[0].first, &platform.protocol);
    EXPECT_EQ(PreEndOfDxeStub::calls[0].second, 0u);
    // This checks membership, so other event groups signalled during the boot do not disturb it.
    std::vector<EFI_GUID> groups = p_.SignalledGroups();
    EXPECT_NE(std::find(groups.begin(), groups.end(), EFI_END_OF_DXE_EVENT_GROUP_GUID), groups.end());
    EXPECT_EQ(*readyToLock, 1u);
    // Both handles were added before the boot, and the list is expected to keep the order in which
    // they were added.
    ASSERT_EQ(State().FirmwareVolumeCount, 2u);
    EXPECT_EQ(State().FirmwareVolumes[0], fvA);
    EXPECT_EQ(State().FirmwareVolumes[1], fvB);
  });
}

// With no volume handle the list must be a null pointer together with a zero count, not an empty
// allocation.
TEST_F(FlowStepsTest, EndOfDxeWithoutVolumesLeavesAnEmptyList) {
  InBoot([&] {
    SignalEndOfDxe();
    EXPECT_EQ(State().FirmwareVolumeCount, 0u);
    EXPECT_EQ(State().FirmwareVolumes, nullptr);
  });
}

// Boot services replaced by recorders for the image calls of step 15.
struct ImageCallSpy {
  // The boot services table holds bare function pointers, so the spy keeps its log, its answers
  // and its handles in static members. A test that uses it clears the log and sets the answers
  // first.
  static inline std::vector<std::string> calls;
  static inline std::map<std::string, EFI_STATUS> answers;  // path text -> LoadImage answer
  static inline std::map<EFI_HANDLE, std::string> names;
  // Handles are made-up non-null numbers, 0x1000 and then 0x1001 and so on. They serve as keys
  // into names and must not be dereferenced.
  static inline uintptr_t nextHandle = 0x1000;
  static EFI_STATUS EFIAPI Load(BOOLEAN bootPolicy, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *path, void *source, UINTN,
                                EFI_HANDLE *image) {
    std::string text = dp::ToText(path);
    calls.push_back("load " + text + (bootPolicy ? " boot" : "") + (source ? " buffer" : ""));
    // The count check matters because operator[] would insert a zero status for an unknown path,
    // and zero is EFI_SUCCESS.
    EFI_STATUS answer = answers.count(text) ? answers[text] : EFI_NOT_FOUND;
    // As in the UEFI LoadImage contract, a security violation still hands back an image handle.
    // That is why the caller has something to unload after a refusal.
    if (answer == EFI_SUCCESS || answer == EFI_SECURITY_VIOLATION) {
      *image = reinterpret_cast<EFI_HANDLE>(nextHandle++);
      names[*image] = text;
    }
    return answer;
  }
  static EFI_STATUS EFIAPI Start(EFI_HANDLE image, UINTN *, CHAR16 **) {
    calls.push_back("start " + names[image]);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Unload(EFI_HANDLE image) {
    calls.push_back("unload " + names[image]);
    return EFI_SUCCESS;
  }
};

// A deferred image load protocol with a fixed list of images.
struct DeferredImages {
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL protocol{&DeferredImages::GetImageInfo};  // first member
  std::vector<dp::Bytes> paths;
  std::vector<bool> bootOption;
  std::vector<UINTN> asked;
  static EFI_STATUS EFIAPI GetImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *This, UINTN index,
                                        EFI_DEVICE_PATH_PROTOCOL **path, void **image, UINTN *size,
                                        BOOLEAN *bootOption) {
    // The cast from the protocol to the stub works because the protocol is at offset zero; a
    // member placed before it would break this.
    auto *self = reinterpret_cast<DeferredImages *>(This);
    // The index is logged before the range check, so the query that ends the enumeration shows up
    // as well.
    self->asked.push_back(index);
    if (index >= self->paths.size()) return EFI_NOT_FOUND;
    *path = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(dp::AsPath(self->paths[index]));
    *image = nullptr;
    *size = 0;
    *bootOption = self->bootOption[index] ? TRUE : FALSE;
    return EFI_SUCCESS;
  }
};

// Two deferred images take the two outcomes: the first is refused with a security violation and
// must be unloaded without being started, the second loads and must be started.
TEST_F(FlowStepsTest, DeferredImagesAreLoadedAgainAndRefusedOnesUnloaded) {
  DeferredImages deferred;
  dp::Bytes rom = dp::Path({dp::PciRoot(0), dp::Pci(1, 0), dp::Pci(0, 0)});
  dp::Bytes app = dp::Path({dp::PciRoot(0), dp::Pci(2, 0)});
  deferred.paths = {rom, app};
  // This list runs parallel to paths and needs the same length. The true entry is what should make
  // the second load carry the boot policy flag.
  deferred.bootOption = {false, true};
  p_.AddHandle({{EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID, &deferred.protocol}});
  InBoot([&] {
    EFI_BOOT_SERVICES *bs = p_.BootServices();
    // The table is patched in place, so the original entries are kept and put back before the boot
    // body ends.
    auto load = bs->LoadImage;
    auto start = bs->StartImage;
    auto unload = bs->UnloadImage;
    bs->LoadImage = &ImageCallSpy::Load;
    bs->StartImage = &ImageCallSpy::Start;
    bs->UnloadImage = &ImageCallSpy::Unload;
    ImageCallSpy::calls.clear();
    ImageCallSpy::answers = {{dp::ToText(dp::AsPath(rom)), EFI_SECURITY_VIOLATION},
                             {dp::ToText(dp::AsPath(app)), EFI_SUCCESS}};
    LoadDeferredImages();
    bs->LoadImage = load;
    bs->StartImage = start;
    bs->UnloadImage = unload;
  });
  std::string romText = dp::ToText(dp::AsPath(rom)), appText = dp::ToText(dp::AsPath(app));
  // No entry ends in " buffer", because the protocol reported a null image and the load must
  // therefore go by path alone.
  EXPECT_EQ(ImageCallSpy::calls, (std::vector<std::string>{"load " + romText, "unload " + romText,
                                                           "load " + appText + " boot", "start " + appText}));
  // Two images take three queries: indexes 0 and 1 succeed, and index 2 returns EFI_NOT_FOUND and
  // stops the loop.
  EXPECT_EQ(deferred.asked, (std::vector<UINTN>{0, 1, 2}));
}

TEST_F(FlowStepsTest, NoDeferredImageProtocolIsNothingToDo) {
  InBoot([&] { EXPECT_EQ(LoadDeferredImages(), EFI_SUCCESS); });
}

TEST_F(FlowStepsTest, RootBridgesAreConnectedNotRecursively) {
  static int rootBridge = 0;
  EFI_HANDLE first = p_.AddHandle(dp::Path({dp::PciRoot(0)}), {{EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, &rootBridge}});
  EFI_HANDLE second = p_.AddHandle(dp::Path({dp::PciRoot(1)}), {{EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, &rootBridge}});
  // The replacement below must be captureless to become a function pointer. Statics can be used in
  // it without a capture, which is why the log and the saved service are static.
  static std::vector<std::pair<EFI_HANDLE, BOOLEAN>> calls;
  static decltype(EFI_BOOT_SERVICES::ConnectController) original;
  InBoot([&] {
    EFI_BOOT_SERVICES *bs = p_.BootServices();
    original = bs->ConnectController;
    bs->ConnectController = [](EFI_HANDLE h, EFI_HANDLE *d, EFI_DEVICE_PATH_PROTOCOL *r, BOOLEAN rec) EFIAPI {
      calls.emplace_back(h, rec);
      // The call is passed on to the real service, so the connection still takes its normal course
      // while being logged.
      return original(h, d, r, rec);
    };
    calls.clear();
    ConnectRootBridges();
    ReconnectRootBridges();
    bs->ConnectController = original;
  });
  using Call = std::pair<EFI_HANDLE, BOOLEAN>;
  // Connect and reconnect each visit both bridges in handle order, which gives four calls, and the
  // recursive flag is FALSE in every one.
  EXPECT_EQ(calls, (std::vector<Call>{{first, FALSE}, {second, FALSE}, {first, FALSE}, {second, FALSE}}));
}

TEST_F(FlowStepsTest, LateDispatchCallsTheDispatcherOnce) {
  InBoot([&] {
    // Compares a difference, so dispatcher calls made earlier in the boot do not count.
    unsigned before = p_.Dxe().DispatchCalls();
    DispatchLateDrivers();
    EXPECT_EQ(p_.Dxe().DispatchCalls(), before + 1);
  });
}

struct LatePlatformStub {
  // The four members before the function are null, so a call through one of those slots could not
  // reach Late and raise the count.
  LateBdsPlatformProtocol protocol{{nullptr, nullptr, nullptr, nullptr}, &LatePlatformStub::Late};
  static inline unsigned calls = 0;
  static EFI_STATUS EFIAPI Late() {
    ++calls;
    return EFI_SUCCESS;
  }
};

TEST_F(FlowStepsTest, LatePlatformCallUsesTheFifthMember) {
  LatePlatformStub stub;
  LatePlatformStub::calls = 0;
  InBoot([&] {
    // Without the protocol the step reports EFI_NOT_FOUND. The final count of 1 then belongs to
    // the second call, made after the installation.
    EXPECT_EQ(CallLateBdsPlatform(), EFI_NOT_FOUND);
    EFI_HANDLE handle = nullptr;
    p_.BootServices()->InstallProtocolInterface(&handle, &LateBdsPlatformProtocolGuid, EFI_NATIVE_INTERFACE,
                                                &stub.protocol);
    CallLateBdsPlatform();
  });
  EXPECT_EQ(LatePlatformStub::calls, 1u);
}

// These are the bit positions of EFI_MEMORY_PRESENT, EFI_MEMORY_INITIALIZED, EFI_MEMORY_TESTED and
// EFI_MEMORY_RUNTIME in a GCD descriptor's capabilities.
constexpr UINT64 kPresent = 1ull << 56, kInitialized = 1ull << 57, kTested = 1ull << 58, kRuntime = 1ull << 63;

// The first range qualifies. The next three each break one condition: already tested, not
// initialised, not of the reserved type. The last shows that the runtime bit does not prevent
// promotion.
TEST_F(FlowStepsTest, OnlyPresentInitialisedUntestedReservedMemoryIsPromoted) {
  struct Range {
    EFI_PHYSICAL_ADDRESS base;
    EFI_GCD_MEMORY_TYPE type;
    UINT64 capabilities;
    EFI_GCD_MEMORY_TYPE after;
  };
  const UINT64 wb = EFI_MEMORY_WB;
  const Range ranges[] = {
      {0x100000000ull, EfiGcdMemoryTypeReserved, kPresent | kInitialized | wb, EfiGcdMemoryTypeSystemMemory},
      {0x110000000ull, EfiGcdMemoryTypeReserved, kPresent | kInitialized | kTested | wb, EfiGcdMemoryTypeReserved},
      {0x120000000ull, EfiGcdMemoryTypeReserved, kPresent | wb, EfiGcdMemoryTypeReserved},
      {0x130000000ull, EfiGcdMemoryTypeMemoryMappedIo, kPresent | kInitialized | wb, EfiGcdMemoryTypeMemoryMappedIo},
      {0x140000000ull, EfiGcdMemoryTypeReserved, kPresent | kInitialized | kRuntime | wb, EfiGcdMemoryTypeSystemMemory},
  };
  // Each range is 16 MiB long and the bases lie 256 MiB apart, so no two ranges touch and each
  // keeps its own descriptor.
  const UINT64 length = 0x1000000;
  for (const Range &r : ranges) p_.Dxe().DescribeMemory(r.base, length, r.type, r.capabilities);
  InBoot([&] { PromoteUntestedMemory(); });
  for (const Range &r : ranges) {
    SCOPED_TRACE(r.base);
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
    ASSERT_EQ(p_.Dxe().GetMemorySpaceDescriptor(r.base, &d), EFI_SUCCESS);
    EXPECT_EQ(d.GcdMemoryType, r.after);
    if (r.after == EfiGcdMemoryTypeSystemMemory) {
      // A promoted range loses the state and runtime bits but keeps its cacheability. The last
      // range, for example, goes from present, initialised, runtime and write-back to write-back
      // alone among the bits checked here.
      EXPECT_EQ(d.Capabilities & (kPresent | kInitialized | kTested | kRuntime), 0u);
      EXPECT_EQ(d.Capabilities & wb, wb);
    }
  }
}

struct FastBootHandlerStub {
  FastBootHandlerProtocol protocol{&FastBootHandlerStub::Run};
  static inline unsigned calls = 0;
  // Starts at 99 so that a handler that never ran cannot be mistaken for one that saw an empty
  // list.
  static inline size_t optionsLeft = 99;
  static EFI_STATUS EFIAPI Run() {
    ++calls;
    // The count is sampled during the call, which is how the test learns that the list was
    // released before the handler ran and not after it.
    optionsLeft = Options().Count;
    return EFI_SUCCESS;
  }
};

TEST_F(FlowStepsTest, ClosingStepPublishesCapabilitiesAndReleasesTheList) {
  FastBootHandlerStub handler;
  FastBootHandlerStub::calls = 0;
  InBoot([&] {
    // Two options are put on the list first; otherwise the zero seen by the handler would prove
    // nothing.
    ASSERT_NE(BootOptionNew(&Options()), nullptr);
    ASSERT_NE(BootOptionNew(&Options()), nullptr);
    EFI_HANDLE handle = nullptr;
    p_.BootServices()->InstallProtocolInterface(&handle, &FastBootHandlerGuid, EFI_NATIVE_INTERFACE, &handler.protocol);
    PublishBootCapabilities();
  });
  const sim::StoredVariable *support = p_.Variables().Find(u"BootOptionSupport", EFI_GLOBAL_VARIABLE);
  ASSERT_NE(support, nullptr);
  EXPECT_EQ(support->data, sim::Bytes32(0x313));
  // 0x6 is boot-service access (0x2) plus runtime access (0x4). The non-volatile bit 0x1 is
  // absent, so the variable is rebuilt on every boot.
  EXPECT_EQ(support->attributes, 0x6u);
  const sim::StoredVariable *indications = p_.Variables().Find(u"OsIndicationsSupported", EFI_GLOBAL_VARIABLE);
  ASSERT_NE(indications, nullptr);
  // The variable is a 64-bit value, stored as eight bytes with the lowest first.
  EXPECT_EQ(indications->data, (std::vector<uint8_t>{0x1F, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(indications->attributes, 0x6u);
  EXPECT_EQ(FastBootHandlerStub::calls, 1u);
  EXPECT_EQ(FastBootHandlerStub::optionsLeft, 0u);
}

// The performance structures another component leaves, and the TSC.
class LoaderStartTimeTest : public FlowStepsTest {
 public:
  void SetUp() override {
    // A fixed counter of 5,000,000,000 ticks makes the expected stamp an exact number.
    hw::host::Registry::Instance().SetTimeStampCounter([] { return uint64_t{5000000000}; });
  }
  // The registry is a singleton, so the fake counter has to be taken out again or it would reach
  // later tests.
  void TearDown() override { hw::host::Registry::Instance().SetTimeStampCounter({}); }

  // The variable holds the address of state_, not a copy of it. Changes made to state_ or fbpt_
  // after publishing are therefore seen by the code under test, and the spoiling cases rely on
  // that.
  void PublishState(UINT64 multiplier, uint32_t attributes = 0x6) {
    // This stores the vector's data pointer, so fbpt_ must not be resized once it is published.
    state_[1] = reinterpret_cast<UINT64>(fbpt_.data());
    state_[2] = multiplier;
    UINT64 address = reinterpret_cast<UINT64>(state_);
    std::vector<uint8_t> value(8);
    std::memcpy(value.data(), &address, 8);
    p_.Variables().Preload(u"FPDT_Volatile", PlatformStateVariableGuid, attributes, value);
  }
  UINT64 Stamp() const {
    UINT64 v;
    // Offset 0x20 is where the stamp is expected. memcpy reads the 64-bit value out of the byte
    // buffer without an alignment assumption.
    std::memcpy(&v, fbpt_.data() + 0x20, 8);
    return v;
  }

  UINT64 state_[3] = {};
  // A 0x40-byte table with the signature at offset 0 and record type 2 at offset 8, the two values
  // that must match before anything is stamped.
  std::vector<uint8_t> fbpt_ = [] {
    std::vector<uint8_t> t(0x40, 0);
    std::memcpy(t.data(), "FBPT", 4);
    t[8] = 2;
    return t;
  }();
};

TEST_F(LoaderStartTimeTest, StampsTheLoaderStartWhenTheSignalArrives) {
  PublishState(3);
  InBoot([&] {
    const BootFlowStep none[] = {nullptr};
    (void)none;
    BdsEntry(nullptr);  // registers the notification
    EFI_HANDLE handle = nullptr;
    // The interface is null because the installation itself is the signal; it should fire the
    // notification that BdsEntry registered.
    p_.BootServices()->InstallProtocolInterface(&handle, &LoaderStartSignalGuid, EFI_NATIVE_INTERFACE, nullptr);
  });
  // Ticks times multiplier divided by a million: 5,000,000,000 * 3 / 1,000,000 = 15,000.
  EXPECT_EQ(Stamp(), 5000000000ull * 3 / 1000000);
}

TEST_F(LoaderStartTimeTest, LeavesATableWithoutTheBasicBootRecordAlone) {
  struct Case {
    const char *name;
    std::function<void(LoaderStartTimeTest &)> spoil;
  };
  const Case cases[] = {
      {"wrong signature", [](LoaderStartTimeTest &t) { t.fbpt_[0] = 'X'; }},
      {"other record type", [](LoaderStartTimeTest &t) { t.fbpt_[8] = 3; }},
      {"zero multiplier", [](LoaderStartTimeTest &t) { t.state_[2] = 0; }},
      {"no variable",
       [](LoaderStartTimeTest &t) { t.p_.Variables().Remove(u"FPDT_Volatile", PlatformStateVariableGuid); }},
      // A stored address could have been planted by an operating system.
      {"non-volatile variable", [](LoaderStartTimeTest &t) { t.PublishState(3, 0x7); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Publishing comes before spoiling, so every case starts from a valid state and differs in one
    // point. It also restores the multiplier and the variable that an earlier case changed.
    PublishState(3);
    c.spoil(*this);
    // The stamp is zeroed so that a value written in one case cannot fail the next.
    std::memset(fbpt_.data() + 0x20, 0, 8);
    InBoot([&] { RecordLoaderStartTime(nullptr, nullptr); });
    EXPECT_EQ(Stamp(), 0u);
    // These two bytes are not restored by PublishState, so they are put back by hand.
    fbpt_[0] = 'F';
    fbpt_[8] = 2;
  }
}

// 2^62 * 1000 does not fit in 64 bits, so the scaling has to divide first and treat the remainder
// separately. 2^62 is 4,611,686,018,427 million with 387,904 left over, which gives
// 4,611,686,018,427,000 + 387.
TEST_F(LoaderStartTimeTest, ScalingDoesNotWrapForLargeCounters) {
  hw::host::Registry::Instance().SetTimeStampCounter([] { return uint64_t{1} << 62; });
  PublishState(1000);
  InBoot([&] { RecordLoaderStartTime(nullptr, nullptr); });
  EXPECT_EQ(Stamp(), (uint64_t{1} << 62) / 1000000 * 1000 + ((uint64_t{1} << 62) % 1000000) * 1000 / 1000000);
}

}  // namespace
