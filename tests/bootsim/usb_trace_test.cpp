// `bootsim boot --trace` on a board with an xHCI and an EHCI controller and
// the USB stack's support protocol: the trace shows the allocations step 12
// made through PCI I/O, its SMM request and what the stack found afterwards.
#include <gtest/gtest.h>

#include "bootsim_run.h"

namespace bootsim_test {
namespace {

TEST(UsbTrace, ShowsThePreparedControllersAndTheSmmRequest) {
  ScratchDir dir;
  WriteText(dir / "usb.toml", std::string(kBootselectOnlyVolume) + R"([[usb]]
type = "xhci"
[[usb]]
type = "ehci"
[usb_stack]
smi_command = 0x44
[[usb_stack.controller]]
usb = 0
max_slots = 32
context_64 = false
scratchpads = 4
bar64 = true
)");
  BootsimRun run = RunBootsim("boot --json --trace " + Quote(dir / "usb.toml"));
  ASSERT_EQ(run.status, 1) << run.err;
  nlohmann::json report = run.Json();
  std::vector<std::string> allocations, stack, smi;
  for (const auto &t : report.at("boots").at(0).at("trace")) {
    std::string d = t.at("detail").get<std::string>();
    if (t.at("service") == "PciIo.AllocateBuffer") allocations.push_back(d.substr(0, d.find(" at 0x")));
    if (t.at("service") == "component:UsbStack.Prepared") stack.push_back(d);
    if (t.at("service") == "component:SmmControl2.Trigger") smi.push_back(d);
  }
  EXPECT_EQ(allocations,
            (std::vector<std::string>{"284 pages of type 6 below 0xFFFFFFFF", "32 pages of type 6 below 0xFFFFFFFF"}))
      << run.out;
  ASSERT_EQ(stack.size(), 4u) << run.out;
  EXPECT_EQ(stack[0], "USB stack: flags 0x00200000, 1 xHCI, 1 EHCI controller(s)");
  EXPECT_NE(stack[1].find("8086:7AE0 slots 32 context 32 page size 1"), std::string::npos) << stack[1];
  EXPECT_NE(stack[1].find("(284 pages)"), std::string::npos) << stack[1];
  EXPECT_EQ(stack[2], "    scratchpad array at +0x117000: +0x118000 +0x119000 +0x11A000 +0x11B000");
  EXPECT_NE(stack[3].find("EHCI 0: 8086:7AE4 block 0x"), std::string::npos) << stack[3];
  EXPECT_EQ(smi, (std::vector<std::string>{"command 0x44 data 0x01"}));
}

// The example board: qemu-xhci onboard, a board controller behind a root
// port (taken because options bit 10 is set) and an EHCI controller; the
// stick behind the root port is what boots.
TEST(UsbTrace, ExampleBoardPreparesTheControllerBehindTheRootPort) {
  BootsimRun run = RunBootsim("boot --json --trace " + Quote(Example("usb-controllers.toml")));
  ASSERT_EQ(run.status, 0) << run.err;
  nlohmann::json boot = run.Json().at("boots").at(0);
  std::vector<std::string> stack;
  for (const auto &t : boot.at("trace"))
    if (t.at("service") == "component:UsbStack.Prepared") stack.push_back(t.at("detail").get<std::string>());
  ASSERT_EQ(stack.size(), 5u) << run.out;
  EXPECT_EQ(stack[0], "USB stack: flags 0x00200000, 2 xHCI, 1 EHCI controller(s)");
  // qemu-xhci: 64 slots, 32-byte contexts, no scratchpads.
  EXPECT_NE(stack[1].find("slots 64 context 32 page size 1"), std::string::npos) << stack[1];
  EXPECT_NE(stack[1].find("(551 pages)"), std::string::npos) << stack[1];
  EXPECT_NE(stack[2].find("slots 32 context 32 page size 1"), std::string::npos) << stack[2];
  EXPECT_EQ(stack[3], "    scratchpad array at +0x117000: +0x118000 +0x119000 +0x11A000 +0x11B000");
  EXPECT_EQ(boot.at("end").at("kind"), "os_loader");
  EXPECT_EQ(
      boot.at("end").at("image").get<std::string>().rfind("PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)/USB(0x1,0x0)/", 0),
      0u);
}

}  // namespace
}  // namespace bootsim_test
