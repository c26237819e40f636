// Task priority levels, events, event groups and timers on the virtual clock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "uefi/uefi.h"

namespace sim {

class Platform;

struct Event {
  UINT32 type = 0;
  EFI_TPL notifyTpl = 0;
  EFI_EVENT_NOTIFY notifyFunction = nullptr;
  void *notifyContext = nullptr;
  std::optional<EFI_GUID> group;
  bool signaled = false;
  bool notifyQueued = false;
  // Timer state, in 100 ns units of the virtual clock.
  bool timerArmed = false;
  uint64_t timerDue = 0;
  uint64_t timerPeriod = 0;
  uint64_t serial = 0;  // creation order, to keep dispatch order stable
};

// One signal as a test sees it: which event (and group) and when.
struct SignalRecord {
  EFI_EVENT event;
  std::optional<EFI_GUID> group;
  uint64_t time;  // virtual clock, 100 ns units
};

class EventService {
 public:
  explicit EventService(Platform &platform) : platform_(platform) {}

  EFI_TPL CurrentTpl() const { return tpl_; }
  EFI_TPL RaiseTpl(EFI_TPL newTpl);
  void RestoreTpl(EFI_TPL oldTpl);

  EFI_STATUS CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY fn, void *ctx, const EFI_GUID *group,
                         EFI_EVENT *event);
  EFI_STATUS SignalEvent(EFI_EVENT event);
  EFI_STATUS CloseEvent(EFI_EVENT event);
  EFI_STATUS CheckEvent(EFI_EVENT event);
  EFI_STATUS WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index);
  EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime);

  // Signals every event of a group (used by the platform for the exit-boot-
  // services group and by tests).
  void SignalGroup(const EFI_GUID &group);

  // The virtual clock: advancing it fires the timers that fall due, in order.
  uint64_t Now() const { return now_; }
  // The timer interrupt period (10 ms): no periodic timer fires more often.
  static constexpr uint64_t kTimerTick = 100000;
  void AdvanceClock(uint64_t ticks100ns);
  // When the next armed timer falls due, if any.
  std::optional<uint64_t> NextTimerDue() const;

  bool IsEvent(EFI_EVENT event) const;
  const Event *Find(EFI_EVENT event) const;
  const std::vector<SignalRecord> &Signals() const { return signals_; }
  std::vector<EFI_EVENT> EventsInGroup(const EFI_GUID &group) const;

  // Code the host runs when WaitForEvent has nothing left to wait for (a
  // device model may make a key press arrive). Returns true if it did
  // something that may signal an event.
  using IdleHook = bool (*)(void *context);
  void SetIdleHook(IdleHook hook, void *context) {
    idleHook_ = hook;
    idleContext_ = context;
  }

 private:
  Event *Get(EFI_EVENT event);
  void SignalOne(Event &e);
  void QueueNotify(Event &e);
  void DispatchAbove(EFI_TPL level);

  Platform &platform_;
  EFI_TPL tpl_ = TPL_APPLICATION;
  uint64_t now_ = 0;
  uint64_t serial_ = 0;
  std::map<Event *, std::unique_ptr<Event>> events_;
  // Pending notifications: per TPL, in the order they were queued.
  std::map<EFI_TPL, std::vector<Event *>> pending_;
  std::vector<SignalRecord> signals_;
  IdleHook idleHook_ = nullptr;
  void *idleContext_ = nullptr;
  bool dispatching_ = false;
};

}  // namespace sim
