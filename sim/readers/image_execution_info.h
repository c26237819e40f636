// A host reader of the image execution information table (the configuration
// table under EFI_IMAGE_SECURITY_DATABASE_GUID), written from the UEFI layout
// and sharing no code with the driver that publishes it:
//
//   UINTN NumberOfImages; then NumberOfImages records of
//   { UINT32 Action; UINT32 InfoSize; CHAR16 Name[] (NUL terminated);
//     EFI_DEVICE_PATH_PROTOCOL DevicePath; EFI_SIGNATURE_LIST Signature[] }
//   each InfoSize bytes long in all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uefi/uefi.h"

namespace sim::readers {

struct ExecutionRecord {
  uint32_t action = 0;
  std::u16string name;
  std::vector<uint8_t> devicePath;  // the whole path, end node included; empty when malformed
  std::vector<uint8_t> signature;   // the bytes after the path (signature lists), as stored
  // The first signature list's type and its first entry's data (without
  // the owner GUID), when the bytes hold a whole list header.
  std::optional<EFI_GUID> signatureType;
  std::vector<uint8_t> firstSignatureData;
};

struct ExecutionTable {
  std::vector<ExecutionRecord> records;
  std::string problem;  // why reading stopped early; empty when every record was read
};

// More records than this and the count is taken to be garbage.
inline constexpr size_t kMaxExecutionRecords = 4096;

// Reads the table at `table` (nullptr: no table, no records).
ExecutionTable ReadExecutionTable(const void *table);

// "AUTH_SIG_PASSED", "POLICY_FAILED"... with "|INITIALIZED" when that bit is set.
std::string ExecutionActionName(uint32_t action);

}  // namespace sim::readers
