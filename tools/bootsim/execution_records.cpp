/*
 * Turns the records that sim::readers parses into strings bootsim can print, and those into JSON.
 * The signature type stays a GUID in the record and gets its name only on output, while the
 * signature data becomes text at once, as a subject or as hexadecimal.
 */
#include "execution_records.h"

#include <openssl/x509.h>

#include <fmt/format.h>

#include "sim/core/device_path_util.h"
#include "sim/readers/image_execution_info.h"
#include "uefi/signature_list.h"

namespace bootsim {
namespace {

std::string Hex(const uint8_t *bytes, size_t size) {
  std::string text;
  for (size_t i = 0; i < size; ++i) text += fmt::format("{:02x}", bytes[i]);
  return text;
}

}  // namespace

std::string CertificateSubject(const uint8_t *der, size_t size) {
  // d2i_X509 moves the pointer it is given, so it gets a copy. The fallback below still needs der
  // at the start of the bytes.
  const unsigned char *p = der;
  X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(size));
  if (cert == nullptr) return "(not a certificate) " + Hex(der, size);
  // Given no buffer, OpenSSL allocates the line itself. It is copied into subject before being
  // released with OPENSSL_free, which accepts null.
  char *line = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
  std::string subject = line != nullptr ? line : "";
  OPENSSL_free(line);
  X509_free(cert);
  return subject;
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

// The first entry of a record's signature list is shown as the
// certificate's subject or the hash in hexadecimal.
std::vector<ExecutionRecord> ReadExecutionRecords(const void *table) {
  std::vector<ExecutionRecord> records;
  for (const sim::readers::ExecutionRecord &r : sim::readers::ReadExecutionTable(table).records) {
    ExecutionRecord record;
    record.action = r.action;
    // Characters outside ASCII become "?", so the name is plain ASCII in both output forms.
    for (char16_t c : r.name) record.name.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    record.type = r.signatureType;
    if (r.signatureType && !r.firstSignatureData.empty())
      record.data = GuidEqual(*r.signatureType, EFI_CERT_X509_GUID)
                        ? CertificateSubject(r.firstSignatureData.data(), r.firstSignatureData.size())
                        : Hex(r.firstSignatureData.data(), r.firstSignatureData.size());
    records.push_back(std::move(record));
  }
  return records;
}

nlohmann::json ExecutionRecordJson(const ExecutionRecord &record) {
  // All four keys are present in each object. The type alone decides whether the last two are
  // null, so a typed record without data shows an empty string.
  return {{"action", record.action},
          {"name", record.name},
          {"signature_type", record.type ? nlohmann::json(SignatureTypeName(*record.type)) : nlohmann::json()},
          {"data", record.type ? nlohmann::json(record.data) : nlohmann::json()}};
}

}  // namespace bootsim
