// The debug print over the trace hub, read back through the host's own
// SyS-T decoder: what is written decodes to the same text, module and
// origin; the two platform bytes gate it; the text fits its length field.
#include <gtest/gtest.h>

#include <string>

#include "bootselect/core/driver_state.h"
#include "bootselect/platform/debug_print.h"
#include "hw/host/registry.h"
#include "sim/devices/debug_scratch.h"
#include "sim/devices/extended_cmos.h"
#include "sim/machine/machine.h"
#include "zynboot/trace_hub.h"

extern "C" EFI_STATUS EFIAPI BootSelectEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

class DebugPrintTest : public ::testing::Test {
 public:
  // A board that asks for debug output on the trace hub.
  DebugPrintTest() { cmos_.Set(DebugEnableCmosIndex, 1); }

  template <typename Body>
  void InBoot(Body body) {
    const sim::BootEnd end = machine_.RunBoot([&] {
      BootSelectEntryPoint(p_.CreateDriverImage(u"bootselect"), p_.SystemTable());
      body();
    });
    ASSERT_EQ(end.kind, sim::BootEnd::Kind::Returned) << end.haltReason;
  }
  void Print(const std::string &text) {
    InBoot([&] { bootselect::DebugPrint("%a", text.c_str()); });
  }
  // Whatever reached the channels: closed messages and open ones.
  size_t WindowMessages() const {
    return p_.TraceHubModel().Messages().size() + p_.TraceHubModel().OpenMessages().size();
  }

  sim::machine::Machine machine_;
  sim::Platform &p_ = machine_.Platform();
  sim::ExtendedCmos cmos_;
  sim::DebugScratch scratch_{0x05};
};

TEST_F(DebugPrintTest, MessageDecodesToTheSameTextModuleAndOrigin) {
  InBoot([] { bootselect::DebugPrint("Boot%04X %a: %r\n", 10, "ready", EFI_NOT_FOUND); });
  ASSERT_EQ(p_.TraceHubModel().Messages().size(), 1u);
  const sim::SysTMessage &m = p_.TraceHubModel().Messages()[0];
  EXPECT_EQ(m.problem, "");
  EXPECT_EQ(m.master, DebugPrintMaster);
  EXPECT_EQ(m.channel, DebugPrintChannel);
  EXPECT_EQ(m.header, DebugPrintHeader);
  EXPECT_EQ(m.type, SysTTypeString);
  EXPECT_EQ(m.subType, 1u);
  EXPECT_EQ(m.severity, 4u);
  EXPECT_EQ(m.module, 0x7Fu);
  ASSERT_TRUE(m.origin.has_value());
  EXPECT_EQ(*m.origin, DebugPrintOriginGuid);
  const std::string text = "Boot000A ready: Not Found\r\n";
  EXPECT_EQ(m.text, text);
  ASSERT_TRUE(m.length.has_value());
  EXPECT_EQ(*m.length, text.size());
  EXPECT_TRUE(hw::host::Registry::Instance().InterruptsEnabled());
  EXPECT_TRUE(p_.Misuses().empty()) << p_.Misuses().front();
}

// Every remainder of the widest writes (0 to 7 bytes after the 64-bit ones)
// arrives whole and in order.
TEST_F(DebugPrintTest, EveryPayloadLengthArrivesWhole) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (size_t length = 1; length <= 17; ++length) {
    Print(alphabet.substr(0, length));
    machine_.Reboot();
  }
  ASSERT_EQ(p_.TraceHubModel().Messages().size(), 17u);
  for (size_t i = 0; i < 17; ++i) {
    const sim::SysTMessage &m = p_.TraceHubModel().Messages()[i];
    EXPECT_EQ(m.problem, "") << i + 1;
    EXPECT_EQ(m.text, alphabet.substr(0, i + 1));
    EXPECT_EQ(m.raw.size(), 16 + 2 + i + 1) << "bytes on the channel besides the header";
  }
}

