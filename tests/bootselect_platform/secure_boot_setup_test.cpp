// The factory provisioning cycle (step 3) and the Secure Boot setup step
// (step 4), boot after boot on one board.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "provisioning_machine.h"

namespace {

using provisioning_test::BootResult;
using provisioning_test::ProvisioningMachine;
using Bytes = std::vector<uint8_t>;
using Kind = sim::BootEnd::Kind;

// Drives the two setup steps through simulated boots that share one NVRAM and compares the
// variables, the chipset register and the step that reset with what is expected. Tables cover
// single states: a row fills a new board, boots it and checks what is left. The cycle tests follow
// one board over several boots, where what one boot stores decides what the next one does.
// Injected write faults and a replaced ResetSystem show the order inside a step, since whatever
// comes after the failing point must not have happened.
constexpr uint32_t ChipsetAfterProvisioning = 0xFFBF7FFFu;

// One row of the provisioning state table: the board at step 3, what the
// first boot leaves, and the resets the following boots still cost.
struct Board {
  // An empty optional leaves the variable out of NVRAM. Status and mode are byte vectors, not
  // single bytes, so that a row can store a variable of the wrong size.
  std::optional<Bytes> status;
  std::optional<uint8_t> key;
  std::optional<Bytes> mode;
  std::optional<Bytes> secureBootSetup;
  std::optional<Bytes> configurationChange;
  // When true, the marker variable is stored as the single byte 1 before the first boot.
  bool marker;
};
struct FirstBoot {
  // Not optional, because a status exists after the first boot in each row: a board that starts
  // without a valid one gets the single byte 1.
  Bytes status;
  bool marker;
  std::optional<Bytes> secureBootSetup;
  std::optional<Bytes> configurationChange;
  bool systemAccess;    // written as the single byte 0
  bool reset;           // by step 3
  bool chipsetCleared;  // bits 15 and 22 of the chipset register
};
struct StateRow {
  const char *name;
  Board before;
  FirstBoot after;
  // Resets counted after the first boot, until a boot returns. The first boot's own reset is not
  // included.
  unsigned laterResets;
  std::optional<Bytes> secureBootSetupAtEnd;
};

// Marks an absent variable in the optional columns of both tables.
constexpr auto N = std::nullopt;
// Byte 1 starts as 7, so the 0 expected after a request shows that the byte was really written and
// not just left alone.
const Bytes kRecord{0, 7, 0, 3, 4, 5, 6};  // bytes 3..6 must come through unchanged

// clang-format off
const StateRow kStateTable[] = {
  //                                      status      key mode        SecureBootSetup              config. change      marker
  //                                      status marker SecureBootSetup               config. change     SysAcc reset  chipset  later  at the end
  {"fresh board",                         {N,          N, N,          N,                           N,                  false},
                                          {{1},  true,  N,                            N,                 true,  false, false},  0,     N},
  {"status of two bytes counts as absent",{Bytes{1, 0}, N, N,          N,                           N,                  false},
                                          {{1},  true,  N,                            N,                 true,  false, false},  0,     N},
  {"absent status: configuration kept",   {N,          N, N,          N,                           Bytes{5, 0, 0, 0},  false},
                                          {{1},  true,  N,                            Bytes{5, 0, 0, 0}, true,  false, false},  0,     N},
  {"open status, key 0 is no request",    {Bytes{1},   0, N,          N,                           Bytes{5, 0, 0, 0},  false},
                                          {{1},  true,  N,                            Bytes{2, 0, 0, 0}, true,  false, false},  0,     N},
  {"open status, configuration too large",{Bytes{1},   N, N,          N,                           Bytes(8, 5),        false},
                                          {{1},  true,  N,                            Bytes(8, 5),       true,  false, false},  0,     N},
  {"request in manufacturing mode",       {N,          1, Bytes{1},   kRecord,                     N,                  false},
                                          {{0},  false, Bytes{1, 0, 1, 3, 4, 5, 6},   N,                 true,  true,  true},   1,     Bytes{1, 0, 0, 3, 4, 5, 6}},
  {"request outside manufacturing mode",  {Bytes{1},   1, N,          Bytes{1, 1, 1, 3, 4, 5, 6},  Bytes{5, 0, 0, 0},  false},
                                          {{0},  false, Bytes{0, 0, 0, 3, 4, 5, 6},   Bytes{2, 0, 0, 0}, true,  true,  true},   0,     Bytes{0, 0, 0, 3, 4, 5, 6}},
  {"mode of two bytes is not the mode",   {N,          1, Bytes{1, 1}, Bytes{1, 1, 1, 0, 0, 0, 0}, N,                  false},
                                          {{0},  false, Bytes{0, 0, 0, 0, 0, 0, 0},   N,                 true,  true,  true},   0,     Bytes{0, 0, 0, 0, 0, 0, 0}},
  {"request without SecureBootSetup",     {N,          1, Bytes{1},   N,                           N,                  false},
                                          {{0},  false, N,                            N,                 true,  true,  true},   0,     N},
  {"closed status completes the request", {Bytes{0},   1, Bytes{1},   Bytes{1, 0, 1, 3, 4, 5, 6},  N,                  true},
                                          {{0},  false, Bytes{1, 0, 0, 3, 4, 5, 6},   N,                 true,  true,  false},  0,     Bytes{1, 0, 0, 3, 4, 5, 6}},
  {"closed, not in the mode: marker goes",{Bytes{0},   1, Bytes{0},   Bytes{1, 0, 1, 3, 4, 5, 6},  N,                  true},
                                          {{0},  false, Bytes{1, 0, 1, 3, 4, 5, 6},   N,                 false, false, false},  0,     Bytes{1, 0, 1, 3, 4, 5, 6}},
  {"any status but 1 is closed",          {Bytes{2},   1, Bytes{1},   Bytes{1, 1, 1, 0, 0, 0, 0},  N,                  false},
                                          {{2},  false, Bytes{1, 1, 1, 0, 0, 0, 0},   N,                 false, false, false},  0,     Bytes{1, 1, 1, 0, 0, 0, 0}},
};
// clang-format on

TEST(ProvisioningStateTable, EachStateGoesWhereTheTableSays) {
  // The first boot is checked in full. The board then boots on until it is quiet, which shows that
  // the state it reached is stable.
  for (const StateRow &row : kStateTable) {
    SCOPED_TRACE(row.name);
    // A new board for each row, so no variable or register value carries over from the row before.
    ProvisioningMachine board;
    if (row.before.status) board.SetStatus(*row.before.status);
    if (row.before.key) board.SetKey(*row.before.key);
    // Goes through Set and not SetMode, which can store just one byte, while one row needs a mode
    // of two.
    if (row.before.mode) board.Set(OemManufactureModeVariableName, OemManufactureModeVariableGuid, *row.before.mode);
    if (row.before.secureBootSetup) board.SetSecureBootSetup(*row.before.secureBootSetup);
    if (row.before.configurationChange)
      board.Set(PlatformConfigurationChangeVariableName, PlatformConfigurationChangeVariableGuid,
                *row.before.configurationChange);
    if (row.before.marker) board.Set(ProvisioningMarker, OemManufactureVariableGuid, {1});

    BootResult first = board.Boot();
    EXPECT_EQ(first.kind, row.after.reset ? Kind::Reset : Kind::Returned) << first.haltReason;
    if (row.after.reset) {
      EXPECT_EQ(first.resetStep, 3u);
    }
    EXPECT_EQ(board.Status(), row.after.status);
    // 0x7 is non-volatile with boot-service and runtime access, and it is expected whether the
    // status was stored beforehand or created by this boot.
    EXPECT_EQ(board.Find(OemSecureBootStatusVariableName, OemSecureBootStatusVariableGuid)->attributes, 0x7u);
    EXPECT_EQ(board.Marker(), row.after.marker);
    if (row.after.marker) {
      EXPECT_EQ(board.Find(ProvisioningMarker, OemManufactureVariableGuid)->data, Bytes{1});
      EXPECT_EQ(board.Find(ProvisioningMarker, OemManufactureVariableGuid)->attributes, 0x7u);
    }
    // A request sets bytes 0 and 2 to 1 in manufacturing mode and to 0 outside it, and byte 1 to 0
    // in both. From {0, 7, 0, 3, 4, 5, 6} the mode gives {1, 0, 1, 3, 4, 5, 6}. A missing record
    // is not created.
    EXPECT_EQ(board.SecureBootSetup(), row.after.secureBootSetup);
    // A small enough record becomes the value 2 at its old length: {5, 0, 0, 0} turns into {2, 0,
    // 0, 0}. The row with 8 bytes keeps its content, and so does the one whose status was absent
    // without a request.
    EXPECT_EQ(board.Data(PlatformConfigurationChangeVariableName, PlatformConfigurationChangeVariableGuid),
              row.after.configurationChange);
    if (row.after.systemAccess) {
      // Must stop the test on failure, because the next line dereferences the optional.
      ASSERT_NE(board.SystemAccess(), std::nullopt);
      EXPECT_EQ(*board.SystemAccess(), Bytes{0});
      // 0x2 is boot-service access without the non-volatile bit, so the variable does not last
      // past a reset.
      EXPECT_EQ(board.Find(SystemAccessVariableName, SystemAccessVariableGuid)->attributes, 0x2u);
    } else {
      EXPECT_EQ(board.SystemAccess(), std::nullopt);
    }
    // The register starts with all bits set. Clearing bit 15 (0x8000) and bit 22 (0x400000) turns
    // 0xFFFFFFFF into 0xFFBF7FFF.
    EXPECT_EQ(board.chipset_.Value(), row.after.chipsetCleared ? ChipsetAfterProvisioning : 0xFFFFFFFFu);
    // Both bits go in one write. Rows that leave the register alone must not write it at all, not
    // even with its old value.
    EXPECT_EQ(board.chipset_.Writes().size(), row.after.chipsetCleared ? 1u : 0u);
    // The factory's own variables are only ever read.
    if (row.before.key) {
      EXPECT_EQ(board.Data(OemManufactureKeyVariableName, OemManufactureVariableGuid), Bytes{*row.before.key});
    }
    if (row.before.mode) {
      EXPECT_EQ(board.Data(OemManufactureModeVariableName, OemManufactureModeVariableGuid), *row.before.mode);
    }

    // Take the request in manufacturing mode: the first boot left byte 2 at 1, the second clears
    // it and resets, and the third returns. That makes one later reset.
    std::vector<unsigned> later = board.BootUntilQuiet();
    EXPECT_EQ(later.size(), row.laterResets);
    EXPECT_EQ(board.SecureBootSetup(), row.secureBootSetupAtEnd);
    // Later boots must not move the status: an open one stays 1 when nothing requests closing, and
    // a closed one is not opened again.
    EXPECT_EQ(board.Status(), row.after.status);
    // The marker may exist only while the status is open, so once the status is 0 it has to be
    // gone.
    EXPECT_FALSE(row.after.status == Bytes{0} && board.Marker()) << "the marker outlived the open status";
  }
}

// A whole factory cycle in manufacturing mode, with the shell allowed in
// Setup or not: the resets it costs (and the step that asked for each), and
// a last boot that changes nothing.
TEST(ProvisioningCycle, ResetsUntilClosedThenAQuietBoot) {
  struct Case {
    uint8_t shellBoot;
    std::vector<unsigned> resetSteps;
  };
  // Boot 1 closes the status and leaves byte 2 at 1, and boot 2 clears that byte. Both reset
  // inside step 3, so step 4 is first reached on boot 3. There it resets only if it had to clear
  // the shell byte, hence the extra 4 in the second case.
  const Case cases[] = {{0, {3, 3}}, {1, {3, 3, 4}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "Setup byte 0xF3F = " << int(c.shellBoot));
    ProvisioningMachine board;
    board.SetKey(1);
    board.SetMode(1);
    // The four 9s are bytes the steps have no business with, and they must still be there after
    // the whole cycle.
    board.SetSecureBootSetup({0, 0, 0, 9, 9, 9, 9});
    // A service byte of 0 keeps the service half of step 4 out, so a reset in step 4 can come only
    // from the shell correction.
    board.SetSetup(c.shellBoot, 0);

    std::vector<unsigned> resets;
    BootResult r;
    // Boots exactly as often as resets are expected, so a boot that returns too early fails here
    // under its own number.
    for (size_t i = 0; i < c.resetSteps.size(); ++i) {
      r = board.Boot();
      ASSERT_EQ(r.kind, Kind::Reset) << "boot " << i + 1 << ": " << r.haltReason;
      resets.push_back(r.resetStep);
    }
    EXPECT_EQ(resets, c.resetSteps);
    EXPECT_EQ(board.Status(), Bytes{0});
    EXPECT_FALSE(board.Marker());
    EXPECT_EQ(board.SecureBootSetup(), (Bytes{1, 0, 0, 9, 9, 9, 9}));
    EXPECT_EQ(board.SetupByte(SetupShellBootOffset), 0);

    // The next boot finds nothing to do, however often it comes.
    for (int quiet = 0; quiet < 2; ++quiet) {
      // A copy of the stored variables taken before the boot, to be compared with the same list
      // afterwards.
      std::vector<sim::StoredVariable> before = board.p_.Variables().NonVolatile();
      r = board.Boot();
      EXPECT_EQ(r.kind, Kind::Returned) << r.haltReason;
      std::vector<sim::StoredVariable> after = board.p_.Variables().NonVolatile();
      // The sizes have to agree before the loop below indexes both lists with one counter.
      ASSERT_EQ(after.size(), before.size());
      for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].name, before[i].name);
        EXPECT_EQ(after[i].data, before[i].data);
      }
      // A failed delete is tolerated, since removing a variable that is not there changes nothing.
      // Any other write fails the test, even one that stores the same data again.
      for (const sim::VariableWrite &w : board.p_.Variables().Writes())
        EXPECT_TRUE(w.deleted && EFI_ERROR(w.status)) << "the quiet boot wrote a variable";
    }
    // The register is written once in the whole cycle, by the boot that closes the status. The
    // completing boot, the shell correction and the quiet boots leave it alone.
    EXPECT_EQ(board.chipset_.Writes().size(), 1u);
  }
}

