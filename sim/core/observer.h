// What the platform saw, as events, for host code that reports on a boot
// (bootsim, tests) without patching a service table or hooking a fault knob.
//
//   struct Loads : sim::Observer {
//     void ImageLoaded(const sim::LoadEvent &load, const sim::EventContext &at) override { ... }
//   } loads;
//   platform.Observers().Add(&loads);   // remove it before it goes away
//
// Every event carries the boot-flow step that was running when it happened
// (as the simulated machine learns it from the step hook; none before BDS,
// kStepByHost while the host acts on its own) and the size of the platform
// trace at that moment, so events can be placed among the service calls.
// Observers only watch: none of them changes what the firmware is answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "uefi/uefi.h"

namespace sim {

struct TraceEntry;
struct SecurityCall;
struct VariableWrite;

// The step of an event while the host itself acts between two steps.
inline constexpr unsigned kStepByHost = 0xFFFFFFFEu;

struct EventContext {
  std::optional<unsigned> step;  // nullopt: no step running (dispatch, before BDS)
  size_t traceIndex = 0;         // the platform trace's size when the event happened
};

// A LoadImage made through the boot services table.
struct LoadEvent {
  BOOLEAN bootPolicy = FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *path = nullptr;  // as the caller gave it; valid during the call
  bool fromBuffer = false;
  EFI_TPL tpl = TPL_APPLICATION;  // the caller's
  // ImageLoaded only.
  EFI_STATUS status = EFI_SUCCESS;
  EFI_HANDLE image = nullptr;
  std::span<const SecurityCall> securityCalls;  // the answers the security protocols gave for this load
  std::string failure;                          // why the load failed ("" when it loaded)
};

// A ConnectController call. A recursive call also tells, before its own
// event, one nested event per child it reached (and theirs in turn); a
// count of calls takes the events that are not nested.
struct ConnectEvent {
  EFI_HANDLE controller = nullptr;
  bool recursive = false;
  EFI_STATUS status = EFI_SUCCESS;
  // Driver Starts that succeeded for this call: on the controller and, for a
  // recursive call, on every child it reached. A nested event's starts are
  // in its parent's count as well.
  unsigned driversStarted = 0;
  bool nested = false;  // the platform's own recursion into a child, not a call a caller made
};

struct ResetEvent {
  EFI_RESET_TYPE type = EfiResetCold;
  EFI_STATUS status = EFI_SUCCESS;
};

struct PortWriteEvent {
  uint16_t port = 0;
  unsigned width = 1;  // bytes
  uint64_t value = 0;
};

struct PcdSetEvent {
  std::optional<EFI_GUID> space;  // nullopt: the default token space
  UINTN token = 0;
  std::vector<uint8_t> value;
};

struct ProtocolInstallEvent {
  EFI_HANDLE handle = nullptr;
  EFI_GUID protocol{};
  void *interface = nullptr;
  bool reinstall = false;
  EFI_STATUS status = EFI_SUCCESS;
};

class Observer {
 public:
  virtual ~Observer() = default;
  // A boot's own code is about to run (its per-boot set-up is done).
  virtual void BootStarting(const EventContext &) {}
  // Every entry the platform adds to its trace.
  virtual void ServiceCalled(const TraceEntry &, const EventContext &) {}
  virtual void LoadStarting(const LoadEvent &, const EventContext &) {}
  virtual void ImageLoaded(const LoadEvent &, const EventContext &) {}
  virtual void SecurityCalled(const SecurityCall &, const EventContext &) {}
  virtual void ControllerConnected(const ConnectEvent &, const EventContext &) {}
  // A firmware SetVariable, with the store's answer.
  virtual void VariableWritten(const VariableWrite &, const EventContext &) {}
  virtual void Stalled(UINTN /*microseconds*/, const EventContext &) {}
  virtual void ResetRequested(const ResetEvent &, const EventContext &) {}
  virtual void PortWritten(const PortWriteEvent &, const EventContext &) {}
  virtual void PcdSet(const PcdSetEvent &, const EventContext &) {}
  virtual void ProtocolInstalled(const ProtocolInstallEvent &, const EventContext &) {}
  // The step hook: a step is about to run / the running one has ended.
  virtual void StepStarting(unsigned /*step*/, const EventContext &) {}
  virtual void StepEnded(unsigned /*step*/, const EventContext &) {}
};

// The observers of one platform, and the step their events are put down to.
class ObserverList {
 public:
  void Add(Observer *observer) { observers_.push_back(observer); }
  void Remove(Observer *observer) {
    for (auto it = observers_.begin(); it != observers_.end(); ++it)
      if (*it == observer) {
        observers_.erase(it);
        return;
      }
  }
  bool Empty() const { return observers_.empty(); }

  void SetStep(std::optional<unsigned> step) { step_ = step; }
  std::optional<unsigned> Step() const { return step_; }

  // Calls `notify(observer, context)` for each observer, in the order added.
  template <typename Notify>
  void Each(size_t traceIndex, Notify &&notify) const {
    if (observers_.empty()) return;
    const EventContext at{step_, traceIndex};
    // A copy: an observer may remove itself while it is told.
    const std::vector<Observer *> observers = observers_;
    for (Observer *o : observers) notify(*o, at);
  }

 private:
  std::vector<Observer *> observers_;
  std::optional<unsigned> step_;
};

}  // namespace sim
