/*
 * Turns an EFI_STATUS into a fixed English text by using the value as an index into one of two
 * constant arrays, with the error bit selecting the second. The strings have static storage, so a
 * caller has nothing to release.
 */
#include "common/print_status_text.h"

#include "uefi/status.h"

namespace common {
namespace {

constexpr const char *kSuccessAndWarnings[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
};

// Indexed by the error code; index 0 is no error and never printed from here.
constexpr const char *kErrors[] = {
    nullptr,
    "Load Error",
    "Invalid Parameter",
    "Unsupported",
    "Bad Buffer Size",
    "Buffer Too Small",
    "Not Ready",
    "Device Error",
    "Write Protected",
    "Out of Resources",
    "Volume Corrupt",
    "Volume Full",
    "No Media",
    "Media changed",
    "Not Found",
    "Access Denied",
    "No Response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP Error",
    "TFTP Error",
    "Protocol Error",
    "Incompatible Version",
    "Security Violation",
    "CRC Error",
    "End of Media",
    "Reserved (29)",
    "Reserved (30)",
    "End of File",
    "Invalid Language",
    "Compromised Data",
};

// Both counts follow their arrays, so a text added at the end also widens the range StatusText
// accepts. Position is the code, so entries cannot be reordered.
constexpr UINTN kWarningCount = sizeof(kSuccessAndWarnings) / sizeof(kSuccessAndWarnings[0]);
constexpr UINTN kErrorCount = sizeof(kErrors) / sizeof(kErrors[0]);

}  // namespace

const char *StatusText(EFI_STATUS Status) {
  if (Status < kWarningCount) return kSuccessAndWarnings[Status];
  if ((Status & EFI_ERROR_BIT) != 0) {
    // With the error bit cleared, the rest is the index: error bit plus 14 gives "Not Found".
    const UINTN code = Status & ~EFI_ERROR_BIT;
    if (code >= 1 && code < kErrorCount) return kErrors[code];
  }
  return nullptr;
}

}  // namespace common