// A request writes SecureBootSetup, then the status, then the chipset register, and resets last.
// Failing the second of these shows where the step gives up.
TEST(ProvisioningCycle, FailedStatusWriteStopsBeforeThePortAndTheReset) {
  ProvisioningMachine board;
  board.SetStatus({1});
  board.SetKey(1);
  board.SetMode(1);
  board.SetSecureBootSetup({0, 0, 0, 0, 0, 0, 0});
  board.p_.Variables().SetWriteFault([](const sim::VariableWrite &w) -> std::optional<EFI_STATUS> {
    // Matches just the write that closes the status. Returning nullopt lets other writes go
    // through as usual.
    if (w.name == OemSecureBootStatusVariableName && w.data == Bytes{0}) return EFI_DEVICE_ERROR;
    return std::nullopt;
  });
  BootResult r = board.Boot();
  EXPECT_EQ(r.kind, Kind::Returned) << r.haltReason;
  EXPECT_TRUE(board.chipset_.Writes().empty());
  // The register is not even read, so the step left before starting its read and write back.
  EXPECT_EQ(board.chipset_.Reads(), 0u);
  // The status is still open and the key still set, so the board remains in the state that
  // requests provisioning.
  EXPECT_EQ(board.Status(), Bytes{1});
  // Already changed, which proves that this record is written before the status.
  EXPECT_EQ(board.SecureBootSetup(), (Bytes{1, 0, 1, 0, 0, 0, 0}));
  EXPECT_FALSE(board.Marker());
}

