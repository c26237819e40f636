// `bootsim boot --efibootmgr` beside the OS's own boot manager tool: NVRAM
// written with the OS's boot-entry library, booted, and the variables the
// boot left shown by both. The tool reads them from efivarfs-format files.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cctype>
#include <fstream>
#include <map>
#include <tuple>
#include <sstream>

#include "bootsim_run.h"
#include "sim/runtime/nvram_file.h"

extern "C" {
#include <efivar/efiboot.h>
}

namespace bootsim_test {
namespace {

using Bytes = std::vector<uint8_t>;

// What both print of a listing: the order and, per option, active flag and
// description.
struct Listing {
  std::string order, current, timeout;  // as printed
  std::map<std::string, std::pair<bool, std::string>> options;
};

// Reads either tool's listing by line prefix and column, so lines it does not recognise are
// skipped. For "Boot0001* Corvid", followed by a tab and a path, the key is Boot0001, column 8
// gives the active flag and the description runs from column 10 to the tab.
Listing Parse(const std::string &text) {
  Listing out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("BootOrder: ", 0) == 0) out.order = line.substr(11);
    if (line.rfind("BootCurrent: ", 0) == 0) out.current = line.substr(13);
    if (line.rfind("Timeout: ", 0) == 0) out.timeout = line.substr(9);
    // The size test comes first because columns 4 and 8 are indexed after it. "BootCurrent: "
    // passes the hex digit test with its C, and only the e in column 8 keeps it out of the
    // options.
    if (line.size() > 10 && line.rfind("Boot", 0) == 0 && std::isxdigit(static_cast<unsigned char>(line[4])) &&
        (line[8] == '*' || line[8] == ' ')) {
      size_t tab = line.find('\t');
      // The path after the tab is dropped, so differences in how the tools print device paths do
      // not matter. Without a tab the description runs to the end of the line.
      out.options[line.substr(0, 8)] = {line[8] == '*', line.substr(10, tab == std::string::npos ? tab : tab - 10)};
    }
  }
  return out;
}

