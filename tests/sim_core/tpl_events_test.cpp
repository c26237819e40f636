// Task priority levels, notification order, event groups and timers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/platform.h"

namespace {

// Checks when event notifications run, in what order and at which TPL, by driving the boot
// services of a simulated platform. Most tests create events with Make, whose callback Note
// appends a tag to the fixture's log; comparing that log with an expected list proves the order.
// Raising the TPL before signalling holds notifications back, and restoring it releases them. The
// timer tests move a virtual clock with Stall and WaitForEvent, so their counts are exact.
constexpr EFI_GUID kGroup = MakeGuid("0E2A5C8B-3F71-4B6D-8A94-6C1D2E3F4A5B");

struct Log {
  std::vector<std::string> entries;
};
// Context handed to Note. Both pointers are borrowed, so the object must outlive any dispatch of
// its event; seenTpl stays 0 until Note runs.
struct Tagged {
  Log *log;
  const char *tag;
  EFI_TPL seenTpl = 0;
};

// Asks the current platform for the TPL, so one must be alive. The context is dereferenced
// unchecked: an event made with a null context must not be dispatched.
void EFIAPI Note(EFI_EVENT, void *ctx) {
  auto *t = static_cast<Tagged *>(ctx);
  t->seenTpl = sim::Platform::Current().Events().CurrentTpl();
  t->log->entries.push_back(t->tag);
}

class TplTest : public ::testing::Test {
 protected:
  // A null group creates an ungrouped event. A failed creation is recorded as a test failure, but
  // the handle is still returned and the test goes on.
  EFI_EVENT Make(EFI_TPL tpl, Tagged *ctx, const EFI_GUID *group = nullptr) {
    EFI_EVENT e = nullptr;
    EXPECT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, tpl, Note, ctx, group, &e), EFI_SUCCESS);
    return e;
  }
  sim::Platform p;
  // Must stay below p: members are initialised in declaration order, and this one reads p.
  EFI_BOOT_SERVICES *bs = p.BootServices();
  Log log;
};

TEST_F(TplTest, PendingNotificationsRunHighestTplFirstWhenTheTplIsRestored) {
  Tagged cb1{&log, "callback-1"}, cb2{&log, "callback-2"}, nt{&log, "notify"};
  EFI_EVENT a = Make(TPL_CALLBACK, &cb1), b = Make(TPL_NOTIFY, &nt), c = Make(TPL_CALLBACK, &cb2);
  // At this level no notification can run, so all three signals queue up and the restore has to
  // choose the order.
  EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(old, TPL_APPLICATION);
  bs->SignalEvent(a);
  bs->SignalEvent(b);
  bs->SignalEvent(c);
  EXPECT_TRUE(log.entries.empty()) << "nothing may run while the TPL is high";
  bs->RestoreTPL(old);
  // The notify event was signalled second but has the highest TPL, so it runs first. The two
  // callback events tie and keep their signal order, a before c.
  EXPECT_EQ(log.entries, (std::vector<std::string>{"notify", "callback-1", "callback-2"}));
  // Each notification runs at its own event's TPL, not at the level being restored.
  EXPECT_EQ(nt.seenTpl, TPL_NOTIFY);
  EXPECT_EQ(cb1.seenTpl, TPL_CALLBACK);
  EXPECT_EQ(p.Events().CurrentTpl(), TPL_APPLICATION);
}

TEST_F(TplTest, RestoringToCallbackRunsOnlyTheNotifyLevelUntilTheNextRestore) {
  Tagged cb{&log, "callback"}, nt{&log, "notify"};
  EFI_EVENT a = Make(TPL_CALLBACK, &cb), b = Make(TPL_NOTIFY, &nt);
  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  // mid is TPL_CALLBACK, the level set just above, so the two restores step down one level at a
  // time.
  EFI_TPL mid = bs->RaiseTPL(TPL_HIGH_LEVEL);
  bs->SignalEvent(a);
  bs->SignalEvent(b);
  // Only levels strictly above the restored one are dispatched: the callback event equals it and
  // stays pending.
  bs->RestoreTPL(mid);
  EXPECT_EQ(log.entries, (std::vector<std::string>{"notify"}));
  bs->RestoreTPL(old);
  EXPECT_EQ(log.entries, (std::vector<std::string>{"notify", "callback"}));
}