// Records are written back as they were read: their attributes, their
// length, the bytes not meant here.
TEST(ProvisioningCycle, RecordsKeepTheirAttributesAndLength) {
  ProvisioningMachine board;
  board.SetStatus({1});
  board.SetKey(1);
  board.SetMode(1);
  // Five bytes and attributes 0x3, unlike the seven bytes and 0x7 used elsewhere, so a step that
  // wrote a fixed size or fixed attributes would show up.
  board.Set(SecureBootSetupVariableName, SecureBootSetupVariableGuid, {0, 4, 0, 8, 9}, 0x3);
  board.Set(PlatformConfigurationChangeVariableName, PlatformConfigurationChangeVariableGuid, {7, 7}, 0x3);
  // Built by hand because SetSetup stores the variable with attributes 0x7, and this test needs
  // 0x3.
  std::vector<uint8_t> setup(SetupVariableSize, 0);
  setup[SetupShellBootOffset] = 1;
  board.Set(u"Setup", SetupVariableGuid, setup, 0x3);

  // The short record still takes the full course: the request, the completion, then the shell
  // correction in step 4.
  EXPECT_EQ(board.BootUntilQuiet(), (std::vector<unsigned>{3, 3, 4}));
  const sim::StoredVariable *record = board.Find(SecureBootSetupVariableName, SecureBootSetupVariableGuid);
  EXPECT_EQ(record->attributes, 0x3u);
  // Byte 0 ends as 1, byte 1 goes from 4 to 0, and byte 2 was 1 between the two resets of step 3.
  // The length is still five.
  EXPECT_EQ(record->data, (Bytes{1, 0, 0, 8, 9}));
  const sim::StoredVariable *change =
      board.Find(PlatformConfigurationChangeVariableName, PlatformConfigurationChangeVariableGuid);
  EXPECT_EQ(change->attributes, 0x3u);
  // The value 2 cut to the two bytes the record had, where a four-byte record would read {2, 0, 0,
  // 0}.
  EXPECT_EQ(change->data, (Bytes{2, 0}));
  EXPECT_EQ(board.Find(u"Setup", SetupVariableGuid)->attributes, 0x3u);
  EXPECT_EQ(board.SetupByte(SetupShellBootOffset), 0);
}

