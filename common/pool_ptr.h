// A pool buffer with one owner: released through the owner's context when
// the owner goes out of scope, unless Release() handed it on first.
#pragma once

#include "common/pool_services.h"

namespace common {

template <typename T>
class [[nodiscard]] PoolPtr {
 public:
  PoolPtr(const SharedContext &Context, T *Buffer) : context_(&Context), buffer_(Buffer) {}
  PoolPtr(PoolPtr &&Other) noexcept : context_(Other.context_), buffer_(Other.buffer_) { Other.buffer_ = nullptr; }
  PoolPtr(const PoolPtr &) = delete;
  PoolPtr &operator=(const PoolPtr &) = delete;
  PoolPtr &operator=(PoolPtr &&) = delete;
  ~PoolPtr() { PoolRelease(*context_, buffer_); }

  T *Get() const { return buffer_; }
  T *operator->() const { return buffer_; }
  explicit operator bool() const { return buffer_ != nullptr; }
  // The buffer, now the caller's to release.
  [[nodiscard]] T *Release() {
    T *buffer = buffer_;
    buffer_ = nullptr;
    return buffer;
  }
  // Releases the buffer held and takes Buffer instead.
  void Reset(T *Buffer = nullptr) {
    if (Buffer == buffer_) return;
    PoolRelease(*context_, buffer_);
    buffer_ = Buffer;
  }

 private:
  const SharedContext *context_;
  T *buffer_;
};

}  // namespace common
