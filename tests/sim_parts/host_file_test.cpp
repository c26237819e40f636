// The host file reader: the kind's size cap is checked before anything is
// read, a big file is mapped rather than copied, and whatever is not a
// regular file (a block device where a disk may be one) is refused at once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim/host_io/file_reader.h"

namespace {

namespace fs = std::filesystem;
using sim::host_io::FileKind;
using sim::host_io::HostFile;

// Checks which host paths HostFile::Open accepts and what an opened file returns, using real
// files, a FIFO, a socket and device nodes. Each test works in a fresh directory made by SetUp,
// which TearDown removes with everything in it. Open returns a value that tests false on refusal,
// with the reason in the error string; on success View and Text give the content.
class HostFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so it needs a modifiable string.
    std::string pattern = (fs::temp_directory_path() / "host-file-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path Sparse(const std::string &name, uint64_t size) {
    const fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so both bytes are in the file
    // before truncate extends it with zeros or cuts it. Size 0 removes them again.
    std::ofstream(p) << "MZ";
    EXPECT_EQ(truncate(p.c_str(), static_cast<off_t>(size)), 0);
    return p;
  }
  fs::path dir_;
};

TEST_F(HostFileTest, ABigImageIsMappedWholeAndTheCapIsExact) {
  constexpr uint64_t k256MiB = 256 * sim::host_io::kMiB;
  std::string error;
  auto file = HostFile::Open(Sparse("loader.efi", k256MiB).string(), sim::host_io::kImageFile, &error);
  ASSERT_TRUE(file) << error;
  std::span<const uint8_t> view = file->View(&error);
  ASSERT_EQ(view.size(), k256MiB) << error;
  EXPECT_EQ(view[0], 'M');
  EXPECT_EQ(view[k256MiB - 1], 0);
  EXPECT_EQ(file->View().data(), view.data()) << "mapped once";

  // The cap is inclusive: 1000 bytes pass and 1001 are refused.
  const FileKind small{"a test file", 1000};
  EXPECT_TRUE(HostFile::Open(Sparse("at-cap", 1000).string(), small, &error)) << error;
  EXPECT_FALSE(HostFile::Open(Sparse("past-cap", 1001).string(), small, &error));
  EXPECT_EQ(error, (dir_ / "past-cap").string() + ": 1001 bytes is larger than the 1000 bytes a test file may have");

  auto empty = HostFile::Open(Sparse("empty", 0).string(), small, &error);
  ASSERT_TRUE(empty) << error;
  // mmap rejects a length of zero, so an empty file is a case of its own: it opens, and its view
  // is empty rather than an error.
  EXPECT_TRUE(empty->View().empty());
  EXPECT_EQ(empty->Text(), "");
}

TEST_F(HostFileTest, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  fs::create_directory(dir_ / "dir");
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (dir_ / "sock").string();
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  struct Case {
    fs::path path;
    const char *expected;
  };
  const Case cases[] = {
      {dir_ / "dir", "is a directory, not a disk image"},
      {dir_ / "fifo", "is a FIFO, not a disk image"},
      {"/dev/zero", "is a character device, not a disk image"},
      {"/dev/full", "is a character device, not a disk image"},
      {dir_ / "sock", "is a socket, not a disk image"},
      {dir_ / "missing", "cannot open: No such file or directory"},
  };
  for (const auto &c : cases) {
    std::string error;
    EXPECT_FALSE(HostFile::Open(c.path.string(), sim::host_io::kDiskImage, &error)) << c.path;
    // rfind from position 0 can match only at the start, so the message has to begin with the
    // path.
    EXPECT_EQ(error.rfind(c.path.string() + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
  // Closing the descriptor does not remove the socket's name from the directory; TearDown does
  // that.
  close(sock);
}

}  // namespace
