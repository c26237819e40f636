// Loads and stores of fields that may sit at any address in a buffer read
// from outside (stored variables, images, HOBs, device path nodes). The
// byte copy is what keeps them defined; both targets are little-endian, as
// every one of these formats is.
#pragma once

#include "common/memory_ops.h"

namespace common {

template <typename T>
T LoadUnaligned(const void *Source) {
  T value;
  CopyBytes(&value, Source, sizeof(T));
  return value;
}

template <typename T>
void StoreUnaligned(void *Destination, T Value) {
  CopyBytes(Destination, &Value, sizeof(T));
}

}  // namespace common
