#include "sim/core/fiber.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SIM_FIBER_ASAN 1
#endif

#if defined(SIM_FIBER_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace sim {

namespace {

inline void StartSwitch(void **fakeStackSave, const void *bottom, size_t size) {
#if defined(SIM_FIBER_ASAN)
  __sanitizer_start_switch_fiber(fakeStackSave, bottom, size);
#else
  (void)fakeStackSave, (void)bottom, (void)size;
#endif
}

// Frames abandoned on a fiber leave their red zones poisoned; a later stack
// mapped at the same address must not inherit them.
inline void ForgetStack(void *stack, size_t size) {
#if defined(SIM_FIBER_ASAN)
  __asan_unpoison_memory_region(stack, size);
#else
  (void)stack, (void)size;
#endif
}

inline void FinishSwitch(void *fakeStackSave, const void **oldBottom, size_t *oldSize) {
#if defined(SIM_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(fakeStackSave, oldBottom, oldSize);
#else
  (void)fakeStackSave, (void)oldBottom, (void)oldSize;
#endif
}

}  // namespace

Fiber::Fiber(std::function<void()> body, size_t stackSize) : body_(std::move(body)), stackSize_(stackSize) {
#if defined(SIM_FIBER_ASAN)
  // Heap memory, so that a stack kept after its frames were abandoned is
  // scanned by the leak checker (see ~Fiber).
  stack_ = std::aligned_alloc(4096, stackSize_);
  if (!stack_) {
#else
  stack_ = mmap(nullptr, stackSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack_ == MAP_FAILED) {
#endif
    std::fprintf(stderr, "sim: cannot map a %zu-byte fiber stack\n", stackSize_);
    std::abort();
  }
  ForgetStack(stack_, stackSize_);
}

Fiber::~Fiber() {
  if (running_) {
    // Destroying a running fiber would pull the stack from under live frames.
    std::fprintf(stderr, "sim: fiber destroyed while running\n");
    std::abort();
  }
  ForgetStack(stack_, stackSize_);
#if defined(SIM_FIBER_ASAN)
  if (abandonedFrames_) {
    // Host objects in the abandoned frames still own heap memory that no
    // destructor will ever release. Keeping the stack reachable tells the
    // leak checker so, instead of reporting every boot that ended inside
    // firmware as a leak. Only sanitizer builds keep them.
    static auto *graveyard = new std::vector<void *>;
    graveyard->push_back(stack_);
    return;
  }
  std::free(stack_);
#else
  munmap(stack_, stackSize_);
#endif
}

void Fiber::Trampoline(unsigned lo, unsigned hi) {
  auto *self = reinterpret_cast<Fiber *>((static_cast<uintptr_t>(hi) << 32) | lo);
  FinishSwitch(nullptr, &self->callerStackBottom_, &self->callerStackSize_);
  self->body_();
  self->SwitchOut();
}

void Fiber::Enter() {
  if (running_ || finished_) {
    std::fprintf(stderr, "sim: fiber entered twice\n");
    std::abort();
  }
  getcontext(&context_);
  context_.uc_stack.ss_sp = stack_;
  context_.uc_stack.ss_size = stackSize_;
  context_.uc_link = nullptr;
  auto self = reinterpret_cast<uintptr_t>(this);
  makecontext(&context_, reinterpret_cast<void (*)()>(&Fiber::Trampoline), 2, static_cast<unsigned>(self),
              static_cast<unsigned>(self >> 32));
  running_ = true;
  StartSwitch(&callerFakeStack_, stack_, stackSize_);
  swapcontext(&caller_, &context_);
  FinishSwitch(callerFakeStack_, nullptr, nullptr);
}

void Fiber::Leave() {
  abandonedFrames_ = true;
  SwitchOut();
}

void Fiber::SwitchOut() {
  running_ = false;
  finished_ = true;
  // A null save slot tells the sanitizer this fiber's fake stack is done for.
  StartSwitch(nullptr, callerStackBottom_, callerStackSize_);
  setcontext(&caller_);
  std::abort();
}

}  // namespace sim
