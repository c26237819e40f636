// The image execution information table as a reader sees it: each record's
// action, the image's name, and the signature that decided (its type and its
// data: hex, or a certificate's subject).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "uefi/uefi.h"

namespace bootsim {

struct ExecutionRecord {
  uint32_t action = 0;
  std::string name;
  std::optional<EFI_GUID> type;
  std::string data;
};

// Every record of the table at `table` (NULL: none), sizes checked against
// each record's own length.
std::vector<ExecutionRecord> ReadExecutionRecords(const void *table);
// "AUTH_SIG_FAILED|INITIALIZED" and the like.
std::string ActionName(uint32_t action);
// "EFI_CERT_SHA256_GUID" for the known types, the registry form otherwise.
std::string SignatureTypeName(const EFI_GUID &type);
// {"action", "name", "signature_type", "data"}, as `bootsim verify --json` gives it.
nlohmann::json ExecutionRecordJson(const ExecutionRecord &record);

}  // namespace bootsim
