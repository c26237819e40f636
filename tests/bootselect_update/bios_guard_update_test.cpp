// The BIOS Guard update end to end: the hook on the BIOS image's firmware
// management instance, the validation service reached through SMM
// communication, and update packages applied by the BIOS Guard model to the
// modelled flash, which the tests read back.
#include <cstring>

#include "bootselect/core/boot_flow.h"
#include "bootselect/update/bios_guard_update.h"
#include "flash_fixture.h"
#include "sim/components/bios_guard_platform.h"
#include "sim/components/bios_guard_validation.h"
#include "sim/components/firmware_management.h"
#include "sim/components/smm_communication.h"
#include "sim/image/bios_guard_package.h"
#include "sim/platform.h"

// Drives firmware updates through the hooked SetImage and reads the modelled flash back to see
// what was written. A test describes or hand-builds a package; Boot then installs the models, runs
// the driver entry, hooks the BIOS instance and calls the test's body. The package must pass the
// validation service before BIOS Guard gets any block, and the abort reason tells which stage
// failed. Models must exist before a test can arm a failure in them, so such tests call Build
// themselves; otherwise the first Boot does it.
extern "C" EFI_STATUS EFIAPI BootSelectEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace flash_test {
namespace {

using sim::image::BiosGuardBlockSpec;
using sim::image::BiosGuardModuleSpec;
using sim::image::BiosGuardPackageSpec;

// Expected when the validation stage fails, whether the service refused or could not be reached.
// kUpdateFail below is expected once validation has passed and parsing or writing fails.
constexpr char16_t kValidateFail[] = u"Bios Guard BIOS Fmp Validate fail!";
constexpr char16_t kUpdateFail[] = u"Bios Guard BIOS Fmp update fail!";
// Expected when no answer came from the validation service. The top bit is set, which marks a UEFI
// status as an error.
constexpr EFI_STATUS kNotRun = static_cast<EFI_STATUS>(0xA000000000000002ull);

// The progress callback receives only the completion value and no context pointer, so the values
// are gathered in a global that SetUp clears.
std::vector<UINTN> gProgress;
EFI_STATUS EFIAPI RecordProgress(UINTN Completion) {
  gProgress.push_back(Completion);
  return EFI_SUCCESS;
}

// One block that erases the 4 KB block at address and writes fill bytes there.
BiosGuardBlockSpec Fill(uint32_t address, uint8_t value, size_t length = 0x1000) {
  // The erase comes first and covers the whole 4 KB, so with a length below 0x1000 the tail reads
  // back as 0xFF.
  return {.ops = {{sim::image::kBiosGuardErase, address, {}},
                  {sim::image::kBiosGuardWrite, address, std::vector<uint8_t>(length, value)}}};
}

// count overrides the block count written on the module line, so a line can disagree with the
// blocks that are in the package, for example count 0 with one block.
BiosGuardModuleSpec Mod(int type, std::string name, std::vector<BiosGuardBlockSpec> blocks,
                        std::optional<unsigned> count = std::nullopt) {
  BiosGuardModuleSpec m;
  m.type = type;
  m.name = std::move(name);
  m.blocks = std::move(blocks);
  m.count = count;
  return m;
}

class BiosGuardUpdateTest : public FlashTest {
 protected:
  // Also called in the middle of tests, after TearDown, to start a case afresh. It puts bootMode_
  // and the two flags back to their defaults, so a case has to change them after this call.
  void SetUp() override {
    platform_ = std::make_unique<sim::Platform>();  // resets the hardware registry: first
    FlashTest::SetUp();
    gProgress.clear();
    bootMode_ = BOOT_ON_FLASH_UPDATE;
    withCommunication_ = withBiosGuardProtocol_ = true;
  }
  void TearDown() override {
    // The models refer to platform_, and biosGuard_ to the fixture's flash as well, so they go
    // before both. Clearing bios_ also makes the next Boot build everything again.
    biosGuard_.reset();
    validation_.reset();
    communication_.reset();
    bios_.reset();
    other_.reset();
    FlashTest::TearDown();
    platform_.reset();
  }

  // The platform pieces: a firmware management instance of another type
  // first, then the BIOS one; SMM communication with the validation service;
  // BIOS Guard on the board's flash.
  void Build() {
    Board();
    // Created, and later installed, ahead of the BIOS instance, so the hook's search has to pass
    // over an instance that does not match.
    other_ = std::make_unique<sim::components::FirmwareManagementModel>(
        *platform_, MakeGuid("11111111-2222-3333-4444-555555555555"));
    bios_ = std::make_unique<sim::components::FirmwareManagementModel>(*platform_, BiosImageTypeGuid, u"BIOS 2.0");
    communication_ = std::make_unique<sim::components::SmmCommunicationModel>(*platform_);
    validation_ = std::make_unique<sim::components::BiosGuardValidationService>(*platform_);
    // Without this registration a message finds no handler, which is a failure case of its own
    // further down.
    communication_->AddHandler(BiosGuardValidateHandlerGuid, validation_->Handler());
    biosGuard_ = std::make_unique<sim::components::BiosGuardPlatformModel>(*platform_, Spi());
  }

  // Runs the driver entry (which allocates the communication buffer), step
  // 76, then body, in one boot.
  void Boot(const std::function<void()> &body) {
    // bios_ serves as the mark that Build has run. Later boots in the same test reuse the models,
    // so their recorded messages and runs add up.
    if (!bios_) Build();
    platform_->SetHobList(sim::HobBuilder(bootMode_).Build());
    sim::BootEnd end = platform_->RunBoot([&] {
      // Installation is repeated in each boot, and the flags are read here, so changing one takes
      // effect at the next Boot.
      other_->Install();
      bios_->Install();
      if (withCommunication_) communication_->Install();
      if (withBiosGuardProtocol_) biosGuard_->Install();
      EFI_HANDLE image = platform_->CreateDriverImage(u"bootselect");
      EXPECT_EQ(BootSelectEntryPoint(image, platform_->SystemTable()), EFI_SUCCESS);
      // Comes after the driver entry, which provides the communication buffer, and after bios_ is
      // installed, since the hook needs an instance to find.
      EXPECT_EQ(bootselect::HookBiosGuardFmp(), EFI_SUCCESS);
      body();
    });
    // On failure ASSERT_EQ leaves only Boot, not the test that called it.
    ASSERT_EQ(end.kind, sim::BootEnd::Kind::Returned) << end.haltReason;
    EXPECT_TRUE(platform_->Misuses().empty()) << platform_->Misuses().front();
  }

  struct Result {
    EFI_STATUS status;
    std::u16string abortReason;
    bool abortReasonSet;
  };
  // Goes through the function pointer in the BIOS instance's protocol, so it reaches the hook once
  // Boot has installed it. With nullImage the size is still passed, which leaves the null pointer
  // as the only thing wrong.
  Result SetImage(const std::vector<uint8_t> &package, UINT8 index = 1, bool nullImage = false) {
    CHAR16 *reason = nullptr;
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL *fmp = bios_->Protocol();
    Result r{};
    // An exact-size copy, so the sanitizer build catches any read past it.
    auto exact = std::make_unique<uint8_t[]>(package.size());
    std::copy(package.begin(), package.end(), exact.get());
    r.status =
        fmp->SetImage(fmp, index, nullImage ? nullptr : exact.get(), package.size(), nullptr, RecordProgress, &reason);
    r.abortReasonSet = reason != nullptr;
    if (reason != nullptr) {
      r.abortReason = reinterpret_cast<const char16_t *>(reason);
      // The string must be a pool allocation of exactly its characters plus the terminator, two
      // bytes each: kUpdateFail has 32 characters, so 66 bytes.
      EXPECT_EQ(platform_->Memory().PoolSize(reason), (r.abortReason.size() + 1) * 2);
      // The caller owns the abort reason and has to free it.
      platform_->SystemTable()->BootServices->FreePool(reason);
    }
    return r;
  }
  Result Update(const std::vector<uint8_t> &package) {
    Result r{};
    Boot([&] { r = SetImage(package); });
    return r;
  }
  std::vector<uint8_t> Flash(uint32_t address, uint32_t length) { return ReadByCycles(address, length); }
  bool FlashIs(uint32_t address, uint32_t length, uint8_t value) {
    auto bytes = Flash(address, length);
    return std::all_of(bytes.begin(), bytes.end(), [&](uint8_t b) { return b == value; });
  }
  // The first address each BIOS Guard run wrote, in run order.
  std::vector<uint32_t> RunOrder() {
    std::vector<uint32_t> v;
    // A run that changed nothing is listed as 0, so it keeps its place in the order.
    for (const auto &run : biosGuard_->Runs()) v.push_back(run.changed.empty() ? 0 : run.changed.front().address);
    return v;
  }

 public:
  // Public because test bodies are classes derived from this one, and C++ does not let their
  // lambdas reach protected members through a plain BiosGuardUpdateTest reference. platform_ is
  // declared first so that it is destroyed last.
  std::unique_ptr<sim::Platform> platform_;
  std::unique_ptr<sim::components::FirmwareManagementModel> other_, bios_;
  std::unique_ptr<sim::components::SmmCommunicationModel> communication_;
  std::unique_ptr<sim::components::BiosGuardValidationService> validation_;
  std::unique_ptr<sim::components::BiosGuardPlatformModel> biosGuard_;
  EFI_BOOT_MODE bootMode_ = BOOT_ON_FLASH_UPDATE;
  bool withCommunication_ = true, withBiosGuardProtocol_ = true;
};

// ---------------------------------------------------------------- end to end

TEST_F(BiosGuardUpdateTest, APackageIsValidatedAndWrittenToTheFlash) {
  BiosGuardPackageSpec spec;
  spec.modules = {Mod(1, "BIOS", {Fill(0x800000, 0x5A), Fill(0x801000, 0xA5, 0x800)})};
  Result r = Update(sim::image::BuildBiosGuardPackage(spec));
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_FALSE(r.abortReasonSet);
  EXPECT_TRUE(FlashIs(0x800000, 0x1000, 0x5A));
  EXPECT_TRUE(FlashIs(0x801000, 0x800, 0xA5));
  EXPECT_TRUE(FlashIs(0x801800, 0x800, 0xFF));  // erased, not written
  EXPECT_EQ(validation_->Passed(), 1u);
  // BIOS Guard is run once for each block, so one module with two blocks gives two runs.
  EXPECT_EQ(biosGuard_->Runs().size(), 2u);
  EXPECT_EQ(gProgress, (std::vector<UINTN>{2, 42}));  // total 2, step 40
  EXPECT_TRUE(bios_->Hooked());
  EXPECT_FALSE(other_->Hooked());
}

TEST_F(BiosGuardUpdateTest, OneChangedByteOfABlockIsRefusedByTheValidationAndNothingIsWritten) {
  BiosGuardPackageSpec spec;
  spec.modules = {Mod(1, "BIOS", {Fill(0x800000, 0x5A)})};
  auto package = sim::image::BuildBiosGuardPackage(spec);
  // Kept for comparison, so the check holds whatever the flash contained. Data is followed by
  // 0x20C trailing bytes, which is why the byte changed below sits 0x20C + 1 from the end of the
  // package.
  auto before = Flash(0x800000, 0x1000);
  package[package.size() - 0x20C - 1] ^= 0x01;  // the last data byte
  Result r = Update(package);
  EXPECT_EQ(r.status, EFI_SECURITY_VIOLATION);
  EXPECT_EQ(r.abortReason, kValidateFail);
  EXPECT_TRUE(biosGuard_->Runs().empty());
  EXPECT_EQ(Flash(0x800000, 0x1000), before);
}

TEST_F(BiosGuardUpdateTest, APackageSignedWithAnotherKeyIsRefused) {
  BiosGuardPackageSpec spec;
  // The blocks themselves are well formed; only the key differs from the default one.
  spec.key = "another key";
  spec.modules = {Mod(1, "BIOS", {Fill(0x800000, 0x5A)})};
  Result r = Update(sim::image::BuildBiosGuardPackage(spec));
  EXPECT_EQ(r.status, EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(biosGuard_->Runs().empty());
}

// ---------------------------------------------------------------- the hook

TEST_F(BiosGuardUpdateTest, OnlyTheFirstBiosInstanceIsHookedAndEveryAnswerIsFreed) {
  // Called by hand because the second instance needs platform_ and has to be made before Boot
  // runs.
  Build();
  auto second = std::make_unique<sim::components::FirmwareManagementModel>(*platform_, BiosImageTypeGuid);
  size_t live = 0;
  Boot([&] {
    second->Install();
    // Boot has already hooked once by now. The count is taken after the install, so only what the
    // repeated call leaves allocated can change it.
    live = platform_->Memory().LivePoolAllocations();
    EXPECT_EQ(bootselect::HookBiosGuardFmp(), EFI_SUCCESS);  // again: the first BIOS instance only
    EXPECT_EQ(platform_->Memory().LivePoolAllocations(), live);
  });
  EXPECT_TRUE(bios_->Hooked());
  EXPECT_FALSE(second->Hooked());
  EXPECT_FALSE(other_->Hooked());
  // Two-call convention on the instances asked.
  ASSERT_GE(other_->Calls().size(), 2u);
  // The first call asks for the size with too small a buffer, the second fetches the data.
  EXPECT_EQ(other_->Calls()[0].status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(other_->Calls()[1].status, EFI_SUCCESS);
  // The search stops at the first BIOS instance, so this one is not even asked for its
  // information.
  EXPECT_TRUE(second->Calls().empty());
}

TEST_F(BiosGuardUpdateTest, ANullImageOrAnotherIndexIsRefusedWithoutAnAbortReason) {
  Boot([&] {
    std::vector<uint8_t> package(0x100, 0);
    // Only index 1 is accepted: a null image fails even there, and 0 and 2 fail on either side of
    // it with a valid pointer.
    for (auto [index, null] : {std::pair<UINT8, bool>{1, true}, {0, false}, {2, false}}) {
      Result r = SetImage(package, index, null);
      EXPECT_EQ(r.status, EFI_INVALID_PARAMETER);
      EXPECT_FALSE(r.abortReasonSet);
    }
  });
  // The arguments are checked before anything is sent to the validation service.
  EXPECT_TRUE(validation_->Messages().empty());
}

// ---------------------------------------------------------------- validation messages

TEST_F(BiosGuardUpdateTest, ImagesAreSentInChunksOfAtMost64KiB) {
  struct Case {
    size_t size;
    std::vector<std::pair<uint64_t, uint64_t>> chunks;  // offset, length
  } cases[] = {
      {0, {}},
      {0x10000, {{0, 0x10000}}},
      {0x10001, {{0, 0x10000}, {0x10000, 1}}},
  };
  Build();
  // The images are plain filler, so the service is told to accept them.
  validation_->ForceStatus(0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    // One byte more than needed, so that data() is not null when the size is 0.
    std::vector<uint8_t> image(c.size + 1, 0x33);
    // Messages from earlier cases are still in the list, so this case's own start here.
    size_t first = validation_->Messages().size();
    Boot([&] { EXPECT_EQ(bootselect::ValidateUpdateImage(image.data(), c.size), EFI_SUCCESS); });
    const auto &m = validation_->Messages();
    // One message per chunk and a closing one. For 0x10001 bytes that is 3: 0x10000 bytes at
    // offset 0, 1 byte at offset 0x10000, then the closing message.
    ASSERT_EQ(m.size() - first, c.chunks.size() + 1);
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(m[first + i].command, 1u);
      EXPECT_EQ(std::make_pair(m[first + i].offset, m[first + i].length), c.chunks[i]);
    }
    // Command 1 carries a chunk, and command 0 ends the image and triggers no further chunk. An
    // empty image sends command 0 alone.
    EXPECT_EQ(m.back().command, 0u);
    EXPECT_EQ(m.back().offset, c.size);  // the image size
  }
}

TEST_F(BiosGuardUpdateTest, WhenTheValidationCannotRunTheUpdateFails) {
  BiosGuardPackageSpec spec;
  spec.modules = {Mod(1, "BIOS", {Fill(0x800000, 0x5A)})};
  const auto package = sim::image::BuildBiosGuardPackage(spec);
  struct Case {
    const char *name;
    std::function<void(BiosGuardUpdateTest &)> setUp;
    // The second call shows what the first left behind: without the communication protocol the
    // first returns EFI_NOT_FOUND and the second kNotRun, while the other cases repeat their
    // status.
    EFI_STATUS first, second;  // two SetImage calls in one boot
  } cases[] = {
      {"no communication protocol", [](BiosGuardUpdateTest &t) { t.withCommunication_ = false; }, EFI_NOT_FOUND,
       kNotRun},
      {"no handler for the message",
       [](BiosGuardUpdateTest &t) {
         // A new communication model has no handlers, so the message is sent but nobody takes it.
         t.communication_ = std::make_unique<sim::components::SmmCommunicationModel>(*t.platform_);
       },
       kNotRun, kNotRun},
      {"Communicate fails", [](BiosGuardUpdateTest &t) { t.communication_->FailCommunicate(EFI_DEVICE_ERROR); },
       EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
      {"the service refuses", [](BiosGuardUpdateTest &t) { t.validation_->ForceStatus(EFI_SECURITY_VIOLATION); },
       EFI_SECURITY_VIOLATION, EFI_SECURITY_VIOLATION},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Build();
    // Runs after Build because several cases change a model that has to exist, and before Boot
    // because the flag is read there.
    c.setUp(*this);
    Result first{}, second{};
    Boot([&] {
      first = SetImage(package);
      second = SetImage(package);
    });
    EXPECT_EQ(first.status, c.first);
    EXPECT_EQ(second.status, c.second);
    EXPECT_EQ(first.abortReason, kValidateFail);
    EXPECT_EQ(second.abortReason, kValidateFail);
    EXPECT_TRUE(biosGuard_->Runs().empty());
    EXPECT_FALSE(FlashIs(0x800000, 0x1000, 0x5A));
  }
}

// ---------------------------------------------------------------- hostile packages

// Text part by hand: the fixed header, a selection list and the module lines.
std::vector<uint8_t> Text(const std::string &lines, char kind = 'f', const std::string &selection = "0000") {
  // 0x36 is the end of the fixed header: the configuration string starts at 0x11 and takes 37
  // bytes.
  std::vector<uint8_t> t(0x36, 0);
  std::memcpy(t.data() + 8, "_ZYNPFAT", 8);
  t[0x10] = static_cast<uint8_t>(kind);
  std::memcpy(t.data() + 0x11, bios_guard_package::Configuration, 37);
  std::string rest = selection + "\r\n" + lines;
  t.insert(t.end(), rest.begin(), rest.end());
  // L, in the first four bytes, counts the header, selection list and module lines. Blocks joined
  // on afterwards are not part of it.
  uint32_t l = static_cast<uint32_t>(t.size());
  std::memcpy(t.data(), &l, 4);
  return t;
}

// A raw block: header with S and D, then S + D + 0x20C bytes (fewer when
// the case cuts it short).
std::vector<uint8_t> RawBlock(uint32_t s, uint32_t d, size_t present) {
  // s and d are only what the header claims; present decides how many bytes really follow, so the
  // two can be made to disagree.
  std::vector<uint8_t> b(0x30, 0);
  std::memcpy(b.data() + 0x1C, &s, 4);
  std::memcpy(b.data() + 0x20, &d, 4);
  b.resize(0x30 + present, 0);
  return b;
}

std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string ManyLines(unsigned n, unsigned count) {
  std::string s;
  for (unsigned i = 0; i < n; ++i) s += "1 M" + std::to_string(i) + " " + std::to_string(count) + " x\r\n";
  return s;
}

TEST_F(BiosGuardUpdateTest, HostilePackagesAreRefusedBeforeAnythingIsWritten) {
  // A well-formed block with S = 0 and D = 0x10, 0x24C bytes in all. Cases that append it must be
  // refused for another reason than the block.
  const auto good = RawBlock(0, 0x10, 0x10 + 0x20C);
  struct Case {
    const char *name;
    std::vector<uint8_t> package;
    // EFI_INVALID_PARAMETER is for malformed packages, EFI_NOT_READY for readable ones that leave
    // nothing to run. The 51 modules all have count 0, which alone would give EFI_NOT_READY, so
    // their status shows the limit on modules. In the wrapping case 0x80000000 + 0x80000000 is 0
    // in 32 bits, and a block of that size would seem to fit. The block too large for the script
    // area is wholly present, so only its size, 0xD8001 with the header, can refuse it.
    EFI_STATUS status;
  } cases[] = {
      {"shorter than the signature", {0x40, 0, 0, 0, 0, 0, 0, 0, '_', 'Z'}, EFI_INVALID_PARAMETER},
      {"header ends at the kind byte",
       [&] {
         // Cut right after the signature, so the kind byte at 0x10 is the first one missing.
         auto p = Text("");
         p.resize(0x10);
         return p;
       }(),
       EFI_INVALID_PARAMETER},
      {"wrong signature",
       [&] {
         auto p = Join(Text("1 BIOS 1 x\r\n"), good);
         p[8] = 'X';
         return p;
       }(),
       EFI_INVALID_PARAMETER},
      {"L beyond the image",
       [&] {
         auto p = Text("1 BIOS 1 x\r\n");
         uint32_t l = static_cast<uint32_t>(p.size() + 0x40);
         std::memcpy(p.data(), &l, 4);
         return p;
       }(),
       EFI_INVALID_PARAMETER},
      {"L of 0xFFFFFFFF",
       [&] {
         // The block is there, so only the length field is wrong.
         auto p = Join(Text("1 BIOS 1 x\r\n"), good);
         std::memset(p.data(), 0xFF, 4);
         return p;
       }(),
       EFI_INVALID_PARAMETER},
      {"no CR LF at all",
       [&] {
         auto p = Text("1 BIOS 1 x");
         // The selection list takes 0x36 to 0x39, so its CR LF is at 0x3A and 0x3B. Overwriting it
         // leaves no line end in the text.
         p[0x3A] = 'z';
         p[0x3B] = 'z';
         return p;
       }(),
       EFI_INVALID_PARAMETER},
      {"module line without CR LF", Join(Text("1 BIOS 1 x"), good), EFI_INVALID_PARAMETER},
      {"module line without a count", Join(Text("1 BIOS \r\n"), good), EFI_INVALID_PARAMETER},
      {"module type not a digit", Join(Text("X BIOS 1 x\r\n"), good), EFI_INVALID_PARAMETER},
      {"51 modules", Text(ManyLines(51, 0)), EFI_INVALID_PARAMETER},
      {"block counts summing past 100", Text("1 A 60 x\r\n1 B 41 x\r\n"), EFI_INVALID_PARAMETER},
      {"a count past any total", Text("1 A 99999999999999999999 x\r\n"), EFI_INVALID_PARAMETER},
      {"fewer blocks than the lines name", Join(Text("1 BIOS 2 x\r\n"), good), EFI_INVALID_PARAMETER},
      {"a later module's block missing", Join(Text("1 A 1 x\r\n1 B 1 x\r\n"), good), EFI_INVALID_PARAMETER},
      {"block header cut short", Join(Text("1 BIOS 1 x\r\n"), std::vector<uint8_t>(0x20, 0)), EFI_INVALID_PARAMETER},
      {"S past the image end", Join(Text("1 BIOS 1 x\r\n"), RawBlock(0x1000, 0x10, 0x400)), EFI_INVALID_PARAMETER},
      {"D past the image end", Join(Text("1 BIOS 1 x\r\n"), RawBlock(0x10, 0x1000, 0x400)), EFI_INVALID_PARAMETER},
      {"S near 0xFFFFFFFF", Join(Text("1 BIOS 1 x\r\n"), RawBlock(0xFFFFFFF0, 0x10, 0x400)), EFI_INVALID_PARAMETER},
      {"D near 0xFFFFFFFF", Join(Text("1 BIOS 1 x\r\n"), RawBlock(0x10, 0xFFFFFFF0, 0x400)), EFI_INVALID_PARAMETER},
      {"S + D wrapping 32 bits", Join(Text("1 BIOS 1 x\r\n"), RawBlock(0x80000000, 0x80000000, 0x400)),
       EFI_INVALID_PARAMETER},
      {"block larger than the script area",
       Join(Text("1 BIOS 1 x\r\n"), RawBlock(0, 0xD8000 - 0x30 + 1, 0xD8000 - 0x30 + 1 + 0x20C)),
       EFI_INVALID_PARAMETER},
      {"update kind g", Join(Text("1 BIOS 1 x\r\n", 'g'), good), EFI_NOT_READY},
      {"no module lines", Text(""), EFI_NOT_READY},
      {"every count 0", Text("1 A 0 x\r\n1 B 0 x\r\n"), EFI_NOT_READY},
  };
  Build();
  validation_->ForceStatus(0);  // the parser, not the signature, is under test
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // biosGuard_ lives through the whole loop, so the check is that the number of runs does not
    // grow.
    size_t runs = biosGuard_->Runs().size();
    Result r = Update(c.package);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.abortReason, kUpdateFail);
    EXPECT_EQ(biosGuard_->Runs().size(), runs);
    platform_->Reboot();
  }
}

TEST_F(BiosGuardUpdateTest, WithoutBiosGuardOrItsProtocolTheUpdateFails) {
  BiosGuardPackageSpec spec;
  spec.modules = {Mod(1, "BIOS", {Fill(0x800000, 0x5A)})};
  const auto package = sim::image::BuildBiosGuardPackage(spec);
  Build();
  // The protocol is still installed here, so EFI_UNSUPPORTED comes from BIOS Guard being off. The
  // next part is the reverse: it is on, but its protocol is absent.
  msrs_->SetBiosGuardEnabled(false);
  Result r = Update(package);
  EXPECT_EQ(r.status, EFI_UNSUPPORTED);
  EXPECT_EQ(r.abortReason, kUpdateFail);
  msrs_->SetBiosGuardEnabled(true);
  withBiosGuardProtocol_ = false;
  // The protocol installed by the earlier boot has to be gone, since the flag only skips the next
  // install.
  platform_->Reboot();
  r = Update(package);
  EXPECT_EQ(r.status, EFI_NOT_FOUND);
  EXPECT_EQ(r.abortReason, kUpdateFail);
  EXPECT_TRUE(biosGuard_->Runs().empty());
  // A buffer without room for its own signature area takes no block.
  withBiosGuardProtocol_ = true;
  // Assigning the new model directly would construct it while the old one still held the port.
  biosGuard_.reset();  // its trigger port goes with it
  biosGuard_ = std::make_unique<sim::components::BiosGuardPlatformModel>(
      *platform_, Spi(), sim::components::BiosGuardPlatformSpec{0, 0x880});
  platform_->Reboot();
  r = Update(package);
  EXPECT_EQ(r.status, EFI_NOT_FOUND);
  EXPECT_TRUE(biosGuard_->Runs().empty());
}

// ---------------------------------------------------------------- BIOS Guard's answer

TEST_F(BiosGuardUpdateTest, ABlockBiosGuardRefusesStopsTheUpdateInTheModesThatCheck) {
  struct Case {
    EFI_BOOT_MODE mode;
    EFI_STATUS status;
    // 1 means the update stopped at A's refused block, 2 that it went on to B.
    size_t runs;
  } cases[] = {
      {BOOT_ON_FLASH_UPDATE, EFI_ACCESS_DENIED, 1},
      {BOOT_IN_RECOVERY_MODE, EFI_ACCESS_DENIED, 1},
      {BOOT_WITH_FULL_CONFIGURATION, EFI_SUCCESS, 2},  // this mode checks nothing
  };
  BiosGuardPackageSpec spec;
  spec.modules = {Mod(1, "A", {Fill(0x800000, 0x11)}), Mod(1, "B", {Fill(0x801000, 0x22)})};
  const auto package = sim::image::BuildBiosGuardPackage(spec);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    TearDown();
    SetUp();
    Build();
    // Set after SetUp, which would put the default back, and before Update, which builds the HOB
    // list from it.
    bootMode_ = c.mode;
    biosGuard_->FailBlock(0);
    Result r = Update(package);
    EXPECT_EQ(r.status, c.status);
    // An abort reason is given exactly when the status is an error.
    EXPECT_EQ(r.abortReasonSet, c.status != EFI_SUCCESS);
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(r.abortReason, kUpdateFail);
    }
    EXPECT_EQ(biosGuard_->Runs().size(), c.runs);
    // A's block was refused, so it is not written even in the mode that reports EFI_SUCCESS.
    EXPECT_FALSE(FlashIs(0x800000, 0x1000, 0x11));
  }
}