// The host ends a boot at a reset; when ResetSystem comes back the
// completion must not go on with the boot.
struct ReturningReset {
  // Static because ResetSystem is a plain function pointer, which has no object to keep a count
  // in.
  static inline unsigned calls = 0;
  static void EFIAPI Reset(EFI_RESET_TYPE, EFI_STATUS, UINTN, const void *) { ++calls; }
};

// A closed status, manufacturing mode and byte 2 at 1 make step 3 complete the request, which ends
// in a reset. With that reset returning, the step has to stay in a pause loop, and the host
// reports the loop as a halt.
TEST(ProvisioningCycle, CompletionWaitsWhenTheResetReturns) {
  ProvisioningMachine board;
  board.SetStatus({0});
  board.SetMode(1);
  board.SetSecureBootSetup({1, 0, 1, 0, 0, 0, 0});
  board.SetSetup(1, 0);
  board.p_.RuntimeServicesTable()->ResetSystem = &ReturningReset::Reset;
  // The counter outlives a test run, so it is cleared before each use.
  ReturningReset::calls = 0;
  BootResult r = board.Boot();
  EXPECT_EQ(r.kind, Kind::Halt);
  EXPECT_NE(r.haltReason.find("pause loop"), std::string::npos) << r.haltReason;
  // Asked for once: the wait does not call ResetSystem over and over.
  EXPECT_EQ(ReturningReset::calls, 1u);
  // Byte 2 is already 0, so the record was stored before the reset was requested, and the next
  // boot will not complete the same request again.
  EXPECT_EQ(board.SecureBootSetup(), (Bytes{1, 0, 0, 0, 0, 0, 0}));
  // Step 4 never ran: the shell is still allowed.
  EXPECT_EQ(board.SetupByte(SetupShellBootOffset), 1);
}

