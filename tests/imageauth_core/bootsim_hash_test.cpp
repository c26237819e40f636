// bootsim hash: output format and exit status, and the same digest as pesign.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/image/pe_builder.h"
#include "test_support.h"

namespace authtest {
namespace {

namespace fs = std::filesystem;

fs::path Bootsim() { return fs::path(ZYN_BINARY_DIR) / "tools" / "bootsim"; }

class BootsimHash : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a build without the tool reports
    // skipped tests, not failures.
    if (!fs::exists(Bootsim())) GTEST_SKIP() << Bootsim() << " not built";
  }
  // The command line uses shell quoting, so callers put single quotes around the paths they pass
  // in args.
  CommandResult Hash(const std::string &args) { return RunCommand("'" + Bootsim().string() + "' hash " + args); }
  ScratchDir dir_;
};

// The uneven section size 0x345 and the 13 bytes behind the last section bring padding and
// trailing data into the digest, which a hash of the headers and sections alone would miss.
Bytes Image() {
  return sim::PeBuilder()
      .AddSection(".text", Bytes(0x345, 0xC3), EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE)
      .AddSection(".data", Bytes(0x80, 0x01))
      .TrailingBytes(Bytes(13, 0xEE))
      .Build();
}

TEST_F(BootsimHash, PrintsLowerCaseDigestLikePesign) {
  if (!ToolAvailable("pesign")) GTEST_SKIP() << "pesign not installed";
  fs::path file = dir_ / "image.efi";
  WriteFile(file, Image());
  CommandResult r = Hash("'" + file.string() + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  // bootsim ends the digest with a newline, which PesignHash does not return.
  EXPECT_EQ(r.out, PesignHash(file) + "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(BootsimHash, AlgorithmsGiveTheirDigestLengths) {
  fs::path file = dir_ / "image.efi";
  WriteFile(file, Image());
  // Two hex digits per digest byte: SHA-1 has 20 bytes and so 40 digits, and the output is 41
  // characters with its newline.
  for (auto [alg, hexLength] : {std::pair{"sha1", 40}, {"sha256", 64}, {"sha384", 96}, {"sha512", 128}}) {
    CommandResult r = Hash(std::string("--alg ") + alg + " '" + file.string() + "'");
    ASSERT_EQ(r.status, 0) << alg << ": " << r.err;
    ASSERT_EQ(r.out.size(), static_cast<size_t>(hexLength) + 1) << alg;
    // The first character outside the lower-case hex set must be the newline at the end, so
    // upper-case digits or a prefix would fail here.
    EXPECT_EQ(r.out.find_first_not_of("0123456789abcdef"), static_cast<size_t>(hexLength)) << r.out;
  }
  // Without --alg the digest is SHA-256.
  EXPECT_EQ(Hash("--alg sha256 '" + file.string() + "'").out, Hash("'" + file.string() + "'").out);
}

TEST_F(BootsimHash, ExitStatus) {
  fs::path good = dir_ / "good.efi", text = dir_ / "text", te = dir_ / "te.efi", bad = dir_ / "bad.efi";
  WriteFile(good, Image());
  WriteFile(text, Bytes(300, 'x'));
  WriteFile(te, sim::PeBuilder().Kind(sim::PeKind::Te).AddSection(".text", Bytes(0x200, 1)).Build());
  // Valid headers, but the certificate table claims more than the file has left.
  WriteFile(bad, sim::PeBuilder()
                     .AddSection(".text", Bytes(0x200, 1))
                     .Malform({.securityDirectory = EFI_IMAGE_DATA_DIRECTORY{0x200, 0x400}})
                     .Build());
  struct Case {
    std::string args;
    int status;
  };
  // Status 1 means the file was read but is not an image that can be hashed: plain text, a TE
  // image, a bad certificate table. Status 2 covers a missing file and wrong usage. Standard
  // output stays empty in both, so a script cannot take an error for a digest.
  for (const Case &c :
       {Case{"'" + text.string() + "'", 1}, Case{"'" + te.string() + "'", 1}, Case{"'" + bad.string() + "'", 1},
        Case{"'" + (dir_ / "missing").string() + "'", 2}, Case{"", 2}, Case{"--alg md5 '" + good.string() + "'", 2},
        Case{"--bogus '" + good.string() + "'", 2}}) {
    CommandResult r = Hash(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    if (c.status == 1) {
      // One line naming the reason.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_NE(r.err.find("bootsim hash: "), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace authtest
