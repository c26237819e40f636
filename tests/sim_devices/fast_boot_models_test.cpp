// The fast-boot components of the platform: the policy component trusts a
// last-boot record only when its layout holds and publishes its own copy of
// it, the hook protocol records its members with the TPL, the handler acts
// only on a hand-off and then as the scenario says, and the image services
// take calls up to TPL_CALLBACK only.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/components/fast_boot_handler.h"
#include "sim/components/fast_boot_hook.h"
#include "sim/components/fast_boot_policy.h"
#include "sim/image/pe_builder.h"
#include "sim/machine/machine.h"
#include "sim/platform.h"
#include "sim/scenario/scenario.h"

namespace {

using sim::components::CheckLastBootRecords;
using sim::components::FastBootPolicyComponent;
using sim::components::FastBootPolicySpec;

// Packed fields: gtest would bind a reference to a misaligned member.
template <typename T>
T Packed(T value) {
  return value;
}

// Sets the fields by offset and leaves the other bytes zero. Both 16-bit values go low byte first:
// checksum 0x1234 is stored as 0x34, 0x12.
std::vector<uint8_t> LastBoot(uint16_t option, bool uefi, uint16_t checksum = 0) {
  std::vector<uint8_t> v(LastBootRecordSize, 0);
  v[last_boot::OptionNumber] = static_cast<uint8_t>(option);
  v[last_boot::OptionNumber + 1] = static_cast<uint8_t>(option >> 8);
  v[last_boot::Flags] = uefi ? last_boot::FlagUefi : 0;
  v[last_boot::Checksum] = static_cast<uint8_t>(checksum);
  v[last_boot::Checksum + 1] = static_cast<uint8_t>(checksum >> 8);
  return v;
}

// PciRoot(0)/Pci(0x17,0) and the end node: 26 bytes.
const std::vector<uint8_t> kPath = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00,
                                    0x00, 0x01, 0x01, 0x06, 0x00, 0x00, 0x17, 0x7F, 0xFF, 0x04, 0x00};

// Path, then a 32-bit size with the low byte first, then the optional data. The size claimed and
// the bytes present are separate arguments, so a test can make them disagree: UefiOption(3, 3) is
// 22 + 4 + 3 = 29 bytes, and UefiOption(4, 3) is as long but claims one byte too many.
std::vector<uint8_t> UefiOption(uint32_t optionalDataSize, size_t optionalBytes) {
  std::vector<uint8_t> v = kPath;
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(optionalDataSize >> (8 * i)));
  v.resize(v.size() + optionalBytes, 0x5A);
  return v;
}

