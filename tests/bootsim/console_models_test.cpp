// `bootsim boot --trace` on a board whose USB stack reports devices already
// there, whose console drivers leave "ErrOutDev" to the boot manager and
// whose ISA bridge has a floppy controller: the record call, no settle
// delay, the floppy connected at step 32 and "ErrOutDev" made at step 35.
#include <gtest/gtest.h>

#include <map>

#include "bootsim_run.h"

namespace bootsim_test {
namespace {

TEST(ConsoleModels, TraceShowsTheUsbRecordTheFloppyAndErrOutDevFromStep35) {
  ScratchDir dir;
  WriteText(dir / "consoles.toml", std::string(kBootselectOnlyVolume) + R"([[display]]
[usb_stack]
record = [0, 0, 1]
[isa_bridge]
[isa_bridge.floppy]
id = "PNP0604"
drive = false
[console_drivers]
err_out_dev = false
)");
  BootsimRun run = RunBootsim("boot --json --trace " + Quote(dir / "consoles.toml"));
  ASSERT_EQ(run.status, 1) << run.err;
  const nlohmann::json boot = run.Json().at("boots").at(0);
  std::vector<std::string> records, postCodes;
  bool floppyConnected = false;
  std::map<std::string, std::vector<int>> errOutWrites;  // name -> steps
  for (const auto &t : boot.at("trace")) {
    const std::string service = t.at("service"), detail = t.at("detail");
    const int step = t.at("step").is_null() ? -1 : t.at("step").get<int>();
    if (service == "component:UsbStack.Record") records.push_back(std::to_string(step) + " " + detail);
    if (service == "PostCode") postCodes.push_back(detail);
    if (service == "ConnectController" && detail.find("Pci(0x1F,0x0)/Acpi(0x060441D0,0x0)") != std::string::npos &&
        t.at("status") == "EFI_NOT_FOUND" && step == 32)
      floppyConnected = true;
    if (service == "SetVariable" && detail.rfind("ErrOut", 0) == 0)
      errOutWrites[detail.substr(0, detail.find(' ')) + " " + detail.substr(detail.find("attributes"), 14)].push_back(
          step);
  }
  EXPECT_EQ(records, std::vector<std::string>{"32 bytes 0, 1, 3: 0x00 0x00 0x01"}) << run.out;
  EXPECT_TRUE(postCodes.empty()) << "no settle delay when the stack reports devices";
  EXPECT_EQ(boot.at("stalls"), 0);
  EXPECT_TRUE(floppyConnected) << run.out;
  const std::map<std::string, std::vector<int>> expected = {{"ErrOutDev attributes 0x6", {35}},
                                                            {"ErrOut attributes 0x7", {35}}};
  EXPECT_EQ(errOutWrites, expected) << run.out;
}

}  // namespace
}  // namespace bootsim_test
