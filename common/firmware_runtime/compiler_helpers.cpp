// The memory helpers the compiler emits calls to. Firmware images link
// against no library, so they are provided here; the host build uses its C
// library's versions instead and never compiles this file.
#include <stddef.h>

extern "C" {

void *memcpy(void *dest, const void *src, size_t n) {
  auto *d = static_cast<unsigned char *>(dest);
  const auto *s = static_cast<const unsigned char *>(src);
  while (n--) *d++ = *s++;
  return dest;
}

void *memmove(void *dest, const void *src, size_t n) {
  auto *d = static_cast<unsigned char *>(dest);
  const auto *s = static_cast<const unsigned char *>(src);
  if (d < s) {
    while (n--) *d++ = *s++;
  } else {
    d += n;
    s += n;
    while (n--) *--d = *--s;
  }
  return dest;
}

void *memset(void *dest, int c, size_t n) {
  auto *d = static_cast<unsigned char *>(dest);
  while (n--) *d++ = static_cast<unsigned char>(c);
  return dest;
}

int memcmp(const void *a, const void *b, size_t n) {
  const auto *x = static_cast<const unsigned char *>(a);
  const auto *y = static_cast<const unsigned char *>(b);
  for (; n; --n, ++x, ++y)
    if (*x != *y) return *x < *y ? -1 : 1;
  return 0;
}

// The linker wants this symbol when any floating-point code is present.
int _fltused = 0;
}