// ---------------------------------------------------------------- step 4

struct SetupCase {
  const char *name;
  std::optional<Bytes> secureBootSetup;
  // The bytes of "Setup" that step 4 reads, this one at 0xF3F and the service byte at 0xED2.
  uint8_t shellBoot;
  uint8_t service;
  // Whether the service is on the board at all. When false, the machine's service pointer stays
  // null.
  bool withService;
  // The status the service returns from entry 2. An error there must keep entry 3 from being
  // called.
  EFI_STATUS entry2;
  bool failSetupWrite;
  // Expected.
  uint8_t shellBootAfter;
  // Entry numbers in the order the service is called, empty when it must not be called.
  std::vector<unsigned> entries;
  bool reset;
};

// Short names that keep the table's columns narrow.
constexpr EFI_STATUS OK = EFI_SUCCESS;
constexpr EFI_STATUS DENIED = EFI_ACCESS_DENIED;

// clang-format off
const SetupCase kSetupCases[] = {
  //                                                SecureBootSetup        0xF3F 0xED2 service entry 2 Setup write -> 0xF3F  entries  reset
  {"no SecureBootSetup: nothing at all",            N,                         1, 1, true,  OK,     false,            1, {},     false},
  {"shell allowed, no service",                     Bytes{1, 0, 0, 0, 0, 0, 0}, 1, 0, false, OK,     false,            0, {},     true},
  {"shell correction and service: one reset",       Bytes{1, 1, 0, 0, 0, 0, 0}, 1, 1, true,  OK,     false,            0, {2, 3}, true},
  {"service only",                                  Bytes{1, 5, 0, 0, 0, 0, 0}, 0, 1, true,  OK,     false,            0, {2, 3}, true},
  {"entry 2 fails: no entry 3, no reset",           Bytes{1, 1, 0, 0, 0, 0, 0}, 0, 1, true,  DENIED, false,            0, {2},    false},
  {"entry 2 fails: the correction's reset stays",   Bytes{1, 1, 0, 0, 0, 0, 0}, 1, 1, true,  DENIED, false,            0, {2},    true},
  {"service byte 0 in SecureBootSetup",             Bytes{1, 0, 0, 0, 0, 0, 0}, 0, 1, true,  OK,     false,            0, {},     false},
  {"Setup does not enable the service",             Bytes{1, 1, 0, 0, 0, 0, 0}, 0, 2, true,  OK,     false,            0, {},     false},
  {"Secure Boot not requested",                     Bytes{0, 1, 0, 0, 0, 0, 0}, 1, 1, true,  OK,     false,            1, {},     false},
  {"a refused Setup write is no reason to reset",   Bytes{1, 0, 0, 0, 0, 0, 0}, 1, 0, false, OK,     true,             1, {},     false},
};
// clang-format on