TEST(FastBootPolicyLayout, TrustsOnlyRecordsWhoseLayoutHolds) {
  const std::vector<uint8_t> noEnd(kPath.begin(), kPath.end() - 4);
  std::vector<uint8_t> nodePastEnd = kPath;
  // Byte 14 is the low length byte of the Pci node, which starts at 12, right after the 12-byte
  // root node.
  nodePastEnd[14] = 0x40;  // Pci node claims 64 bytes
  std::vector<uint8_t> zeroLength = kPath;
  // A walk that adds the length to its position would stay on this node for good.
  zeroLength[14] = 0x00;
  // An empty optional means the variable is absent. An empty problem matches any text, so the
  // valid rows rest on valid and pathSize. Keep the order of the rows: the check after the loop
  // takes cases[2]. With a size of 0xFFFFFFFF, a 32-bit sum of 26 + size would wrap to 25 and seem
  // to fit the 26-byte variable; that row tells such a sum from a correct one.
  const struct Case {
    const char *name;
    std::optional<std::vector<uint8_t>> lastBoot, option;
    bool valid;
    const char *problem;  // part of it
  } cases[] = {
      {"UEFI record with optional data", LastBoot(1, true), UefiOption(3, 3), true, ""},
      {"UEFI record without optional data", LastBoot(1, true), UefiOption(0, 0), true, ""},
      {"legacy record is the path alone", LastBoot(2, false, 0x1234), kPath, true, ""},
      {"no LastBoot", std::nullopt, UefiOption(0, 0), false, "no \"LastBoot\""},
      {"no FastBootOption", LastBoot(1, true), std::nullopt, false, "no \"FastBootOption\""},
      {"LastBoot of another size", std::vector<uint8_t>(37, 0), UefiOption(0, 0), false, "37 bytes"},
      {"path without end in the variable", LastBoot(2, false), noEnd, false, "no end"},
      {"node running past the variable", LastBoot(2, false), nodePastEnd, false, "length 64"},
      {"node of length 0", LastBoot(2, false), zeroLength, false, "length 0"},
      {"UEFI record without OptionalDataSize", LastBoot(1, true), kPath, false, "no OptionalDataSize"},
      {"OptionalDataSize past the end", LastBoot(1, true), UefiOption(4, 3), false, "OptionalDataSize 4"},
      {"OptionalDataSize far past the end", LastBoot(1, true), UefiOption(0xFFFFFFFF, 0), false, "runs past"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = CheckLastBootRecords(c.lastBoot ? &*c.lastBoot : nullptr, c.option ? &*c.option : nullptr);
    EXPECT_EQ(r.valid, c.valid);
    EXPECT_NE(r.problem.find(c.problem), std::string::npos) << r.problem;
    if (c.valid) {
      // The path size counts the end node but not the OptionalDataSize and the data behind it, so
      // it is 22 in each valid row.
      EXPECT_EQ(r.pathSize, kPath.size());
    }
  }
  // Without the UEFI flag the path alone is enough; the same bytes with the flag set are refused
  // above for want of an OptionalDataSize.
  const auto legacy = CheckLastBootRecords(&*cases[2].lastBoot, &kPath);
  EXPECT_FALSE(legacy.uefi);
  EXPECT_EQ(legacy.option, 2);
  EXPECT_EQ(legacy.checksum, 0x1234);
}

// Plant the variables first, then build a component and call Publish. The tests read the published
// record as a driver would, through LocateProtocol, or straight from the component's Record().
class FastBootPolicyTest : public ::testing::Test {
 protected:
  void Plant(const CHAR16 *name, const std::vector<uint8_t> &data) {
    p_.Variables().Preload(std::u16string(name), FastBootVariableGuid, FastBootVariableAttributes, data);
  }
  // Null when no policy is published. With two components on one platform it can't tell which one
  // it found, so such a test takes Record() instead.
  FastBootPolicy *Located() {
    void *interface = nullptr;
    p_.BootServices()->LocateProtocol(&FastBootPolicyGuid, nullptr, &interface);
    return static_cast<FastBootPolicy *>(interface);
  }
  static FastBootPolicySpec Settings() {
    FastBootPolicySpec spec;
    spec.settings.FastBootEnabled = 1;
    spec.settings.StorageMode = 1;
    spec.settings.UsbMode = 2;
    spec.settings.DirectLaunch = 1;
    spec.settings.LastBootValid = 1;  // the component's own: ignored
    spec.skipClasses = {{0x03, 0xFF}, {0x0C, 0x03}};
    return spec;
  }

  sim::Platform p_;
};

TEST_F(FastBootPolicyTest, PublishesTheSettingsAndItsOwnCopyOfTheRecord) {
  Plant(LastBootVariableName, LastBoot(5, true));
  const std::vector<uint8_t> option = UefiOption(3, 3);
  Plant(FastBootOptionVariableName, option);
  FastBootPolicyComponent policy(p_, Settings());
  policy.Publish();
  FastBootPolicy *r = Located();
  ASSERT_NE(r, nullptr);
  // The located interface and Record() are one structure, not two copies; the InFastBoot check at
  // the end relies on that.
  EXPECT_EQ(r, policy.Record());
  EXPECT_TRUE(p_.Memory().IsPool(r)) << "writable pool, not the component's own memory";
  EXPECT_GE(p_.Memory().PoolSize(r), 0x4Du);
  EXPECT_EQ(r->FastBootEnabled, 1);
  EXPECT_EQ(r->StorageMode, 1);
  EXPECT_EQ(r->UsbMode, 2);
  EXPECT_EQ(r->DirectLaunch, 1);
  EXPECT_EQ(r->LastBootValid, 1);
  EXPECT_EQ(r->LastBootWasUefi, 1);
  EXPECT_EQ(Packed(r->LastBootOption), 5);
  EXPECT_EQ(r->InFastBoot, 0);
  UINT8 *record = r->LastBootRecord;
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(p_.Memory().IsPool(record));
  // The whole variable is copied, 29 bytes here with the optional data, not just the path.
  EXPECT_EQ(std::vector<uint8_t>(record, record + option.size()), option);
  UINT8 *skip = r->SkipClassList;
  ASSERT_EQ(Packed(r->SkipClassListSize), 4u);
  EXPECT_EQ(std::vector<uint8_t>(skip, skip + 4), (std::vector<uint8_t>{0x03, 0xFF, 0x0C, 0x03}));
  // What the boot driver leaves in it is what the component reports.
  r->InFastBoot = 1;
  // The component reads the flag from the published record, so a driver's write there is seen
  // without any call.
  EXPECT_TRUE(policy.InFastBoot());
}

// UefiOption(9, 3) claims 9 bytes and holds 3, so the check fails. The policy is still published,
// but with LastBootValid 0 and a null record, although Settings asks for LastBootValid 1. The
// reason can be read from Checked().
TEST_F(FastBootPolicyTest, AnUntrustedRecordIsNotHandedOut) {
  Plant(LastBootVariableName, LastBoot(5, true));
  Plant(FastBootOptionVariableName, UefiOption(9, 3));
  FastBootPolicyComponent policy(p_, Settings());
  policy.Publish();
  FastBootPolicy *r = Located();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->LastBootValid, 0);
  EXPECT_EQ(Packed(r->LastBootRecord), nullptr);
  EXPECT_NE(policy.Checked().problem.find("OptionalDataSize 9"), std::string::npos);
}

