// EFI_GUID and compile-time GUID constants written in registry form.
#pragma once

#include "uefi/base.h"

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

namespace uefi_detail {
// Not constexpr: reaching it during constant evaluation makes the build fail.
void BadGuidLiteral();
consteval UINT8 HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<UINT8>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<UINT8>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<UINT8>(c - 'A' + 10);
  BadGuidLiteral();
  return 0;
}
consteval UINT64 HexField(const char *s, int digits) {
  UINT64 v = 0;
  for (int i = 0; i < digits; ++i) v = (v << 4) | HexDigit(s[i]);
  return v;
}
}  // namespace uefi_detail

// MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C"): evaluated by the compiler,
// so a malformed literal is a build error rather than a wrong GUID.
template <size_t N>
consteval EFI_GUID MakeGuid(const char (&text)[N]) {
  static_assert(N == 37, "GUID text must be 36 characters");
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') uefi_detail::BadGuidLiteral();
  using uefi_detail::HexField;
  EFI_GUID g{};
  g.Data1 = static_cast<UINT32>(HexField(text, 8));
  g.Data2 = static_cast<UINT16>(HexField(text + 9, 4));
  g.Data3 = static_cast<UINT16>(HexField(text + 14, 4));
  g.Data4[0] = static_cast<UINT8>(HexField(text + 19, 2));
  g.Data4[1] = static_cast<UINT8>(HexField(text + 21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<UINT8>(HexField(text + 24 + 2 * i, 2));
  return g;
}

constexpr bool GuidEqual(const EFI_GUID &a, const EFI_GUID &b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
constexpr bool operator==(const EFI_GUID &a, const EFI_GUID &b) { return GuidEqual(a, b); }