TEST(SecureBootSetupStep, CorrectionServiceAndReset) {
  // A reset is due when the shell byte was corrected or when entry 3 ran. The service is called
  // when byte 0 of SecureBootSetup is 1, byte 1 is not 0 (5 counts as well) and the Setup service
  // byte is exactly 1, so a 2 there leaves it alone.
  for (const SetupCase &c : kSetupCases) {
    SCOPED_TRACE(c.name);
    ProvisioningMachine board(c.withService);
    board.SetStatus({0});  // provisioning closed: step 3 only drops the marker
    if (c.secureBootSetup) board.SetSecureBootSetup(*c.secureBootSetup);
    board.SetSetup(c.shellBoot, c.service);
    if (c.withService) board.service_->SetResult(2, c.entry2);
    if (c.failSetupWrite)
      board.p_.Variables().SetWriteFault([](const sim::VariableWrite &w) -> std::optional<EFI_STATUS> {
        // Refuses writes of "Setup" alone. The shell byte then keeps its old value, and the step
        // must not reset for a correction that was never stored, or the board would reset on every
        // boot.
        if (w.name == u"Setup") return EFI_WRITE_PROTECTED;
        return std::nullopt;
      });

    BootResult r = board.Boot();
    EXPECT_EQ(r.kind, c.reset ? Kind::Reset : Kind::Returned) << r.haltReason;
    if (c.reset) {
      EXPECT_EQ(r.resetStep, 4u);
    }
    EXPECT_EQ(board.SetupByte(SetupShellBootOffset), c.shellBootAfter);
    // The whole variable is written back for the sake of one byte, so the service byte and the
    // size are checked for damage.
    EXPECT_EQ(board.SetupByte(SetupSecureBootServiceOffset), c.service);
    EXPECT_EQ(board.Find(u"Setup", SetupVariableGuid)->data.size(), SetupVariableSize);
    std::vector<unsigned> entries;
    if (c.withService) {
      for (const auto &call : board.service_->Calls()) {
        entries.push_back(call.entry);
        EXPECT_TRUE(call.interfaceIsThis);
        EXPECT_EQ(call.tpl, TPL_APPLICATION);
        // The service sees "SystemAccess" = 0 exactly while entry 3 runs.
        if (call.entry == 2) {
          EXPECT_EQ(call.systemAccess, std::nullopt);
        }
        if (call.entry == 3) {
          EXPECT_EQ(call.systemAccess, Bytes{0});
        }
      }
      // The service is looked up as soon as SecureBootSetup exists, even in rows that call no
      // entry, such as the one where Secure Boot is not requested. Without the record the step
      // ends before the lookup.
      if (c.secureBootSetup) {
        EXPECT_EQ(bootselect::gDriverState.SecureBootService, board.service_->Interface());
      }
    }
    EXPECT_EQ(entries, c.entries);
    // Deleted again after entry 3, and never written in the rows where entry 3 does not run.
    EXPECT_EQ(board.SystemAccess(), std::nullopt);
    // Step 4 just reads this record, so it must come out as it went in, or stay absent.
    EXPECT_EQ(board.SecureBootSetup(), c.secureBootSetup);
  }
}