TEST_F(BiosGuardUpdateTest, ARefusedBlockOutranksABrokenSelectionList) {
  Build();
  biosGuard_->FailBlock(0);
  BiosGuardPackageSpec spec;
  spec.kind = 'a';
  // The last two characters are not hex digits, so the list cannot be read and modules run in line
  // order, A first. Its refusal then decides the status instead of the list error.
  spec.selection = "00zz";
  spec.modules = {Mod(1, "A", {Fill(0x800000, 0x11)}), Mod(1, "B", {Fill(0x801000, 0x22)})};
  Result r = Update(sim::image::BuildBiosGuardPackage(spec));
  EXPECT_EQ(r.status, EFI_ACCESS_DENIED);
  EXPECT_EQ(r.abortReason, kUpdateFail);
  EXPECT_EQ(biosGuard_->Runs().size(), 1u);  // B never runs
}

TEST_F(BiosGuardUpdateTest, ABiosGuardThatLeavesNoStatusIsAFailure) {
  Build();
  // BIOS Guard runs but reports no result, and this must count as a refusal rather than as
  // success.
  biosGuard_->LeaveNoStatus(0);
  BiosGuardPackageSpec spec;
  spec.modules = {Mod(1, "A", {Fill(0x800000, 0x11)})};
  EXPECT_EQ(Update(sim::image::BuildBiosGuardPackage(spec)).status, EFI_ACCESS_DENIED);
}