TEST_F(TplTest, SignalFromApplicationLevelRunsTheNotificationBeforeReturning) {
  Tagged cb{&log, "callback"};
  EFI_EVENT a = Make(TPL_CALLBACK, &cb);
  EXPECT_EQ(bs->SignalEvent(a), EFI_SUCCESS);
  EXPECT_EQ(log.entries, (std::vector<std::string>{"callback"}));
  // A notify-signal event is ready to be signalled again once dispatched.
  bs->SignalEvent(a);
  EXPECT_EQ(log.entries.size(), 2u);
}

TEST_F(TplTest, SignallingOneMemberOfAGroupRunsEveryMemberOnce) {
  Tagged one{&log, "one"}, two{&log, "two"}, other{&log, "other"};
  // Only this handle is kept, because signalling it must reach the other group member too.
  EFI_EVENT a = Make(TPL_CALLBACK, &one, &kGroup);
  Make(TPL_NOTIFY, &two, &kGroup);
  Make(TPL_CALLBACK, &other);
  bs->SignalEvent(a);
  // The member at TPL_NOTIFY runs before the one actually signalled. The ungrouped event is absent
  // from the log.
  EXPECT_EQ(log.entries, (std::vector<std::string>{"two", "one"}));
  // Stops the test here when the list is empty, since back() below needs an element.
  ASSERT_FALSE(p.SignalledGroups().empty());
  EXPECT_EQ(p.SignalledGroups().back(), kGroup);
}