TEST_F(FastBootPolicyTest, PlantedFaultsReachTheDriverWithRoomBehindThem) {
  // A path that never ends, and a forced LastBootValid over a broken record.
  FastBootPolicySpec planted = Settings();
  // One whole node of 8 bytes and no end node. No variables are planted at this point, so the 1 in
  // LastBootValid comes from the planted record alone.
  planted.plantedRecord = std::vector<uint8_t>{0x04, 0x04, 0x08, 0x00, 0x11, 0x22, 0x33, 0x44};
  FastBootPolicyComponent policy(p_, planted);
  policy.Publish();
  FastBootPolicy *r = policy.Record();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->LastBootValid, 1);
  UINT8 *record = r->LastBootRecord;
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record[4], 0x11);
  // The pool goes far past the 8 planted bytes, so a reader that walks on for want of an end still
  // lands in allocated memory.
  EXPECT_GE(p_.Memory().PoolSize(record), 8 + 0x10000 + 4 + FastBootOptionalDataLimit);
  // The tail starts at offset 8, right behind the planted bytes. This is a node's type byte, 4
  // bytes before the end of the tail; an end node would have 0x7F there.
  EXPECT_EQ(record[8 + sim::components::kPlantedRecordTail - 4], 0x01) << "the tail is nodes, not an end";

  Plant(LastBootVariableName, LastBoot(5, false));
  Plant(FastBootOptionVariableName, std::vector<uint8_t>(kPath.begin(), kPath.end() - 4));
  FastBootPolicySpec forced = Settings();
  forced.forceValid = true;
  FastBootPolicyComponent forcing(p_, forced);
  forcing.Publish();
  r = forcing.Record();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->LastBootValid, 1);
  EXPECT_NE(Packed(r->LastBootRecord), nullptr);
  // Forcing changes what is published, not the verdict: the driver sees LastBootValid 1 while
  // Checked() still reports the path that lost its end node.
  EXPECT_FALSE(forcing.Checked().valid);
}

