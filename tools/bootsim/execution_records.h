// The records of the image execution information table as bootsim shows
// them: each record's action, the image's name, and the signature that
// decided (its type, and its data as hex or a certificate's subject).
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

// Every record of the table at `table` (NULL: none), through the host's own
// reader of the table.
std::vector<ExecutionRecord> ReadExecutionRecords(const void *table);
// "EFI_CERT_SHA256_GUID" for the known types, the registry form otherwise.
std::string SignatureTypeName(const EFI_GUID &type);
// An X.509 certificate's subject in OpenSSL's one-line form; bytes that are
// no certificate are shown so, in hexadecimal.
std::string CertificateSubject(const uint8_t *der, size_t size);
// {"action", "name", "signature_type", "data"}, in `bootsim verify --json`
// and `bootsim boot --json` alike.
nlohmann::json ExecutionRecordJson(const ExecutionRecord &record);

}  // namespace bootsim
