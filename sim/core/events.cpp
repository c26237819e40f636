/*
 * Keeps events, their queued notifications, timers and the task priority level on a virtual clock
 * that moves only when AdvanceClock is called. A signal marks an event and may put it in the queue
 * for its priority; the notification function runs later, from DispatchAbove, once the current
 * level is below the event's own. Restoring the level, signalling, checking an event and advancing
 * the clock all end in that dispatch step. Since callbacks can close, signal or re-arm events, a
 * pointer held across a dispatch has to be looked up again before use.
 */
#include "sim/core/events.h"

#include <algorithm>

#include "sim/platform.h"

namespace sim {

namespace {

// A notification at TPL_APPLICATION could never be dispatched.
bool ValidTpl(EFI_TPL tpl) { return tpl > TPL_APPLICATION && tpl <= TPL_HIGH_LEVEL; }

}  // namespace

// Looks the handle up as a map key without dereferencing it, so a closed or made-up handle yields
// null.
Event *EventService::Get(EFI_EVENT event) {
  auto it = events_.find(static_cast<Event *>(event));
  return it == events_.end() ? nullptr : it->second.get();
}

const Event *EventService::Find(EFI_EVENT event) const {
  auto it = events_.find(static_cast<Event *>(event));
  return it == events_.end() ? nullptr : it->second.get();
}

bool EventService::IsEvent(EFI_EVENT event) const { return Find(event) != nullptr; }

EFI_TPL EventService::RaiseTpl(EFI_TPL newTpl) {
  EFI_TPL old = tpl_;
  if (newTpl < tpl_ || newTpl > TPL_HIGH_LEVEL) {
    platform_.ReportMisuse("RaiseTPL to a lower or invalid level");
    return old;
  }
  tpl_ = newTpl;
  return old;
}

void EventService::RestoreTpl(EFI_TPL oldTpl) {
  if (oldTpl > tpl_) {
    platform_.ReportMisuse("RestoreTPL to a higher level");
    return;
  }
  // Runs what was held back while the level was still high. Going from 16 to 4 with a notification
  // pending at 8 calls it at level 8, then settles at 4.
  DispatchAbove(oldTpl);
  tpl_ = oldTpl;
}

void EventService::DispatchAbove(EFI_TPL level) {
  // The queue is searched afresh each round because a callback may queue or close events. A
  // callback at 8 that signals an event at 16 has it run nested; another at 8 waits for this loop.
  for (;;) {
    // Highest level first; within a level, in the order of signalling.
    auto it = pending_.rbegin();
    while (it != pending_.rend() && it->second.empty()) ++it;
    if (it == pending_.rend() || it->first <= level) break;
    EFI_TPL notifyTpl = it->first;
    Event *e = it->second.front();
    it->second.erase(it->second.begin());
    // The flags are cleared before the call so the callback can signal its own event again. It may
    // also close it, so the event is not touched afterwards.
    e->notifyQueued = false;
    if (e->type & EVT_NOTIFY_SIGNAL) e->signaled = false;
    tpl_ = notifyTpl;
    if (e->notifyFunction) e->notifyFunction(e, e->notifyContext);
  }
  tpl_ = level;
}

void EventService::QueueNotify(Event &e) {
  if (e.notifyQueued || !e.notifyFunction) return;
  pending_[e.notifyTpl].push_back(&e);
  e.notifyQueued = true;
}

EFI_STATUS EventService::CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY fn, void *ctx,
                                     const EFI_GUID *group, EFI_EVENT *event) {
  if (!event) return EFI_INVALID_PARAMETER;
  constexpr UINT32 known = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
  // These values carry bits outside the known set (0x201 has bit 0), so they skip the mask test.
  // Both include EVT_NOTIFY_SIGNAL and therefore still need a function and a valid level.
  bool special = type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  if (!special && (type & ~known)) return EFI_INVALID_PARAMETER;
  bool wait = type & EVT_NOTIFY_WAIT, sig = type & EVT_NOTIFY_SIGNAL;
  if (wait && sig) return EFI_INVALID_PARAMETER;
  // The two special signal types are complete type values of their own.
  std::optional<EFI_GUID> eventGroup;
  if (group) eventGroup = *group;
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    if (group) return EFI_INVALID_PARAMETER;
    eventGroup = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
  } else if (type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    if (group) return EFI_INVALID_PARAMETER;
    eventGroup = EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE;
  }
  if (wait || sig) {
    if (!fn || !ValidTpl(notifyTpl)) return EFI_INVALID_PARAMETER;
  }
  auto e = std::make_unique<Event>();
  e->type = type;
  e->notifyTpl = notifyTpl;
  e->notifyFunction = (wait || sig) ? fn : nullptr;
  e->notifyContext = ctx;
  e->group = eventGroup;
  e->serial = ++serial_;
  Event *raw = e.get();
  events_.emplace(raw, std::move(e));
  *event = raw;
  return EFI_SUCCESS;
}

void EventService::SignalOne(Event &e) {
  // Signalling an event that is still signaled does nothing, so repeats before its notification
  // runs collapse into one call.
  if (e.signaled) return;
  e.signaled = true;
  if (e.type & EVT_NOTIFY_SIGNAL) QueueNotify(e);
}

EFI_STATUS EventService::SignalEvent(EFI_EVENT event) {
  Event *e = Get(event);
  if (!e) return EFI_INVALID_PARAMETER;
  signals_.push_back({event, e->group, now_});
  if (e->group) {
    // Group members are only marked and queued here. No callback runs until the dispatch below, so
    // every handle in the list is still valid.
    for (EFI_EVENT member : EventsInGroup(*e->group)) SignalOne(*Get(member));
  } else {
    SignalOne(*e);
  }
  EFI_TPL cur = tpl_;
  DispatchAbove(cur);
  tpl_ = cur;
  return EFI_SUCCESS;
}