TEST_F(DebugPrintTest, TextFitsTheSixteenBitLengthAndALongerOneIsCut) {
  Print(std::string(255, 'x'));
  machine_.Reboot();
  Print(std::string(300, 'y'));
  ASSERT_EQ(p_.TraceHubModel().Messages().size(), 2u);
  const sim::SysTMessage &fits = p_.TraceHubModel().Messages()[0];
  EXPECT_EQ(fits.problem, "");
  EXPECT_EQ(fits.length, 255u);
  EXPECT_EQ(fits.text, std::string(255, 'x'));
  const sim::SysTMessage &cut = p_.TraceHubModel().Messages()[1];
  EXPECT_EQ(cut.problem, "");
  EXPECT_EQ(cut.length, 255u);
  EXPECT_EQ(cut.text, std::string(255, 'y'));
}

TEST_F(DebugPrintTest, NothingReachesTheWindowUnlessBothPlatformBytesAskForIt) {
  struct Case {
    uint8_t cmos;
    uint8_t scratch;
    bool emits;
  };
  const Case cases[] = {
      {1, 0x05, true},   // enabled, route 2
      {1, 0x07, true},   // enabled, route 3
      {0, 0x05, false},  // CMOS byte 3 not 1
      {2, 0x05, false}, {0xFF, 0x05, false},
      {1, 0xFF, false},  // nobody answers the scratch byte: all bits set, still no output
      {1, 0x04, false},  // route 2 but not enabled
      {1, 0x03, false},  // enabled, route 1
      {1, 0x01, false},  // enabled, route 0
      {1, 0x0D, true},   // bits above 2 do not matter
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "CMOS " << int(c.cmos) << ", scratch 0x" << std::hex << int(c.scratch));
    cmos_.Set(DebugEnableCmosIndex, c.cmos);
    scratch_.SetValue(c.scratch);
    const size_t before = WindowMessages();
    Print("gated");
    EXPECT_EQ(WindowMessages() - before, c.emits ? 1u : 0u);
    machine_.Reboot();
  }
  EXPECT_TRUE(hw::host::Registry::Instance().InterruptsEnabled());
}

TEST_F(DebugPrintTest, AnEmptyTextEmitsNothing) {
  InBoot([] { bootselect::DebugPrint("%a", ""); });
  EXPECT_EQ(WindowMessages(), 0u);
}

// The handle is made once, in runtime pool, and kept; without it nothing
// goes out.
TEST_F(DebugPrintTest, TraceHandleIsMadeOnceInRuntimePoolAndWithoutMemoryNothingIsEmitted) {
  InBoot([&] {
    bootselect::DebugPrint("one");
    const bootselect::DebugTraceHandle *handle = bootselect::gDriverState.DebugTrace;
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(p_.Memory().PoolType(handle), EfiRuntimeServicesData);
    EXPECT_EQ(p_.Memory().PoolSize(handle), 0x78u);
    EXPECT_EQ(p_.Memory().PoolType(handle->Platform), EfiRuntimeServicesData);
    EXPECT_EQ(p_.Memory().PoolSize(handle->Platform), 0x68u);
    const size_t live = p_.Memory().LivePoolAllocations();
    bootselect::DebugPrint("two");
    EXPECT_EQ(bootselect::gDriverState.DebugTrace, handle);
    EXPECT_EQ(p_.Memory().LivePoolAllocations(), live);
  });
  EXPECT_EQ(p_.TraceHubModel().Messages().size(), 2u);
  machine_.Reboot();
  InBoot([&] {
    p_.Memory().SetPoolFault([](EFI_MEMORY_TYPE type, UINTN) { return type == EfiRuntimeServicesData; });
    bootselect::DebugPrint("no memory");
    EXPECT_EQ(bootselect::gDriverState.DebugTrace, nullptr);
    p_.Memory().SetPoolFault(nullptr);
  });
  EXPECT_EQ(WindowMessages(), 2u);
}

}  // namespace