// ---------------------------------------------------------------- order, ordinals, progress

TEST_F(BiosGuardUpdateTest, OrderedUpdatesRunByRankAndFilterByType) {
  struct Case {
    const char *name;
    // Four hex digits per module line, giving its rank. "000100000002" gives A rank 1, B rank 0
    // and TS rank 2, so B runs first, then A, then TS. With "0003" A's rank lies beyond the three
    // modules and A does not run.
    std::string selection;
    bool topSwap;
    std::vector<uint32_t> order;
    // An unreadable or empty list still runs the type 1 modules and then returns an error, so a
    // failed status here does not mean that the flash is unchanged.
    EFI_STATUS status;
  } cases[] = {
      {"ranks 1, 0, 2", "000100000002", false, {0x801000, 0x800000, 0x802000}, EFI_SUCCESS},
      {"top swap skips type 9", "000100000002", true, {0x801000, 0x800000}, EFI_SUCCESS},
      {"a rank nobody has is skipped", "000300000002", false, {0x801000, 0x802000}, EFI_SUCCESS},
      {"odd final digit ignored", "0001000000027", false, {0x801000, 0x800000, 0x802000}, EFI_SUCCESS},
      {"non-hex digits: type 1 in line order", "0001zz000002", false, {0x800000, 0x801000}, EFI_INVALID_PARAMETER},
      {"empty selection list: type 1 in line order", "", false, {0x800000, 0x801000}, EFI_ABORTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Has to be set before Update, which builds the board on its first boot.
    spec_.controller.topSwap = c.topSwap;
    BiosGuardPackageSpec spec;
    spec.kind = 'c';
    spec.selection = c.selection;
    spec.modules = {Mod(1, "A", {Fill(0x800000, 0x11)}), Mod(1, "B", {Fill(0x801000, 0x22)}),
                    Mod(9, "TS", {Fill(0x802000, 0x33)})};
    Result r = Update(sim::image::BuildBiosGuardPackage(spec));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(RunOrder(), c.order);
  }
}

TEST_F(BiosGuardUpdateTest, ZeroCountsConsumeAnOrdinalAndRepeatedNamesRunEveryEntry) {
  // Line A names 0 blocks yet takes ordinal 0; B starts at 1; A again (a
  // second entry of the name) at 2. Executing A runs the second entry's
  // block; 'f' executes A twice (once per line).
  BiosGuardPackageSpec spec;
  // The block stays in the package although its line names none, and so fills ordinal 0. Without
  // it B's and the second A's blocks would each be found one place too early.
  spec.modules = {Mod(1, "A", {Fill(0x803000, 0x44)}, 0), Mod(1, "B", {Fill(0x801000, 0x22)}),
                  Mod(1, "A", {Fill(0x800000, 0x11)})};
  Result r = Update(sim::image::BuildBiosGuardPackage(spec));
  EXPECT_EQ(r.status, EFI_SUCCESS);
  // The first line runs A, whose only counted block is at 0x800000; the second runs B; the third
  // runs A again.
  EXPECT_EQ(RunOrder(), (std::vector<uint32_t>{0x800000, 0x801000, 0x800000}));
  EXPECT_FALSE(FlashIs(0x803000, 0x1000, 0x44));  // ordinal 0 never runs
  EXPECT_TRUE(FlashIs(0x800000, 0x1000, 0x11));
}

TEST_F(BiosGuardUpdateTest, FourBlocksReportProgress4_24_44_64) {
  BiosGuardPackageSpec spec;
  spec.modules = {Mod(1, "A", {Fill(0x800000, 1), Fill(0x801000, 2)}),
                  Mod(1, "B", {Fill(0x802000, 3), Fill(0x803000, 4)})};
  EXPECT_EQ(Update(sim::image::BuildBiosGuardPackage(spec)).status, EFI_SUCCESS);
  // The values fit n + i * 80 / n for block i of n: with 4 blocks the step is 20 from 4, and with
  // 2 blocks it is 40 from 2.
  EXPECT_EQ(gProgress, (std::vector<UINTN>{4, 24, 44, 64}));
  // At least one cache invalidation per block. The registry was reset when SetUp created the
  // platform, so earlier tests do not count.
  EXPECT_EQ(hw::host::Registry::Instance().CacheInvalidations() >= 4, true);
}

}  // namespace
}  // namespace flash_test
