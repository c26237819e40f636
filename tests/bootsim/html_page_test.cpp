// `bootsim boot --html` rendered by headless Chromium (Debian's chromium,
// found on PATH): the DOM holds the device tree, all the steps and every
// boot option of each boot, the screenshot is not blank, and the console
// shows nothing but the page's own ready line.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "bootsim_run.h"

namespace bootsim_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Bytes = std::vector<uint8_t>;

std::optional<fs::path> FindChromium() {
  const char *path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    for (const char *name : {"chromium", "chromium-browser"})
      if (access((fs::path(dir) / name).c_str(), X_OK) == 0) return fs::path(dir) / name;
  return std::nullopt;
}

struct Render {
  int status = -1;
  std::string out, err;
};

Render Chromium(const fs::path &chromium, const ScratchDir &dir, const std::string &arguments) {
  // A fresh profile each run, nothing fetched, nothing synced; the sandbox
  // cannot start as root.
  std::string command = Quote(chromium) +
                        " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking "
                        "--disable-component-update --disable-sync --enable-logging=stderr --v=0 --user-data-dir=" +
                        Quote(dir / ("profile-" + std::to_string(std::rand()))) +
                        (geteuid() == 0 ? " --no-sandbox" : "") + " " + arguments + " >" + Quote(dir / "chromium.out") +
                        " 2>" + Quote(dir / "chromium.err");
  int raw = std::system(command.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadText(dir / "chromium.out"), ReadText(dir / "chromium.err")};
}