TEST(FastBootHook, RecordsItsMembersWithTheTplAndRefusesNone) {
  sim::Platform p;
  sim::components::FastBootHook hook(p, {EFI_SUCCESS, EFI_DEVICE_ERROR});
  p.RunBoot([&] {
    void *interface = nullptr;
    ASSERT_EQ(p.BootServices()->LocateProtocol(&FastBootHookProtocolGuid, nullptr, &interface), EFI_SUCCESS);
    auto *h = static_cast<FastBootHookProtocol *>(interface);
    EXPECT_EQ(h->BeforeLaunch(), EFI_SUCCESS);
    const EFI_TPL old = p.BootServices()->RaiseTPL(TPL_CALLBACK);
    EXPECT_EQ(h->BeforeStart(), EFI_DEVICE_ERROR);
    p.BootServices()->RestoreTPL(old);
  });
  // Members are numbered 1 for BeforeLaunch and 2 for BeforeStart. Each call notes the TPL it came
  // at, so the raise above encloses BeforeStart alone.
  ASSERT_EQ(hook.Calls().size(), 2u);
  EXPECT_EQ(hook.Calls()[0].member, 1u);
  EXPECT_EQ(hook.Calls()[0].tpl, TPL_APPLICATION);
  EXPECT_EQ(hook.Calls()[1].member, 2u);
  EXPECT_EQ(hook.Calls()[1].tpl, TPL_CALLBACK);
  EXPECT_TRUE(p.Misuses().empty()) << p.Misuses().front();
  // Runs after the list of misuses was found empty, so the one entry counted below stems from this
  // call at TPL_NOTIFY, which is 16.
  p.RunBoot([&] {
    const EFI_TPL old = p.BootServices()->RaiseTPL(TPL_NOTIFY);
    hook.Interface()->BeforeStart();
    p.BootServices()->RestoreTPL(old);
  });
  ASSERT_EQ(p.Misuses().size(), 1u);
  EXPECT_NE(p.Misuses()[0].find("TPL 16"), std::string::npos);
}

