// The flash-update boot and the board identity as `bootsim boot` reports
// them, and what the report makes of trace hub messages that are not whole.
#include <gtest/gtest.h>

#include "bootsim_run.h"

namespace bootsim_test {
namespace {

using nlohmann::json;

// True when a single entry has both the given change and the given name. Entries are not combined:
// "created" on one variable and "JumperLockDown" on a changed one do not add up to a match.
bool Changed(const json &boot, const std::string &change, const std::string &name) {
  for (const auto &v : boot.at("variables"))
    if (v.at("change") == change && v.at("name") == name) return true;
  return false;
}

// Follows one update over two boots of a single run. The first ends in a reset at step 2 with the
// old identity still on the board; the second starts from what that boot left, reaches the loader
// and writes the new identity.
TEST(BoardIdentityReport, FlashUpdateBootResetsAtStepTwoAndTheNextBootWritesTheIdentity) {
  BootsimRun run = RunBootsim("boot --json --trace --boots 2 " + Quote(Example("flash-update.toml")));
  // The run still counts as a success although its first boot ended in a reset, since the second
  // got to a loader.
  ASSERT_EQ(run.status, 0) << run.err;
  const json boots = run.Json().at("boots");
  ASSERT_EQ(boots.size(), 2u);

  const json &update = boots[0];
  EXPECT_EQ(update.at("boot_mode"), 0x12);
  EXPECT_EQ(update.at("end").at("kind"), "reset");
  EXPECT_EQ(update.at("end").at("reset_type"), "cold");
  EXPECT_EQ(update.at("end").at("reset_step"), 2);
  // The reset cuts the boot short, so step 2 is both the first and the last step that acted.
  ASSERT_EQ(update.at("steps_acted").size(), 1u);
  EXPECT_EQ(update.at("steps_acted")[0].at("number"), 2);
  EXPECT_TRUE(Changed(update, "deleted", "CapsuleUpdateData"));
  EXPECT_FALSE(Changed(update, "created", "JumperLockDown"));
  // One matching entry is enough: the flag is or-ed over the whole trace, so later entries cannot
  // clear it.
  bool hookAtStepTwo = false;
  for (const auto &t : update.at("trace"))
    hookAtStepTwo = hookAtStepTwo || (t.at("service") == "component:CapsuleHook.ProcessCapsules" && t.at("step") == 2);
  EXPECT_TRUE(hookAtStepTwo);
  EXPECT_EQ(update.at("board").at("bios_version"), "0.9") << "the identity was written before the reset";
  EXPECT_TRUE(update.at("board").at("platform_control_calls").empty());
  EXPECT_TRUE(update.at("debug_output").empty());

  const json &normal = boots[1];
  EXPECT_EQ(normal.at("boot_mode"), 0);
  EXPECT_EQ(normal.at("end").at("kind"), "os_loader");
  EXPECT_TRUE(Changed(normal, "created", "JumperLockDown"));
  EXPECT_EQ(normal.at("board").at("bios_version"), "KTVMQ618.0032.2024.0411.1047");
  // Arrays compare element by element, so this fixes the order of the two calls as well as their
  // arguments.
  EXPECT_EQ(normal.at("board").at("platform_control_calls"), json::parse("[[1, 1, 0], [1, 0, 0]]"));
  // Checked fatally because indexing a const JSON array past its end is undefined.
  ASSERT_EQ(normal.at("debug_output").size(), 1u);
  const json &message = normal.at("debug_output")[0];
  EXPECT_EQ(message.at("step"), 2);
  EXPECT_EQ(message.at("master"), 72);
  EXPECT_EQ(message.at("channel"), 14);
  EXPECT_EQ(message.at("module"), 0x7F);
  EXPECT_EQ(message.at("origin"), "8F4B8F82-9B91-4028-86E6-F4DB7D4C1DFF");
  EXPECT_EQ(message.at("text"), "Firmware identity KTVMQ618.0032.2024.0411.1047\r\n");
  EXPECT_EQ(message.at("well_formed"), true);

  // A second run from the same example without --json, to check that the text report carries the
  // same facts.
  BootsimRun text = RunBootsim("boot --boots 2 " + Quote(Example("flash-update.toml")));
  EXPECT_NE(text.out.find("the platform was reset (cold reset), asked for by step 2 (BoardIdentityHook)"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("SMBIOS BIOS version (type 0, string 2): \"KTVMQ618.0032.2024.0411.1047\""),
            std::string::npos);
  EXPECT_NE(text.out.find("Platform control calls: (1, 1, 0), (1, 0, 0)"), std::string::npos);
  // The text report escapes control characters: the message's final carriage return and line feed
  // appear as the visible characters \x0D\n, while the JSON above gives them back as real ones.
  EXPECT_NE(text.out.find("[step 2] master 72 channel 14, module 0x7F, origin 8F4B8F82-9B91-4028-86E6-F4DB7D4C1DFF: "
                          "\"Firmware identity KTVMQ618.0032.2024.0411.1047\\x0D\\n\""),
            std::string::npos);
}

TEST(BoardIdentityReport, MalformedAndTruncatedMessagesAreShownAsSuch) {
  ScratchDir dir;
  // Each payload starts with a two-byte little-endian length. The first says 2, so "ok" is the
  // text and the two bytes 21 21 are left over. The second says 10 but only the four bytes of
  // "half" follow before the message stops, still open.
  WriteText(dir / "board.toml", std::string(kBootselectOnlyVolume) + R"(
[[trace_hub_message]]           # the payload runs past its length
master = 64
header = 0x00000202             # string, with a length
hex = "02 00 6F 6B 21 21"
[[trace_hub_message]]           # never closed
master = 65
channel = 7
header = 0x00000202
hex = "0A 00 68 61 6C 66"
close = false
)");
  BootsimRun run = RunBootsim("boot --json " + Quote(dir / "board.toml"));
  // Only a refused scenario, status 2, is ruled out. How the boot itself ends does not matter
  // here.
  ASSERT_NE(run.status, 2) << run.err;
  const json out = run.Json().at("boots").at(0).at("debug_output");
  ASSERT_EQ(out.size(), 2u) << out.dump(1);
  EXPECT_EQ(out[0].at("well_formed"), false);
  EXPECT_EQ(out[0].at("problem"), "malformed: 2 bytes after the 2-byte payload");
  // The message belongs to no numbered step: JSON gives null, and the text report prints
  // [dispatch] in place of a step number.
  EXPECT_EQ(out[0].at("step"), nullptr);
  EXPECT_EQ(out[1].at("master"), 65);
  EXPECT_EQ(out[1].at("channel"), 7);
  EXPECT_EQ(out[1].at("problem"), "truncated: 4 of 10 payload bytes");
  EXPECT_EQ(out[1].at("text"), "half");

  BootsimRun text = RunBootsim("boot " + Quote(dir / "board.toml"));
  // The first message names no channel, and the report shows it as channel 0. The readable part of
  // the payload is still printed after the problem.
  EXPECT_NE(text.out.find("[dispatch] master 64 channel 0, module 0x00: (malformed: 2 bytes after the 2-byte "
                          "payload) \"ok\""),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("[dispatch] master 65 channel 7, module 0x00: (truncated: 4 of 10 payload bytes) \"half\""),
            std::string::npos);
}

// What the firmware sets in the PCD database is the report's too: the
// trusted-device hook sets token 590 at step 17 of the graphics example.
TEST(BoardIdentityReport, PcdSetsAreListedWithTheirStep) {
  BootsimRun run = RunBootsim("boot --json " + Quote(Example("graphics-selection.toml")));
  ASSERT_NE(run.status, 2) << run.err;
  const json sets = run.Json().at("boots").at(0).at("pcd_sets");
  ASSERT_FALSE(sets.empty()) << run.out;
  EXPECT_EQ(sets[0].at("token"), 590);
  EXPECT_EQ(sets[0].at("step"), 17);
  // The value is reported as a hexadecimal string, while token, step and size are numbers.
  EXPECT_EQ(sets[0].at("value"), "0x1");
  EXPECT_EQ(sets[0].at("size"), 1);
  EXPECT_EQ(sets[0].at("space"), nullptr);
  BootsimRun text = RunBootsim("boot " + Quote(Example("graphics-selection.toml")));
  // The heading is part of the searched text, so this also requires the entry to be the first one
  // listed.
  EXPECT_NE(text.out.find("PCD sets:\n  [step 17] token 590 = 0x1\n"), std::string::npos) << text.out;
}

}  // namespace
}  // namespace bootsim_test
