// The trace hub model's SyS-T decoder on messages that are not what their
// header says: each is kept with the reason instead of becoming debug text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hw/hw.h"
#include "sim/platform.h"
#include "zynboot/trace_hub.h"

namespace {

// Writes hand-built messages to one trace hub channel and checks how the simulated decoder files
// them. Bytes joins the pieces made by Guid, Length and Text into message data, and Write turns a
// Writes into register accesses in channel order. The results are read back from the platform as
// closed messages, open messages and debug text. A sim::Platform has to be constructed before
// Write is called, because its trace hub model is what receives the accesses.
constexpr uint64_t kWindow = TraceHubChannelAddress(64, 3);

// One message as a writer puts it on the channel: header, data bytes (in
// 64-bit writes, then single bytes), and the flag when it closes it.
struct Writes {
  uint32_t header;
  std::vector<uint8_t> data;
  // False leaves out the flag, so the message stays open on the channel.
  bool close = true;
  // False sends the data with no header before it; the header value is then ignored.
  bool header_written = true;
};

void Write(const Writes &w) {
  if (w.header_written) hw::MmioWrite32(kWindow + TraceHubTimeStampedRegister, w.header);
  size_t at = 0;
  // at never passes the size, so the unsigned subtraction cannot wrap. A 23-byte message goes out
  // as two 64-bit writes and seven single bytes.
  for (; w.data.size() - at >= 8; at += 8) {
    uint64_t q;
    // Copying avoids an unaligned read and keeps the bytes in memory order.
    std::memcpy(&q, w.data.data() + at, 8);
    hw::MmioWrite64(kWindow + TraceHubDataRegister, q);
  }
  for (; at < w.data.size(); ++at) hw::MmioWrite8(kWindow + TraceHubDataRegister, w.data[at]);
  if (w.close) hw::MmioWrite32(kWindow + TraceHubFlagRegister, 0);
}

std::vector<uint8_t> Bytes(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<uint8_t> Guid() {
  std::vector<uint8_t> g(16);
  std::memcpy(g.data(), &DebugPrintOriginGuid, 16);
  return g;
}
// Low byte first: 10 becomes 0x0A, 0x00.
std::vector<uint8_t> Length(uint16_t n) { return {uint8_t(n), uint8_t(n >> 8)}; }
// No terminating NUL is added, so the payload length equals the string's size.
std::vector<uint8_t> Text(const std::string &s) { return {s.begin(), s.end()}; }

TEST(TraceHubDecoder, MessagesThatAreNotWhatTheirHeaderSaysAreKeptWithTheReason) {
  constexpr uint32_t kStringOnly = SysTTypeString;
  constexpr uint32_t kWithLength = SysTTypeString | SysTHasLength;
  struct Case {
    const char *name;
    Writes writes;
    std::string problem;  // "" well formed
    std::string text;
  };
  // The numbers in the expected reasons follow from the bytes: a length of 10 before "four" gives
  // 4 of 10, and a length of 2 before "ok!!" leaves 2 over. The missing checksum row supplies two
  // bytes where the good row supplies four.
  const Case cases[] = {
      {"well formed", {DebugPrintHeader, Bytes({Guid(), Length(5), Text("hello")})}, "", "hello"},
      {"no length field: the payload is the rest", {kStringOnly, Text("abc")}, "", "abc"},
      {"origin cut short",
       {DebugPrintHeader, Bytes({Text("12345678")})},
       "truncated: the origin GUID is cut short",
       ""},
      {"length cut short", {kWithLength, {0x05}}, "truncated: the payload length is cut short", ""},
      {"payload shorter than its length",
       {kWithLength, Bytes({Length(10), Text("four")})},
       "truncated: 4 of 10 payload bytes",
       "four"},
      {"bytes after the payload",
       {kWithLength, Bytes({Length(2), Text("ok!!")})},
       "malformed: 2 bytes after the 2-byte payload",
       "ok"},
      {"a location this decoder cannot read",
       {kWithLength | SysTHasLocation, Bytes({Length(1), Text("x")})},
       "malformed: a location record this decoder cannot read",
       ""},
      {"checksum missing",
       {kStringOnly | SysTHasChecksum | SysTHasLength, Bytes({Length(3), Text("abc"), {1, 2}})},
       "truncated: the checksum is cut short",
       "abc"},
      {"checksum after the payload", {kStringOnly | SysTHasChecksum, Bytes({Text("abc"), {1, 2, 3, 4}})}, "", "abc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh platform for each case, so exactly one message is expected and the debug text holds
    // nothing from earlier rows.
    sim::Platform p;
    Write(c.writes);
    ASSERT_EQ(p.TraceHubModel().Messages().size(), 1u);
    const sim::SysTMessage &m = p.TraceHubModel().Messages()[0];
    EXPECT_EQ(m.problem, c.problem);
    // Rows with an empty text leave the decoded text unchecked.
    if (!c.text.empty()) {
      EXPECT_EQ(m.text, c.text);
    }
    // A damaged message may still keep partial text, such as "four", but that must not reach the
    // debug output.
    EXPECT_EQ(p.Debug().TextOf("trace-hub"), c.problem.empty() ? c.text : "") << "only good text is debug output";
    EXPECT_EQ(m.master, 64u);
    EXPECT_EQ(m.channel, 3u);
  }
}

// A writer that stops mid-message (a reset, a hang) leaves it open: the
// next header closes it as truncated, and one still open is shown as such
// without the channel being changed.
TEST(TraceHubDecoder, UnclosedAndHeaderlessMessagesAreTruncatedOrMalformed) {
  sim::Platform p;
  // The data is complete, GUID, length and all 4 bytes; only the closing flag is missing.
  Write({DebugPrintHeader, Bytes({Guid(), Length(4), Text("half")}), false});
  ASSERT_TRUE(p.TraceHubModel().Messages().empty());
  ASSERT_EQ(p.TraceHubModel().OpenMessages().size(), 1u);
  EXPECT_EQ(p.TraceHubModel().OpenMessages()[0].problem, "truncated: the channel did not close the message");
  EXPECT_EQ(p.TraceHubModel().OpenMessages()[0].text, "half");
  // Asked for again after several reads: listing an open message must neither close nor consume
  // it.
  EXPECT_EQ(p.TraceHubModel().OpenMessages().size(), 1u) << "reading the open message changed the channel";

  // This header ends the open message first, so one Write yields two entries: "half" at index 0
  // and "next" at index 1.
  Write({DebugPrintHeader, Bytes({Guid(), Length(4), Text("next")})});
  ASSERT_EQ(p.TraceHubModel().Messages().size(), 2u);
  EXPECT_FALSE(p.TraceHubModel().Messages()[0].closed);
  EXPECT_TRUE(p.TraceHubModel().Messages()[0].Truncated());
  EXPECT_EQ(p.TraceHubModel().Messages()[1].problem, "");
  EXPECT_TRUE(p.TraceHubModel().OpenMessages().empty());

  // Five data bytes and a flag without a header; the 0 is not written.
  Write({0, Text("stray"), true, false});
  ASSERT_EQ(p.TraceHubModel().Messages().size(), 3u);
  EXPECT_EQ(p.TraceHubModel().Messages()[2].problem, "malformed: 5 data bytes before any header");
  // Of the three messages, only the well-formed one became debug text.
  EXPECT_EQ(p.Debug().TextOf("trace-hub"), "next");
}

}  // namespace
