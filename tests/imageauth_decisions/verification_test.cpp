// Secure Boot verdicts of the verification handler on the simulated
// platform, with images signed by osslsigncode and timestamps made by a test
// time-stamping authority: hashes and signers in db and dbx, certificate-hash
// revocation with a time, malformed signature lists and certificate tables,
// an unreadable dbx, audit mode and the execution records.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>

#include <openssl/asn1.h>
#include <openssl/obj_mac.h>

#include "signing_keys.h"
#include "tools/imageauth_harness/image_digest.h"
#include "sim/image/pe_builder.h"

namespace decisions_test {
namespace {

// The action a refusal records once the image could be examined. Rows whose image cannot be
// measured expect EFI_IMAGE_EXECUTION_AUTH_UNTESTED instead, and the tests without a handler table
// or a signature service expect 13.
constexpr UINT32 SigFailed = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;

// Each certificate gets a list of its own because the entries of one signature list share a single
// SignatureSize, while DER certificates differ in length. The lists keep the argument order, which
// the DbAuthority tests rely on when they compute offsets.
Bytes Certs(std::initializer_list<const Bytes *> ders) {
  Bytes out;
  for (const Bytes *der : ders) {
    Bytes list = SignatureList(EFI_CERT_X509_GUID, {*der});
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

// A list header with chosen sizes and Body bytes after it.
Bytes RawList(const EFI_GUID &type, uint32_t listSize, uint32_t headerSize, uint32_t signatureSize, size_t body) {
  // The three sizes are stored as given and never compared with the body, so a caller can make
  // them disagree. The header takes 28 bytes (a 16-byte GUID and three 32-bit sizes), so a
  // consistent list with a 16-byte body has listSize 28 + 16.
  EFI_SIGNATURE_LIST header{type, listSize, headerSize, signatureSize};
  Bytes out(sizeof(header) + body, 0xA5);
  std::memcpy(out.data(), &header, sizeof(header));
  return out;
}

// Raw variable contents, filled by position: Databases{list, list} sets db and dbx and leaves dbt
// out. A member left at nullopt means LoadOnce never sets that variable, which differs from
// setting it to no bytes.
struct Databases {
  std::optional<Bytes> db = std::nullopt;
  std::optional<Bytes> dbx = std::nullopt;
  std::optional<Bytes> dbt = std::nullopt;
};

// For EFI_SUCCESS the other two members are not looked at and the load must add no record. For a
// refusal, listType names the algorithm of the image digest in the record: the one matched in dbx,
// SHA-256 where a signer or its chain is forbidden, SHA-512 where nothing accepted the image.
struct Expected {
  EFI_STATUS status;
  // The one record the load adds, or none.
  std::optional<UINT32> action;
  // When this is empty but action is set, the record must carry no signature list at all.
  std::optional<EFI_GUID> listType;
};

// Image and databases are functions of the keys, not bytes, because the table is built during
// static initialisation, while the keys are only fetched in the fixture's SetUp. The name becomes
// part of the test name, so it must be unique and free of spaces and punctuation.
struct VerdictCase {
  const char *name;
  std::function<Bytes(const SigningKeys &)> image;
  std::function<Databases(const SigningKeys &)> databases;
  Expected expected;
};

Bytes Unsigned(const SigningKeys &k) { return k.unsignedImage; }
Bytes Signed(const SigningKeys &k) { return k.signedImage; }

// A time is always written here, so 0 does not mean "no time" as it does in RevokedCertificate.
Bytes RevokedSigner(const SigningKeys &k, uint64_t at) {
  return SignatureList(EFI_CERT_X509_SHA256_GUID, {CertificateHashEntry(k.signerTbsSha256, TimeOf(at))});
}

// A certificate-hash list revoking Der: its to-be-signed hash, then an
// EFI_TIME (when the entry has room), then filler up to DataSize bytes.
Bytes RevokedCertificate(const Bytes &der, const EFI_GUID &type, int nid, size_t dataSize, uint64_t at) {
  // With at == 0 the time field stays all zero, which the rows using it expect to revoke at any
  // time.
  Bytes entry = CertificateHashEntry(TbsHash(der, nid), at == 0 ? EFI_TIME{} : TimeOf(at));
  // The entry starts as hash plus a 16-byte EFI_TIME, and resize either cuts or extends it. For
  // SHA-256 that is 32 + 16 = 48 bytes: 48 keeps it whole, 32 leaves only the hash, 56 adds eight
  // 0xEE bytes.
  entry.resize(dataSize, 0xEE);
  return SignatureList(type, {entry});
}

const Bytes &Tsa(const SigningKeys &k) { return k.tsaRootDer; }

// A WIN_CERT_TYPE_PKCS_SIGNED_DATA entry whose dwLength also covers Extra
// after the DER; padded to 8 bytes outside it.
Bytes PkcsEntryWith(const Bytes &der, const Bytes &extra) { return sim::WrapPkcs7(Concat({der, extra})); }

// The inner 8 is the WIN_CERTIFICATE header in front of the DER. A DER of 1001 bytes ends at 1009,
// one past a boundary, and needs 7 more. A DER of 1000 bytes ends at 1008, and the outer modulo
// turns the resulting 8 into 0.
size_t PaddingAfter(const Bytes &der) { return (8 - (8 + der.size()) % 8) % 8; }

// The first signature's DER alone, without the padding its signing tool put
// inside the entry.
Bytes FirstSignature(const Bytes &signedImage) {
  // The bytes of the whole entry after its header, possibly with trailing padding. The image must
  // carry at least one signature.
  Bytes signature = authtest::SignaturesOf(signedImage)[0];
  // ASN1_get_object moves p past the tag and length octets, so afterwards p minus the start of the
  // buffer is the size of the DER header.
  const unsigned char *p = signature.data();
  long length = 0;
  int tag = 0, xclass = 0;
  // Bit 0x80 of the result reports an encoding error, including a length that runs past the
  // buffer. Throwing keeps a bad signature from turning into a wrongly cut one.
  if (ASN1_get_object(&p, &length, &tag, &xclass, static_cast<long>(signature.size())) & 0x80) {
    throw std::runtime_error("signature is not DER");
  }
  // Header size plus content length is the whole DER object: a 4-byte header announcing 1500 bytes
  // of content gives 1504, and whatever follows is dropped.
  signature.resize(static_cast<size_t>(p - signature.data()) + static_cast<size_t>(length));
  return signature;
}

// A signature (chaining to root) whose DER leaves room before the 8-byte
// boundary, so that a byte there is inside the padding the rule allows.
Bytes PaddedSignature(const SigningKeys &k) {
  // The candidates differ in size, so one of them is likely to end off a boundary. Callers attach
  // the result to unsignedImage, so each candidate has to be a signature over that same image.
  for (const Bytes *image : {&k.signedImage, &k.stampedBefore, &k.stampedAt, &k.stampedAfter, &k.caSignedImage}) {
    Bytes der = FirstSignature(*image);
    if (PaddingAfter(der) != 0) return der;
  }
  // Failing loudly matters here: with no room for padding, the zero-padding row would add nothing
  // and the non-zero-byte row would test a byte past the boundary, not one inside the padding.
  throw std::runtime_error("every test signature ends on an 8-byte boundary");
}

// Throughout the table k.digest is indexed by algorithm: 0 is SHA-1, 1 is SHA-256, 2 is SHA-384
// and 3 is SHA-512. A row that expects a refusal usually leaves one thing in the databases that
// would accept the image, so that the refusal can be traced to the single item under test.
const VerdictCase VerdictCases[] = {
    // ---- digests of an unsigned image
    {"UnsignedHashInDb",
     Unsigned,
     [](const SigningKeys &k) { return Databases{SignatureList(EFI_CERT_SHA256_GUID, {k.digest[1]})}; },
     {EFI_SUCCESS, std::nullopt, std::nullopt}},
    {"UnsignedSha512InDb",
     Unsigned,
     [](const SigningKeys &k) { return Databases{SignatureList(EFI_CERT_SHA512_GUID, {k.digest[3]})}; },
     {EFI_SUCCESS, std::nullopt, std::nullopt}},
    {"UnsignedHashInDbAndDbx",
     Unsigned,
     [](const SigningKeys &k) {
       // The same digest allows the image through db and forbids it through dbx; dbx has to win.
       Bytes list = SignatureList(EFI_CERT_SHA256_GUID, {k.digest[1]});
       return Databases{list, list};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA256_GUID}},
    {"UnsignedInNeither",
     Unsigned,
     [](const SigningKeys &k) { return Databases{Certs({&k.rootDer})}; },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA512_GUID}},
    {"Sha1DigestNeverMatchesHashEntries",
     Unsigned,
     [](const SigningKeys &k) { return Databases{SignatureList(EFI_CERT_SHA1_GUID, {k.digest[0]})}; },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA512_GUID}},
    // ---- signers
    {"SignerIssuerInDb",
     Signed,
     [](const SigningKeys &k) { return Databases{Certs({&k.rootDer})}; },
     {EFI_SUCCESS, std::nullopt, std::nullopt}},
    {"SignerItselfInDb",
     Signed,
     [](const SigningKeys &k) { return Databases{Certs({&k.signerDer})}; },
     {EFI_SUCCESS, std::nullopt, std::nullopt}},
    {"UnrelatedDb",
     Signed,
     [](const SigningKeys &k) { return Databases{Certs({&k.unrelatedDer})}; },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA512_GUID}},
    {"SignerInDbSha384InDbx",
     Signed,
     [](const SigningKeys &k) {
       // The signer is acceptable through its root, but the image's SHA-384 digest is checked
       // against dbx as well, and the record names the algorithm that matched.
       return Databases{Certs({&k.rootDer}), SignatureList(EFI_CERT_SHA384_GUID, {k.digest[2]})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA384_GUID}},
    {"SignerCertificateInDbx",
     Signed,
     [](const SigningKeys &k) {
       // The signer's own entry in dbx outweighs its issuer in db. The record's list type is that
       // of the image digest, not the X.509 type of the dbx list that matched.
       return Databases{Certs({&k.rootDer}), Certs({&k.signerDer})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA256_GUID}},
    {"UnknownFirstDbListThenSigner",
     Signed,
     [](const SigningKeys &k) {
       // The unknown list holds two entries of 16 + 256 bytes, 28 + 2 * 272 = 572 bytes in all.
       // The walk must step over exactly that much to find the root behind it.
       return Databases{
           Concat({SignatureList(EFI_CERT_RSA2048_GUID, {Bytes(256, 0x11), Bytes(256, 0x22)}), Certs({&k.rootDer})})};
     },
     {EFI_SUCCESS, std::nullopt, std::nullopt}},
    // ---- signature lists with sizes that cannot be walked (and MalformedListTest)
    {"ListLongerThanTheVariableEndsTheWalk",
     Signed,
     [](const SigningKeys &k) {
       // The first list really occupies 28 + 16 = 44 bytes but claims nearly 4 GB. The root placed
       // right behind it would accept the image, so a refusal shows that the walk did not go on to
       // it.
       return Databases{Concat({RawList(EFI_CERT_RSA2048_GUID, 0xFFFFFFF0, 0, 16, 16), Certs({&k.rootDer})})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA512_GUID}},
    {"ZeroLengthListEndsTheWalk",
     Signed,
     [](const SigningKeys &k) {
       // A walk advancing by a list size of zero would stay on the same header for ever. It has to
       // stop, and so never sees the root that follows.
       return Databases{Concat({RawList(EFI_CERT_X509_GUID, 0, 0, 16, 0), Certs({&k.rootDer})})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA512_GUID}},
    {"TruncatedListHeader",
     Unsigned,
     [](const SigningKeys &k) {
       Bytes db = SignatureList(EFI_CERT_SHA256_GUID, {k.digest[1]});
       // Twenty bytes hold the type GUID and the list size, but the other two size fields of the
       // 28-byte header are missing, so they must not be read.
       db.resize(20);
       return Databases{db};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA512_GUID}},
    // ---- certificate-hash revocation with a time
    {"RevokedSignerTimestampedBefore",
     [](const SigningKeys &k) { return k.stampedBefore; },
     [](const SigningKeys &k) {
       // Acceptance needs all three databases: the root in db for the signer, a revocation time
       // later than the stamp in dbx, and the authority's root in dbt so that the stamp counts.
       return Databases{Certs({&k.rootDer}), RevokedSigner(k, RevocationTime), Certs({&k.tsaRootDer})};
     },
     {EFI_SUCCESS, std::nullopt, std::nullopt}},
    {"RevokedSignerTimestampedAt",
     [](const SigningKeys &k) { return k.stampedAt; },
     [](const SigningKeys &k) {
       // A stamp equal to the revocation time is already too late: only a strictly earlier one
       // saves the signature.
       return Databases{Certs({&k.rootDer}), RevokedSigner(k, RevocationTime), Certs({&k.tsaRootDer})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA256_GUID}},
    {"RevokedSignerTimestampedAfter",
     [](const SigningKeys &k) { return k.stampedAfter; },
     [](const SigningKeys &k) {
       return Databases{Certs({&k.rootDer}), RevokedSigner(k, RevocationTime), Certs({&k.tsaRootDer})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA256_GUID}},
    {"RevokedSignerWithoutTimestamp",
     Signed,
     [](const SigningKeys &k) {
       // Without a timestamp nothing shows when the image was signed, so a revocation that carries
       // a time applies in full.
       return Databases{Certs({&k.rootDer}), RevokedSigner(k, RevocationTime), Certs({&k.tsaRootDer})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA256_GUID}},
    {"RevokedSignerTimestampNotTrustedByDbt",
     [](const SigningKeys &k) { return k.stampedBefore; },
     [](const SigningKeys &k) {
       // The stamp itself is early enough, but the only certificate in dbt is not its authority,
       // so it is treated like a missing stamp.
       return Databases{Certs({&k.rootDer}), RevokedSigner(k, RevocationTime), Certs({&k.unrelatedDer})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA256_GUID}},
    {"RevokedSignerWithoutRevocationTime",
     [](const SigningKeys &k) { return k.stampedBefore; },
     [](const SigningKeys &k) {
       // An all-zero time means revoked at all times, so even an early stamp trusted through dbt
       // does not help.
       return Databases{Certs({&k.rootDer}),
                        SignatureList(EFI_CERT_X509_SHA256_GUID, {CertificateHashEntry(k.signerTbsSha256, EFI_TIME{})}),
                        Certs({&k.tsaRootDer})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA256_GUID}},
    // ---- certificate tables
    {"ReattachedSignatureStillVerifies",
     [](const SigningKeys &k) {
       // Baseline for the rows that build their own tables: moving a signature onto the unsigned
       // image still verifies, because the Authenticode digest leaves out the checksum, the
       // security directory entry and the certificate table. Refusals in the rows below therefore
       // come from the table's shape.
       return AttachCertificateTable(k.unsignedImage, sim::WrapPkcs7(authtest::SignaturesOf(k.signedImage)[0]));
     },
     [](const SigningKeys &k) { return Databases{Certs({&k.rootDer})}; },
     {EFI_SUCCESS, std::nullopt, std::nullopt}},
    {"LastEntryOverrunsTheDirectory",
     [](const SigningKeys &k) {
       Bytes table = sim::WrapPkcs7(authtest::SignaturesOf(k.signedImage)[0]);
       // The entry claims 0x100 bytes while only 16 remain in the table. The valid signature in
       // front of it must not rescue the image.
       Bytes overrun = {0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};  // dwLength 0x100
       table.insert(table.end(), overrun.begin(), overrun.end());
       return AttachCertificateTable(k.unsignedImage, table);
     },
     [](const SigningKeys &k) { return Databases{Certs({&k.rootDer})}; },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA512_GUID}},
    {"EntryLengthNearFourGigabytes",
     [](const SigningKeys &k) {
       Bytes table = sim::WrapPkcs7(authtest::SignaturesOf(k.signedImage)[0]);
       // Little-endian dwLength 0xFFFFFFF8, already a multiple of 8. Added to a 32-bit offset it
       // would wrap and move the walk 8 bytes backwards, so it has to be compared with the bytes
       // that remain.
       Bytes huge = {0xF8, 0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x02, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
       table.insert(table.end(), huge.begin(), huge.end());
       return AttachCertificateTable(k.unsignedImage, table);
     },
     [](const SigningKeys &k) { return Databases{Certs({&k.rootDer})}; },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA512_GUID}},
    {"UnknownEntryTypeIsSteppedOver",
     [](const SigningKeys &k) {
       // An entry with consistent sizes: dwLength 0x10 covers the 8-byte header and 8 bytes of
       // payload, with revision 0x0200 and type 0x1234. The signature after it starts at offset
       // 16, on an 8-byte boundary.
       Bytes table = {0x10, 0x00, 0x00, 0x00, 0x00, 0x02, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0};
       Bytes signature = sim::WrapPkcs7(authtest::SignaturesOf(k.signedImage)[0]);
       table.insert(table.end(), signature.begin(), signature.end());
       return AttachCertificateTable(k.unsignedImage, table);
     },
     [](const SigningKeys &k) { return Databases{Certs({&k.rootDer})}; },
     {EFI_SUCCESS, std::nullopt, std::nullopt}},
    {"SecurityDirectoryPastTheFile",
     [](const SigningKeys &k) {
       Bytes image = k.signedImage;
       // The directory still describes the full table, so its range now ends 8 bytes past the
       // file. The record expected here carries no digest and no list.
       image.resize(image.size() - 8);
       return image;
     },
     [](const SigningKeys &k) { return Databases{Certs({&k.rootDer})}; },
     {EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_UNTESTED, std::nullopt}},
    {"TeImageIsNotVerifiable",
     [](const SigningKeys &) {
       // A TE image has a reduced header without a security directory. It is refused as untested,
       // again with no list in the record.
       return sim::PeBuilder().Kind(sim::PeKind::Te).AddSection(".text", Bytes(0x200, 0xC3)).Build();
     },
     [](const SigningKeys &) { return Databases{}; },
     {EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_UNTESTED, std::nullopt}},
    {"UefiGuidPkcs7EntryVerifies",
     [](const SigningKeys &k) {
       // The same DER as in a plain PKCS#7 entry, but wrapped in the GUID-typed form. The stripped
       // DER is used so that no padding from the signing tool ends up in the payload.
       return AttachCertificateTable(
           k.unsignedImage, sim::WrapUefiGuidCertificate(EFI_CERT_TYPE_PKCS7_GUID, FirstSignature(k.signedImage)));
     },
     [](const SigningKeys &k) { return Databases{Certs({&k.rootDer})}; },
     {EFI_SUCCESS, std::nullopt, std::nullopt}},
    {"UefiGuidEntryOfAnotherTypeIsNoSignature",
     [](const SigningKeys &k) {
       // The payload is a valid signature, but the GUID says it is something else. It must not be
       // tried as PKCS#7, so the image is judged by its digests alone and found in no database.
       return AttachCertificateTable(k.unsignedImage, sim::WrapUefiGuidCertificate(EFI_CERT_TYPE_RSA2048_SHA256_GUID,
                                                                                   FirstSignature(k.signedImage)));
     },
     [](const SigningKeys &k) { return Databases{Certs({&k.rootDer})}; },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA512_GUID}},
    // ---- bytes inside a WIN_CERTIFICATE after the signature's DER
    {"ZeroPaddingToTheBoundaryInsideTheEntry",
     [](const SigningKeys &k) {
       // Here dwLength counts the zeros too: a DER of 1001 bytes gets 7 of them and dwLength
       // becomes 8 + 1001 + 7 = 1016.
       Bytes der = PaddedSignature(k);
       return AttachCertificateTable(k.unsignedImage, PkcsEntryWith(der, Bytes(PaddingAfter(der), 0)));
     },
     [](const SigningKeys &k) { return Databases{Certs({&k.rootDer})}; },
     {EFI_SUCCESS, std::nullopt, std::nullopt}},
    {"ZeroBytesPastTheBoundary",
     [](const SigningKeys &k) {
       Bytes der = FirstSignature(k.signedImage);
       // One full 8-byte unit more than alignment needs, so 15 zeros after a DER of 1001 bytes.
       // All are zero, so only their number can cause the refusal.
       return AttachCertificateTable(k.unsignedImage, PkcsEntryWith(der, Bytes(PaddingAfter(der) + 8, 0)));
     },
     [](const SigningKeys &k) { return Databases{Certs({&k.rootDer})}; },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA512_GUID}},
    {"NonZeroByteInThePadding",
     [](const SigningKeys &k) {
       // PaddedSignature guarantees that this byte falls inside the allowed padding, so the
       // refusal is due to its value and not to its position.
       return AttachCertificateTable(k.unsignedImage, PkcsEntryWith(PaddedSignature(k), {0x01}));
     },
     [](const SigningKeys &k) { return Databases{Certs({&k.rootDer})}; },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA512_GUID}},
    {"PayloadAppendedAfterTheDer",
     [](const SigningKeys &k) {
       Bytes der = FirstSignature(k.signedImage);
       // Data placed here lies outside both the image digest and the signed DER, so a change to it
       // would go unnoticed unless the entry is refused.
       return AttachCertificateTable(k.unsignedImage, PkcsEntryWith(der, Bytes(4096, 0x90)));
     },
     [](const SigningKeys &k) { return Databases{Certs({&k.rootDer})}; },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA512_GUID}},
    // ---- two signatures: one accepted by db, the other's signer forbidden
    {"AcceptedThenForbiddenSignature",
     [](const SigningKeys &k) {
       // Both signers chain to the root in db and only the second is in dbx. In this order, a
       // check that stopped at the first accepted signature would let the image through.
       return AttachCertificateTable(k.unsignedImage, Concat({sim::WrapPkcs7(FirstSignature(k.signedImage)),
                                                              sim::WrapPkcs7(FirstSignature(k.caSignedImage))}));
     },
     [](const SigningKeys &k) {
       return Databases{Certs({&k.rootDer}), Certs({&k.caSignerDer})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA256_GUID}},
    {"ForbiddenThenAcceptedSignature",
     [](const SigningKeys &k) {
       // The opposite order catches the other mistake: a later accepted signature overwriting the
       // earlier refusal.
       return AttachCertificateTable(k.unsignedImage, Concat({sim::WrapPkcs7(FirstSignature(k.caSignedImage)),
                                                              sim::WrapPkcs7(FirstSignature(k.signedImage))}));
     },
     [](const SigningKeys &k) {
       return Databases{Certs({&k.rootDer}), Certs({&k.caSignerDer})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA256_GUID}},
    // ---- SHA-1 image digests: matched in dbx, never in db
    {"Sha1SignedDigestInDbx",
     [](const SigningKeys &k) { return k.sha1SignedImage; },
     [](const SigningKeys &k) {
       // SHA-1 is one-sided: the digest counts when it forbids, as here, but the same entry in db
       // does not allow an image.
       return Databases{Certs({&k.rootDer}), SignatureList(EFI_CERT_SHA1_GUID, {k.digest[0]})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA1_GUID}},
    {"Sha1SignedSignerInDb",
     [](const SigningKeys &k) { return k.sha1SignedImage; },
     [](const SigningKeys &k) { return Databases{Certs({&k.rootDer})}; },
     {EFI_SUCCESS, std::nullopt, std::nullopt}},
    {"Sha1SignedDigestInDbOnly",
     [](const SigningKeys &k) { return k.sha1SignedImage; },
     [](const SigningKeys &k) { return Databases{SignatureList(EFI_CERT_SHA1_GUID, {k.digest[0]})}; },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA512_GUID}},
    // ---- revocation of the chain above the signer: a carried CA, the root in db
    {"CarriedCaCertificateHashInDbx",
     [](const SigningKeys &k) { return k.caSignedImage; },
     [](const SigningKeys &k) {
       // The intermediate CA is in neither db nor dbx as a certificate; it is found in the
       // signature, and only its hash is forbidden. The 48 bytes are a 32-byte hash plus a zero
       // EFI_TIME.
       return Databases{Certs({&k.rootDer}), RevokedCertificate(k.caDer, EFI_CERT_X509_SHA256_GUID, NID_sha256, 48, 0)};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA256_GUID}},
    {"RootCertificateInDbx",
     Signed,
     [](const SigningKeys &k) {
       // The same certificate is both the trust anchor and forbidden, and the ban has to win.
       return Databases{Certs({&k.rootDer}), Certs({&k.rootDer})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA256_GUID}},
    {"RootSha256HashInDbx",
     Signed,
     [](const SigningKeys &k) {
       return Databases{Certs({&k.rootDer}),
                        RevokedCertificate(k.rootDer, EFI_CERT_X509_SHA256_GUID, NID_sha256, 48, 0)};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA256_GUID}},
    {"RootSha384HashInDbx",
     Signed,
     [](const SigningKeys &k) {
       // The unrelated certificate comes first in db and dbx, so a check that looked only at the
       // first entry of either would miss the root. The sizes are hash plus time: 64 + 16 for
       // SHA-512 and 48 + 16 for SHA-384.
       return Databases{Certs({&k.unrelatedDer, &k.rootDer}),
                        Concat({RevokedCertificate(k.unrelatedDer, EFI_CERT_X509_SHA512_GUID, NID_sha512, 80, 0),
                                RevokedCertificate(k.rootDer, EFI_CERT_X509_SHA384_GUID, NID_sha384, 64, 0)})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA256_GUID}},
    {"CaAnchorInDbHashInDbx",
     [](const SigningKeys &k) { return k.caSignedImage; },
     [](const SigningKeys &k) {
       // Trust ends at the intermediate CA, which is itself the db entry, so the anchor has to be
       // checked against dbx even though it is not a root.
       return Databases{Certs({&k.caDer}), RevokedCertificate(k.caDer, EFI_CERT_X509_SHA512_GUID, NID_sha512, 80, 0)};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA256_GUID}},
    {"OtherCertificateHashesLeaveTheRoot",
     Signed,
     [](const SigningKeys &k) {
       // Counterpart to the rows above: a certificate hash in dbx affects only chains that contain
       // that certificate.
       return Databases{Certs({&k.rootDer}),
                        RevokedCertificate(k.unrelatedDer, EFI_CERT_X509_SHA256_GUID, NID_sha256, 48, 0)};
     },
     {EFI_SUCCESS, std::nullopt, std::nullopt}},
    {"RootRevokedAfterTheTimestamp",
     [](const SigningKeys &k) { return k.stampedBefore; },
     [](const SigningKeys &k) {
       // A trusted earlier stamp protects against revocation of a certificate above the signer
       // just as it does for the signer itself.
       return Databases{Certs({&k.rootDer}),
                        RevokedCertificate(k.rootDer, EFI_CERT_X509_SHA256_GUID, NID_sha256, 48, RevocationTime),
                        Certs({&Tsa(k)})};
     },
     {EFI_SUCCESS, std::nullopt, std::nullopt}},
    {"RootRevokedBeforeTheTimestamp",
     [](const SigningKeys &k) { return k.stampedAfter; },
     [](const SigningKeys &k) {
       return Databases{Certs({&k.rootDer}),
                        RevokedCertificate(k.rootDer, EFI_CERT_X509_SHA256_GUID, NID_sha256, 48, RevocationTime),
                        Certs({&Tsa(k)})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA256_GUID}},
    // ---- dbt holds timestamp authorities only
    {"DigestInDbtIsNoTimestamp",
     Signed,
     [](const SigningKeys &k) {
       // The image has no timestamp, and its own digest in dbt must not be taken as evidence of
       // when it was signed.
       return Databases{Certs({&k.rootDer}), RevokedSigner(k, RevocationTime),
                        SignatureList(EFI_CERT_SHA256_GUID, {k.digest[1]})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA256_GUID}},
    {"TimestampNotFromDbtBesideADigest",
     [](const SigningKeys &k) { return k.stampedBefore; },
     [](const SigningKeys &k) {
       // The stamp is early enough, but dbt offers only a digest of the image and an unrelated
       // certificate, and neither vouches for the authority that made it.
       return Databases{Certs({&k.rootDer}), RevokedSigner(k, RevocationTime),
                        Concat({SignatureList(EFI_CERT_SHA256_GUID, {k.digest[1]}), Certs({&k.unrelatedDer})})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA256_GUID}},
};

// Certificate-hash entries of every size a dbx may hold for the signer of an
// image timestamped an hour before RevocationTime: the hash alone revokes at
// all times, extra bytes after the time are ignored, a short hash is a list
// that cannot be walked.
struct RevocationEntryCase {
  const char *name;
  EFI_GUID type;
  // Has to name the same hash as type, since the entry's hash is computed with it.
  int nid;
  // Size of the entry without the 16-byte owner GUID that precedes it in the list.
  size_t dataSize;
  // Seconds since 1970, or 0 for a time field left all zero.
  uint64_t revokedAt;
  EFI_STATUS expected;
};

// The stamp is at RevocationTime - 3600, so RevocationTime lies after it and RevocationTime - 7200
// an hour before it. With 40 bytes only half of the 16-byte time is left, so it cannot be read and
// the entry revokes outright, although the full time would have spared the image.
const RevocationEntryCase RevocationEntryCases[] = {
    {"Sha256HashOnly", EFI_CERT_X509_SHA256_GUID, NID_sha256, 32, 0, EFI_ACCESS_DENIED},
    {"Sha256WithTimeAfterTheStamp", EFI_CERT_X509_SHA256_GUID, NID_sha256, 48, RevocationTime, EFI_SUCCESS},
    {"Sha256WithTimeBeforeTheStamp", EFI_CERT_X509_SHA256_GUID, NID_sha256, 48, RevocationTime - 7200,
     EFI_ACCESS_DENIED},
    {"Sha256TimeAndMoreAfterTheStamp", EFI_CERT_X509_SHA256_GUID, NID_sha256, 56, RevocationTime, EFI_SUCCESS},
    {"Sha256TimeAndMoreBeforeTheStamp", EFI_CERT_X509_SHA256_GUID, NID_sha256, 56, RevocationTime - 7200,
     EFI_ACCESS_DENIED},
    {"Sha256HashAndPartOfATime", EFI_CERT_X509_SHA256_GUID, NID_sha256, 40, RevocationTime, EFI_ACCESS_DENIED},
    {"Sha256ShorterThanTheHash", EFI_CERT_X509_SHA256_GUID, NID_sha256, 31, 0, EFI_ACCESS_DENIED},
    {"Sha384HashOnly", EFI_CERT_X509_SHA384_GUID, NID_sha384, 48, 0, EFI_ACCESS_DENIED},
    {"Sha384WithTimeAfterTheStamp", EFI_CERT_X509_SHA384_GUID, NID_sha384, 64, RevocationTime, EFI_SUCCESS},
    {"Sha512HashOnly", EFI_CERT_X509_SHA512_GUID, NID_sha512, 64, 0, EFI_ACCESS_DENIED},
    {"Sha512TimeAndMoreBeforeTheStamp", EFI_CERT_X509_SHA512_GUID, NID_sha512, 96, RevocationTime - 7200,
     EFI_ACCESS_DENIED},
};

// The test keys, or a skip when the signing tools are missing.
template <typename Base>
class KeyedTest : public Base {
 protected:
  // GTEST_SKIP in SetUp also keeps the test body from running, so bodies may use keys_ without
  // checking it. The SetUp of Base is not called.
  void SetUp() override {
    std::string why;
    keys_ = Keys(&why);
    if (keys_ == nullptr) GTEST_SKIP() << why;
  }
  // Set by SetUp and not freed by the fixture.
  const SigningKeys *keys_ = nullptr;
};

// Everything a test needs after the Machine is gone. The image path is turned into text because
// the device path it came from belongs to the simulated machine.
struct LoadResult {
  EFI_STATUS status;
  std::vector<ExecutionRecord> records;
  std::string path;  // of the image, as text
};

// One image from a fixed disk on a machine booted to verification with
// these databases.
LoadResult LoadOnce(const Databases &dbs, const Bytes &image, uint8_t auditMode = 0) {
  // A new machine for each load, so the records returned come from this image alone.
  Machine m;
  // Variables are written before Start so that they are in place for the whole boot. Secure Boot
  // itself is left at the machine's default.
  if (dbs.db) m.SetDatabase(u"db", *dbs.db);
  if (dbs.dbx) m.SetDatabase(u"dbx", *dbs.dbx);
  if (dbs.dbt) m.SetDatabase(u"dbt", *dbs.dbt);
  if (auditMode != 0) m.SetAuditMode(auditMode);
  // Start, EndOfDxe and Arm have to run in this order before an image is handed over;
  // VerificationTest::Boot follows the same sequence.
  m.Start();
  m.EndOfDxe();
  m.Arm();
  EFI_DEVICE_PATH_PROTOCOL *file = m.FixedDiskFile();
  EFI_STATUS status = m.Authenticate(file, image);
  return {status, m.Records(), sim::dp::ToText(file)};
}

using VerdictTest = KeyedTest<::testing::TestWithParam<VerdictCase>>;

TEST_P(VerdictTest, DecisionAndRecord) {
  const VerdictCase &c = GetParam();
  // Image and databases are built from the same keys object, so digests and certificates in the
  // lists belong to the image being loaded.
  Bytes image = c.image(*keys_);
  LoadResult load = LoadOnce(c.databases(*keys_), image);
  EXPECT_EQ(load.status, c.expected.status);
  const std::vector<ExecutionRecord> &records = load.records;
  if (c.expected.status == EFI_SUCCESS) {
    // An accepted image must leave no trace in the execution records.
    EXPECT_TRUE(records.empty());
    return;
  }
  // Stops the test here if the count is wrong, since everything below reads records[0].
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].path, load.path);
  EXPECT_FALSE(records[0].name.empty());
  if (c.expected.action) {
    EXPECT_EQ(records[0].action, *c.expected.action);
  }
  if (c.expected.listType) {
    ASSERT_TRUE(records[0].hasList);
    EXPECT_EQ(sim::dp::GuidText(records[0].listType), sim::dp::GuidText(*c.expected.listType));
    // The digest recorded is the image's own, of the list's algorithm.
    unsigned index = GuidEqual(*c.expected.listType, EFI_CERT_SHA1_GUID)     ? 0
                     : GuidEqual(*c.expected.listType, EFI_CERT_SHA256_GUID) ? 1
                     : GuidEqual(*c.expected.listType, EFI_CERT_SHA384_GUID) ? 2
                                                                             : 3;
    // A type other than the three compared above falls through to index 3, SHA-512. For signed
    // images this holds too, because attaching a signature does not change the digest.
    EXPECT_EQ(records[0].data, keys_->digest[index]);
  } else if (c.expected.action) {
    // Reached by rows that expect an action without a list type, such as the image cut short.
    EXPECT_FALSE(records[0].hasList);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, VerdictTest, ::testing::ValuesIn(VerdictCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Works on its own copy, so the list passed in stays whole.
Bytes Truncated(Bytes bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

// Signature lists whose sizes do not describe whole entries inside them.
struct ListShape {
  const char *name;
  // Plain bytes, since none of these shapes depends on the keys.
  Bytes list;
};

// Each shape breaks one relation between the sizes. Entries start with a 16-byte owner. 28 +
// 0xFFFFFFF0 wraps to 12 in 32 bits and would look small. A body of 400 bytes holds one 272-byte
// entry and 128 left over. The last rows but one are consistent in themselves but too short or too
// long for their type: a SHA-256 entry needs 16 + 32 bytes, not 36, and a SHA-384 certificate hash
// at least 48 bytes after the owner, not 47.
const ListShape MalformedLists[] = {
    {"ListSizeZero", RawList(EFI_CERT_X509_GUID, 0, 0, 16, 0)},
    {"ListSizeBelowItsHeader", RawList(EFI_CERT_X509_GUID, 27, 0, 16, 0)},
    {"ListSizeAllOnes", RawList(EFI_CERT_X509_GUID, 0xFFFFFFFF, 0, 16, 16)},
    {"ListPastTheVariable", RawList(EFI_CERT_SHA256_GUID, 0x100000, 0, 48, 48)},
    {"HeaderPastTheBody", RawList(EFI_CERT_X509_GUID, 28 + 16, 17, 16, 16)},
    {"HeaderSizeNearFourGigabytes", RawList(EFI_CERT_X509_GUID, 28 + 16, 0xFFFFFFF0, 16, 16)},
    {"EntrySizeZero", RawList(EFI_CERT_X509_GUID, 28 + 16, 0, 0, 16)},
    {"EntrySizeBelowItsOwner", RawList(EFI_CERT_X509_GUID, 28 + 16, 0, 8, 16)},
    {"BodyNotWholeEntries", RawList(EFI_CERT_RSA2048_GUID, 28 + 400, 0, 16 + 256, 400)},
    {"Sha256ListOfSha1Entries", RawList(EFI_CERT_SHA256_GUID, 28 + 36, 0, 16 + 20, 36)},
    {"Sha1ListOfSha256Entries", RawList(EFI_CERT_SHA1_GUID, 28 + 48, 0, 16 + 32, 48)},
    {"CertificateHashShorterThanItsHash", RawList(EFI_CERT_X509_SHA384_GUID, 28 + 63, 0, 16 + 47, 63)},
    {"TruncatedListHeader", Truncated(RawList(EFI_CERT_SHA256_GUID, 28 + 48, 0, 48, 48), 20)},
};

class MalformedListTest : public KeyedTest<::testing::TestWithParam<ListShape>> {
 protected:
  // Returns the status so that calls fit into EXPECT_EQ, and leaves the records in records_,
  // replacing those of the previous call.
  EFI_STATUS Load(const Databases &dbs, const Bytes &image) {
    LoadResult load = LoadOnce(dbs, image);
    records_ = load.records;
    return load.status;
  }
  std::vector<ExecutionRecord> records_;
};

// A dbx that cannot be walked refuses like an unreadable one: whatever it
// forbids after the bad list (or nothing at all), db does not overrule it.
TEST_P(MalformedListTest, InDbxRefusesTheImage) {
  const Bytes &bad = GetParam().list;
  const SigningKeys &k = *keys_;
  // Accepts the signed image through the root and the unsigned one through its digest, so only the
  // bad dbx can cause a refusal.
  Bytes db = Concat({Certs({&k.rootDer}), SignatureList(EFI_CERT_SHA256_GUID, {k.digest[1]})});
  // The name hides the fixture's Load method inside this test, which is why the call below is
  // written this->Load. The image is held by reference to the keys' own copy.
  struct Load {
    const char *what;
    const Bytes &image;
    Bytes dbx;
  };
  // Alone, the bad list forbids nothing that could be found. In the other two loads an entry that
  // really forbids the image follows it, out of the walk's reach.
  for (const Load &load :
       {Load{"alone", k.unsignedImage, bad},
        Load{"before the digest", k.unsignedImage, Concat({bad, SignatureList(EFI_CERT_SHA256_GUID, {k.digest[1]})})},
        Load{"before the signer", k.signedImage, Concat({bad, Certs({&k.signerDer})})}}) {
    SCOPED_TRACE(load.what);
    EXPECT_EQ(this->Load(Databases{db, load.dbx}, load.image), EFI_ACCESS_DENIED);
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].action, SigFailed);
    // The record is the same for all three loads, because the signed and the unsigned image share
    // one SHA-256 digest.
    EXPECT_EQ(sim::dp::GuidText(records_[0].listType), sim::dp::GuidText(EFI_CERT_SHA256_GUID));
    EXPECT_EQ(records_[0].data, k.digest[1]);
  }
}

// In db and dbt a bad list only ends trust: what came before it still counts.
TEST_P(MalformedListTest, InDbOrDbtEndsTrust) {
  const Bytes &bad = GetParam().list;
  const SigningKeys &k = *keys_;
  // The two orders show where the walk ends: behind the bad list the root is not reached, in front
  // of it the root has already been found.
  EXPECT_EQ(Load(Databases{Concat({bad, Certs({&k.rootDer})})}, k.signedImage), EFI_ACCESS_DENIED);
  EXPECT_EQ(Load(Databases{Concat({Certs({&k.rootDer}), bad})}, k.signedImage), EFI_SUCCESS);
  Bytes revoked = RevokedSigner(k, RevocationTime);
  // The same pair for dbt. The stamp precedes the revocation, so the outcome depends only on
  // whether the authority's root is reached.
  EXPECT_EQ(Load(Databases{Certs({&k.rootDer}), revoked, Concat({bad, Certs({&k.tsaRootDer})})}, k.stampedBefore),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(Load(Databases{Certs({&k.rootDer}), revoked, Concat({Certs({&k.tsaRootDer}), bad})}, k.stampedBefore),
            EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Shapes, MalformedListTest, ::testing::ValuesIn(MalformedLists),
                         [](const auto &info) { return std::string(info.param.name); });

// A list of a type the verifier does not know, with sane sizes, is passed
// over in every database.
TEST_F(MalformedListTest, UnknownTypeWithSaneSizesIsSkipped) {
  // This fixture is parameterised but the test is a plain TEST_F, so GetParam must not be called
  // here.
  const SigningKeys &k = *keys_;
  // Two entries of 272 bytes, sizes that fit together, so only the type is unfamiliar.
  Bytes unknown = SignatureList(EFI_CERT_RSA2048_GUID, {Bytes(256, 0x11), Bytes(256, 0x22)});
  // In dbx an unknown type must not refuse the image, unlike a list that cannot be walked.
  EXPECT_EQ(Load(Databases{Certs({&k.rootDer}), unknown}, k.signedImage), EFI_SUCCESS);
  // The unknown list stands in front of the digest in db and alone in dbx. Passing needs it to be
  // skipped in both.
  EXPECT_EQ(
      Load(Databases{Concat({unknown, SignatureList(EFI_CERT_SHA256_GUID, {k.digest[1]})}), unknown}, k.unsignedImage),
      EFI_SUCCESS);
  // In dbt it stands in front of the authority's root, which still has to be found for the early
  // stamp to count.
  EXPECT_EQ(
      Load(Databases{Certs({&k.rootDer}), RevokedSigner(k, RevocationTime), Concat({unknown, Certs({&k.tsaRootDer})})},
           k.stampedBefore),
      EFI_SUCCESS);
}

// Certificate tables that cannot be read as a whole, on an image whose own
// SHA-256 digest is in db: the digest does not make up for them.
struct TableShape {
  const char *name;
  std::function<Bytes(const SigningKeys &)> image;
  EFI_STATUS expected;
};

// The security directory of Image set to (VirtualAddress, Size).
Bytes WithDirectory(Bytes image, uint32_t virtualAddress, uint32_t size) {
  // The field at a fixed place in the DOS header gives the file offset of the PE signature, from
  // which the other headers are located.
  uint32_t pe = 0;
  std::memcpy(&pe, image.data() + offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew), 4);
  // The layout used is that of PE32+, so the image must be a 64-bit one. The optional header
  // starts 24 bytes after the PE signature, its directories 112 bytes further on, and the security
  // entry is number 4 of 8 bytes each: pe + 24 + 112 + 32 = pe + 168.
  size_t at = pe + EFI_IMAGE_OPTIONAL_HEADER_OFFSET + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) +
              8 * EFI_IMAGE_DIRECTORY_ENTRY_SECURITY;
  // For the security directory, unlike the others, VirtualAddress is a plain file offset.
  EFI_IMAGE_DATA_DIRECTORY directory{virtualAddress, size};
  std::memcpy(image.data() + at, &directory, sizeof(directory));
  return image;
}

// dwLength is what the header claims and size what is really there; the two may differ on purpose.
// size must be at least 8 to hold the header, and the payload is zero.
Bytes EntryOfLength(uint32_t dwLength, size_t size) {
  Bytes entry(size, 0);
  WIN_CERTIFICATE header{dwLength, WIN_CERT_REVISION_2_0, WIN_CERT_TYPE_PKCS_SIGNED_DATA};
  std::memcpy(entry.data(), &header, sizeof(header));
  return entry;
}

Bytes OtherTypeEntry() {
  // Claimed and real length agree, and 24 is a multiple of 8, so the next entry would follow
  // without padding.
  Bytes other = EntryOfLength(24, 24);
  other[6] = 0x34;  // wCertificateType 0x1234
  other[7] = 0x12;
  return other;
}

Bytes SignedTable(const SigningKeys &k) { return sim::WrapPkcs7(FirstSignature(k.signedImage)); }

// A walk has to cover the directory exactly, and an entry it cannot step over spoils the table
// even after a good signature. Rounding 0xFFFFFFFF up to a multiple of 8 in 32 bits gives 0, so
// that length would look like no step at all.
const TableShape TableShapes[] = {
    {"DwLengthZero", [](const SigningKeys &k) { return AttachCertificateTable(k.unsignedImage, EntryOfLength(0, 16)); },
     EFI_ACCESS_DENIED},
    {"DwLengthAllOnes",
     [](const SigningKeys &k) { return AttachCertificateTable(k.unsignedImage, EntryOfLength(0xFFFFFFFF, 16)); },
     EFI_ACCESS_DENIED},
    {"SignatureThenDwLengthZero",
     [](const SigningKeys &k) {
       return AttachCertificateTable(k.unsignedImage, Concat({SignedTable(k), EntryOfLength(0, 16)}));
     },
     EFI_ACCESS_DENIED},
    {"SignatureThenLeftoverBytes",
     [](const SigningKeys &k) {
       // Eight zero bytes are just enough for a header, and one that claims a length of zero.
       return AttachCertificateTable(k.unsignedImage, Concat({SignedTable(k), Bytes(8, 0)}));
     },
     EFI_ACCESS_DENIED},
    // The bytes the entry claims are in the file, past the directory: only the
    // check against what the directory leaves can catch it.
    {"DwLengthPastTheDirectory",
     [](const SigningKeys &k) {
       // With a DER of 1001 bytes, dwLength is 1009 and the padded table 1016. The directory is
       // then set to 1008, one byte less than the entry claims.
       Bytes table = SignedTable(k);
       Bytes image = AttachCertificateTable(k.unsignedImage, table);
       // The extra 64 bytes keep the file itself longer than the entry, whatever its padding.
       image.resize(image.size() + 64, 0);
       return WithDirectory(image, static_cast<uint32_t>(k.unsignedImage.size()),
                            static_cast<uint32_t>(table.size() - 8));
     },
     EFI_ACCESS_DENIED},
    {"DirectoryAtOffsetZero", [](const SigningKeys &k) { return WithDirectory(k.unsignedImage, 0, 0x100); },
     EFI_ACCESS_DENIED},
    // A sane entry of another type in the DOS stub: walked, it would pass.
    {"DirectoryInsideTheHeaders",
     [](const SigningKeys &k) {
       Bytes image = k.unsignedImage;
       Bytes other = OtherTypeEntry();
       // Offset 0x40 is the first byte after the 64-byte DOS header. The 24 bytes end at 0x58 and
       // must not reach the PE header.
       std::copy(other.begin(), other.end(), image.begin() + 0x40);
       return WithDirectory(image, 0x40, static_cast<uint32_t>(other.size()));
     },
     EFI_ACCESS_DENIED},
    {"SaneEntryOfAnotherTypeIsPassedOver",
     [](const SigningKeys &k) { return AttachCertificateTable(k.unsignedImage, OtherTypeEntry()); }, EFI_SUCCESS},
};

using CertificateTableTest = KeyedTest<::testing::TestWithParam<TableShape>>;

TEST_P(CertificateTableTest, ImageDigestInDbDoesNotMakeUpForTheTable) {
  const TableShape &c = GetParam();
  Bytes image = c.image(*keys_);
  // Computed from the finished image, not taken from the keys, because a row may alter bytes that
  // are part of the digest, such as the DOS stub. Index 1 is SHA-256.
  Bytes digest = imageauth_harness::ComputeImageDigest(image, 1).digest;
  ASSERT_FALSE(digest.empty());
  // db accepts both the signer and the digest, so a refusal can only come from the certificate
  // table.
  LoadResult load =
      LoadOnce(Databases{Concat({Certs({&keys_->rootDer}), SignatureList(EFI_CERT_SHA256_GUID, {digest})})}, image);
  EXPECT_EQ(load.status, c.expected);
  ASSERT_EQ(load.records.size(), c.expected == EFI_SUCCESS ? 0u : 1u);
  if (!load.records.empty()) {
    EXPECT_EQ(load.records[0].action, SigFailed);
  }

  // Audit mode allows it, and no record says a digest passed.
  LoadResult audit = LoadOnce(Databases{SignatureList(EFI_CERT_SHA256_GUID, {digest})}, image, 1);
  EXPECT_EQ(audit.status, EFI_SUCCESS);
  // The well-formed row is left out because there the digest may legitimately pass.
  if (c.expected != EFI_SUCCESS) {
    for (const ExecutionRecord &record : audit.records) EXPECT_NE(record.action, imageauth::ACTION_AUDIT_PASSED);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, CertificateTableTest, ::testing::ValuesIn(TableShapes),
                         [](const auto &info) { return std::string(info.param.name); });

using RevocationEntryTest = KeyedTest<::testing::TestWithParam<RevocationEntryCase>>;

TEST_P(RevocationEntryTest, SignerRevokedByEntryOfThisSize) {
  const RevocationEntryCase &c = GetParam();
  Bytes entry =
      CertificateHashEntry(TbsHash(keys_->signerDer, c.nid), c.revokedAt == 0 ? EFI_TIME{} : TimeOf(c.revokedAt));
  // Cuts the entry or fills it with 0xEE to the size under test. At 31 bytes the hash is
  // incomplete, and the image is refused because dbx cannot be walked.
  entry.resize(c.dataSize, 0xEE);
  LoadResult load =
      LoadOnce(Databases{Certs({&keys_->rootDer}), SignatureList(c.type, {entry}), Certs({&keys_->tsaRootDer})},
               keys_->stampedBefore);
  EXPECT_EQ(load.status, c.expected);
  const std::vector<ExecutionRecord> &records = load.records;
  ASSERT_EQ(records.size(), c.expected == EFI_SUCCESS ? 0u : 1u);
  if (!records.empty()) {
    EXPECT_EQ(records[0].action, SigFailed);
    // SHA-256 also for the SHA-384 and SHA-512 entries: the record describes the image's digest,
    // not the algorithm of the certificate hash that matched.
    EXPECT_EQ(sim::dp::GuidText(records[0].listType), sim::dp::GuidText(EFI_CERT_SHA256_GUID));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RevocationEntryTest, ::testing::ValuesIn(RevocationEntryCases),
                         [](const auto &info) { return std::string(info.param.name); });

class VerificationTest : public KeyedTest<::testing::Test> {
 protected:
  // Variables belong before this call. With withService false the machine comes up without the
  // signature service.
  void Boot(Machine &m, bool withService = true) {
    m.Start(withService);
    m.EndOfDxe();
    m.Arm();
  }
};

TEST_F(VerificationTest, DbAuthorityNamesTheEntryThatVerified) {
  uint32_t offset = 0, size = 0;
  {
    Machine m;
    Bytes first = SignatureList(EFI_CERT_RSA2048_GUID, {Bytes(256, 1)});
    m.SetDatabase(u"db", Concat({first, Certs({&keys_->unrelatedDer, &keys_->rootDer})}));
    Boot(m);
    // Nothing has been verified yet, so there is no authority to report.
    EXPECT_FALSE(m.DbAuthority(&offset, &size));
    ASSERT_EQ(m.Authenticate(m.FixedDiskFile(), keys_->signedImage), EFI_SUCCESS);
    ASSERT_TRUE(m.DbAuthority(&offset, &size));
    // Certs gives each certificate its own list, so the list before the root's is a header, an
    // owner and the certificate.
    size_t unrelatedList = 28 + 16 + keys_->unrelatedDer.size();
    // The offset points at the entry, past its list header, and the size includes the 16-byte
    // owner. The first list is 28 + 16 + 256 = 300 bytes; with an unrelated certificate of 800
    // bytes the root's entry starts at 300 + 844 + 28 = 1172.
    EXPECT_EQ(offset, first.size() + unrelatedList + 28);
    EXPECT_EQ(size, 16 + keys_->rootDer.size());
  }
  // An image allowed by its digest leaves the record as it was.
  Machine hashOnly;
  hashOnly.SetDatabase(u"db", SignatureList(EFI_CERT_SHA256_GUID, {keys_->digest[1]}));
  Boot(hashOnly);
  ASSERT_EQ(hashOnly.Authenticate(hashOnly.FixedDiskFile(), keys_->unsignedImage), EFI_SUCCESS);
  // Fails because a digest match has no certificate entry to name.
  EXPECT_FALSE(hashOnly.DbAuthority(&offset, &size));
}

// Each image starts without an authority: one allowed by its digest after
// one whose db signer was forbidden leaves the record at the last image
// allowed through a certificate.
TEST_F(VerificationTest, DbAuthorityIsNotCarriedToTheNextImage) {
  Machine m;
  // Signed further down, after its digest was put in dbx. That works because signing does not
  // change the digest.
  Bytes forbidden = SampleImage(10);
  Bytes db =
      Concat({Certs({&keys_->caDer, &keys_->rootDer}),
              SignatureList(EFI_CERT_SHA256_GUID, {imageauth_harness::ComputeImageDigest(SampleImage(9), 1).digest})});
  m.SetDatabase(u"db", db);
  m.SetDatabase(u"dbx",
                SignatureList(EFI_CERT_SHA384_GUID, {imageauth_harness::ComputeImageDigest(forbidden, 2).digest}));
  Boot(m);
  ASSERT_EQ(m.Authenticate(m.FixedDiskFile(u"\\ca.efi"), keys_->caSignedImage), EFI_SUCCESS);
  uint32_t offset = 0, size = 0;
  ASSERT_TRUE(m.DbAuthority(&offset, &size));
  // The CA's list is the first in db, so its entry follows directly after one 28-byte list header.
  const uint32_t caEntry = 28;
  EXPECT_EQ(offset, caEntry);
  // Verified through the root entry, then forbidden by its SHA-384 digest.
  EXPECT_EQ(m.Authenticate(m.FixedDiskFile(u"\\signed.efi"), SignImage(*keys_, forbidden, "sha256", 0)),
            EFI_ACCESS_DENIED);
  ASSERT_EQ(m.Authenticate(m.FixedDiskFile(u"\\other.efi"), SampleImage(9)), EFI_SUCCESS);
  ASSERT_TRUE(m.DbAuthority(&offset, &size));
  // Had the refused image left its authority behind, the offset would now be that of the root's
  // entry, one whole list further on.
  EXPECT_EQ(offset, caEntry);
  EXPECT_EQ(size, 16 + keys_->caDer.size());
}

// Pool exhausted from driver entry to arming: no handler table at all, and
// "SecureBoot" unreadable (so on). The images verification would have had to
// verify are refused; the rest passes as it would.
TEST_F(VerificationTest, NoHandlerTableRefusesWhatVerificationWouldCheck) {
  // Holds the platform's real AllocatePool while the failing one is installed.
  static EFI_STATUS(EFIAPI * allocate)(EFI_MEMORY_TYPE, UINTN, void **) = nullptr;

  struct LoadCase {
    const char *what;
    uint8_t secureBoot, auditMode;
    bool firmwareOrigin;
    EFI_STATUS expected;
    bool recorded;
  };
  for (const LoadCase &c : {LoadCase{"disk image", 1, 0, false, EFI_ACCESS_DENIED, true},
                            LoadCase{"firmware image", 1, 0, true, EFI_SUCCESS, false},
                            LoadCase{"audit mode", 1, 1, false, EFI_SUCCESS, true}}) {
    SCOPED_TRACE(c.what);
    Machine m;
    m.SetSecureBoot(c.secureBoot);
    m.SetAuditMode(c.auditMode);
    m.SetDatabase(u"db", Certs({&keys_->rootDer}));
    // The service is started by hand while the pool still works, and Start(false) below leaves it
    // alone. Otherwise its absence, and not the missing handler table, could explain the refusals.
    sim::SignatureServiceEntryPoint(m.Platform().CreateDriverImage(u"sigservice"), m.Platform().SystemTable());
    allocate = m.Bs()->AllocatePool;
    // The platform's pool refuses every request until arming is over.
    m.Bs()->AllocatePool = [](EFI_MEMORY_TYPE, UINTN, void **) EFIAPI -> EFI_STATUS { return EFI_OUT_OF_RESOURCES; };
    m.Start(false);
    m.EndOfDxe();
    m.Arm();
    // Restored before any image is loaded, so the verdict and its record are not disturbed by
    // failing allocations.
    m.Bs()->AllocatePool = allocate;
    // Confirms that the exhausted pool really left no handlers; without this the cases below would
    // test ordinary verification.
    ASSERT_EQ(imageauth::State().Handlers.Count, 0u);
    EFI_DEVICE_PATH_PROTOCOL *file = c.firmwareOrigin ? m.EmbeddedRom() : m.FixedDiskFile();
    EXPECT_EQ(m.Authenticate(file, keys_->signedImage), c.expected);
    std::vector<ExecutionRecord> records = m.Records();
    // Audit mode lets the image through but still records it, while the firmware image passes
    // without a record.
    ASSERT_EQ(records.size(), c.recorded ? 1u : 0u);
    if (c.recorded) {
      EXPECT_EQ(records[0].action, 13u);
    }
  }
}

// A dbx that exists but cannot be read forbids everything; an absent one is
// empty.
TEST_F(VerificationTest, UnreadableDbxRefusesEveryImage) {
  // Static because the replacement is a plain function that can capture nothing, and a local
  // struct may use only static variables of the enclosing function.
  static EFI_STATUS(EFIAPI * original)(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, void *) = nullptr;
  struct Failing {
    static EFI_STATUS EFIAPI GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                         void *data) {
      // Only the name dbx fails; other variables still reach the real function, so db stays
      // readable.
      if (std::u16string_view(reinterpret_cast<const char16_t *>(name)) == u"dbx") return EFI_DEVICE_ERROR;
      return original(name, guid, attributes, size, data);
    }
  };
  // The first round, with dbx absent, proves that db accepts both images. The second differs only
  // in the failing read.
  for (bool unreadable : {false, true}) {
    SCOPED_TRACE(unreadable ? "unreadable" : "absent");
    Machine m;
    m.SetDatabase(u"db", Concat({Certs({&keys_->rootDer}), SignatureList(EFI_CERT_SHA256_GUID, {keys_->digest[1]})}));
    Boot(m);
    if (unreadable) {
      original = m.Platform().RuntimeServicesTable()->GetVariable;
      // Replaced after arming and still expected to take effect, so dbx must be read when an image
      // is checked, not remembered from boot.
      m.Platform().RuntimeServicesTable()->GetVariable = Failing::GetVariable;
    }
    EFI_STATUS expected = unreadable ? EFI_ACCESS_DENIED : EFI_SUCCESS;
    EXPECT_EQ(m.Authenticate(m.FixedDiskFile(u"\\signed.efi"), keys_->signedImage), expected);
    EXPECT_EQ(m.Authenticate(m.FixedDiskFile(u"\\unsigned.efi"), keys_->unsignedImage), expected);
    // Put back while the machine still exists, so that its teardown sees its own table.
    if (unreadable) m.Platform().RuntimeServicesTable()->GetVariable = original;
  }
}

TEST_F(VerificationTest, SecureBootOffAllowsEverythingAndRecordsNothing) {
  Machine m;
  m.SetSecureBoot(0);
  // The digest is forbidden, yet with Secure Boot off dbx has no effect and leaves no record.
  m.SetDatabase(u"dbx", SignatureList(EFI_CERT_SHA256_GUID, {keys_->digest[1]}));
  Boot(m);
  EXPECT_EQ(m.Authenticate(m.FixedDiskFile(), keys_->unsignedImage), EFI_SUCCESS);
  EXPECT_TRUE(m.Records().empty());
}

// Audit mode lets every image through and records each finding: the
// certificates a signature carries and each digest checked.
TEST_F(VerificationTest, AuditModeAllowsAndRecordsEachFinding) {
  struct AuditCase {
    const char *name;
    bool signedImage;
    bool hashInDbx;
    // Action and list type of each expected record, in the order they must appear.
    std::vector<std::pair<UINT32, EFI_GUID>> records;
  };
  // Every image gets one record each for SHA-256, SHA-384 and SHA-512, with action 12 where dbx
  // holds the digest and 9 where it does not. A signature adds a certificate record in front of
  // them. No SHA-1 record is expected.
  const AuditCase cases[] = {
      {"Unsigned", false, false, {{9, EFI_CERT_SHA256_GUID}, {9, EFI_CERT_SHA384_GUID}, {9, EFI_CERT_SHA512_GUID}}},
      {"UnsignedSha256InDbx",
       false,
       true,
       {{12, EFI_CERT_SHA256_GUID}, {9, EFI_CERT_SHA384_GUID}, {9, EFI_CERT_SHA512_GUID}}},
      {"SignedByDbSigner",
       true,
       false,
       {{9, EFI_CERT_X509_GUID}, {9, EFI_CERT_SHA256_GUID}, {9, EFI_CERT_SHA384_GUID}, {9, EFI_CERT_SHA512_GUID}}},
  };
  for (const AuditCase &c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    // Secure Boot is off here as well, so audit mode alone has to make the checks run and be
    // recorded.
    m.SetSecureBoot(0);
    m.SetAuditMode(1);
    m.SetDatabase(u"db", Certs({&keys_->rootDer}));
    if (c.hashInDbx) m.SetDatabase(u"dbx", SignatureList(EFI_CERT_SHA256_GUID, {keys_->digest[1]}));
    Boot(m);
    EXPECT_EQ(m.Authenticate(m.FixedDiskFile(), c.signedImage ? keys_->signedImage : keys_->unsignedImage),
              EFI_SUCCESS);
    std::vector<ExecutionRecord> records = m.Records();
    ASSERT_EQ(records.size(), c.records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].action, c.records[i].first) << i;
      EXPECT_EQ(sim::dp::GuidText(records[i].listType), sim::dp::GuidText(c.records[i].second)) << i;
    }
    if (c.signedImage) {
      // For a certificate the record holds the DER itself, not a digest.
      EXPECT_EQ(records[0].data, keys_->signerDer);
    }
  }
}

TEST_F(VerificationTest, SameRefusedImageTwiceGivesOneRecord) {
  // No databases are set, so nothing can accept these images.
  Machine m;
  Boot(m);
  EFI_DEVICE_PATH_PROTOCOL *file = m.FixedDiskFile();
  EXPECT_EQ(m.Authenticate(file, keys_->unsignedImage), EFI_ACCESS_DENIED);
  EXPECT_EQ(m.Authenticate(file, keys_->unsignedImage), EFI_ACCESS_DENIED);
  // Repeating the same path and digest must not add to the records, otherwise retried loads would
  // fill them.
  EXPECT_EQ(m.Records().size(), 1u);
  // Another image under the same name has another digest: a second record.
  EXPECT_EQ(m.Authenticate(file, SampleImage(9)), EFI_ACCESS_DENIED);
  EXPECT_EQ(m.Records().size(), 2u);
}

// The signature service's own answer, kept while a test stands in for it.
SIGNATURE_SERVICE_VERIFY_SIGNED_DATA gRealVerifySignedData = nullptr;

EFI_STATUS EFIAPI RevocationCheckOutOfMemory(SignatureServiceProtocol *This, const void *SignedData,
                                             UINTN SignedDataSize, const void *TrustedData, UINTN TrustedDataSize,
                                             void **Data, UINTN *DataSize, UINT8 Operation, UINT32 Flags) {
  // Only the check against forbidden certificates fails. The check against db goes through to the
  // real service, so the signer is still found trusted.
  if (Operation == SIGNED_DATA_OP_CHECK_FORBIDDEN) return EFI_OUT_OF_RESOURCES;
  return gRealVerifySignedData(This, SignedData, SignedDataSize, TrustedData, TrustedDataSize, Data, DataSize,
                               Operation, Flags);
}

// A dbx certificate check that the service cannot finish must not read as
// "not revoked": the signer trusted through db is then refused all the same.
TEST_F(VerificationTest, RevocationCheckOutOfMemoryRefuses) {
  Machine m;
  m.SetDatabase(u"db", SignatureList(EFI_CERT_X509_GUID, {keys_->rootDer}));
  // The certificate has nothing to do with the image, but dbx must hold one for the forbidden
  // check to be made at all.
  m.SetDatabase(u"dbx", SignatureList(EFI_CERT_X509_GUID, {keys_->unrelatedDer}));
  Boot(m);
  // Shows that the image passes with the real service, so the later refusal is due to the replaced
  // function.
  EXPECT_EQ(m.Authenticate(m.FixedDiskFile(), keys_->signedImage), EFI_SUCCESS);
  void *interface = nullptr;
  ASSERT_FALSE(EFI_ERROR(m.Bs()->LocateProtocol(&SignatureServiceProtocolGuid, nullptr, &interface)));
  auto *service = static_cast<SignatureServiceProtocol *>(interface);
  gRealVerifySignedData = service->VerifySignedData;
  service->VerifySignedData = RevocationCheckOutOfMemory;
  EXPECT_EQ(m.Authenticate(m.FixedDiskFile(), keys_->signedImage), EFI_ACCESS_DENIED);
  // The interface is changed in place, so it is put back before the machine is torn down.
  service->VerifySignedData = gRealVerifySignedData;
}

TEST_F(VerificationTest, MissingSignatureServiceRefusesWithPolicyFailed) {
  Machine m;
  Boot(m, false);
  EXPECT_EQ(m.Authenticate(m.FixedDiskFile(), keys_->signedImage), EFI_ACCESS_DENIED);
  std::vector<ExecutionRecord> records = m.Records();
  ASSERT_EQ(records.size(), 1u);
  // The same action as when the handler table is missing: verification could not be carried out,
  // so there is no digest or list to record.
  EXPECT_EQ(records[0].action, 13u);
  EXPECT_FALSE(records[0].hasList);
}

// Firmware images skip verification; every other origin is verified.
TEST_F(VerificationTest, OnlyFirmwareOriginSkipsVerification) {
  // db is empty, so passing can only mean that an image was not checked.
  Machine m;
  Boot(m);
  EXPECT_EQ(m.Authenticate(m.EmbeddedRom(), keys_->unsignedImage), EFI_SUCCESS);
  EXPECT_EQ(m.Authenticate(m.LoadFileImage(false), keys_->unsignedImage), EFI_SUCCESS);
  // The last path has no block device to classify it by; an origin that cannot be told apart is
  // verified like the rest.
  for (EFI_DEVICE_PATH_PROTOCOL *path : {m.AddInRom(), m.UsbStickFile(), m.NetworkImage(), m.NoBlockIoFile()}) {
    EXPECT_EQ(m.Authenticate(path, keys_->unsignedImage), EFI_ACCESS_DENIED) << sim::dp::ToText(path);
  }
}

TEST(EfiTimeToSeconds, ConvertsValidTimesAndRefusesTheRest) {
  struct TimeCase {
    EFI_TIME time;
    EFI_STATUS status;
    UINT64 seconds;
  };
  // Fields not set stay zero. The time zone is set on purpose: if the conversion applied it, each
  // result would be off by 3600 seconds.
  auto t = [](UINT16 y, UINT8 mo, UINT8 d, UINT8 h, UINT8 mi, UINT8 s) {
    EFI_TIME time{};
    time.Year = y;
    time.Month = mo;
    time.Day = d;
    time.Hour = h;
    time.Minute = mi;
    time.Second = s;
    time.TimeZone = 60;  // ignored
    return time;
  };
  // 2000-03-01 is 10957 days up to the new year plus 31 + 29, and 11017 * 86400 = 951868800. In
  // 2100 February adds only 28. Second 60 is accepted as a leap second and equals the next
  // midnight; 61 is refused.
  const TimeCase cases[] = {
      {t(1970, 1, 1, 0, 0, 0), EFI_SUCCESS, 0},
      {t(2023, 11, 14, 22, 13, 20), EFI_SUCCESS, 1700000000},
      {t(2000, 3, 1, 0, 0, 0), EFI_SUCCESS, 951868800},   // 2000 is a leap year
      {t(2100, 3, 1, 0, 0, 0), EFI_SUCCESS, 4107542400},  // 2100 is not
      {t(2024, 2, 29, 23, 59, 60), EFI_SUCCESS, 1709251200},
      {t(1969, 12, 31, 0, 0, 0), EFI_INVALID_PARAMETER, 0},
      {t(2020, 13, 1, 0, 0, 0), EFI_INVALID_PARAMETER, 0},
      {t(2020, 0, 1, 0, 0, 0), EFI_INVALID_PARAMETER, 0},
      {t(2020, 1, 0, 0, 0, 0), EFI_INVALID_PARAMETER, 0},
      {t(2020, 1, 32, 0, 0, 0), EFI_INVALID_PARAMETER, 0},
      {t(2020, 1, 1, 24, 0, 0), EFI_INVALID_PARAMETER, 0},
      {t(2020, 1, 1, 0, 60, 0), EFI_INVALID_PARAMETER, 0},
      {t(2020, 1, 1, 0, 0, 61), EFI_INVALID_PARAMETER, 0},
  };
  for (const TimeCase &c : cases) {
    // Starts at a value no case expects, so the rows with a refused time also check that the
    // output is set to 0 and not left untouched.
    UINT64 seconds = 12345;
    EXPECT_EQ(imageauth::EfiTimeToSeconds(&c.time, &seconds), c.status) << c.time.Year << "-" << int(c.time.Month);
    EXPECT_EQ(seconds, c.seconds) << c.time.Year << "-" << int(c.time.Month);
  }
}

}  // namespace
}  // namespace decisions_test
