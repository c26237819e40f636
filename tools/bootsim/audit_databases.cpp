/*
 * Takes Secure Boot signature databases and dbx updates apart, checks an update's signature
 * against KEK certificates and works out which entries an update would add. ParseSignatureLists
 * does the size checking for both readers: ReadDatabaseBytes uses it to recognise the form of a
 * file, and ReadUpdate hands it what remains after the authentication header. Input that cannot be
 * read comes back as nullopt with a text in *error, whereas a signature that does not verify is
 * recorded in the returned Update. OpenSSL's error queue is cleared along the way so that failed
 * attempts do not show up in later calls.
 */
#include "audit_databases.h"

#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <cstring>
#include <memory>

#include "uefi/pe_image.h"
#include "uefi/signature_list.h"

namespace bootsim::audit {
namespace {

// Copies instead of casting because the structures may start at any byte offset in the file. There
// is no bounds check, so callers compare sizes first, and the value is taken in host byte order.
template <typename T>
T Load(const uint8_t *p) {
  T value;
  std::memcpy(&value, p, sizeof(value));
  return value;
}

struct Pkcs7Free {
  void operator()(PKCS7 *p) const { PKCS7_free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;

// DER length octets of `n`.
Bytes DerLength(size_t n) {
  // Lengths below 0x80 are a single byte. Longer ones get a first byte holding 0x80 plus the
  // number of length bytes: 300 is 0x12C, so the loop puts 2C and then 01 in front of it, and the
  // result is 82 01 2C.
  if (n < 0x80) return {static_cast<uint8_t>(n)};
  Bytes out;
  for (size_t v = n; v != 0; v >>= 8) out.insert(out.begin(), static_cast<uint8_t>(v));
  out.insert(out.begin(), static_cast<uint8_t>(0x80 | out.size()));
  return out;
}

// The certificate data as a PKCS#7 ContentInfo: distributed updates carry
// either that or the SignedData alone, which is wrapped here.
Pkcs7Ptr ParsePkcs7(std::span<const uint8_t> der) {
  // The decoder advances the pointer it is given, so it works on a copy and the span still
  // describes the whole input for the second attempt.
  const unsigned char *p = der.data();
  if (PKCS7 *whole = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()))) return Pkcs7Ptr(whole);
  static const uint8_t signedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  // The wrapper is built from the inside out because each DER length needs the finished size of
  // its contents: first the explicit tag around the input, then the type identifier in front of
  // it, then the outer sequence.
  Bytes explicitTag = {0xA0};
  Bytes length = DerLength(der.size());
  explicitTag.insert(explicitTag.end(), length.begin(), length.end());
  explicitTag.insert(explicitTag.end(), der.begin(), der.end());
  Bytes body(std::begin(signedDataOid), std::end(signedDataOid));
  body.insert(body.end(), explicitTag.begin(), explicitTag.end());
  Bytes info = {0x30};
  length = DerLength(body.size());
  info.insert(info.end(), length.begin(), length.end());
  info.insert(info.end(), body.begin(), body.end());
  ERR_clear_error();
  p = info.data();
  PKCS7 *wrapped = d2i_PKCS7(nullptr, &p, static_cast<long>(info.size()));
  ERR_clear_error();
  // Null when the second attempt fails too; the caller has to test for it.
  return Pkcs7Ptr(wrapped);
}

// What the signature covers: VariableName (without its NUL), VendorGuid,
// Attributes, TimeStamp and the data.
Bytes SignedBytes(const EFI_TIME &time, uint32_t attributes, std::span<const uint8_t> lists) {
  // The order and width of the fields must match what the signer hashed, down to the byte. The
  // name takes 6 bytes, the GUID 16, the attributes 4 and the time 16, so the lists start at
  // offset 42.
  Bytes out;
  // Building a string from the literal leaves its NUL out. Each character goes in low byte first,
  // so 'd' becomes 64 00.
  for (char16_t c : std::u16string(u"dbx")) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  const EFI_GUID vendor = EFI_IMAGE_SECURITY_DATABASE_GUID;
  const auto *g = reinterpret_cast<const uint8_t *>(&vendor);
  out.insert(out.end(), g, g + sizeof(vendor));
  const auto *a = reinterpret_cast<const uint8_t *>(&attributes);
  out.insert(out.end(), a, a + sizeof(attributes));
  const auto *t = reinterpret_cast<const uint8_t *>(&time);
  out.insert(out.end(), t, t + sizeof(time));
  out.insert(out.end(), lists.begin(), lists.end());
  return out;
}

// Uses a fresh store for each call and leaves ownership of the anchors and of p7 with the caller.
bool VerifiesTo(PKCS7 *p7, const std::vector<X509 *> &anchors, std::span<const uint8_t> data) {
  X509_STORE *store = X509_STORE_new();
  STACK_OF(X509) *extra = sk_X509_new_null();
  for (X509 *cert : anchors) {
    X509_STORE_add_cert(store, cert);
    // The store takes its own reference to the certificate while the stack holds a bare pointer.
    // That is why the stack is released below with sk_X509_free, which leaves its elements alone.
    // The stack lets PKCS7_verify find a signer's certificate that the message does not carry.
    sk_X509_push(extra, cert);
  }
  // A KEK certificate is trusted wherever it sits on the signer's chain;
  // firmware keeps no clock to check validity against.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  // PKCS7_verify would otherwise apply its S/MIME signing purpose and turn away certificates that
  // are not issued for mail.
  X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
  // The BIO reads the caller's memory without copying it, so data must stay alive until BIO_free.
  BIO *in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  const bool ok = PKCS7_verify(p7, extra, store, in, nullptr, PKCS7_BINARY) == 1;
  BIO_free(in);
  sk_X509_free(extra);
  X509_STORE_free(store);
  ERR_clear_error();
  return ok;
}

}  // namespace

std::string NameText(X509_NAME *name) {
  // With a null buffer OpenSSL allocates the line, so it is copied into the string and then
  // released with OPENSSL_free.
  char *line = X509_NAME_oneline(name, nullptr, 0);
  std::string text = line != nullptr ? line : "";
  OPENSSL_free(line);
  return text;
}

// Empty input gives an empty vector, not nullopt. ReadDatabaseBytes accepts that as an empty
// database, while ReadUpdate turns it into an error.
std::optional<std::vector<SignatureEntry>> ParseSignatureLists(std::span<const uint8_t> bytes, std::string *error) {
  std::vector<SignatureEntry> out;
  size_t offset = 0;
  while (offset < bytes.size()) {
    const size_t left = bytes.size() - offset;
    if (left < sizeof(EFI_SIGNATURE_LIST)) {
      *error = fmt::format("{} bytes at offset {} are too short for a signature list header", left, offset);
      return std::nullopt;
    }
    const auto list = Load<EFI_SIGNATURE_LIST>(bytes.data() + offset);
    // Added in 64 bits so that a header size close to the 32-bit maximum cannot wrap to a small
    // sum and pass the checks below.
    const uint64_t fixed = uint64_t{sizeof(EFI_SIGNATURE_LIST)} + list.SignatureHeaderSize;
    if (list.SignatureListSize > left) {
      *error = fmt::format("the signature list at offset {} claims {} bytes, {} are left (a truncated file?)", offset,
                           list.SignatureListSize, left);
      return std::nullopt;
    }
    // An entry must at least hold its owner GUID; a zero size would divide
    // by zero.
    if (list.SignatureSize < EFI_SIGNATURE_DATA_HEADER_SIZE || fixed > list.SignatureListSize ||
        (list.SignatureListSize - fixed) % list.SignatureSize != 0) {
      *error = fmt::format("the signature list at offset {} has inconsistent sizes (list {}, header {}, entry {})",
                           offset, list.SignatureListSize, list.SignatureHeaderSize, list.SignatureSize);
      return std::nullopt;
    }
    // The sizes divide evenly by now, so the last entry ends exactly at the end of the list. With
    // a 28-byte list header, no extra header and 48-byte entries, a 124-byte list has entries at
    // offsets 28 and 76.
    for (uint64_t at = offset + fixed; at < offset + list.SignatureListSize; at += list.SignatureSize) {
      SignatureEntry entry;
      entry.type = list.SignatureType;
      entry.owner = Load<EFI_GUID>(bytes.data() + at);
      entry.data.assign(bytes.begin() + static_cast<ptrdiff_t>(at + EFI_SIGNATURE_DATA_HEADER_SIZE),
                        bytes.begin() + static_cast<ptrdiff_t>(at + list.SignatureSize));
      out.push_back(std::move(entry));
    }
    // The accepted size is at least that of the list header, so each round moves forward and the
    // loop ends.
    offset += list.SignatureListSize;
  }
  return out;
}

// Only neighbours are grouped, so the entry order is kept: types A A B A give three lists.
// SignatureHeaderSize stays 0, and ParseSignatureLists reads the same entries back.
Bytes SignatureListBytes(const std::vector<SignatureEntry> &entries) {
  Bytes out;
  size_t i = 0;
  while (i < entries.size()) {
    size_t end = i;
    while (end < entries.size() && GuidEqual(entries[end].type, entries[i].type) &&
           entries[end].data.size() == entries[i].data.size())
      ++end;
    EFI_SIGNATURE_LIST list{};
    list.SignatureType = entries[i].type;
    list.SignatureSize = static_cast<UINT32>(EFI_SIGNATURE_DATA_HEADER_SIZE + entries[i].data.size());
    // Two entries with 32 bytes of data are 48 bytes each with their owner, so the list is 28 + 96
    // = 124 bytes.
    list.SignatureListSize = static_cast<UINT32>(sizeof(list) + (end - i) * list.SignatureSize);
    const auto *header = reinterpret_cast<const uint8_t *>(&list);
    out.insert(out.end(), header, header + sizeof(list));
    for (; i < end; ++i) {
      const auto *owner = reinterpret_cast<const uint8_t *>(&entries[i].owner);
      out.insert(out.end(), owner, owner + sizeof(EFI_GUID));
      out.insert(out.end(), entries[i].data.begin(), entries[i].data.end());
    }
  }
  return out;
}

std::optional<Bytes> ReadDatabaseBytes(std::span<const uint8_t> file, std::string *form, std::string *error) {
  // The plain form is tried first, and its message is kept for the final error in case the dump
  // form does not fit either.
  std::string asLists;
  if (ParseSignatureLists(file, &asLists)) {
    *form = "signature lists";
    return Bytes(file.begin(), file.end());
  }
  // efivarfs puts the variable's attributes first; a Secure Boot database
  // is non-volatile with boot-service and runtime access.
  constexpr uint32_t kDatabaseAttributes = 0x7;
  // The prefix must have the three low bits set and nothing above 0x7F: 0x27 passes, 0x3 and 0x107
  // do not. The length test comes first because the load needs four bytes.
  std::string asDump;
  if (file.size() >= 4 && (Load<uint32_t>(file.data()) & kDatabaseAttributes) == kDatabaseAttributes &&
      (Load<uint32_t>(file.data()) & ~0x7Fu) == 0 && ParseSignatureLists(file.subspan(4), &asDump)) {
    *form = fmt::format("efivarfs dump, attributes 0x{:X}", Load<uint32_t>(file.data()));
    return Bytes(file.begin() + 4, file.end());
  }
  *error = "neither signature lists (" + asLists + ") nor an efivarfs dump of them";
  return std::nullopt;
}

std::optional<Update> ReadUpdate(std::span<const uint8_t> file, const std::vector<SignatureEntry> *kek,
                                 std::string *error) {
  Update update;
  constexpr size_t kTime = sizeof(EFI_TIME);
  constexpr size_t kCertHeader = sizeof(WIN_CERTIFICATE_UEFI_GUID);
  // The size test comes first because the two loads need the full 40 bytes. The certificate type
  // sits 6 bytes into the header, after a 4-byte length and a 2-byte revision, and the GUID
  // follows at 8. A file that does not match is read as plain signature lists.
  const bool looksAuthenticated = file.size() >= kTime + kCertHeader &&
                                  Load<uint16_t>(file.data() + kTime + 6) == WIN_CERT_TYPE_EFI_GUID &&
                                  GuidEqual(Load<EFI_GUID>(file.data() + kTime + 8), EFI_CERT_TYPE_PKCS7_GUID);
  std::span<const uint8_t> lists = file;
  Pkcs7Ptr p7;
  if (looksAuthenticated) {
    update.authenticated = true;
    update.timeStamp = Load<EFI_TIME>(file.data());
    const uint32_t length = Load<uint32_t>(file.data() + kTime);
    // dwLength counts the 24-byte header with the certificate data.
    if (length < kCertHeader || length > file.size() - kTime) {
      *error = fmt::format(
          "the authentication header claims a {}-byte certificate, the file has {} bytes after the "
          "time stamp (a truncated file?)",
          length, file.size() - kTime);
      return std::nullopt;
    }
    // The lower bound just checked keeps this subtraction from wrapping. With a length of 1000 the
    // certificate data is 976 bytes at offset 40, and the lists begin at 1016.
    std::span<const uint8_t> certificate = file.subspan(kTime + kCertHeader, length - kCertHeader);
    lists = file.subspan(kTime + length);
    p7 = ParsePkcs7(certificate);
    if (!p7 || !PKCS7_type_is_signed(p7.get())) {
      *error = "the authentication header's certificate is not a PKCS#7 SignedData";
      return std::nullopt;
    }
    if (lists.empty()) {
      *error = "the authenticated variable carries no signature lists after its header";
      return std::nullopt;
    }
    // The signers are listed for information and do not decide anything; with none found the list
    // stays empty. The certificates belong to p7, so only the stack is freed.
    if (STACK_OF(X509) *signers = PKCS7_get0_signers(p7.get(), nullptr, 0)) {
      for (int i = 0; i < sk_X509_num(signers); ++i) {
        X509 *cert = sk_X509_value(signers, i);
        update.signers.push_back({NameText(X509_get_subject_name(cert)), NameText(X509_get_issuer_name(cert))});
      }
      sk_X509_free(signers);
    }
    ERR_clear_error();
  }
  std::string problem;
  auto entries = ParseSignatureLists(lists, &problem);
  if (!entries) {
    *error = (update.authenticated ? "the update's signature lists: " : "") + problem;
    return std::nullopt;
  }
  if (entries->empty()) {
    *error = "the update holds no signature lists";
    return std::nullopt;
  }
  update.entries = std::move(*entries);
  // Without a KEK, or for plain lists, kekVerified stays empty, which callers can tell apart from
  // a check that was made and failed.
  if (update.authenticated && kek != nullptr) {
    std::vector<X509 *> anchors;
    for (const SignatureEntry &e : *kek) {
      if (!GuidEqual(e.type, EFI_CERT_X509_GUID)) continue;
      const unsigned char *p = e.data.data();
      // Data that does not decode as a certificate is passed over, so one bad KEK entry does not
      // spoil the others.
      if (X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(e.data.size()))) anchors.push_back(cert);
    }
    update.kekVerified = false;
    if (anchors.empty()) update.kekProblem = "the KEK holds no X.509 certificate";
    // Updates are applied as an append write; the attribute may or may not
    // be part of what was signed, so both are tried.
    for (uint32_t attributes : {0x67u, 0x27u}) {
      // The attributes are part of the signed bytes, so each candidate needs its own buffer and
      // its own verification. The loop stops at the first match and records which value it was.
      if (anchors.empty() || !VerifiesTo(p7.get(), anchors, SignedBytes(update.timeStamp, attributes, lists))) continue;
      update.kekVerified = true;
      update.signedAttributes = attributes;
      break;
    }
    // Keeps the more specific reason when the KEK had no usable certificate.
    if (!*update.kekVerified && update.kekProblem.empty())
      update.kekProblem = "the signature does not verify to a KEK certificate over the dbx variable";
    // d2i_X509 created these for this function, and VerifiesTo has dropped its own references, so
    // this releases the last ones.
    for (X509 *cert : anchors) X509_free(cert);
  }
  return update;
}

// Two entries are the same when type and data agree; the owner is not compared, so a hash already
// present under another owner is not new. Looking in the result as well drops repeats within the
// update itself.
std::vector<SignatureEntry> NewEntries(const std::vector<SignatureEntry> &current,
                                       const std::vector<SignatureEntry> &update) {
  std::vector<SignatureEntry> out;
  auto holds = [](const std::vector<SignatureEntry> &list, const SignatureEntry &e) {
    for (const auto &x : list)
      if (GuidEqual(x.type, e.type) && x.data == e.data) return true;
    return false;
  };
  for (const SignatureEntry &e : update)
    if (!holds(current, e) && !holds(out, e)) out.push_back(e);
  return out;
}

std::string TimeText(const EFI_TIME &t) {
  // Looks at the date and time fields alone, so a time that has just a zone or nanoseconds set
  // also gives an empty text.
  if (t.Year == 0 && t.Month == 0 && t.Day == 0 && t.Hour == 0 && t.Minute == 0 && t.Second == 0) return "";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
}

}  // namespace bootsim::audit
