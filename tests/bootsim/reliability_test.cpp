// bootsim never loses an NVRAM file and never hangs, crashes or fills memory
// on a file argument that is not what it should be: each is refused with
// exit status 2 and one line naming the file.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "bootsim_run.h"

namespace bootsim_test {
namespace {

namespace fs = std::filesystem;

TEST(NvramFileUse, ASecondBootsimOnTheSameFileRefusesAndLeavesItValid) {
  ScratchDir dir;
  const auto nvram = dir / "machine.nvram";
  ASSERT_EQ(RunBootsim("boot --nvram " + Quote(nvram)).status, 0);
  const std::string saved = ReadText(nvram);

  // The lock a running bootsim holds; a shell process keeps it while the
  // second bootsim starts.
  BootsimRun second = RunBootsim("boot --nvram " + Quote(nvram), "flock -n " + Quote(nvram) + " ");
  EXPECT_EQ(second.status, 2);
  EXPECT_NE(second.err.find("in use by another bootsim"), std::string::npos) << second.err;
  EXPECT_EQ(second.out.find("Steps that acted"), std::string::npos) << "nothing booted";
  EXPECT_EQ(ReadText(nvram), saved);
  EXPECT_EQ(RunBootsim("boot --nvram " + Quote(nvram)).status, 0) << "usable again once the first is gone";
}

TEST(NvramFileUse, ASaveThatFailsStopsTheRunAndKeepsThePreviousFile) {
  ScratchDir dir;
  const auto nvram = dir / "machine.nvram";
  ASSERT_EQ(RunBootsim("boot --nvram " + Quote(nvram)).status, 0);
  const std::string saved = ReadText(nvram);
  ASSERT_GT(saved.size(), 1024u);

  // A disk that is full for this process: writes past 512 bytes fail (and
  // the signal that would kill it is ignored, as a full disk sends none).
  BootsimRun full = RunBootsim("boot --boots 2 --json --nvram " + Quote(nvram), "", "trap '' XFSZ; ulimit -f 1; ");
  EXPECT_EQ(full.status, 2);
  EXPECT_NE(full.err.find("NVRAM file not saved"), std::string::npos) << full.err;
  EXPECT_EQ(full.out, "") << "the run stops before reporting boots it could not keep";
  EXPECT_EQ(ReadText(nvram), saved);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), {}), 1) << "no temporary file left";
}

TEST(NvramFileUse, AFileThatCannotBeWrittenIsRefusedBeforeBooting) {
  ScratchDir dir;
  WriteText(dir / "plain", "x");
  for (const fs::path &nvram :
       {dir / "missing" / "machine.nvram", dir / "plain" / "machine.nvram", fs::path("/proc/machine.nvram")}) {
    BootsimRun run = RunBootsim("boot --nvram " + Quote(nvram));
    EXPECT_EQ(run.status, 2) << nvram;
    EXPECT_NE(run.err.find(nvram.string()), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Steps that acted"), std::string::npos) << nvram;
  }
}

TEST(NvramFileUse, AVariableLargerThanTheStoreAllowsIsRefusedAtLoad) {
  ScratchDir dir;
  const auto nvram = dir / "machine.nvram";
  const std::string text = R"({"format": "zyn-nvram", "version": 1, "variables": [{"name": "Huge",
      "guid": "01368881-C4AD-4B1D-B631-D57A8EC8DB6B", "attributes": "0x00000007", "data": ")" +
                           std::string(2 * 40000, 'A') + "\"}]}";
  WriteText(nvram, text);
  BootsimRun run = RunBootsim("boot --nvram " + Quote(nvram));
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("\"Huge\""), std::string::npos) << run.err;
  EXPECT_EQ(ReadText(nvram), text);
}

// Special files in every place bootsim reads a file.
class SpecialFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "a-directory");
    ASSERT_EQ(mkfifo((dir_ / "a-fifo").c_str(), 0600), 0);
  }
  std::vector<fs::path> Specials() const { return {dir_ / "a-directory", dir_ / "a-fifo", "/dev/zero", "/dev/full"}; }
  // One line on stderr naming the file.
  static void ExpectRefused(const BootsimRun &run, const fs::path &file, const std::string &what) {
    EXPECT_EQ(run.status, 2) << what << " " << file;
    EXPECT_NE(run.err.find(file.string()), std::string::npos) << what << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << what << ": " << run.err;
  }
  ScratchDir dir_;
};

TEST_F(SpecialFiles, AreRefusedAsEveryKindOfFileArgument) {
  const std::string image = Quote(Example("loaders") / "corvid.efi");
  for (const fs::path &special : Specials()) {
    const std::string s = Quote(special);
    ExpectRefused(RunBootsim("boot " + s), special, "scenario");
    ExpectRefused(RunBootsim("boot --nvram " + s), special, "NVRAM file");
    ExpectRefused(RunBootsim("hash " + s), special, "hash image");
    ExpectRefused(RunBootsim("verify " + s), special, "verify image");
    ExpectRefused(RunBootsim("verify " + image + " --db " + s), special, "signature list");

    const auto scenario = dir_ / "platform.toml";
    const std::string path = special.string();
    const std::pair<const char *, std::string> named[] = {
        {"disk image", "[[sata]]\n[[sata.disk]]\nport = 0\nimage = \"" + path + "\"\n"},
        {"variable file", "[[variable]]\nname = \"X\"\nfile = \"" + path + "\"\n"},
        {"setup file", "[setup]\nfile = \"" + path + "\"\n"},
        {"db list", "[secure_boot]\ndb = \"" + path + "\"\n"},
    };
    for (const auto &[what, text] : named) {
      WriteText(scenario, text);
      BootsimRun run = RunBootsim("boot " + Quote(scenario));
      ExpectRefused(run, special, what);
      EXPECT_NE(run.err.find("platform.toml:"), std::string::npos) << what << ": " << run.err;
    }
  }
}

TEST_F(SpecialFiles, AFileLargerThanItsKindMayBeIsRefusedBeforeReading) {
  // Sparse: the size is checked before anything is read.
  const auto big = dir_ / "big.toml";
  { std::ofstream(big) << "# nothing\n"; }
  ASSERT_EQ(truncate(big.c_str(), off_t{65} << 20), 0);
  BootsimRun run = RunBootsim("boot " + Quote(big));
  ExpectRefused(run, big, "scenario");
  EXPECT_NE(run.err.find("64 MiB"), std::string::npos) << run.err;

  ASSERT_EQ(truncate(big.c_str(), (off_t{4} << 30) + 1), 0);
  run = RunBootsim("hash " + Quote(big));
  ExpectRefused(run, big, "image");
  EXPECT_NE(run.err.find("4 GiB"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace bootsim_test