uint32_t Be32(const uint8_t *p) { return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// The share of pixels of an 8-bit RGB or RGBA PNG that differ from its first
// pixel; nullopt when it cannot be decoded.
std::optional<double> NonBackgroundShare(const Bytes &png) {
  if (png.size() < 8 || std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8) != 0) return std::nullopt;
  uint32_t width = 0, height = 0;
  unsigned channels = 0;
  Bytes idat;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = Be32(&png[at]);
    if (length > png.size() - at - 12) return std::nullopt;
    const std::string type(reinterpret_cast<const char *>(&png[at + 4]), 4);
    const uint8_t *data = &png[at + 8];
    if (type == "IHDR") {
      width = Be32(data);
      height = Be32(data + 4);
      if (data[8] != 8 || (data[9] != 2 && data[9] != 6) || data[12] != 0) return std::nullopt;
      channels = data[9] == 6 ? 4 : 3;
    }
    if (type == "IDAT") idat.insert(idat.end(), data, data + length);
    at += 12 + length;
  }
  const size_t stride = size_t{width} * channels;
  Bytes raw((stride + 1) * height);
  uLongf size = raw.size();
  if (channels == 0 || uncompress(raw.data(), &size, idat.data(), idat.size()) != Z_OK || size != raw.size())
    return std::nullopt;
  Bytes pixels(stride * height), zero(stride);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t filter = raw[y * (stride + 1)];
    const uint8_t *in = &raw[y * (stride + 1) + 1];
    uint8_t *row = &pixels[y * stride];
    const uint8_t *up = y > 0 ? &pixels[(y - 1) * stride] : zero.data();
    for (size_t x = 0; x < stride; ++x) {
      const int a = x >= channels ? row[x - channels] : 0, b = up[x], c = x >= channels ? up[x - channels] : 0;
      int predicted = 0;
      if (filter == 1) predicted = a;
      if (filter == 2) predicted = b;
      if (filter == 3) predicted = (a + b) / 2;
      if (filter == 4) {
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      row[x] = static_cast<uint8_t>(in[x] + predicted);
    }
  }
  size_t differing = 0;
  for (size_t i = 0; i < pixels.size(); i += channels)
    differing += std::memcmp(&pixels[i], pixels.data(), channels) != 0;
  return static_cast<double>(differing) / (size_t{width} * height);
}

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The part of the DOM that belongs to one boot's section.
std::string BootSection(const std::string &dom, int boot) {
  const std::string open = "<section class=\"boot\" id=\"boot" + std::to_string(boot) + "\"";
  size_t start = dom.find(open);
  if (start == std::string::npos) return "";
  size_t end = dom.find("<section class=\"boot\"", start + open.size());
  return dom.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(HtmlPage, RendersEveryBootInHeadlessChromium) {
  std::optional<fs::path> chromium = FindChromium();
  ASSERT_TRUE(chromium) << "chromium is not on PATH; scripts/install-deps installs it";
  ScratchDir dir;
  const fs::path page = dir / "boot.html";
  BootsimRun run = RunBootsim("boot --boots 2 --json --html " + Quote(page));
  ASSERT_EQ(run.status, 0) << run.err;
  const json boots = run.Json().at("boots");

  Render dom = Chromium(*chromium, dir, "--dump-dom " + Quote("file://" + page.string()));
  ASSERT_EQ(dom.status, 0) << dom.err;
  for (int b = 1; b <= 2; ++b) {
    SCOPED_TRACE("boot " + std::to_string(b));
    const std::string section = BootSection(dom.out, b);
    ASSERT_FALSE(section.empty());
    // The tree: the SATA disk under its PCI function under the root bridge,
    // and the loader found on its partition.
    EXPECT_NE(section.find("id=\"boot" + std::to_string(b) + "-device-tree\""), std::string::npos);
    std::regex nested(R"(root bridge.*<ul>.*PCI function.*<code>Pci\(0x17,0x0\)</code>.*<ul>.*disk.*Sata)");
    EXPECT_TRUE(std::regex_search(section, nested));
    EXPECT_NE(section.find("\\EFI\\corvid\\corvidx64.efi"), std::string::npos);
    for (unsigned step = 0; step < 82; ++step)
      EXPECT_EQ(Count(section, "data-step=\"" + std::to_string(step) + "\""), 1u) << step;
    EXPECT_EQ(Count(section, "<rect "), 82u);
    for (const auto &s : boots.at(b - 1).at("steps_acted"))
      EXPECT_NE(section.find("class=\"step acted\" data-step=\"" + std::to_string(s.at("number").get<int>()) + "\""),
                std::string::npos);
    for (const auto &o : boots.at(b - 1).at("boot_options"))
      EXPECT_NE(section.find("data-option=\"" + o.at("variable").get<std::string>() + "\""), std::string::npos)
          << o.at("variable");
  }
  // The options the first boot deleted, with the step that did it.
  EXPECT_NE(BootSection(dom.out, 1).find("deleted at step 64 DeleteOptionsWithoutDevice"), std::string::npos);

  const fs::path shot = dir / "shot.png";
  Render picture = Chromium(
      *chromium, dir, "--window-size=1280,2000 --screenshot=" + Quote(shot) + " " + Quote("file://" + page.string()));
  ASSERT_EQ(picture.status, 0) << picture.err;
  std::ifstream in(shot, std::ios::binary);
  std::optional<double> share = NonBackgroundShare(Bytes(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(share) << "the screenshot is no 8-bit RGB(A) PNG";
  EXPECT_GT(*share, 0.02) << "the page rendered (nearly) blank";

  // Chromium logs every console message; the page's own line shows the
  // logging works, anything else is a script error or a warning.
  for (const Render *r : {&dom, &picture}) {
    std::istringstream lines(r->err);
    size_t ready = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(":CONSOLE") == std::string::npos) continue;
      if (line.find("\"bootsim page ready\"") != std::string::npos)
        ++ready;
      else
        ADD_FAILURE() << line;
    }
    EXPECT_EQ(ready, 1u) << r->err;
  }
}

TEST(HtmlPage, UnwritableFileIsAnError) {
  ScratchDir dir;
  BootsimRun run = RunBootsim("boot --html " + Quote(dir / "no-such-dir" / "page.html"));
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("cannot be written"), std::string::npos) << run.err;
  EXPECT_TRUE(run.out.empty()) << "nothing is booted";
}

}  // namespace
}  // namespace bootsim_test