// Has the OS's library build the option in an oversized buffer, then trims it to the size
// returned. On failure the expectation is recorded and the result is empty, so a negative size
// never reaches resize.
Bytes LoadOption(uint32_t attributes, Bytes path, const std::string &description) {
  Bytes buffer(4096);
  ssize_t size =
      efi_loadopt_create(buffer.data(), static_cast<ssize_t>(buffer.size()), attributes,
                         reinterpret_cast<efidp>(path.data()), static_cast<ssize_t>(path.size()),
                         reinterpret_cast<unsigned char *>(const_cast<char *>(description.c_str())), nullptr, 0);
  EXPECT_GT(size, 0);
  buffer.resize(size > 0 ? static_cast<size_t>(size) : 0);
  return buffer;
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
std::vector<sim::StoredVariable> ReadNvram(const std::filesystem::path &file) {
  sim::NvramLoadResult loaded = sim::NvramFromText(ReadText(file));
  EXPECT_TRUE(loaded) << loaded.error;
  return loaded.variables;
}

// Compares the name only, not the GUID, and returns the first match. The pointer goes into vars
// and lasts only until that vector reallocates.
sim::StoredVariable *Find(std::vector<sim::StoredVariable> &vars, const std::u16string &name) {
  for (auto &v : vars)
    if (v.name == name) return &v;
  return nullptr;
}

// Cuts each UTF-16 unit down to one char, which keeps ASCII names intact and no others.
std::string Narrow(const std::u16string &s) { return std::string(s.begin(), s.end()); }

// Linux's efivarfs layout: "<Name>-<guid>" holding the attributes, then the data.
void WriteEfivarfs(const std::filesystem::path &dir, const std::vector<sim::StoredVariable> &vars) {
  for (const auto &v : vars) {
    const EFI_GUID &g = v.guid;
    std::string guid =
        fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", g.Data1, g.Data2, g.Data3,
                    g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    std::ofstream out(dir / (Narrow(v.name) + "-" + guid), std::ios::binary);
    // The attributes take exactly four bytes in front of the data.
    out.write(reinterpret_cast<const char *>(&v.attributes), 4);
    out.write(reinterpret_cast<const char *>(v.data.data()), static_cast<std::streamsize>(v.data.size()));
  }
}

TEST(Efibootmgr, ListsWhatTheOsToolListsForTheSameVariables) {
  ScratchDir dir;
  const auto nvram = dir / "nvram.json";
  // This first boot creates the NVRAM file whose options are rewritten below.
  ASSERT_EQ(RunBootsim("boot --nvram " + Quote(nvram)).status, 0);

  // Options the OS's library writes over the default platform's installed
  // loaders: the first renamed, the second made inactive.
  std::vector<sim::StoredVariable> vars = ReadNvram(nvram);
  for (const auto &[name, attributes, description] :
       {std::tuple<std::u16string, uint32_t, std::string>{u"Boot0001", LOAD_OPTION_ACTIVE, "Corvid (from the OS)"},
        {u"Boot0002", 0, "Halcyon, kept inactive"}}) {
    sim::StoredVariable *option = Find(vars, name);
    ASSERT_NE(option, nullptr);
    auto *load = reinterpret_cast<efi_load_option *>(option->data.data());
    const auto limit = static_cast<ssize_t>(option->data.size());
    auto *pathStart = reinterpret_cast<uint8_t *>(efi_loadopt_path(load, limit));
    // The path is copied into its own Bytes first, because load and pathStart point into the very
    // buffer this assignment replaces.
    option->data = LoadOption(attributes, Bytes(pathStart, pathStart + efi_loadopt_pathlen(load, limit)), description);
  }
  WriteText(nvram, sim::NvramToText(vars));

  BootsimRun ours = RunBootsim("boot --efibootmgr --nvram " + Quote(nvram));
  ASSERT_EQ(ours.status, 0) << ours.err;
  const auto efivarfs = dir / "efivars";
  std::filesystem::create_directory(efivarfs);
  // Read again after the boot, so the OS tool sees the variables that boot left and not the ones
  // written before it.
  WriteEfivarfs(efivarfs, ReadNvram(nvram));
  const auto theirsFile = dir / "efibootmgr.txt";
  // The library appends the variable's file name directly to this path, so it has to end in a
  // slash. Error output goes to the same file, which the failure message prints.
  const std::string command =
      "EFIVARFS_PATH=" + Quote(efivarfs.string() + "/") + " efibootmgr -v >" + Quote(theirsFile) + " 2>&1";
  int raw = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0)
      << "efibootmgr (scripts/install-deps installs it) failed: " << ReadText(theirsFile);

  Listing a = Parse(ours.out), b = Parse(ReadText(theirsFile));
  EXPECT_EQ(a.order, b.order);
  EXPECT_EQ(a.timeout, b.timeout);
  EXPECT_EQ(a.options, b.options) << "ours:\n" << ours.out << "\ntheirs:\n" << ReadText(theirsFile);
  // Both saw the options the library wrote, as written.
  EXPECT_EQ(a.options["Boot0001"], std::make_pair(true, std::string("Corvid (from the OS)")));
  // Attributes of 0 lack LOAD_OPTION_ACTIVE, so the flag is false while the description is kept.
  EXPECT_EQ(a.options["Boot0002"], std::make_pair(false, std::string("Halcyon, kept inactive")));
  // The orders would also compare equal if both were empty, so each number is looked for as well.
  EXPECT_NE(a.order.find("0001"), std::string::npos);
  EXPECT_NE(a.order.find("0002"), std::string::npos);
  // BootCurrent is volatile: only the boot itself knows it.
  EXPECT_EQ(a.current, "0001");
}

}  // namespace
}  // namespace bootsim_test
