#include "execution_records.h"

#include <openssl/x509.h>

#include <cstring>
#include <map>

#include <fmt/format.h>

#include "sim/core/device_path_util.h"
#include "uefi/protocol/image_execution_info.h"
#include "uefi/signature_list.h"

namespace bootsim {
namespace {

std::string Hex(const uint8_t *bytes, size_t size) {
  std::string text;
  for (size_t i = 0; i < size; ++i) text += fmt::format("{:02x}", bytes[i]);
  return text;
}

std::string Subject(const uint8_t *der, size_t size) {
  const unsigned char *p = der;
  X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(size));
  if (cert == nullptr) return "(not a certificate) " + Hex(der, size);
  char *line = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
  std::string subject = line != nullptr ? line : "";
  OPENSSL_free(line);
  X509_free(cert);
  return subject;
}

}  // namespace

std::string ActionName(uint32_t action) {
  static const std::map<uint32_t, std::string> names{{EFI_IMAGE_EXECUTION_AUTH_UNTESTED, "AUTH_UNTESTED"},
                                                     {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, "AUTH_SIG_FAILED"},
                                                     {EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED, "AUTH_SIG_PASSED"},
                                                     {EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND, "AUTH_SIG_NOT_FOUND"},
                                                     {EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, "AUTH_SIG_FOUND"},
                                                     {EFI_IMAGE_EXECUTION_POLICY_FAILED, "POLICY_FAILED"}};
  auto it = names.find(action & EFI_IMAGE_EXECUTION_AUTHENTICATION);
  std::string name = it != names.end() ? it->second : fmt::format("ACTION_{}", action & 7);
  if (action & EFI_IMAGE_EXECUTION_INITIALIZED) name += "|INITIALIZED";
  return name;
}

std::string SignatureTypeName(const EFI_GUID &type) {
  static const std::vector<std::pair<EFI_GUID, std::string>> names{
      {EFI_CERT_SHA1_GUID, "EFI_CERT_SHA1_GUID"},
      {EFI_CERT_SHA256_GUID, "EFI_CERT_SHA256_GUID"},
      {EFI_CERT_SHA384_GUID, "EFI_CERT_SHA384_GUID"},
      {EFI_CERT_SHA512_GUID, "EFI_CERT_SHA512_GUID"},
      {EFI_CERT_X509_GUID, "EFI_CERT_X509_GUID"},
      {EFI_CERT_X509_SHA256_GUID, "EFI_CERT_X509_SHA256_GUID"},
      {EFI_CERT_X509_SHA384_GUID, "EFI_CERT_X509_SHA384_GUID"},
      {EFI_CERT_X509_SHA512_GUID, "EFI_CERT_X509_SHA512_GUID"}};
  for (const auto &[guid, name] : names) {
    if (GuidEqual(guid, type)) return name;
  }
  return sim::dp::GuidText(type);
}

// Every record of the image execution information table, read with the
// sizes checked against the table's own length.
std::vector<ExecutionRecord> ReadExecutionRecords(const void *table) {
  std::vector<ExecutionRecord> records;
  if (table == nullptr) return records;
  auto *bytes = static_cast<const uint8_t *>(table);
  uint64_t count = 0;
  std::memcpy(&count, bytes, sizeof(count));
  size_t at = sizeof(count);
  for (uint64_t i = 0; i < count; ++i) {
    EFI_IMAGE_EXECUTION_INFO info;
    std::memcpy(&info, bytes + at, sizeof(info));
    if (info.InfoSize < sizeof(info)) break;
    const uint8_t *entry = bytes + at;
    ExecutionRecord record;
    record.action = info.Action;
    size_t pos = sizeof(info);
    std::u16string name;
    while (pos + 2 <= info.InfoSize) {
      char16_t c;
      std::memcpy(&c, entry + pos, 2);
      pos += 2;
      if (c == 0) break;
      name.push_back(c);
    }
    for (char16_t c : name) record.name.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    pos += sim::dp::Size(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(entry + pos), info.InfoSize - pos);
    if (pos + sizeof(EFI_SIGNATURE_LIST) <= info.InfoSize) {
      EFI_SIGNATURE_LIST list;
      std::memcpy(&list, entry + pos, sizeof(list));
      record.type = list.SignatureType;
      size_t data = pos + sizeof(list) + list.SignatureHeaderSize + EFI_SIGNATURE_DATA_HEADER_SIZE;
      size_t end = pos + sizeof(list) + list.SignatureHeaderSize + list.SignatureSize;
      if (list.SignatureSize >= EFI_SIGNATURE_DATA_HEADER_SIZE && end <= info.InfoSize) {
        record.data = GuidEqual(list.SignatureType, EFI_CERT_X509_GUID) ? Subject(entry + data, end - data)
                                                                        : Hex(entry + data, end - data);
      }
    }
    records.push_back(record);
    at += info.InfoSize;
  }
  return records;
}

nlohmann::json ExecutionRecordJson(const ExecutionRecord &record) {
  return {{"action", record.action},
          {"name", record.name},
          {"signature_type", record.type ? nlohmann::json(SignatureTypeName(*record.type)) : nlohmann::json()},
          {"data", record.type ? nlohmann::json(record.data) : nlohmann::json()}};
}

}  // namespace bootsim
