// The table layouts are pinned by static_asserts in the headers; this checks
// the GUID literal parser against the byte order UEFI defines for EFI_GUID.
#include <gtest/gtest.h>

#include <cstring>

#include "uefi/uefi.h"

TEST(UefiDefinitions, GuidLiteralHasSpecificationByteOrder) {
  constexpr EFI_GUID g = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
  const uint8_t expected[16] = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                                0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
  EXPECT_EQ(std::memcmp(&g, expected, 16), 0);
  static_assert(g == EFI_GLOBAL_VARIABLE);
  static_assert(!(g == EFI_IMAGE_SECURITY_DATABASE_GUID));
}

TEST(UefiDefinitions, StatusCodesCarryTheErrorBit) {
  static_assert(EFI_ERROR(EFI_NOT_FOUND));
  static_assert(!EFI_ERROR(EFI_WARN_BUFFER_TOO_SMALL));
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, 0x8000000000000005ull);
  EXPECT_EQ(EFI_SECURITY_VIOLATION, 0x800000000000001Aull);
}
