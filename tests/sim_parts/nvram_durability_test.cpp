// An NVRAM file is never lost or corrupted: one bootsim at a time, saves that
// a kill cannot tear, links planted beside it never followed, and a file the
// variable store could not hold refused before anything runs on it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "sim/runtime/nvram_file.h"

namespace {

namespace fs = std::filesystem;

constexpr EFI_GUID kVendor = MakeGuid("01368881-C4AD-4B1D-B631-D57A8EC8DB6B");

class NvramDurability : public ::testing::Test {
 protected:
  void SetUp() override {
    // Memory-backed when there is one: the kill test needs many saves, and
    // a kill tests the order of the steps, not the disk's flush.
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                            : fs::temp_directory_path();
    std::string pattern = (base / "nvram-durability-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ / "machine.nvram";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::vector<sim::StoredVariable> Counter(uint32_t value, size_t padding = 0) {
    std::vector<sim::StoredVariable> vars;
    vars.push_back({u"Counter", kVendor, 0x7, {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), 0}});
    if (padding) vars.push_back({u"Padding", kVendor, 0x7, std::vector<uint8_t>(padding, uint8_t(value))});
    return vars;
  }
  static uint32_t CounterOf(const std::vector<sim::StoredVariable> &vars) {
    for (const auto &v : vars)
      if (v.name == u"Counter" && v.data.size() == 4) return v.data[0] | v.data[1] << 8 | v.data[2] << 16;
    return ~0u;
  }
  std::unique_ptr<sim::NvramFile> Open(std::string *error, sim::NvramFile::TempNames names = {},
                                       sim::VariableStoreLimits limits = {}) {
    return sim::NvramFile::Open(path_, limits, Counter(0), error, std::move(names));
  }
  std::string Read(const fs::path &p) const {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  size_t Entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_, path_;
};

TEST_F(NvramDurability, ASecondUserIsRefusedEvenAfterTheFirstReplacedTheFile) {
  std::string error;
  auto first = Open(&error);
  ASSERT_NE(first, nullptr) << error;
  EXPECT_FALSE(first->Existed()) << "created at once, so that it is locked from the start";
  EXPECT_TRUE(Open(&error) == nullptr);
  EXPECT_NE(error.find("in use by another bootsim"), std::string::npos) << error;

  // Each save puts a new file at the path; the lock goes with it.
  ASSERT_EQ(first->Save(Counter(1)), "");
  ASSERT_EQ(first->Save(Counter(2)), "");
  error.clear();
  EXPECT_TRUE(Open(&error) == nullptr);
  EXPECT_NE(error.find("in use by another bootsim"), std::string::npos) << error;

  first.reset();
  auto second = Open(&error);
  ASSERT_NE(second, nullptr) << error;
  EXPECT_EQ(CounterOf(second->TakeLoaded()), 2u);
  EXPECT_EQ(Entries(), 1u) << "no temporary file left behind";
}

TEST_F(NvramDurability, LinksPlantedAtTemporaryNamesAreNeverFollowed) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "precious";
  auto names = [](unsigned attempt) { return ".machine.nvram.planted" + std::to_string(attempt) + ".tmp"; };
  // Every name but the last is taken by a link to the victim, dangling or not.
  for (unsigned i = 0; i + 1 < sim::NvramFile::kTempAttempts; ++i)
    fs::create_symlink(i % 2 ? victim : dir_ / "nowhere", dir_ / names(i));

  std::string error;
  auto file = Open(&error, names);
  ASSERT_NE(file, nullptr) << error;
  ASSERT_EQ(file->Save(Counter(5)), "");
  EXPECT_EQ(Read(victim), "precious");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // With every name taken the save fails and the file keeps what it held.
  fs::create_symlink(victim, dir_ / names(sim::NvramFile::kTempAttempts - 1));
  const std::string before = Read(path_);
  const std::string problem = file->Save(Counter(6));
  EXPECT_NE(problem.find("not saved"), std::string::npos) << problem;
  EXPECT_EQ(Read(path_), before);
  EXPECT_EQ(Read(victim), "precious");
  file.reset();