// A stand-in for what the boot driver installs on a hand-off.
struct LaunchStub {
  // Static because the protocol's functions take no pointer to their own interface. The counts
  // therefore outlive a stub and must be set to 0 before each case.
  static inline unsigned launches = 0, consoles = 0;
  static EFI_STATUS EFIAPI Launch() {
    ++launches;
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI ConnectConsoleIn() {
    ++consoles;
    return EFI_SUCCESS;
  }
  static BOOLEAN EFIAPI IsLaunched() { return FALSE; }
  FastBootLaunchProtocol protocol{Launch, ConnectConsoleIn, IsLaunched};
};

TEST(FastBootHandler, ActsOnlyOnAHandOffAndThenAsConfigured) {
  using Mode = sim::components::FastBootHandlerMode;
  // A hand-off takes both the launch protocol and BootFlow equal to BootFlowHandOff. The first row
  // has neither and the second has the protocol with BootFlow 0, so the handler does not act in
  // them, although their modes would launch or take over. An empty bootFlow leaves the variable
  // out. The status in the take-over row is not compared, as that boot ends with the loader.
  const struct Case {
    const char *name;
    Mode mode;
    bool launchProtocol;
    std::optional<UINT32> bootFlow;
    EFI_STATUS returned;
    unsigned launches;
    sim::BootEnd::Kind end;
  } cases[] = {
      {"normal boot, step 80: nothing to launch", Mode::TakeOver, false, std::nullopt, EFI_NOT_FOUND, 0,
       sim::BootEnd::Kind::Returned},
      {"launch protocol left over, BootFlow 0", Mode::Launch, true, 0, EFI_NOT_FOUND, 0, sim::BootEnd::Kind::Returned},
      {"hand-off, returns", Mode::Return, true, BootFlowHandOff, EFI_ABORTED, 0, sim::BootEnd::Kind::Returned},
      {"hand-off, launches", Mode::Launch, true, BootFlowHandOff, EFI_NOT_FOUND, 1, sim::BootEnd::Kind::Returned},
      {"hand-off, takes over", Mode::TakeOver, true, BootFlowHandOff, EFI_SUCCESS, 0,
       sim::BootEnd::Kind::LoaderTookOver},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Platform p;
    // EFI_ABORTED is what the Return mode answers with. No other row expects it, so it can't be
    // mistaken for another way out.
    sim::components::FastBootHandler handler(p, {c.mode, EFI_ABORTED, true});
    LaunchStub stub;
    LaunchStub::launches = LaunchStub::consoles = 0;
    std::optional<EFI_STATUS> returned;
    const sim::BootEnd end = p.RunBoot([&] {
      if (c.launchProtocol) p.AddHandle({{FastBootLaunchProtocolGuid, &stub.protocol}});
      if (c.bootFlow)
        p.Variables().Preload(BootFlowVariableName, BootFlowVariableGuid, BootFlowVariableAttributes,
                              std::vector<uint8_t>{static_cast<uint8_t>(*c.bootFlow), 0, 0, 0});
      void *interface = nullptr;
      ASSERT_EQ(p.BootServices()->LocateProtocol(&FastBootHandlerGuid, nullptr, &interface), EFI_SUCCESS);
      returned = static_cast<FastBootHandlerProtocol *>(interface)->Run();
    });
    EXPECT_EQ(end.kind, c.end);
    if (c.end == sim::BootEnd::Kind::LoaderTookOver) {
      EXPECT_EQ(end.loaderPath, sim::components::kFastBootHandlerBoot);
    } else {
      // Compared as optionals, so a missing status fails the check instead of reading an empty
      // value.
      EXPECT_EQ(returned, std::optional<EFI_STATUS>(c.returned));
    }
    EXPECT_EQ(LaunchStub::launches, c.launches);
    EXPECT_EQ(LaunchStub::consoles, c.launches) << "console input is connected before the launch";
    ASSERT_EQ(handler.Calls().size(), 1u);
    // The call is recorded even without a hand-off. An empty bootFlow compared with a value gives
    // false, so the first row expects handOff to be false.
    EXPECT_EQ(handler.Calls()[0].handOff, c.bootFlow == BootFlowHandOff && c.launchProtocol);
    EXPECT_TRUE(p.Misuses().empty());
  }
}

TEST(ImageServicesTpl, LoadAndStartUpToTplCallbackAndRefusedAbove) {
  // Notes the TPL of each load the platform reports. The refused one is reported too: both levels
  // are expected in the list at the end.
  struct Loads : sim::Observer {
    std::vector<EFI_TPL> tpls;
    void ImageLoaded(const sim::LoadEvent &load, const sim::EventContext &) override { tpls.push_back(load.tpl); }
  } loads;
  sim::Platform p;
  p.Observers().Add(&loads);
  const std::vector<uint8_t> image = sim::PeBuilder()
                                         .Subsystem(EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION)
                                         .AddSection(".text", std::vector<uint8_t>(64, 0xC3))
                                         .Build();
  std::vector<EFI_STATUS> statuses;
  p.RunBoot([&] {
    EFI_BOOT_SERVICES *bs = p.BootServices();
    sim::ImageBehaviour returns = sim::ImageBehaviour::ReturnStatus(EFI_SUCCESS);
    p.Images().SetBehaviour(image, returns);
    // In the first round the load at TPL 8 succeeds, the start at 16 is refused and the start at 8
    // succeeds, so a refusal leaves the image startable. In the second round the load at 16 is
    // refused. That is the order of the four statuses, and why the StartImage misuse comes before
    // the LoadImage one.
    for (EFI_TPL tpl : {TPL_CALLBACK, TPL_NOTIFY}) {
      EFI_HANDLE loaded = nullptr;
      const EFI_TPL old = bs->RaiseTPL(tpl);
      statuses.push_back(bs->LoadImage(FALSE, p.CoreImageHandle(), nullptr, const_cast<uint8_t *>(image.data()),
                                       image.size(), &loaded));
      bs->RestoreTPL(old);
      if (tpl == TPL_CALLBACK) {
        ASSERT_NE(loaded, nullptr);
        bs->RaiseTPL(TPL_NOTIFY);
        statuses.push_back(bs->StartImage(loaded, nullptr, nullptr));
        bs->RestoreTPL(TPL_CALLBACK);
        statuses.push_back(bs->StartImage(loaded, nullptr, nullptr));
        bs->RestoreTPL(old);
      }
    }
  });
  p.Observers().Remove(&loads);
  EXPECT_EQ(statuses, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_UNSUPPORTED, EFI_SUCCESS, EFI_UNSUPPORTED}));
  EXPECT_EQ(loads.tpls, (std::vector<EFI_TPL>{TPL_CALLBACK, TPL_NOTIFY}));
  ASSERT_EQ(p.Misuses().size(), 2u);
  EXPECT_NE(p.Misuses()[0].find("StartImage called at TPL 16"), std::string::npos);
  EXPECT_NE(p.Misuses()[1].find("LoadImage called at TPL 16"), std::string::npos);
  bool tplInTrace = false;
  // The permitted start at TPL_CALLBACK, which is 8, adds no misuse, so its level is looked up in
  // the trace.
  for (const sim::TraceEntry &e : p.Trace())
    tplInTrace = tplInTrace || (e.service == "StartImage" && e.detail.find("at TPL 8") != std::string::npos);
  EXPECT_TRUE(tplInTrace) << p.TraceText();
}

}  // namespace