// Where both apply, the Setup correction comes first and one reset ends it.
TEST(SecureBootSetupStep, CorrectionThenServiceThenOneReset) {
  ProvisioningMachine board(true);
  board.SetStatus({0});
  board.SetSecureBootSetup({1, 1, 0, 0, 0, 0, 0});
  board.SetSetup(1, 1);
  // Used as an observer and not as a fault: it notes each variable write in the trace, next to the
  // service calls and the reset, and returns nullopt so the write goes ahead.
  board.p_.Variables().SetWriteFault([&board](const sim::VariableWrite &w) -> std::optional<EFI_STATUS> {
    std::string name(w.name.begin(), w.name.end());
    board.p_.Record("SetVariable", name + (w.deleted ? " delete" : ""), EFI_SUCCESS);
    return std::nullopt;
  });
  BootResult r = board.Boot();
  ASSERT_EQ(r.kind, Kind::Reset);
  std::vector<std::string> order;
  // Step 3 also writes variables, for instance when it drops the marker. The first write of
  // "Setup" can come only from step 4, so collecting starts there.
  bool inStep4 = false;
  for (const sim::TraceEntry &t : board.p_.Trace()) {
    if (t.service == "SetVariable" && t.detail == "Setup") inStep4 = true;
    if (!inStep4) continue;
    if (t.service == "SetVariable" || t.service.rfind("component:SecureBootService", 0) == 0 ||
        t.service == "ResetSystem")
      order.push_back(t.service == "SetVariable" ? t.detail : t.service);
  }
  // "SystemAccess" is written after entry 2 has succeeded and deleted before the reset, so it
  // surrounds entry 3 alone. The Setup correction does not reset by itself but leaves that to the
  // single call at the end.
  const std::vector<std::string> expected = {"Setup",
                                             "component:SecureBootService.Entry2",
                                             "SystemAccess",
                                             "component:SecureBootService.Entry3",
                                             "SystemAccess delete",
                                             "ResetSystem"};
  EXPECT_EQ(order, expected);
}

}  // namespace
