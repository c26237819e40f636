// A one-shot execution context with its own stack. Firmware never unwinds a
// boot that ends inside a driver (ResetSystem, an OS loader taking over, an
// image calling Exit), so the host runs such code on a fiber and simply
// leaves it: the abandoned frames are never resumed and never unwound.
#pragma once

#include <ucontext.h>

#include <cstddef>
#include <functional>

namespace sim {

class Fiber {
 public:
  explicit Fiber(std::function<void()> body, size_t stackSize = 1u << 20);
  ~Fiber();
  Fiber(const Fiber &) = delete;
  Fiber &operator=(const Fiber &) = delete;

  // Runs the fiber until its body returns or some code on it (at any depth,
  // including nested fibers) calls Leave. A fiber is entered once.
  void Enter();
  // Returns to the context that called Enter, abandoning every frame on this
  // fiber and on any fiber entered from it. Only valid while the fiber runs.
  [[noreturn]] void Leave();

  // Marks a fiber whose frames were abandoned by a Leave further out.
  void Abandon() {
    running_ = false;
    finished_ = true;
    abandonedFrames_ = true;
  }

  bool Running() const { return running_; }
  bool Finished() const { return finished_; }

 private:
  static void Trampoline(unsigned lo, unsigned hi);
  [[noreturn]] void SwitchOut();

  std::function<void()> body_;
  void *stack_ = nullptr;
  size_t stackSize_ = 0;
  ucontext_t context_{};
  ucontext_t caller_{};
  // Stack bounds of the caller, for the sanitizer's fiber annotations.
  const void *callerStackBottom_ = nullptr;
  size_t callerStackSize_ = 0;
  void *callerFakeStack_ = nullptr;
  bool running_ = false;
  bool finished_ = false;
  // Frames were left on the stack without being unwound (Leave mid-body).
  bool abandonedFrames_ = false;
};

}  // namespace sim