namespace {

TEST(FastBootSections, ReadEverySettingAndRefuseWhatCannotBe) {
  std::string error;
  const auto scenario = sim::scenario::LoadScenarioText(R"(
[fast_boot_policy]
storage_mode = 2
usb_mode = 1
usb_device_entry = 0x1122
connect_serial = true
direct_launch = true
skip_class_list = [[0x03, 0xFF], [0x0C, 0x03]]
[fast_boot_policy.usb_device_data]
hex = "01 02"
[fast_boot_policy.fault]
hex = "7F FF 04 00"
uefi = false
[fast_boot_hook]
before_start = "EFI_DEVICE_ERROR"
[fast_boot_handler]
mode = "take_over"
)",
                                                        "/nowhere/fast.toml", &error);
  ASSERT_TRUE(scenario) << error;
  ASSERT_TRUE(scenario->fastBootPolicy);
  const FastBootPolicySpec &spec = *scenario->fastBootPolicy;
  EXPECT_EQ(spec.settings.FastBootEnabled, 1) << "on unless the scenario turns it off";
  EXPECT_EQ(spec.settings.StorageMode, 2);
  EXPECT_EQ(spec.settings.UsbMode, 1);
  EXPECT_EQ(Packed(spec.settings.UsbDeviceEntry), 0x1122u);
  EXPECT_EQ(spec.settings.UsbDeviceData[1], 2);
  EXPECT_EQ(spec.settings.ConnectSerial, 1);
  EXPECT_EQ(spec.settings.ConnectPs2, 0);
  EXPECT_EQ(spec.settings.DirectLaunch, 1);
  EXPECT_EQ(spec.skipClasses, (std::vector<std::array<uint8_t, 2>>{{0x03, 0xFF}, {0x0C, 0x03}}));
  // The planted record here is an end node and nothing else: type 0x7F, subtype 0xFF, length 4.
  EXPECT_EQ(spec.plantedRecord, (std::vector<uint8_t>{0x7F, 0xFF, 0x04, 0x00}));
  EXPECT_EQ(spec.plantedUefi, std::optional<bool>(false));
  ASSERT_TRUE(scenario->fastBootHook);
  EXPECT_EQ(scenario->fastBootHook->beforeStart, EFI_DEVICE_ERROR);
  ASSERT_TRUE(scenario->fastBootHandler);
  EXPECT_EQ(scenario->fastBootHandler->mode, sim::components::FastBootHandlerMode::TakeOver);

