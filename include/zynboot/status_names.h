// The symbolic names of EFI status codes, written once: bootselect prints
// them and the host tools report statuses with them, so both agree.
#pragma once

#include "uefi/base.h"

namespace status_names_detail {

inline constexpr UINT64 StatusTopBits = 0xE000000000000000ull;
inline constexpr UINT64 StatusLowPart = ~StatusTopBits;

// The three top bits of a status select its class; the names are looked up
// by the low part within the class.
inline constexpr UINT64 StatusWarningClass = 0x2000000000000000ull;        // bit 61
inline constexpr UINT64 StatusPlatformErrorClass = 0xA000000000000000ull;  // bits 63 and 61
inline constexpr UINT64 StatusDatabaseErrorClass = 0xC000000000000000ull;  // bits 63 and 62
inline constexpr UINT64 StatusErrorClass = 0x8000000000000000ull;          // bit 63

inline constexpr const CHAR8 *StatusNamesWarnings[] = {"EFI_SUCCESS",
                                                       "EFI_WARN_UNKNOWN_GLYPH",
                                                       "EFI_WARN_DELETE_FAILURE",
                                                       "EFI_WARN_WRITE_FAILURE",
                                                       "EFI_WARN_BUFFER_TOO_SMALL",
                                                       "EFI_WARN_STALE_DATA"};
inline constexpr const CHAR8 *StatusNamesInterruptWarnings[] = {"EFI_WARN_INTERRUPT_SOURCE_PENDING",
                                                                "EFI_WARN_INTERRUPT_SOURCE_QUIESCED"};
inline constexpr const CHAR8 *StatusNamesPlatformErrors[] = {"EFI_INTERRUPT_PENDING", "EFI_REQUEST_UNLOAD_IMAGE",
                                                             "EFI_NOT_AVAILABLE_YET"};
inline constexpr const CHAR8 *StatusNamesDatabaseErrors[] = {nullptr, "EFI_DBE_EOF", "EFI_DBE_BOF"};
inline constexpr const CHAR8 *StatusNamesErrors[] = {
    "",
    "EFI_LOAD_ERROR",
    "EFI_INVALID_PARAMETER",
    "EFI_UNSUPPORTED",
    "EFI_BAD_BUFFER_SIZE",
    "EFI_BUFFER_TOO_SMALL",
    "EFI_NOT_READY",
    "EFI_DEVICE_ERROR",
    "EFI_WRITE_PROTECTED",
    "EFI_OUT_OF_RESOURCES",
    "EFI_VOLUME_CORRUPTED",
    "EFI_VOLUME_FULL",
    "EFI_NO_MEDIA",
    "EFI_MEDIA_CHANGED",
    "EFI_NOT_FOUND",
    "EFI_ACCESS_DENIED",
    "EFI_NO_RESPONSE",
    "EFI_NO_MAPPING",
    "EFI_TIMEOUT",
    "EFI_NOT_STARTED",
    "EFI_ALREADY_STARTED",
    "EFI_ABORTED",
    "EFI_ICMP_ERROR",
    "EFI_TFTP_ERROR",
    "EFI_PROTOCOL_ERROR",
    "EFI_INCOMPATIBLE_VERSION",
    "EFI_SECURITY_VIOLATION",
    "EFI_CRC_ERROR",
    "EFI_END_OF_MEDIA",
    "EFI_UNDEFINED_29",
    "EFI_UNDEFINED_30",
    "EFI_END_OF_FILE",
    "EFI_INVALID_LANGUAGE",
    "EFI_COMPROMISED_DATA",
    "EFI_IP_ADDRESS_CONFLICT",
    "EFI_HTTP_ERROR",
};

template <typename T, UINTN N>
constexpr UINTN CountOf(T (&)[N]) {
  return N;
}

template <typename T, UINTN N>
constexpr const CHAR8 *Lookup(T (&table)[N], UINT64 index) {
  return index < N ? table[index] : nullptr;
}

}  // namespace status_names_detail

// "EFI_NOT_FOUND" and the like; "" for an error code 0; NULL when the status
// has no name.
constexpr const CHAR8 *EfiStatusName(EFI_STATUS Status) {
  using namespace status_names_detail;
  const UINT64 low = Status & StatusLowPart;
  const UINT64 top = Status & StatusTopBits;
  if (Status < CountOf(StatusNamesWarnings)) return StatusNamesWarnings[Status];
  if (top == StatusWarningClass) return Lookup(StatusNamesInterruptWarnings, low);
  if (top == StatusPlatformErrorClass) return Lookup(StatusNamesPlatformErrors, low);
  if (top == StatusDatabaseErrorClass) return low == 0 ? "" : Lookup(StatusNamesDatabaseErrors, low);
  if (top == StatusErrorClass) return Lookup(StatusNamesErrors, low);
  return nullptr;
}

// Error codes 1 to 35 have names, after the unnamed code 0.
static_assert(status_names_detail::CountOf(status_names_detail::StatusNamesErrors) == 36);