TEST_F(TplTest, ClosedEventIsNotDispatchedAndIsNoLongerAnEvent) {
  Tagged cb{&log, "callback"};
  EFI_EVENT a = Make(TPL_CALLBACK, &cb);
  // TPL_NOTIFY is above the event's level, so the signal stays pending and CloseEvent has to
  // withdraw a queued notification.
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  bs->SignalEvent(a);
  EXPECT_EQ(bs->CloseEvent(a), EFI_SUCCESS);
  bs->RestoreTPL(old);
  EXPECT_TRUE(log.entries.empty());
  EXPECT_EQ(bs->SignalEvent(a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CloseEvent(a), EFI_INVALID_PARAMETER);
}

TEST_F(TplTest, CreateEventRefusesWhatFirmwareRefuses) {
  EFI_EVENT e = nullptr;
  struct Case {
    const char *what;
    UINT32 type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY fn;
    const EFI_GUID *group;
  } cases[] = {
      {"both notify kinds", EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, Note, nullptr},
      {"notify without a function", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr},
      {"notify at application level", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, Note, nullptr},
      {"unknown type bit", 0x00000001, TPL_CALLBACK, Note, nullptr},
      {"exit-boot-services type with a group", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, Note, &kGroup},
  };
  // The rows are refused for their arguments alone; the output pointer is valid throughout.
  for (auto &c : cases)
    EXPECT_EQ(bs->CreateEventEx(c.type, c.tpl, c.fn, nullptr, c.group, &e), EFI_INVALID_PARAMETER) << c.what;
  // The same timer type without a notification is accepted elsewhere, so the null output pointer
  // is what is refused here.
  EXPECT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(TplTest, CheckEventOnAWaitEventRunsItsNotificationAndReportsTheSignal) {
  struct Ctx {
    int calls = 0;
    bool signalOnThird = true;
  } ctx;
  EFI_EVENT e = nullptr;
  ASSERT_EQ(bs->CreateEvent(
                EVT_NOTIFY_WAIT, TPL_NOTIFY,
                [](EFI_EVENT ev, void *c) EFIAPI {
                  auto *x = static_cast<Ctx *>(c);
                  // CheckEvent calls this while the event is unsignalled. Calls 1 and 2 leave it
                  // so; call 3 signals the event from inside its own notification, so that check
                  // succeeds; call 4 does not signal again.
                  if (++x->calls == 3) sim::Platform::Current().BootServices()->SignalEvent(ev);
                },
                &ctx, &e),
            EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(e), EFI_NOT_READY);
  EXPECT_EQ(bs->CheckEvent(e), EFI_NOT_READY);
  EXPECT_EQ(bs->CheckEvent(e), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(e), EFI_NOT_READY) << "CheckEvent clears the signal it reports";
  // The null context is harmless because this event is only checked, not signalled. Polling a
  // notify-signal event is an error.
  EFI_EVENT sig = Make(TPL_CALLBACK, nullptr);
  EXPECT_EQ(bs->CheckEvent(sig), EFI_INVALID_PARAMETER);
}

TEST_F(TplTest, TimersFireOnTheVirtualClockDuringStallAndWaitForEvent) {
  EFI_EVENT oneShot = nullptr, periodic = nullptr;
  // Has no notification, so its expiry shows only through CheckEvent or WaitForEvent.
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &oneShot), EFI_SUCCESS);
  Tagged tick{&log, "tick"};
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Note, &tick, &periodic), EFI_SUCCESS);
  // Timer periods count 100 ns units, while Stall below takes microseconds.
  ASSERT_EQ(bs->SetTimer(periodic, TimerPeriodic, 100000), EFI_SUCCESS);  // 10 ms
  ASSERT_EQ(bs->SetTimer(oneShot, TimerRelative, 550000), EFI_SUCCESS);   // 55 ms
  bs->Stall(35000);                                                       // 35 ms
  // Ticks at 10, 20 and 30 ms.
  EXPECT_EQ(log.entries.size(), 3u);
  EXPECT_EQ(bs->CheckEvent(oneShot), EFI_NOT_READY);
  // A value WaitForEvent would not return for one event, so the 0 checked below must have been
  // written by the call.
  UINTN index = 99;
  uint64_t before = p.Events().Now();
  EXPECT_EQ(bs->WaitForEvent(1, &oneShot, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  // From 35 ms to 55 ms is 20 ms, or 200000 units of 100 ns.
  EXPECT_EQ(p.Events().Now() - before, 200000u) << "waiting advances the clock to the timer, no further";
  // The periodic timer kept running during the wait: ticks at 40 and 50 ms make five.
  EXPECT_EQ(log.entries.size(), 5u);
  ASSERT_EQ(bs->SetTimer(periodic, TimerCancel, 0), EFI_SUCCESS);
  bs->Stall(100000);
  EXPECT_EQ(log.entries.size(), 5u);
  // A period shorter than the timer interrupt still fires once per tick.
  ASSERT_EQ(bs->SetTimer(periodic, TimerPeriodic, 1), EFI_SUCCESS);
  bs->Stall(50000);  // 50 ms: five ticks
  // The five earlier entries plus five. Taken literally, a period of 100 ns would have given
  // 500000.
  EXPECT_EQ(log.entries.size(), 10u);
  EXPECT_EQ(bs->SetTimer(Make(TPL_CALLBACK, &tick), TimerRelative, 1), EFI_INVALID_PARAMETER)
      << "only timer events take a timer";
}

TEST_F(TplTest, WaitForEventRefusesAboveApplicationLevelAndHaltsWhenNothingCanWake) {
  EFI_EVENT e = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &e), EFI_SUCCESS);
  UINTN index = 0;
  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(bs->WaitForEvent(1, &e, &index), EFI_UNSUPPORTED);
  bs->RestoreTPL(old);
  // The timer was never armed, so nothing can signal e. RunBoot turns the resulting halt into a
  // BootEnd the test can inspect.
  sim::BootEnd end = p.RunBoot([&] { bs->WaitForEvent(1, &e, &index); });
  EXPECT_EQ(end.kind, sim::BootEnd::Kind::Halt);
  EXPECT_EQ(end.haltStatus, EFI_TIMEOUT);
}

TEST_F(TplTest, RaisingBelowTheCurrentLevelIsReportedAsMisuse) {
  bs->RaiseTPL(TPL_NOTIFY);
  bs->RaiseTPL(TPL_CALLBACK);
  // The refused raise leaves the level where it was instead of lowering it.
  EXPECT_EQ(p.Events().CurrentTpl(), TPL_NOTIFY);
  EXPECT_EQ(p.Misuses().size(), 1u);
  bs->RestoreTPL(TPL_APPLICATION);
}

}  // namespace
