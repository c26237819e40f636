// Variable store: the UEFI variable service rules the drivers rely on.
#include <gtest/gtest.h>

#include "sim/runtime/variable_store.h"

namespace {

// A namespace without special names, so the rules for the Secure Boot variables stay out of the
// way of the general ones.
constexpr EFI_GUID kVendor = MakeGuid("11111111-2222-3333-4444-555555555555");
// The three bits are 1, 2 and 4, so this is 0x7. The two sets below each drop one bit: BS_RT (0x6)
// is volatile, and NV_BS (0x3) is not visible at runtime.
constexpr UINT32 NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

class VariableStoreTest : public ::testing::Test {
 protected:
  // Empty data goes down as size 0 with a null pointer, the form that deletes a variable unless
  // APPEND_WRITE is set.
  EFI_STATUS Set(const char16_t *name, UINT32 attributes, std::vector<uint8_t> data, const EFI_GUID &guid = kVendor) {
    return store.SetVariable(name, &guid, attributes, data.size(), data.empty() ? nullptr : data.data());
  }
  // Any answer but success becomes nullopt, so a missing variable, a hidden one and one above 256
  // bytes look the same here. Tests that care which it was call the store directly.
  std::optional<std::vector<uint8_t>> Get(const char16_t *name, const EFI_GUID &guid = kVendor) {
    uint8_t buffer[256];
    UINTN size = sizeof(buffer);
    if (store.GetVariable(name, &guid, nullptr, &size, buffer) != EFI_SUCCESS) return std::nullopt;
    return std::vector<uint8_t>(buffer, buffer + size);
  }
  sim::VariableStore store;
};

TEST_F(VariableStoreTest, WriteThenReadBack) {
  ASSERT_EQ(Set(u"BootOrder", NV_BS_RT, {1, 0, 2, 0}), EFI_SUCCESS);
  UINT32 attributes = 0;
  uint8_t buffer[8];
  // Size is both input and output: the buffer's 8 bytes go in and the 4 bytes of data come back.
  UINTN size = sizeof(buffer);
  ASSERT_EQ(store.GetVariable(u"BootOrder", &kVendor, &attributes, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(attributes, NV_BS_RT);
  EXPECT_EQ(buffer[2], 2);
  // Same name in another namespace is another variable.
  EXPECT_EQ(store.GetVariable(u"BootOrder", &EFI_GLOBAL_VARIABLE, nullptr, &size, buffer), EFI_NOT_FOUND);
}

TEST_F(VariableStoreTest, ShortBufferReportsTheNeededSize) {
  ASSERT_EQ(Set(u"Setup", NV_BS, std::vector<uint8_t>(100, 7)), EFI_SUCCESS);
  // Zeroed so that a copied byte would show, since the variable is filled with 7.
  uint8_t buffer[10] = {};
  UINTN size = sizeof(buffer);
  UINT32 attributes = 0;
  EXPECT_EQ(store.GetVariable(u"Setup", &kVendor, &attributes, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(attributes, NV_BS);  // attributes come back with the size
  EXPECT_EQ(buffer[0], 0);       // nothing copied

  // The usual probe: no buffer, size 0.
  size = 0;
  // size comes back as 100, so each further call needs it set again first.
  EXPECT_EQ(store.GetVariable(u"Setup", &kVendor, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 100u);
  // A size without a buffer is a caller error.
  size = 200;
  EXPECT_EQ(store.GetVariable(u"Setup", &kVendor, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.GetVariable(u"Setup", &kVendor, nullptr, nullptr, buffer), EFI_INVALID_PARAMETER);
}

TEST_F(VariableStoreTest, RewriteWithOtherAttributesIsRefusedAndChangesNothing) {
  ASSERT_EQ(Set(u"Timeout", NV_BS_RT, {5, 0}), EFI_SUCCESS);
  // This write drops NON_VOLATILE and the next one drops RUNTIME_ACCESS. Attributes are fixed when
  // a variable is created; changing them takes a delete and a new write.
  EXPECT_EQ(Set(u"Timeout", BS_RT, {9, 0}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"Timeout", NV_BS, {9, 0}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Get(u"Timeout"), (std::vector<uint8_t>{5, 0}));
  EXPECT_EQ(store.Find(u"Timeout", kVendor)->attributes, NV_BS_RT);
  // Same attributes: replaced.
  EXPECT_EQ(Set(u"Timeout", NV_BS_RT, {9, 0, 0}), EFI_SUCCESS);
  // The data is replaced as a whole and may change its length, here from 2 bytes to 3.
  EXPECT_EQ(Get(u"Timeout"), (std::vector<uint8_t>{9, 0, 0}));
}

struct DeleteCase {
  const char *what;
  UINT32 attributes;
  bool withData;
  EFI_STATUS expected;
};

// VariableStoreTest is a plain fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class VariableDelete : public VariableStoreTest, public ::testing::WithParamInterface<DeleteCase> {};

// Each case starts from an existing three-byte variable and applies one write to it. Success must
// mean that the variable is gone, not that it was overwritten, and a refusal must leave it
// readable.
TEST_P(VariableDelete, FollowsTheDeleteRules) {
  const auto &c = GetParam();
  ASSERT_EQ(Set(u"Var", NV_BS_RT, {1, 2, 3}), EFI_SUCCESS);
  std::vector<uint8_t> data = c.withData ? std::vector<uint8_t>{4} : std::vector<uint8_t>{};
  EXPECT_EQ(Set(u"Var", c.attributes, data), c.expected) << c.what;
  EXPECT_EQ(Get(u"Var").has_value(), c.expected != EFI_SUCCESS) << c.what;
}

// Without an access attribute a write is a delete whatever data comes with it, and NON_VOLATILE by
// itself gives no access. Size 0 also deletes, but then the attributes must match the stored ones,
// which NV_BS does not.
const DeleteCase kDeletes[] = {
    {"size 0 with its attributes", NV_BS_RT, false, EFI_SUCCESS},
    {"attributes 0 and size 0", 0, false, EFI_SUCCESS},
    {"attributes 0 with data", 0, true, EFI_SUCCESS},
    {"no access attributes with data", EFI_VARIABLE_NON_VOLATILE, true, EFI_SUCCESS},
    {"size 0 with other attributes", NV_BS, false, EFI_INVALID_PARAMETER},
};
INSTANTIATE_TEST_SUITE_P(Cases, VariableDelete, ::testing::ValuesIn(kDeletes));

TEST_F(VariableStoreTest, AppendWithSizeZeroKeepsTheVariable) {
  ASSERT_EQ(Set(u"Var", NV_BS_RT, {1}), EFI_SUCCESS);
  // Without APPEND_WRITE the same size 0 would delete the variable. With it, there is simply
  // nothing to add.
  EXPECT_EQ(Set(u"Var", NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, {}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Var"), (std::vector<uint8_t>{1}));
}

TEST_F(VariableStoreTest, DeletingAMissingVariableIsNotFound) {
  // Both ways of deleting are tried, by attributes 0 and by size 0, and neither may report success
  // or create an empty variable.
  EXPECT_EQ(Set(u"Nothing", 0, {}), EFI_NOT_FOUND);
  EXPECT_EQ(Set(u"Nothing", NV_BS_RT, {}), EFI_NOT_FOUND);
}

TEST_F(VariableStoreTest, AppendAddsToTheEndOrCreates) {
  // Nothing exists under this name yet, so the first append creates the variable and the second
  // extends it.
  ASSERT_EQ(Set(u"Log", NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Log", NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, {2, 3}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Log"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(store.Find(u"Log", kVendor)->attributes, NV_BS_RT);  // APPEND is not stored
}

struct AttributeCase {
  const char *what;
  const char16_t *name;
  EFI_GUID guid;
  UINT32 attributes;
  EFI_STATUS expected;
};

class VariableAttributes : public VariableStoreTest, public ::testing::WithParamInterface<AttributeCase> {};

// Each case runs on a fresh store, so many rows can reuse the name "A". A refused write must also
// leave nothing behind, which the lookup confirms.
TEST_P(VariableAttributes, AreChecked) {
  const auto &c = GetParam();
  EXPECT_EQ(Set(c.name, c.attributes, {1, 2}, c.guid), c.expected) << c.what;
  EXPECT_EQ(store.Find(c.name, c.guid) != nullptr, c.expected == EFI_SUCCESS) << c.what;
}

// A hardware error record needs NON_VOLATILE, a name of the HwErrRec form and its own namespace,
// and three rows each break one of these. The Secure Boot names are guarded by name and namespace
// together, so "db" under kVendor is an ordinary variable. SecureBoot is a status and answers
// WRITE_PROTECTED, while db and PK answer SECURITY_VIOLATION.
const AttributeCase kAttributes[] = {
    {"volatile boot-service", u"A", kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, EFI_SUCCESS},
    {"runtime without boot-service", u"A", kVendor, EFI_VARIABLE_RUNTIME_ACCESS, EFI_INVALID_PARAMETER},
    {"NV runtime without boot-service", u"A", kVendor, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS,
     EFI_INVALID_PARAMETER},
    {"unknown attribute bit", u"A", kVendor, NV_BS_RT | 0x100, EFI_INVALID_PARAMETER},
    {"deprecated authenticated write", u"A", kVendor, NV_BS_RT | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS,
     EFI_UNSUPPORTED},
    {"time-based authenticated write never verifies", u"A", kVendor,
     NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, EFI_SECURITY_VIOLATION},
    {"hardware error record", u"HwErrRec0001", sim::EFI_HARDWARE_ERROR_VARIABLE_GUID,
     NV_BS_RT | EFI_VARIABLE_HARDWARE_ERROR_RECORD, EFI_SUCCESS},
    {"hardware error record without NV", u"HwErrRec0001", sim::EFI_HARDWARE_ERROR_VARIABLE_GUID,
     BS_RT | EFI_VARIABLE_HARDWARE_ERROR_RECORD, EFI_INVALID_PARAMETER},
    {"hardware error record with a wrong name", u"Record", sim::EFI_HARDWARE_ERROR_VARIABLE_GUID,
     NV_BS_RT | EFI_VARIABLE_HARDWARE_ERROR_RECORD, EFI_INVALID_PARAMETER},
    {"hardware error record in another namespace", u"HwErrRec0001", kVendor,
     NV_BS_RT | EFI_VARIABLE_HARDWARE_ERROR_RECORD, EFI_INVALID_PARAMETER},
    {"plain write to db", u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, NV_BS_RT, EFI_SECURITY_VIOLATION},
    {"plain write to PK", u"PK", EFI_GLOBAL_VARIABLE, NV_BS_RT, EFI_SECURITY_VIOLATION},
    {"write to the SecureBoot status", u"SecureBoot", EFI_GLOBAL_VARIABLE, BS_RT, EFI_WRITE_PROTECTED},
    {"db outside its namespace is ordinary", u"db", kVendor, NV_BS_RT, EFI_SUCCESS},
};
INSTANTIATE_TEST_SUITE_P(Cases, VariableAttributes, ::testing::ValuesIn(kAttributes));

TEST_F(VariableStoreTest, PreloadedSecureBootDatabasesAreReadableButNotWritable) {
  const UINT32 authAttributes = NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  std::vector<uint8_t> db = {0xA1, 0xA2};
  // Preload() is the host's way past the checks: the same variable written through SetVariable is
  // refused below.
  store.Preload(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, authAttributes, db);
  // This name has no special meaning. The authenticated attribute stored with it is what guards
  // it.
  store.Preload(u"MyAuthVar", kVendor, authAttributes, db);
  EXPECT_EQ(Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), db);
  EXPECT_TRUE(store.Writes().empty());  // host preloads are not firmware writes

  // Neither replacing nor deleting passes without an authentication descriptor.
  EXPECT_EQ(Set(u"db", authAttributes, {0}, EFI_IMAGE_SECURITY_DATABASE_GUID), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"db", 0, {}, EFI_IMAGE_SECURITY_DATABASE_GUID), EFI_SECURITY_VIOLATION);
  // These attributes also differ from the stored ones, which for an ordinary variable gives
  // INVALID_PARAMETER. Here the missing authentication decides the answer.
  EXPECT_EQ(Set(u"MyAuthVar", NV_BS_RT, {0}), EFI_SECURITY_VIOLATION);
  // Attributes 0 would delete an ordinary variable, so the delete path has to honour the guard as
  // well.
  EXPECT_EQ(Set(u"MyAuthVar", 0, {}), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), db);
  EXPECT_EQ(Get(u"MyAuthVar"), db);
}

TEST_F(VariableStoreTest, EveryWriteIsRecordedWithItsAnswer) {
  // Four writes with four outcomes: created, refused for other attributes, deleted, and nothing
  // left to delete. The log keeps one entry for each, refused ones included, in call order.
  Set(u"A", NV_BS_RT, {1});
  Set(u"A", BS_RT, {2});
  Set(u"A", 0, {});
  Set(u"A", 0, {});
  const auto &w = store.Writes();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].name, u"A");
  EXPECT_EQ(w[0].attributes, NV_BS_RT);
  EXPECT_EQ(w[0].data, (std::vector<uint8_t>{1}));
  EXPECT_FALSE(w[0].deleted);
  EXPECT_EQ(w[1].status, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(w[2].deleted);
  EXPECT_EQ(w[2].status, EFI_SUCCESS);
  EXPECT_EQ(w[3].status, EFI_NOT_FOUND);
}

TEST_F(VariableStoreTest, WriteFaultAnswersInsteadOfTheStore) {
  int calls = 0;
  // The callback sees each write before the store answers it. A status replaces the store's own
  // answer, and nullopt lets the write go on. Since && stops early, calls counts only writes to
  // "Flaky", so the first of them fails and the retry passes.
  store.SetWriteFault([&](const sim::VariableWrite &w) -> std::optional<EFI_STATUS> {
    if (w.name == u"Flaky" && calls++ == 0) return EFI_DEVICE_ERROR;
    return std::nullopt;
  });
  EXPECT_EQ(Set(u"Flaky", NV_BS_RT, {1}), EFI_DEVICE_ERROR);
  EXPECT_FALSE(Get(u"Flaky"));
  EXPECT_EQ(Set(u"Flaky", NV_BS_RT, {1}), EFI_SUCCESS);
  // The faulted write is logged too, with the status the caller was given.
  EXPECT_EQ(store.Writes().front().status, EFI_DEVICE_ERROR);
}

TEST_F(VariableStoreTest, BadArgumentsAreRefused) {
  uint8_t byte = 1;
  // Each call has one bad argument and is otherwise a valid write.
  EXPECT_EQ(store.SetVariable(nullptr, &kVendor, NV_BS_RT, 1, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.SetVariable(u"A", nullptr, NV_BS_RT, 1, &byte), EFI_INVALID_PARAMETER);
  // An empty name cannot belong to a variable: GetNextVariableName takes it as the start of the
  // walk.
  EXPECT_EQ(store.SetVariable(u"", &kVendor, NV_BS_RT, 1, &byte), EFI_INVALID_PARAMETER);
  // A null pointer is refused because the size is 1; with size 0 it is a delete.
  EXPECT_EQ(store.SetVariable(u"A", &kVendor, NV_BS_RT, 1, nullptr), EFI_INVALID_PARAMETER);
}

class GetNextVariableNameTest : public VariableStoreTest {
 protected:
  // The walk test expects the names in this order of creation. The third variable sits in another
  // namespace, so the walk must also change the GUID, and the second has the longest name for the
  // short buffer test.
  void SetUp() override {
    Set(u"First", NV_BS_RT, {1});
    Set(u"SecondLonger", BS_RT, {2});
    Set(u"Third", EFI_VARIABLE_BOOTSERVICE_ACCESS, {3}, EFI_GLOBAL_VARIABLE);
  }
};

TEST_F(GetNextVariableNameTest, WalksEveryVariableThenNotFound) {
  // An empty name starts the walk. After that, name and guid carry the previous variable into each
  // call and the next one out, so the loop must not touch them in between.
  CHAR16 name[64] = {0};
  EFI_GUID guid{};
  std::vector<std::u16string> seen;
  for (;;) {
    // Set again each round, because the call overwrites it with the length of the name it
    // returned.
    UINTN size = sizeof(name);
    EFI_STATUS s = store.GetNextVariableName(&size, name, &guid);
    if (s == EFI_NOT_FOUND) break;
    ASSERT_EQ(s, EFI_SUCCESS);
    // The size is in bytes and includes the terminator: "First" gives (5 + 1) * 2 = 12.
    EXPECT_EQ(size, (std::u16string(name).size() + 1) * 2);
    seen.emplace_back(name);
  }
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"First", u"SecondLonger", u"Third"}));
  // The closing NOT_FOUND leaves the GUID of the last variable in place.
  EXPECT_TRUE(guid == EFI_GLOBAL_VARIABLE);
}

TEST_F(GetNextVariableNameTest, ShortNameBufferGetsTheNeededSize) {
  CHAR16 name[64] = {0};
  EFI_GUID guid{};
  UINTN size = sizeof(name);
  ASSERT_EQ(store.GetNextVariableName(&size, name, &guid), EFI_SUCCESS);  // "First"
  // 12 bytes hold "First" with its terminator, while "SecondLonger" needs (12 + 1) * 2 = 26.
  size = sizeof(u"First");  // a buffer just big enough for the previous name
  EXPECT_EQ(store.GetNextVariableName(&size, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(u"SecondLonger"));
  // The caller can therefore enlarge the buffer and repeat the call from the same place.
  EXPECT_EQ(std::u16string(name), u"First");  // input left as it was
}

TEST_F(GetNextVariableNameTest, UnknownOrUnterminatedInputIsInvalid) {
  CHAR16 name[64] = u"Missing";
  EFI_GUID guid = kVendor;
  UINTN size = sizeof(name);
  EXPECT_EQ(store.GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);
  // Known name, wrong namespace.
  std::u16string_view first = u"First";
  std::copy(first.begin(), first.end(), name);
  // The buffer still holds the tail of "Missing", so without this zero the name would read
  // "Firstng" and fail for the wrong reason.
  name[first.size()] = 0;
  guid = EFI_GLOBAL_VARIABLE;
  EXPECT_EQ(store.GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);
  // No terminator inside the size the caller gave.
  guid = kVendor;
  size = 4;  // two characters of "First"
  // Name and namespace are right again, so the refusal comes from the size alone: the terminator
  // lies beyond the 4 bytes.
  EXPECT_EQ(store.GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);
  // The size pointer is required.
  EXPECT_EQ(store.GetNextVariableName(nullptr, name, &guid), EFI_INVALID_PARAMETER);
}

TEST_F(VariableStoreTest, QueryVariableInfoTracksTheBudget) {
  // Limits small enough for a few writes to reach them.
  sim::VariableStore small(sim::VariableStoreLimits{
      .nonVolatileStorage = 1000, .volatileStorage = 500, .hardwareErrorStorage = 100, .maxVariableSize = 400});
  UINT64 maxStorage = 0, remaining = 0, maxVariable = 0;
  ASSERT_EQ(small.QueryVariableInfo(NV_BS_RT, &maxStorage, &remaining, &maxVariable), EFI_SUCCESS);
  EXPECT_EQ(maxStorage, 1000u);
  EXPECT_EQ(remaining, 1000u);
  EXPECT_EQ(maxVariable, 400u);

  std::vector<uint8_t> data(300, 0);
  ASSERT_EQ(small.SetVariable(u"Big", &kVendor, NV_BS_RT, data.size(), data.data()), EFI_SUCCESS);
  ASSERT_EQ(small.QueryVariableInfo(NV_BS_RT, &maxStorage, &remaining, &maxVariable), EFI_SUCCESS);
  // A variable costs a fixed header, its name with terminator and its data. "Big" takes (3 + 1) *
  // 2 = 8 bytes for the name.
  EXPECT_EQ(remaining, 1000u - (sim::kVariableHeaderCost + 8 + 300));
  // Volatile storage is a budget of its own.
  ASSERT_EQ(small.QueryVariableInfo(BS_RT, &maxStorage, &remaining, &maxVariable), EFI_SUCCESS);
  EXPECT_EQ(maxStorage, 500u);
  // Still untouched, although 300 bytes of non-volatile data were just written.
  EXPECT_EQ(remaining, 500u);

  // Full: a write that does not fit is refused; one variable above the limit is invalid.
  ASSERT_EQ(small.SetVariable(u"Big2", &kVendor, NV_BS_RT, data.size(), data.data()), EFI_SUCCESS);
  // Names and data of the three would take 308 + 310 + 310 = 928 bytes, and the three header costs
  // carry the sum past 1000.
  EXPECT_EQ(small.SetVariable(u"Big3", &kVendor, NV_BS_RT, data.size(), data.data()), EFI_OUT_OF_RESOURCES);
  std::vector<uint8_t> huge(450, 0);
  // 450 bytes are above the limit of 400 for one variable. That is an invalid request, not a lack
  // of room, so the status differs from the one for a full store.
  EXPECT_EQ(small.SetVariable(u"V", &kVendor, BS_RT, huge.size(), huge.data()), EFI_INVALID_PARAMETER);

  EXPECT_EQ(small.QueryVariableInfo(0, &maxStorage, &remaining, &maxVariable), EFI_INVALID_PARAMETER);
  // RUNTIME_ACCESS without BOOTSERVICE_ACCESS is as invalid in a query as it is in a write.
  EXPECT_EQ(small.QueryVariableInfo(EFI_VARIABLE_RUNTIME_ACCESS, &maxStorage, &remaining, &maxVariable),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(small.QueryVariableInfo(NV_BS_RT, nullptr, &remaining, &maxVariable), EFI_INVALID_PARAMETER);
}

// The mode variables every boot starts with, whoever made the store: the
// drivers must never see a platform without them.
struct ModeCase {
  const char *what;
  bool pk;
  std::vector<std::pair<const char16_t *, uint8_t>> hostSet;  // set by the host before the boot
  // The values expected after publishing, in the order used by the rows at the end.
  uint8_t secureBoot, setupMode, auditMode, deployedMode;
};

// Needs no shared fixture: the test makes its own store, because the preloads must come before the
// modes are published.
class SecureBootModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(SecureBootModes, ArePublishedWithTheUefiMeaning) {
  const ModeCase &c = GetParam();
  sim::VariableStore store;
  // 0x27 is NV_BS_RT with the time-based authentication bit, 0x20. The 64 bytes are filler; having
  // a PK at all is what takes the platform out of setup mode.
  if (c.pk) store.Preload(u"PK", EFI_GLOBAL_VARIABLE, 0x27, std::vector<uint8_t>(64, 1));
  for (const auto &[name, value] : c.hostSet) store.Preload(name, EFI_GLOBAL_VARIABLE, BS_RT, std::vector{value});
  // Must follow the preloads: the modes are derived from whether a PK exists, and values the host
  // has already set are kept.
  store.PublishSecureBootModes();
  const std::pair<const char16_t *, uint8_t> expected[] = {{u"SecureBoot", c.secureBoot},
                                                           {u"SetupMode", c.setupMode},
                                                           {u"AuditMode", c.auditMode},
                                                           {u"DeployedMode", c.deployedMode}};
  for (const auto &[name, value] : expected) {
    // Neither 0 nor 1, so a call that wrote nothing would be noticed.
    uint8_t data = 0xEE;
    UINTN size = 1;
    UINT32 attributes = 0;
    ASSERT_EQ(store.GetVariable(name, &EFI_GLOBAL_VARIABLE, &attributes, &size, &data), EFI_SUCCESS) << c.what;
    EXPECT_EQ(data, value) << c.what;
    EXPECT_EQ(attributes, BS_RT) << c.what << ": volatile, readable at runtime";
    // Even writing back the same value with the same attributes is refused.
    EXPECT_EQ(store.SetVariable(name, &EFI_GLOBAL_VARIABLE, BS_RT, 1, &data), EFI_WRITE_PROTECTED) << c.what;
  }
}

// Without a PK, SecureBoot is 0 and SetupMode 1; with one, they swap. In the last row the PK would
// give SecureBoot 1, but the host's 0 stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecureBootModes,
    ::testing::Values(ModeCase{"no PK: setup mode", false, {}, 0, 1, 0, 0},
                      ModeCase{"a PK: user mode", true, {}, 1, 0, 0, 0},
                      ModeCase{"audit mode set by the host", false, {{u"AuditMode", 1}}, 0, 1, 1, 0},
                      ModeCase{"deployed mode set by the host", true, {{u"DeployedMode", 1}}, 1, 0, 0, 1},
                      ModeCase{"the host's own SecureBoot is kept", true, {{u"SecureBoot", 0}}, 0, 0, 0, 0}));

TEST_F(VariableStoreTest, NewBootKeepsOnlyNonVolatileVariables) {
  Set(u"Kept", NV_BS_RT, {1});
  Set(u"Dropped", BS_RT, {2});
  // Drops the volatile variables and also empties the write log, so a new boot's record holds only
  // its own writes.
  store.StartNewBoot();
  EXPECT_TRUE(Get(u"Kept"));
  EXPECT_FALSE(Get(u"Dropped"));
  EXPECT_TRUE(store.Writes().empty());
}

TEST_F(VariableStoreTest, AtRuntimeBootServiceVariablesDisappear) {
  Set(u"BsOnly", NV_BS, {1});
  Set(u"Rt", NV_BS_RT, {2});
  // From here on variables without RUNTIME_ACCESS are hidden, not deleted.
  store.EnterRuntime();
  EXPECT_FALSE(Get(u"BsOnly"));
  EXPECT_TRUE(Get(u"Rt"));
  // A variable created at runtime must be both non-volatile and runtime accessible. This write
  // lacks the second and the next one lacks the first.
  EXPECT_EQ(Set(u"New", NV_BS, {1}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"NewVolatile", BS_RT, {1}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"New", NV_BS_RT, {1}), EFI_SUCCESS);
  store.StartNewBoot();
  // The new boot ends the runtime phase, and the hidden variable is back because it is
  // non-volatile.
  EXPECT_TRUE(Get(u"BsOnly"));
}

}  // namespace
