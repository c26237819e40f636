// NVRAM file: non-volatile variables survive a save and load unchanged, and
// files this program does not understand are refused with the reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sim/runtime/nvram_file.h"

namespace {

// Checks the NVRAM text format in both directions and the file handling around it. A store's
// non-volatile variables go through NvramFile::Open into a new file, a second Open reads them
// back, and TakeLoaded passes them to another store for comparison. NvramToText and NvramFromText
// are also called directly, without a file, to check the spelling of the text and the inputs that
// must be refused. The refusals come from a table that drives one parameterised test.
constexpr EFI_GUID kVendor = MakeGuid("01368881-C4AD-4B1D-B631-D57A8EC8DB6B");
constexpr UINT32 NV_BS_RT = 0x7;

// The names are fixed, so a file left by an earlier run turns up again; a test has to remove or
// overwrite it before relying on its content.
std::filesystem::path TempFile(const std::string &name) {
  return std::filesystem::path(::testing::TempDir()) / ("sim_parts_" + name);
}

void WriteText(const std::filesystem::path &path, const std::string &text) {
  // The temporary stream closes at the end of the statement, so the text is in the file when the
  // function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(NvramFile, RoundTripKeepsNonVolatileVariablesOnly) {
  sim::VariableStore store;
  std::vector<uint8_t> order = {1, 0, 0x0A, 0};
  std::vector<uint8_t> big(300);
  // The values run from 0 to 255 and then from 0 to 43, so every byte value passes through the hex
  // text once or more.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  store.SetVariable(u"BootOrder", &EFI_GLOBAL_VARIABLE, NV_BS_RT, order.size(), order.data());
  store.SetVariable(u"Setup", &kVendor, 0x3, big.size(), big.data());
  // 0x6 grants boot-service and runtime access but lacks the non-volatile bit 0x1, so this
  // variable must not reach the file.
  store.SetVariable(u"Volatile", &kVendor, 0x6, order.size(), order.data());
  // 0x27 is 0x7 plus 0x20, time-based authenticated write access. UEFI expects the data of a
  // SetVariable call for such a variable to start with an authentication descriptor, so these
  // plain bytes go in through Preload.
  store.Preload(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, order);
  store.Preload(u"Caf\u00E9", kVendor, NV_BS_RT, {});  // non-ASCII name, empty data

  const auto path = TempFile("roundtrip.json");
  std::filesystem::remove(path);
  std::string error;
  // With no file at the path, Open creates one from the variables passed in. The returned object
  // is a temporary that is gone after this statement, so it no longer holds the file when the next
  // Open comes.
  ASSERT_NE(sim::NvramFile::Open(path, store.Limits(), store.NonVolatile(), &error), nullptr) << error;
  // The initial set is empty this time, so whatever is loaded must have come from the file.
  auto loaded = sim::NvramFile::Open(path, store.Limits(), {}, &error);
  ASSERT_NE(loaded, nullptr) << error;
  ASSERT_TRUE(loaded->Existed());

  sim::VariableStore next;
  next.ReplaceNonVolatile(loaded->TakeLoaded());
  // Five variables went into the first store; the volatile one is missing here.
  ASSERT_EQ(next.All().size(), 4u);
  EXPECT_EQ(next.Find(u"BootOrder", EFI_GLOBAL_VARIABLE)->data, order);
  EXPECT_EQ(next.Find(u"Setup", kVendor)->data, big);
  EXPECT_EQ(next.Find(u"Setup", kVendor)->attributes, 0x3u);
  EXPECT_EQ(next.Find(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID)->attributes, 0x27u);
  EXPECT_NE(next.Find(u"Caf\u00E9", kVendor), nullptr);
  EXPECT_EQ(next.Find(u"Volatile", kVendor), nullptr);
  std::filesystem::remove(path);
}

TEST(NvramFile, TextIsReadableAndHandEditable) {
  sim::VariableStore store;
  std::vector<uint8_t> data = {0xAB, 0x01};
  store.SetVariable(u"Timeout", &EFI_GLOBAL_VARIABLE, NV_BS_RT, data.size(), data.data());
  const std::string text = sim::NvramToText(store.NonVolatile());
  EXPECT_NE(text.find("\"format\": \"zyn-nvram\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"version\": 1"), std::string::npos);
  EXPECT_NE(text.find("\"name\": \"Timeout\""), std::string::npos);
  EXPECT_NE(text.find("8BE4DF61-93CA-11D2-AA0D-00E098032B8C"), std::string::npos);
  EXPECT_NE(text.find("\"attributes\": \"0x00000007\""), std::string::npos);
  EXPECT_NE(text.find("\"data\": \"AB01\""), std::string::npos);

  // Lower-case hex and blanks between bytes, as a person might write them.
  auto r = sim::NvramFromText(R"({"format":"zyn-nvram","version":1,"variables":[
      {"name":"X","guid":"8be4df61-93ca-11d2-aa0d-00e098032b8c","attributes":"0x00000003","data":"de ad be ef"}]})");
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.variables[0].data, (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_TRUE(r.variables[0].guid == EFI_GLOBAL_VARIABLE);
}