void EventService::SignalGroup(const EFI_GUID &group) {
  signals_.push_back({nullptr, group, now_});
  for (EFI_EVENT member : EventsInGroup(group)) SignalOne(*Get(member));
  EFI_TPL cur = tpl_;
  DispatchAbove(cur);
  tpl_ = cur;
}

std::vector<EFI_EVENT> EventService::EventsInGroup(const EFI_GUID &group) const {
  std::vector<const Event *> found;
  for (auto &[ptr, e] : events_)
    if (e->group && *e->group == group) found.push_back(e.get());
  // The map is ordered by address, which can differ between runs; sorting by serial gives creation
  // order.
  std::sort(found.begin(), found.end(), [](const Event *a, const Event *b) { return a->serial < b->serial; });
  std::vector<EFI_EVENT> out;
  for (const Event *e : found) out.push_back(const_cast<Event *>(e));
  return out;
}

EFI_STATUS EventService::CloseEvent(EFI_EVENT event) {
  Event *e = Get(event);
  if (!e) return EFI_INVALID_PARAMETER;
  // The queue holds raw pointers, so the entry must go before the event is freed.
  if (e->notifyQueued) {
    auto &q = pending_[e->notifyTpl];
    q.erase(std::remove(q.begin(), q.end(), e), q.end());
  }
  platform_.Protocols().ForgetEvent(event);
  events_.erase(e);
  return EFI_SUCCESS;
}

EFI_STATUS EventService::CheckEvent(EFI_EVENT event) {
  Event *e = Get(event);
  if (!e || (e->type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  if (!e->signaled && (e->type & EVT_NOTIFY_WAIT)) {
    // The notification function gets a chance to signal the event now. If the caller's level is
    // not below the event's, it stays queued and the check reports not ready.
    QueueNotify(*e);
    EFI_TPL cur = tpl_;
    DispatchAbove(cur);
    tpl_ = cur;
    e = Get(event);  // the notification function may have closed it
    if (!e) return EFI_NOT_READY;
  }
  if (e->signaled) {
    e->signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS EventService::WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index) {
  if (count == 0 || !events || !index) return EFI_INVALID_PARAMETER;
  if (tpl_ != TPL_APPLICATION) return EFI_UNSUPPORTED;
  for (;;) {
    for (UINTN i = 0; i < count; ++i) {
      EFI_STATUS s = CheckEvent(events[i]);
      // Errors end the wait too, with the index naming the offending event. A success has already
      // consumed the signal.
      if (s != EFI_NOT_READY) {
        *index = i;
        return s;
      }
    }
    if (auto due = NextTimerDue()) {
      // Jumps straight to the next due time: at 500 with a timer due at 800 it advances 300. An
      // overdue timer needs just one tick to fire.
      AdvanceClock(*due > now_ ? *due - now_ : 1);
      continue;
    }
    if (idleHook_ && idleHook_(idleContext_)) continue;
    // Real hardware would sit here for ever: end the boot instead of hanging.
    platform_.Halt(EFI_TIMEOUT, "WaitForEvent with no event that can ever be signalled");
    return EFI_NOT_READY;
  }
}

EFI_STATUS EventService::SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime) {
  Event *e = Get(event);
  if (!e || !(e->type & EVT_TIMER)) return EFI_INVALID_PARAMETER;
  switch (type) {
    case TimerCancel:
      e->timerArmed = false;
      return EFI_SUCCESS;
    case TimerRelative:
      e->timerArmed = true;
      e->timerPeriod = 0;
      // A zero delay is due at once but fires only on the next clock advance.
      e->timerDue = now_ + triggerTime;
      return EFI_SUCCESS;
    case TimerPeriodic:
      e->timerArmed = true;
      e->timerPeriod = triggerTime > kTimerTick ? triggerTime : kTimerTick;
      e->timerDue = now_ + e->timerPeriod;
      return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

std::optional<uint64_t> EventService::NextTimerDue() const {
  std::optional<uint64_t> best;
  for (auto &[ptr, e] : events_)
    if (e->timerArmed && (!best || e->timerDue < *best)) best = e->timerDue;
  return best;
}

void EventService::AdvanceClock(uint64_t ticks) {
  uint64_t target = now_ + ticks;
  // Time stops at an expiring watchdog: nothing due later may still fire.
  if (uint64_t wd = platform_.WatchdogDeadline(); wd && wd > now_ && wd < target) target = wd;
  // Timers fire one by one in due order, ties by creation, and the scan restarts so that timers
  // armed by callbacks count too. From 0, advancing 250000 with a period of 100000 fires at 100000
  // and 200000, then stops at 250000.
  for (;;) {
    Event *next = nullptr;
    for (auto &[ptr, e] : events_)
      if (e->timerArmed && e->timerDue <= target &&
          (!next || e->timerDue < next->timerDue || (e->timerDue == next->timerDue && e->serial < next->serial)))
        next = e.get();
    if (!next) break;
    // An overdue timer fires at the current time rather than turning the clock back.
    if (next->timerDue > now_) now_ = next->timerDue;
    // Re-arming comes before the signal so that a SetTimer call in the callback has the last word.
    // Adding the period to the due time keeps the timer from drifting.
    if (next->timerPeriod)
      next->timerDue += next->timerPeriod;
    else
      next->timerArmed = false;
    signals_.push_back({next, next->group, now_});
    SignalOne(*next);
    EFI_TPL cur = tpl_;
    DispatchAbove(cur);
    tpl_ = cur;
  }
  now_ = target;
  platform_.ClockAdvanced(now_);
}

}  // namespace sim
