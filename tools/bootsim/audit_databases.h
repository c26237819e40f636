// The Secure Boot databases `bootsim audit` works on: signature lists read
// with every size checked, Linux efivarfs dumps, a distributed dbx update
// (an authenticated variable) taken apart and its signer checked, and the
// update applied as firmware appends to a database.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "uefi/uefi.h"

namespace bootsim::audit {

using Bytes = std::vector<uint8_t>;

struct SignatureEntry {
  EFI_GUID type{};
  EFI_GUID owner{};
  Bytes data;  // SignatureData, without the owner
};

// Every entry of a buffer of EFI_SIGNATURE_LISTs; nullopt with *error when a
// list's sizes do not fit the buffer or each other (a truncated file among
// them), so that no cut-off list passes for a shorter one.
std::optional<std::vector<SignatureEntry>> ParseSignatureLists(std::span<const uint8_t> bytes, std::string *error);
// One list per run of entries of the same type and size.
Bytes SignatureListBytes(const std::vector<SignatureEntry> &entries);

// A current database as a file holds it: signature lists as they are, or a
// Linux efivarfs dump, whose 4-byte attribute prefix is dropped. `form` says
// which it was.
std::optional<Bytes> ReadDatabaseBytes(std::span<const uint8_t> file, std::string *form, std::string *error);

struct UpdateSigner {
  std::string subject;
  std::string issuer;
};

struct Update {
  std::vector<SignatureEntry> entries;
  bool authenticated = false;  // an EFI_VARIABLE_AUTHENTICATION_2 header came first
  EFI_TIME timeStamp{};
  std::vector<UpdateSigner> signers;
  // With a KEK: whether the signature over the variable verifies to one of
  // its certificates, and the attributes it was made over.
  std::optional<bool> kekVerified;
  uint32_t signedAttributes = 0;
  std::string kekProblem;
};

// Signature lists, or an authenticated variable as distributed (EFI_TIME,
// WIN_CERTIFICATE_UEFI_GUID with a PKCS#7 SignedData bare or in a
// ContentInfo, the lists after it). A cut-off file is an error, never an
// empty update. `kek` (signature lists, may be empty) checks the signer of an
// authenticated one over the "dbx" variable of the image security database.
std::optional<Update> ReadUpdate(std::span<const uint8_t> file, const std::vector<SignatureEntry> *kek,
                                 std::string *error);

// The entries of `update` that `current` does not hold yet, in update order:
// what an append write adds, since duplicates are dropped.
std::vector<SignatureEntry> NewEntries(const std::vector<SignatureEntry> &current,
                                       const std::vector<SignatureEntry> &update);

// A name in OpenSSL's one-line form ("/CN=...").
std::string NameText(X509_NAME *name);

// "2025-06-30 12:00:00"; "" for an all-zero time.
std::string TimeText(const EFI_TIME &time);

}  // namespace bootsim::audit
