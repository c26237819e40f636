/*
 * Decodes an Authenticode signature once and answers questions about it: whether it holds, whether
 * its signer reaches an anchor, whether a forbidden certificate or hash touches a possible path,
 * and when it was timestamped. Parse copies the bytes, fills the fields and returns null at the
 * first part that does not fit. The X509 pointers it keeps belong to p7_ and die with the object.
 * ChainsTo builds on SignatureValid, both forbidden checks walk PossiblePathCertificates, and
 * VerifyChainToAnchor applies the same certificate policy to code signers and timestamp signers.
 */
#include "sim/crypto/authenticode.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ts.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

namespace sim {

namespace {

constexpr const char *SpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
constexpr const char *Rfc3161CounterSignatureOid = "1.3.6.1.4.1.311.3.3.1";
// Longest chain followed through the carried certificates.
constexpr size_t MaxChainLength = 16;

// Free must return void to fit this template: BIO_free_all does, while BIO_free returns int.
template <typename T, void (*Free)(T *)>
struct Deleter {
  void operator()(T *p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, Deleter<X509_SIG, X509_SIG_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using TstInfoPtr = std::unique_ptr<TS_TST_INFO, Deleter<TS_TST_INFO, TS_TST_INFO_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;

// Frees the stack but not the certificates in it, which suits the get0 signer calls: their
// certificates still belong to the signed message.
struct CertStackDeleter {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackDeleter>;

bool IsOid(const ASN1_OBJECT *object, const char *dotted) {
  ObjectPtr wanted(OBJ_txt2obj(dotted, 1));
  return object != nullptr && wanted && OBJ_cmp(object, wanted.get()) == 0;
}

// The header of the DER element at Data: its content bytes.
bool DerContent(const uint8_t *data, long size, int expectedTag, const uint8_t **content, long *contentSize) {
  const unsigned char *p = data;
  long length = 0;
  int tag = 0, cls = 0;
  int ret = ASN1_get_object(&p, &length, &tag, &cls, size);
  // Bit 0x80 is how ASN1_get_object reports a header it could not read.
  if ((ret & 0x80) != 0 || tag != expectedTag || cls != V_ASN1_UNIVERSAL) return false;
  if (length > size - (p - data)) return false;
  *content = p;
  *contentSize = length;
  return true;
}

// The DER of the first element of the SEQUENCE at Data (for a certificate:
// its to-be-signed part, exactly as it was signed).
bool FirstElement(const uint8_t *data, long size, const uint8_t **element, long *elementSize) {
  const uint8_t *content = nullptr;
  long contentSize = 0;
  if (!DerContent(data, size, V_ASN1_SEQUENCE, &content, &contentSize)) return false;
  const unsigned char *p = content;
  long length = 0;
  int tag = 0, cls = 0;
  int ret = ASN1_get_object(&p, &length, &tag, &cls, contentSize);
  // The element starts at its own header, so that header counts towards the size. For 30 05 30 03
  // 02 01 05 the content is the last five bytes, and the element is 2 header bytes plus 3, also
  // five.
  if ((ret & 0x80) != 0 || length > contentSize - (p - content)) return false;
  *element = content;
  *elementSize = (p - content) + length;
  return true;
}

// The stack stays owned by p7. A null result needs no check in the loops below, since sk_X509_num
// gives -1 for it and they run zero times.
STACK_OF(X509) * CarriedCertificates(PKCS7 *p7) {
  return PKCS7_type_is_signed(p7) && p7->d.sign != nullptr ? p7->d.sign->cert : nullptr;
}

PKCS7_SIGNER_INFO *FirstSigner(PKCS7 *p7) {
  STACK_OF(PKCS7_SIGNER_INFO) *infos = PKCS7_get_signer_info(p7);
  return infos != nullptr && sk_PKCS7_SIGNER_INFO_num(infos) > 0 ? sk_PKCS7_SIGNER_INFO_value(infos, 0) : nullptr;
}

// The key sizes the signature policy allows on any path.
bool KeyAcceptable(X509 *cert) {
  EVP_PKEY *key = cert != nullptr ? X509_get0_pubkey(cert) : nullptr;
  // RSA-PSS keys have a base id of their own, so they are refused along with the elliptic curve
  // ones.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
  int bits = EVP_PKEY_get_bits(key);
  return bits >= 2048 && bits <= 4096;
}

// Issuers are CAs by basicConstraints, or version 1 self-signed roots; a
// keyUsage with keyCertSign alone, which OpenSSL tolerates, is not enough.
bool IssuerAcceptable(X509 *cert, int depth) {
  if (depth == 0) return true;
  uint32_t flags = X509_get_extension_flags(cert);
  // When basicConstraints is present it alone decides. Without it, a version 3 certificate fails
  // the version test below, even if it is self-signed.
  if ((flags & EXFLAG_BCONS) != 0) return (flags & EXFLAG_CA) != 0;
  return X509_get_version(cert) == X509_VERSION_1 && (flags & EXFLAG_SS) != 0;
}

// No extension twice and none that does not decode, which OpenSSL lets pass
// outside its strict mode.
bool ExtensionsAcceptable(X509 *cert) {
  if ((X509_get_extension_flags(cert) & EXFLAG_INVALID) != 0) return false;
  int count = X509_get_ext_count(cert);
  for (int i = 0; i < count; ++i) {
    for (int j = i + 1; j < count; ++j) {
      if (OBJ_cmp(X509_EXTENSION_get_object(X509_get_ext(cert, i)), X509_EXTENSION_get_object(X509_get_ext(cert, j))) ==
          0) {
        return false;
      }
    }
  }
  return true;
}

// OpenSSL calls this with ok set as a certificate passes its checks and with ok 0 for an error;
// returning 0 ends the verification as failed. So the policy can refuse a certificate OpenSSL
// accepts, while time and purpose errors are waived and the walk goes on.
int AcceptTimeAndPurpose(int ok, X509_STORE_CTX *ctx) {
  if (ok) {
    X509 *cert = X509_STORE_CTX_get_current_cert(ctx);
    return KeyAcceptable(cert) && ExtensionsAcceptable(cert) &&
                   IssuerAcceptable(cert, X509_STORE_CTX_get_error_depth(ctx))
               ? 1
               : 0;
  }
  switch (X509_STORE_CTX_get_error(ctx)) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_INVALID_PURPOSE:
      return 1;
    default:
      return 0;
  }
}

std::optional<uint64_t> SecondsSinceEpoch(const ASN1_TIME *time) {
  struct tm tm {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  // timegm reads the fields as UTC, where mktime would shift them by the local zone. Midnight on 2
  // January 1970 gives 86400; times before 1970 give no value.
  time_t seconds = timegm(&tm);
  if (seconds < 0) return std::nullopt;
  return static_cast<uint64_t>(seconds);
}

}  // namespace

bool VerifyChainToAnchor(X509 *leaf, STACK_OF(X509) * untrusted, X509 *anchor) {
  if (leaf == nullptr || anchor == nullptr) return false;
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  // The store takes its own reference, so the caller still owns the anchor. It is the only
  // certificate trusted here; the untrusted ones can just fill the gap between it and the leaf.
  if (!store || !ctx || X509_STORE_add_cert(store.get(), anchor) != 1) return false;
  // A leaf that is the anchor itself is trusted as it stands: no link above
  // it is looked at.
  if (X509_cmp(leaf, anchor) == 0) untrusted = nullptr;
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted) != 1) return false;
  // Without the partial chain flag, an anchor that is itself an intermediate would fail for want
  // of a self-signed root above it.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
  X509_STORE_CTX_set_verify_cb(ctx.get(), AcceptTimeAndPurpose);
  return X509_verify_cert(ctx.get()) == 1;
}

std::unique_ptr<ParsedSignedData> ParsedSignedData::Parse(std::span<const uint8_t> der) {
  if (der.empty() || der.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  std::unique_ptr<ParsedSignedData> parsed(new ParsedSignedData());
  parsed->der_.assign(der.begin(), der.end());
  const unsigned char *p = parsed->der_.data();
  // Stored in the object at once, so that each early return below frees it through the destructor.
  parsed->p7_ = d2i_PKCS7(nullptr, &p, static_cast<long>(parsed->der_.size()));
  PKCS7 *p7 = parsed->p7_;
  if (p7 == nullptr || !PKCS7_type_is_signed(p7) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr) {
    return nullptr;
  }
  PKCS7 *contents = p7->d.sign->contents;
  // OpenSSL has no PKCS#7 structure for this content type, so the content sits in d.other as a
  // generic value whose sequence string holds the whole element, header included.
  if (!IsOid(contents->type, SpcIndirectDataOid) || contents->d.other == nullptr ||
      contents->d.other->type != V_ASN1_SEQUENCE || contents->d.other->value.sequence == nullptr) {
    return nullptr;
  }
  // SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
  //                                       messageDigest DigestInfo }
  const ASN1_STRING *sequence = contents->d.other->value.sequence;
  const uint8_t *body = nullptr;
  long bodySize = 0;
  if (!DerContent(sequence->data, sequence->length, V_ASN1_SEQUENCE, &body, &bodySize)) return nullptr;
  // PKCS#7 digests the content without its outer tag and length, so SignatureValid must be given
  // these bytes and not the full sequence.
  parsed->content_.assign(body, body + bodySize);
  const uint8_t *attribute = nullptr;
  long attributeSize = 0;
  if (!FirstElement(sequence->data, sequence->length, &attribute, &attributeSize)) return nullptr;
  const unsigned char *digestInfo = attribute + attributeSize;
  // The attribute starts at the beginning of the body, so the rest belongs to the DigestInfo: a
  // 100-byte body with a 49-byte attribute leaves 51.
  long digestInfoSize = bodySize - attributeSize;
  X509SigPtr sig(d2i_X509_SIG(nullptr, &digestInfo, digestInfoSize));
  if (!sig) return nullptr;
  const X509_ALGOR *algorithm = nullptr;
  const ASN1_OCTET_STRING *digest = nullptr;
  X509_SIG_get0(sig.get(), &algorithm, &digest);
  if (algorithm == nullptr || digest == nullptr) return nullptr;
  parsed->digestNid_ = OBJ_obj2nid(algorithm->algorithm);
  parsed->imageDigest_.assign(digest->data, digest->data + digest->length);

  // The signer is the carried certificate named by the first SignerInfo.
  CertStackPtr signers(PKCS7_get0_signers(p7, nullptr, 0));
  if (!signers || sk_X509_num(signers.get()) < 1) return nullptr;
  parsed->signer_ = sk_X509_value(signers.get(), 0);

  STACK_OF(X509) *carried = CarriedCertificates(p7);
  X509 *current = parsed->signer_;
  parsed->chain_.push_back(current);
  // Climbs until a self-issued certificate, a missing issuer or the length limit.
  // X509_check_issued compares names, key identifiers and key usage but not signatures, so chain_
  // is a likely order and proves no trust; that is left to ChainsTo.
  while (parsed->chain_.size() < MaxChainLength && X509_check_issued(current, current) != X509_V_OK) {
    X509 *issuer = nullptr;
    for (int i = 0; i < sk_X509_num(carried); ++i) {
      X509 *candidate = sk_X509_value(carried, i);
      // The search of chain_ keeps two certificates that name each other as issuer from being
      // followed in a circle.
      if (candidate != current && X509_check_issued(candidate, current) == X509_V_OK &&
          std::find(parsed->chain_.begin(), parsed->chain_.end(), candidate) == parsed->chain_.end()) {
        issuer = candidate;
        break;
      }
    }
    if (issuer == nullptr) break;
    parsed->chain_.push_back(issuer);
    current = issuer;
  }
  return parsed;
}

ParsedSignedData::~ParsedSignedData() { PKCS7_free(p7_); }

std::vector<X509 *> ParsedSignedData::OtherCertificates() const {
  std::vector<X509 *> others;
  STACK_OF(X509) *carried = CarriedCertificates(p7_);
  for (int i = 0; i < sk_X509_num(carried); ++i) {
    // Compared by pointer, so a second carried copy of a chain certificate is listed here even
    // though its bytes are the same.
    X509 *cert = sk_X509_value(carried, i);
    if (std::find(chain_.begin(), chain_.end(), cert) == chain_.end()) others.push_back(cert);
  }
  return others;
}

bool ParsedSignedData::SignatureValid() const {
  BioPtr content(BIO_new_mem_buf(content_.data(), static_cast<int>(content_.size())));
  StorePtr store(X509_STORE_new());
  if (!content || !store) return false;
  // PKCS7_NOVERIFY skips the signer's chain, which is why an empty store is enough. PKCS7_BINARY
  // keeps the content from being treated as text, whose line ends would be converted.
  return PKCS7_verify(p7_, nullptr, store.get(), content.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) == 1;
}

bool ParsedSignedData::ChainsTo(X509 *anchor) const {
  return SignatureValid() && VerifyChainToAnchor(signer_, CarriedCertificates(p7_), anchor);
}

std::vector<X509 *> ParsedSignedData::PossiblePathCertificates() const {
  // Not just the chain found first: a second certificate with an
  // intermediate's name must not let the signature route around it.
  std::vector<X509 *> reached{signer_};
  STACK_OF(X509) *carried = CarriedCertificates(p7_);
  // Goes up one level of issuers a round, with from and to marking the certificates the last round
  // added. If two carried certificates bear the name of the signer's issuer, round one scans index
  // 0 and adds both, and round two scans 1 and 2. Names alone link them, so the result may hold
  // certificates that are on no real path.
  for (size_t level = 1, from = 0; level < MaxChainLength && from < reached.size(); ++level) {
    size_t to = reached.size();
    for (size_t i = from; i < to; ++i) {
      for (int c = 0; c < sk_X509_num(carried); ++c) {
        X509 *candidate = sk_X509_value(carried, c);
        if (std::find(reached.begin(), reached.end(), candidate) == reached.end() &&
            X509_NAME_cmp(X509_get_subject_name(candidate), X509_get_issuer_name(reached[i])) == 0) {
          reached.push_back(candidate);
        }
      }
    }
    from = to;
  }
  return reached;
}

bool ParsedSignedData::ChainContains(X509 *forbidden) const {
  for (X509 *cert : PossiblePathCertificates()) {
    if (X509_cmp(cert, forbidden) == 0) return true;
    // Forbidden may be an issuer that the signature does not carry. A matching name is not enough
    // then: its key must also verify the certificate, so a namesake with another key does not
    // count.
    if (X509_NAME_cmp(X509_get_subject_name(forbidden), X509_get_issuer_name(cert)) != 0) continue;
    EVP_PKEY *key = X509_get0_pubkey(forbidden);
    if (key != nullptr && X509_verify(cert, key) == 1) return true;
  }
  return false;
}

bool ParsedSignedData::ChainHasTbsHash(int mdNid, std::span<const uint8_t> hash) const {
  const EVP_MD *md = EVP_get_digestbynid(mdNid);
  if (md == nullptr || hash.size() != static_cast<size_t>(EVP_MD_get_size(md))) return false;
  for (X509 *cert : PossiblePathCertificates()) {
    unsigned char *der = nullptr;
    int size = i2d_X509(cert, &der);
    if (size <= 0) continue;
    const uint8_t *tbs = nullptr;
    long tbsSize = 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    // The result is kept in a variable because tbs points into der, which has to be freed before
    // either outcome.
    bool match = FirstElement(der, size, &tbs, &tbsSize) &&
                 EVP_Digest(tbs, static_cast<size_t>(tbsSize), digest, &digestSize, md, nullptr) == 1 &&
                 digestSize == hash.size() && std::memcmp(digest, hash.data(), digestSize) == 0;
    OPENSSL_free(der);
    if (match) return true;
  }
  return false;
}

std::optional<uint64_t> ParsedSignedData::TimestampVerifiedBy(X509 *anchor) const {
  PKCS7_SIGNER_INFO *signer = FirstSigner(p7_);
  if (signer == nullptr || signer->unauth_attr == nullptr || signer->enc_digest == nullptr) return std::nullopt;
  // An attribute that fails a check is passed over, so a later one can still supply the time.
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(signer->unauth_attr); ++i) {
    X509_ATTRIBUTE *attribute = sk_X509_ATTRIBUTE_value(signer->unauth_attr, i);
    if (!IsOid(X509_ATTRIBUTE_get0_object(attribute), Rfc3161CounterSignatureOid)) continue;
    ASN1_TYPE *value = X509_ATTRIBUTE_get0_type(attribute, 0);
    if (value == nullptr || value->type != V_ASN1_SEQUENCE) continue;
    const unsigned char *p = value->value.sequence->data;
    CmsPtr token(d2i_CMS_ContentInfo(nullptr, &p, value->value.sequence->length));
    if (!token || OBJ_obj2nid(CMS_get0_eContentType(token.get())) != NID_id_smime_ct_TSTInfo) continue;

    BioPtr out(BIO_new(BIO_s_mem()));
    StorePtr store(X509_STORE_new());
    if (!out || !store ||
        CMS_verify(token.get(), nullptr, store.get(), nullptr, out.get(), CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) !=
            1) {
      continue;
    }
    // The signature checked out with the token's own certificate; now that
    // certificate must chain to the anchor.
    CertStackPtr signers(CMS_get0_signers(token.get()));
    // The get1 call hands out references of our own, so these certificates are freed with their
    // stack, unlike the signers.
    STACK_OF(X509) *carried = CMS_get1_certs(token.get());
    bool trusted = signers && sk_X509_num(signers.get()) > 0 &&
                   VerifyChainToAnchor(sk_X509_value(signers.get(), 0), carried, anchor);
    sk_X509_pop_free(carried, X509_free);
    if (!trusted) continue;

    char *tstData = nullptr;
    long tstSize = BIO_get_mem_data(out.get(), &tstData);
    const unsigned char *tp = reinterpret_cast<const unsigned char *>(tstData);
    TstInfoPtr info(d2i_TS_TST_INFO(nullptr, &tp, tstSize));
    if (!info) continue;
    // The token must be about this signature: its imprint is the hash of the
    // Authenticode signature value.
    TS_MSG_IMPRINT *imprint = TS_TST_INFO_get_msg_imprint(info.get());
    X509_ALGOR *imprintAlgorithm = imprint != nullptr ? TS_MSG_IMPRINT_get_algo(imprint) : nullptr;
    ASN1_OCTET_STRING *imprintValue = imprint != nullptr ? TS_MSG_IMPRINT_get_msg(imprint) : nullptr;
    const EVP_MD *md = imprintAlgorithm != nullptr ? EVP_get_digestbyobj(imprintAlgorithm->algorithm) : nullptr;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    // The token chooses the hash, so the signature value is hashed with that algorithm and must
    // match in length and bytes. Without this, a valid token issued for some other signature would
    // lend its time to this one.
    if (md == nullptr || imprintValue == nullptr ||
        EVP_Digest(signer->enc_digest->data, static_cast<size_t>(signer->enc_digest->length), digest, &digestSize, md,
                   nullptr) != 1 ||
        static_cast<int>(digestSize) != imprintValue->length ||
        std::memcmp(digest, imprintValue->data, digestSize) != 0) {
      continue;
    }
    std::optional<uint64_t> seconds = SecondsSinceEpoch(TS_TST_INFO_get_time(info.get()));
    if (seconds) return seconds;
  }
  return std::nullopt;
}

}  // namespace sim