  // Several rows sit just past a limit: 256 for a byte, 9 bytes where 8 fit, removal at boot 1
  // where 2 is the first allowed. A file removed from boot 1 on would not be there at any boot,
  // and a disk exchanged for one with the same serial would keep its identity. The expected text
  // ties each row to its own rule, so it can't pass by failing for some other reason.
  const struct {
    const char *text, *error;
  } bad[] = {
      {"[fast_boot_policy]\nskip_class_list = [[3]]\n", "fast_boot_policy.skip_class_list[0]: expected [base class"},
      {"[fast_boot_policy]\nskip_class_list = [[3, 256]]\n", "expected a byte"},
      {"[fast_boot_policy]\n[fast_boot_policy.usb_device_data]\nhex = \"00 01 02 03 04 05 06 07 08\"\n",
       "at most 8 bytes"},
      {"[fast_boot_policy]\n[fast_boot_policy.fault]\nhex = \"\"\n", "a planted record needs bytes"},
      {"[fast_boot_policy]\nfast_boot = true\n", "fast_boot_policy.fast_boot: unknown key"},
      {"[fast_boot_handler]\nmode = \"boot\"\n", "expected launch, return or take_over"},
      {"[[sata]]\n[[sata.disk]]\nempty = true\nexchanged_from_boot = 2\n", "give both"},
      {"[[sata]]\n[[sata.disk]]\nempty = true\nserial = \"A\"\nexchanged_from_boot = 2\nexchanged_serial = \"A\"\n",
       "the same as the serial"},
      {"[[sata]]\n[[sata.disk]]\n[sata.disk.build]\n[[sata.disk.build.partition]]\n"
       "[[sata.disk.build.partition.file]]\npath = '\\a'\nascii = \"x\"\nremoved_from_boot = 1\n",
       "removed_from_boot: must be between 2"},
  };
  for (const auto &c : bad) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(sim::scenario::LoadScenarioText(c.text, "/nowhere/fast.toml", &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace

namespace {

// What the second pre-check looks for: each [[capsule]] is a capsule HOB in
// the list of every boot, and without one there is none.
TEST(FastBootSections, CapsulesOfTheScenarioAreCapsuleHobsAtEveryBoot) {
  // Builds a machine from the text, boots it twice and returns one count per boot. If the HOB list
  // is missing, the ASSERT records the failure and that boot counts 0.
  auto capsuleHobs = [](const std::string &text) {
    std::string error;
    auto scenario = sim::scenario::LoadScenarioText(text, "/nowhere/fast.toml", &error);
    EXPECT_TRUE(scenario) << error;
    sim::machine::Machine machine(*scenario);
    EXPECT_TRUE(machine.Build(&error)) << error;
    std::vector<unsigned> counts;
    for (int boot = 0; boot < 2; ++boot) {
      if (boot) machine.Reboot();
      unsigned count = 0;
      machine.RunBoot([&] {
        const sim::HobList *hobs = machine.Platform().Hobs();
        ASSERT_NE(hobs, nullptr);
        // Each header gives the length of its whole HOB, so adding it leads to the next one. The
        // end-of-list HOB stops the walk and isn't counted.
        for (auto *h = static_cast<const EFI_HOB_GENERIC_HEADER *>(hobs->Data());
             h->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST;
             h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<const uint8_t *>(h) + h->HobLength))
          count += h->HobType == EFI_HOB_TYPE_UEFI_CAPSULE ? 1 : 0;
      });
      counts.push_back(count);
    }
    return counts;
  };
  EXPECT_EQ(capsuleHobs("[fast_boot_policy]\n"), (std::vector<unsigned>{0, 0}));
  // Two capsules with the same GUID but different bytes give two HOBs, not one, and the second
  // boot finds both again, so a boot doesn't use them up.
  EXPECT_EQ(capsuleHobs("[[capsule]]\nguid = \"6DCBD5ED-E82D-4C44-BDA1-7194199AD92A\"\nhex = \"01\"\n"
                        "[[capsule]]\nguid = \"6DCBD5ED-E82D-4C44-BDA1-7194199AD92A\"\nhex = \"02\"\n"),
            (std::vector<unsigned>{2, 2}));
}

}  // namespace