  // The holder of the lock clears away what killed savers left, links
  // included (removing a link never touches its target).
  ASSERT_NE(Open(&error), nullptr) << error;
  EXPECT_EQ(Entries(), 2u) << "the file and the victim";
  EXPECT_EQ(Read(victim), "precious");
}

TEST_F(NvramDurability, ALinkAtTheFileItselfIsRefused) {
  std::ofstream(dir_ / "real.nvram") << "{}";
  fs::create_symlink(dir_ / "real.nvram", path_);
  std::string error;
  EXPECT_TRUE(Open(&error) == nullptr);
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
}

// Saves killed at random moments (a fixed seed, so a failure repeats) leave
// the last complete file or the one being written, never anything else.
TEST_F(NvramDurability, KilledWhileSavingLeavesTheOldOrTheNewFile) {
  std::string error;
  { ASSERT_NE(Open(&error), nullptr) << error; }
  std::mt19937 random(18);
  uint32_t last = 0;
  int interrupted = 0;
  for (int i = 0; i < 500; ++i) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string e;
      auto file = Open(&e);
      if (!file) _exit(3);
      uint32_t n = CounterOf(file->TakeLoaded());
      // Ready once a save has completed, so the kill always lands among saves
      // however slowly this build runs them.
      if (!file->Save(Counter(++n, 2000)).empty()) _exit(4);
      if (write(ready[1], "r", 1) != 1) _exit(5);
      for (;;)
        if (!file->Save(Counter(++n, 2000)).empty()) _exit(4);
    }
    close(ready[1]);
    char byte;
    const bool started = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (started) usleep(random() % 1500);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself: " << WEXITSTATUS(status);
    auto file = Open(&error);
    ASSERT_NE(file, nullptr) << "after kill " << i << ": " << error;
    const uint32_t now = CounterOf(file->TakeLoaded());
    ASSERT_NE(now, ~0u);
    ASSERT_GE(now, last) << "a saved state was lost";
    interrupted += now > last;
    last = now;
  }
  EXPECT_GT(interrupted, 100) << "most kills should land while saves run";
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(NvramDurability, AFileTheStoreCouldNotHoldIsRefusedNamingTheVariable) {
  const sim::VariableStoreLimits limits{.nonVolatileStorage = 4000, .maxVariableSize = 1000};
  struct Case {
    const char *what;
    std::vector<sim::StoredVariable> vars;
    const char *expected;
  };
  const Case cases[] = {
      {"one variable too large", {{u"Huge", kVendor, 0x7, std::vector<uint8_t>(1000 - 9)}}, "\"Huge\""},
      {"all together too large",
       {{u"A", kVendor, 0x7, std::vector<uint8_t>(900)},
        {u"B", kVendor, 0x7, std::vector<uint8_t>(900)},
        {u"C", kVendor, 0x7, std::vector<uint8_t>(900)},
        {u"D", kVendor, 0x7, std::vector<uint8_t>(900)},
        {u"E", kVendor, 0x7, std::vector<uint8_t>(900)}},
       "\"E\""},
  };
  for (const auto &c : cases) {
    std::ofstream(path_, std::ios::trunc) << sim::NvramToText(c.vars);
    std::string error;
    EXPECT_EQ(Open(&error, {}, limits), nullptr) << c.what;
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.what << ": " << error;
  }
  // Exactly at the limits is fine.
  std::ofstream(path_, std::ios::trunc) << sim::NvramToText({{u"Huge", kVendor, 0x7, std::vector<uint8_t>(990)}});
  std::string error;
  EXPECT_NE(Open(&error, {}, limits), nullptr) << error;
}

TEST_F(NvramDurability, AFileThatCannotBeWrittenIsRefusedBeforeTheRun) {
  std::ofstream(dir_ / "plain") << "x";
  const fs::path unusable[] = {dir_ / "missing" / "machine.nvram", dir_ / "plain" / "machine.nvram",
                               "/proc/machine.nvram", dir_};
  for (const auto &p : unusable) {
    std::string error;
    EXPECT_EQ(sim::NvramFile::Open(p, {}, Counter(0), &error), nullptr) << p;
    EXPECT_NE(error.find(p.string()), std::string::npos) << error;
  }
  EXPECT_FALSE(fs::exists("/proc/machine.nvram"));
  EXPECT_EQ(Read(dir_ / "plain"), "x");
}

TEST_F(NvramDurability, ASaveThatFailsKeepsThePreviousFile) {
  std::string error;
  auto file = Open(&error);
  ASSERT_NE(file, nullptr) << error;
  ASSERT_EQ(file->Save(Counter(7)), "");
  const std::string before = Read(path_);
  // A name that cannot be written as UTF-8.
  std::vector<sim::StoredVariable> bad = Counter(8);
  bad.push_back({std::u16string(1, char16_t(0xD800)), kVendor, 0x7, {}});
  EXPECT_NE(file->Save(bad), "");
  EXPECT_EQ(Read(path_), before);
  EXPECT_EQ(Entries(), 1u);
}

}  // namespace