struct RefusedCase {
  const char *what;
  const char *text;
  const char *expectedError;
};

class NvramRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(NvramRefused, NamesTheProblem) {
  const auto &c = GetParam();
  auto r = sim::NvramFromText(c.text);
  ASSERT_FALSE(r) << c.what;
  // A refusal returns no partial result: the duplicate case has a good first entry, and even that
  // is dropped.
  EXPECT_TRUE(r.variables.empty());
  EXPECT_NE(r.error.find(c.expectedError), std::string::npos) << c.what << ": " << r.error;
}

// Each raw string is closed before the macro and reopened after it; the compiler joins the
// neighbouring literals into one text.
#define GOOD_GUID "\"guid\":\"8BE4DF61-93CA-11D2-AA0D-00E098032B8C\""
// Apart from the plain-text entry, each text is a valid file with one fault, so the expected
// fragment can only come from the check for that fault. "ABC" has an odd digit count, 0x00000006
// lacks bit 0x1, and the two duplicate entries differ in data alone, so name and GUID decide.
// Entries are numbered from 0, which makes the second one #1.
const RefusedCase kRefused[] = {
    {"newer version", R"({"format":"zyn-nvram","version":2,"variables":[]})", "version 2 is newer"},
    {"version zero", R"({"format":"zyn-nvram","version":0,"variables":[]})", "not a valid version"},
    {"version as text", R"({"format":"zyn-nvram","version":"1","variables":[]})", "integer \"version\""},
    {"another format", R"({"format":"other","version":1,"variables":[]})", "\"format\""},
    {"not JSON", "format=zyn-nvram", "not valid JSON"},
    {"no variables", R"({"format":"zyn-nvram","version":1})", "\"variables\""},
    {"bad GUID", R"({"format":"zyn-nvram","version":1,"variables":[
        {"name":"A","guid":"8BE4DF61-93CA-11D2-AA0D","attributes":"0x00000007","data":""}]})",
     "malformed \"guid\""},
    {"odd hex", R"({"format":"zyn-nvram","version":1,"variables":[
        {"name":"A",)" GOOD_GUID R"(,"attributes":"0x00000007","data":"ABC"}]})",
     "malformed hex"},
    {"attributes as number", R"({"format":"zyn-nvram","version":1,"variables":[
        {"name":"A",)" GOOD_GUID R"(,"attributes":7,"data":""}]})",
     "missing string \"attributes\""},
    {"volatile entry", R"({"format":"zyn-nvram","version":1,"variables":[
        {"name":"A",)" GOOD_GUID R"(,"attributes":"0x00000006","data":""}]})",
     "not non-volatile"},
    {"duplicate", R"({"format":"zyn-nvram","version":1,"variables":[
        {"name":"A",)" GOOD_GUID R"(,"attributes":"0x00000007","data":""},
        {"name":"A",)" GOOD_GUID R"(,"attributes":"0x00000007","data":"00"}]})",
     "variable #1: \"A\" appears twice"},
    {"empty name", R"({"format":"zyn-nvram","version":1,"variables":[
        {"name":"",)" GOOD_GUID R"(,"attributes":"0x00000007","data":""}]})",
     "\"name\" is empty"},
};
#undef GOOD_GUID
INSTANTIATE_TEST_SUITE_P(Cases, NvramRefused, ::testing::ValuesIn(kRefused));

TEST(NvramFile, LoadErrorsNameTheFile) {
  const auto path = TempFile("future.json");
  WriteText(path, R"({"format":"zyn-nvram","version":7,"variables":[]})");
  std::string error;
  EXPECT_EQ(sim::NvramFile::Open(path, {}, {}, &error), nullptr);
  // The message must carry both the path and the reason, so that a user with several files knows
  // which one to look at.
  EXPECT_NE(error.find(path.string()), std::string::npos) << error;
  EXPECT_NE(error.find("version 7"), std::string::npos) << error;
  std::filesystem::remove(path);
}

}  // namespace
