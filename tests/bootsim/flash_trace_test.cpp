// `bootsim boot --trace` on a board with SPI flash: the trace shows what the
// controller saw while the boot driver identified the part.
#include <gtest/gtest.h>

#include "bootsim_run.h"

namespace bootsim_test {
namespace {

TEST(FlashTrace, ShowsIdentificationSfdpVsccAndStatusWrites) {
  ScratchDir dir;
  WriteText(dir / "flash.toml", std::string(kBootselectOnlyVolume) + R"([spi_flash]
faults = ["sfdp_shifted"]
[[spi_flash.chip]]
jedec_id = 0x1840EF
status = 0x1C
[[spi_flash.vscc]]            # a table without the part: SFDP decides
jedec_id = 0x1740C8
value = 0x2025
)");
  BootsimRun run = RunBootsim("boot --json --trace " + Quote(dir / "flash.toml"));
  ASSERT_EQ(run.status, 1) << run.err;  // a board with nothing to boot
  nlohmann::json report = run.Json();
  std::vector<std::string> flash;
  for (const auto &t : report.at("boots").at(0).at("trace"))
    if (t.at("service") == "SpiFlash") flash.push_back(t.at("detail").get<std::string>());
  ASSERT_EQ(flash.size(), 9u) << run.out;
  EXPECT_EQ(flash[0], "JEDEC ID read at 0x0: 1840EF");
  EXPECT_EQ(flash[2], "SFDP read of 64 bytes at 0x0");
  EXPECT_EQ(flash[6], "VSCC0 written: 0x00002025");  // shifted SFDP still read; Winbond adjustment
  EXPECT_EQ(flash[8], "status register of the part at 0x0 written: 0x00");
}

}  // namespace
}  // namespace bootsim_test
