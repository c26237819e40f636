// The authorization handler table: order, growth and which handlers a
// request reaches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace authtest {
namespace {

using namespace imageauth;

// Checks how registered handlers are ordered and which of them a request runs, by registering
// numbered stubs through AddAuthHandler and calling RunAuthHandlers. Each stub appends its name to
// a shared list and returns a status chosen by the test, so the list shows the order of the calls.
// Both are globals that the fixture resets before each test. The growth tests also read the table
// in State() directly.
std::vector<std::string> g_calls;
EFI_STATUS g_failWith[4];

// N gives each instantiation its own address, which the growth test compares, and picks the status
// to return. g_failWith has four slots, so N must be 0 to 3.
template <int N>
EFI_STATUS Handler(UINT32, const EFI_DEVICE_PATH_PROTOCOL *, void *, UINTN, BOOLEAN) {
  g_calls.push_back("h" + std::to_string(N));
  return g_failWith[N];
}

class HandlerTable : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    // A status left by one test, such as the EFI_ACCESS_DENIED of FirstErrorEndsTheRun, would
    // otherwise make a later run stop early.
    for (EFI_STATUS &s : g_failWith) s = EFI_SUCCESS;
  }
  ImageAuthHarness harness_;
  UINT8 buffer_[16] = {};
  const EFI_DEVICE_PATH_PROTOCOL path_ = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
};

TEST_F(HandlerTable, MeasurementRunsLastWhateverTheRegistrationOrder) {
  AddAuthHandler(Handler<0>, AUTH_VERIFY | AUTH_CONNECT_POLICY);
  // Registered second, yet expected to run after h1 and h2.
  AddAuthHandler(Handler<3>, AUTH_MEASURE | AUTH_NEEDS_IMAGE);
  AddAuthHandler(Handler<1>, AUTH_VERIFY | AUTH_NEEDS_IMAGE);
  AddAuthHandler(Handler<2>, AUTH_DEFER);
  EXPECT_EQ(RunAuthHandlers(AUTH_VERIFY | AUTH_DEFER | AUTH_MEASURE | AUTH_CONNECT_POLICY, 0, &path_, buffer_,
                            sizeof(buffer_), FALSE),
            EFI_SUCCESS);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"h0", "h1", "h2", "h3"}));
  EXPECT_EQ(State().Handlers.MeasureCount, 1u);
}

TEST_F(HandlerTable, WhichHandlersARequestReaches) {
  AddAuthHandler(Handler<0>, AUTH_VERIFY | AUTH_CONNECT_POLICY);
  AddAuthHandler(Handler<1>, AUTH_VERIFY | AUTH_NEEDS_IMAGE);
  AddAuthHandler(Handler<2>, AUTH_STATE);
  AddAuthHandler(Handler<3>, AUTH_MEASURE | AUTH_NEEDS_IMAGE);
  struct Request {
    const char *what;
    UINT32 operation;
    bool withBuffer;
    std::vector<std::string> reached;
  };
  const UINT32 all = AUTH_VERIFY | AUTH_DEFER | AUTH_MEASURE | AUTH_CONNECT_POLICY;
  for (const Request &r :
       {Request{"image with buffer", all, true, {"h0", "h1", "h3"}}, Request{"path only", all, false, {"h0"}},
        Request{"state query", AUTH_STATE, false, {"h2"}}, Request{"state query with buffer", AUTH_STATE, true, {}},
        Request{"verify only", AUTH_VERIFY, true, {"h0", "h1"}}}) {
    g_calls.clear();
    // The size is 0 even when a buffer is passed, so the pointer alone decides whether handlers
    // with AUTH_NEEDS_IMAGE run.
    EXPECT_EQ(RunAuthHandlers(r.operation, 0, &path_, r.withBuffer ? buffer_ : nullptr, 0, FALSE), EFI_SUCCESS);
    EXPECT_EQ(g_calls, r.reached) << r.what;
  }
}

TEST_F(HandlerTable, FirstErrorEndsTheRun) {
  AddAuthHandler(Handler<0>, AUTH_VERIFY);
  AddAuthHandler(Handler<1>, AUTH_VERIFY);
  AddAuthHandler(Handler<2>, AUTH_MEASURE);
  g_failWith[1] = EFI_ACCESS_DENIED;
  EXPECT_EQ(RunAuthHandlers(AUTH_VERIFY | AUTH_MEASURE, 0, nullptr, buffer_, 1, FALSE), EFI_ACCESS_DENIED);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"h0", "h1"}));
}

TEST_F(HandlerTable, NoFileAndNoBufferIsInvalid) {
  AddAuthHandler(Handler<0>, AUTH_VERIFY | AUTH_CONNECT_POLICY);
  EXPECT_EQ(RunAuthHandlers(AUTH_VERIFY | AUTH_CONNECT_POLICY, 0, nullptr, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(HandlerTable, GrowsBySixteenAndKeepsMeasurementAtTheTail) {
  // The measuring handlers come first here, so each later registration has to go in ahead of these
  // three.
  for (int i = 0; i < 3; ++i) AddAuthHandler(Handler<3>, AUTH_MEASURE);
  for (int i = 0; i < 30; ++i) AddAuthHandler(i % 2 ? Handler<0> : Handler<1>, AUTH_VERIFY);
  const AuthHandlerTable &table = State().Handlers;
  EXPECT_EQ(table.Count, 33u);
  // Entries 17 and 33 each find the table full, so it goes from 16 to 32 to 48 slots.
  EXPECT_EQ(table.Capacity, 48u);
  EXPECT_EQ(table.MeasureCount, 3u);
  for (UINTN i = 0; i < table.Count; ++i) {
    EXPECT_EQ((table.Entries[i].Operations & AUTH_MEASURE) != 0, i >= 30) << "entry " << i;
  }
  // Registration order among the others is kept.
  EXPECT_EQ(table.Entries[0].Handler, Handler<1>);
  EXPECT_EQ(table.Entries[29].Handler, Handler<0>);
  EXPECT_EQ(harness_.LivePool(), 1u) << "the old table must be released after each growth";
}

TEST_F(HandlerTable, FailedGrowthLeavesTheTableAsItWas) {
  for (int i = 0; i < 16; ++i) AddAuthHandler(Handler<0>, AUTH_VERIFY);
  // Set only once 16 entries fill the table, so the next registration is the one that must
  // allocate. That handler is not added although the status stays EFI_SUCCESS; the count is what
  // shows it.
  harness_.Pool().FailAll();
  EXPECT_EQ(AddAuthHandler(Handler<1>, AUTH_VERIFY), EFI_SUCCESS);
  const AuthHandlerTable &table = State().Handlers;
  EXPECT_EQ(table.Count, 16u);
  EXPECT_EQ(table.Capacity, 16u);
  EXPECT_EQ(RunAuthHandlers(AUTH_VERIFY, 0, &path_, buffer_, sizeof(buffer_), FALSE), EFI_SUCCESS);
  EXPECT_EQ(g_calls, std::vector<std::string>(16, "h0"));
}

}  // namespace
}  // namespace authtest
