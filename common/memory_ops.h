// Byte copies and fills for driver code. These go through the compiler's
// builtins, which lower to inline code or to the memcpy family (the firmware
// images carry their own; the host uses its C library's).
#pragma once

#include "uefi/base.h"

namespace common {

inline void CopyBytes(void *dest, const void *src, UINTN size) { __builtin_memmove(dest, src, size); }
inline void FillBytes(void *dest, UINT8 value, UINTN size) { __builtin_memset(dest, value, size); }
inline void ZeroBytes(void *dest, UINTN size) { __builtin_memset(dest, 0, size); }
inline int CompareBytes(const void *a, const void *b, UINTN size) { return __builtin_memcmp(a, b, size); }

}  // namespace common
