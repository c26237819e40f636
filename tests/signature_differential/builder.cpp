/*
 * Builds DER by nesting byte strings: small helpers encode single elements, and the certificate
 * and SignedData builders join them from the inside out, so each length is computed from finished
 * content. OpenSSL supplies keys, certificates and raw RSA operations, while the SignedData layout
 * is written by hand so that a Recipe can bend one element and still have the rest signed
 * correctly. Certificates come first, since a Recipe takes its signer's key, issuer and serial
 * from a Cert. Failures in key generation and signing throw std::runtime_error.
 */
#include "builder.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <stdexcept>

#include "common/crypto/signed_data.h"

namespace differential {

Bytes Tlv(uint8_t tag, const Bytes &content) {
  Bytes out{tag};
  size_t n = content.size();
  // DER wants the shortest length form. 127 bytes gives 7F, 128 gives 81 80, and 300 (0x12C) gives
  // 82 01 2C: the low seven bits of the first byte count the length bytes that follow.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes length;
    for (size_t v = n; v != 0; v >>= 8) length.insert(length.begin(), static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(0x80 | length.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Cat(const std::vector<Bytes> &parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An empty part adds no bytes, which is how BuildSignedData leaves out an optional field.
Bytes Seq(const std::vector<Bytes> &parts) { return Tlv(0x30, Cat(parts)); }

// The result is the whole element, tag and length included, ready to be a part of Seq. The flag 1
// accepts dotted numbers only, not OpenSSL's names.
Bytes Oid(const char *dotted) {
  ASN1_OBJECT *object = OBJ_txt2obj(dotted, 1);
  if (object == nullptr) throw std::runtime_error("bad OID");
  unsigned char *der = nullptr;
  int size = i2d_ASN1_OBJECT(object, &der);
  Bytes out(der, der + size);
  OPENSSL_free(der);
  ASN1_OBJECT_free(object);
  return out;
}

Bytes Null() { return {0x05, 0x00}; }
Bytes Octets(const Bytes &content) { return Tlv(0x04, content); }

Bytes Digest(const EVP_MD *md, const Bytes &data) {
  Bytes out(EVP_MD_get_size(md));
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr);
  return out;
}

KeyPtr MakeRsaKey(int bits, unsigned long exponent) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  BIGNUM *e = BN_new();
  BN_set_word(e, exponent);
  EVP_PKEY *key = nullptr;
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
    throw std::runtime_error("RSA key generation failed");
  }
  // The set1 call copied the exponent into the context, so this one is still ours to free.
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  return KeyPtr(key, EVP_PKEY_free);
}

namespace {

X509_NAME *NameOf(const std::string &cn) {
  X509_NAME *name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
  return name;
}

X509 *Decode(const Bytes &der) {
  const unsigned char *p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

Bytes Encode(X509 *cert) {
  unsigned char *der = nullptr;
  int size = i2d_X509(cert, &der);
  Bytes out(der, der + size);
  OPENSSL_free(der);
  return out;
}

// No digest is set on the context, so OpenSSL pads the input as given and adds no DigestInfo of
// its own. The caller passes a complete DigestInfo and can thereby name a hash other than the one
// in the SignerInfo. The first EVP_PKEY_sign call, with a null output, only asks for the buffer
// size.
Bytes RsaSignRaw(const KeyPtr &key, const Bytes &digestInfo) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  size_t size = 0;
  if (ctx == nullptr || EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_sign(ctx, nullptr, &size, digestInfo.data(), digestInfo.size()) != 1) {
    throw std::runtime_error("RSA sign setup failed");
  }
  Bytes out(size);
  if (EVP_PKEY_sign(ctx, out.data(), &size, digestInfo.data(), digestInfo.size()) != 1) {
    throw std::runtime_error("RSA sign failed");
  }
  out.resize(size);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

const char *DigestOid(const EVP_MD *md) {
  switch (EVP_MD_get_type(md)) {
    case NID_sha1:
      return "1.3.14.3.2.26";
    case NID_sha256:
      return "2.16.840.1.101.3.4.2.1";
    case NID_sha384:
      return "2.16.840.1.101.3.4.2.2";
    // Any digest other than the three above is labelled SHA-512, so callers must not pass further
    // ones.
    default:
      return "2.16.840.1.101.3.4.2.3";
  }
}

Bytes AlgorithmOf(const EVP_MD *md) { return Seq({Oid(DigestOid(md)), Null()}); }

}  // namespace

Cert MakeCert(const CertSpec &wanted) {
  Cert cert;
  cert.key = wanted.key ? wanted.key : MakeRsaKey(2048);
  cert.subject = wanted.subject;
  X509 *x = X509_new();
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), wanted.serial);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  X509_NAME *subject = NameOf(wanted.subject);
  // An explicit issuerName wins, then the issuer's subject, then the certificate's own subject.
  // Together with signingKey this lets a certificate name one issuer and be signed by another key.
  std::string issuerCn = !wanted.issuerName.empty() ? wanted.issuerName
                         : wanted.issuer            ? wanted.issuer->subject
                                                    : wanted.subject;
  X509_NAME *issuer = NameOf(issuerCn);
  X509_set_subject_name(x, subject);
  X509_set_issuer_name(x, issuer);
  X509_set_pubkey(x, cert.key.get());
  X509 *issuerCert = wanted.issuer ? Decode(wanted.issuer->der) : nullptr;
  X509V3_CTX ctx;
  // Extension values such as key identifiers are worked out from the certificates in this context,
  // so the names and public key must be set before the loop. A self-signed certificate is its own
  // issuer here.
  X509V3_set_ctx(&ctx, issuerCert ? issuerCert : x, x, nullptr, nullptr, 0);
  for (const auto &[name, value] : wanted.extensions) {
    X509_EXTENSION *ext = X509V3_EXT_conf(nullptr, &ctx, name.c_str(), value.c_str());
    if (ext == nullptr) throw std::runtime_error("bad extension " + name);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  EVP_PKEY *signing = wanted.signingKey ? wanted.signingKey.get()
                      : wanted.issuer   ? wanted.issuer->key.get()
                                        : cert.key.get();
  // Signing comes last because it covers every field set above; a later change would invalidate
  // the signature.
  if (X509_sign(x, signing, wanted.md) <= 0) throw std::runtime_error("X509_sign failed");
  cert.der = Encode(x);
  X509_free(issuerCert);
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  X509_free(x);
  return cert;
}

Bytes WithOuterAlgorithmChanged(const Bytes &der) {
  const Bytes sha256Rsa = Oid("1.2.840.113549.1.1.11");
  Bytes out = der;
  // The OID stands once inside the TBS and again after it, so the search takes the last
  // occurrence. Only its final byte changes, 0x0B to 0x0D, so no enclosing length has to be
  // adjusted.
  auto at = std::find_end(out.begin(), out.end(), sha256Rsa.begin(), sha256Rsa.end());
  if (at == out.end()) throw std::runtime_error("no sha256WithRSA");
  *(at + static_cast<long>(sha256Rsa.size()) - 1) = 0x0D;
  return out;
}

Bytes WithOuterResigned(const Bytes &der, const KeyPtr &key, const EVP_MD *md) {
  using namespace common::crypto;
  Der cert, tbs;
  if (!ReadWhole({der.data(), der.size()}, cert)) throw std::runtime_error("bad certificate");
  Reader parts(cert.Content);
  if (!ReadElement(parts, tbs)) throw std::runtime_error("bad certificate");
  // The TBS is copied byte for byte from the input, not re-encoded, so its inner algorithm field
  // stays as it was.
  differential::Bytes tbsBytes(tbs.Whole.Data, tbs.Whole.Data + tbs.Whole.Size);
  // Anything but SHA-1 is labelled sha256WithRSA, so md must be SHA-1 or SHA-256 for the label to
  // match the signature.
  const char *oid = EVP_MD_get_type(md) == NID_sha1 ? "1.2.840.113549.1.1.5" : "1.2.840.113549.1.1.11";
  // The leading 00 is the count of unused bits that a BIT STRING starts with, not part of the RSA
  // value.
  differential::Bytes signature = Cat({{0x00}, RsaSignRaw(key, Seq({AlgorithmOf(md), Octets(Digest(md, tbsBytes))}))});
  return Seq({tbsBytes, Seq({Oid(oid), Null()}), Tlv(0x03, signature)});
}

Bytes WithSignatureBroken(const Bytes &der) {
  Bytes out = der;
  // The signature is the last field of a certificate, so the last byte of the DER is its last byte
  // and the structure still parses.
  out.back() ^= 0x01;
  return out;
}

Bytes TbsEntry(const Bytes &der, const EVP_MD *md) {
  X509 *x = Decode(der);
  unsigned char *tbs = nullptr;
  int size = i2d_re_X509_tbs(x, &tbs);
  Bytes entry = Digest(md, Bytes(tbs, tbs + size));
  OPENSSL_free(tbs);
  X509_free(x);
  // Growing the hash by 16 zero bytes adds the time field: 32 + 16 = 48 bytes for SHA-256.
  entry.resize(entry.size() + 16, 0);
  return entry;
}

Bytes BuildSignedData(const Recipe &r) {
  // The content is kept without its outer SEQUENCE header because messageDigest is taken over
  // these bytes alone; the header is added only for embedding.
  const Bytes indirectContent = Cat({Seq({Oid("1.3.6.1.4.1.311.2.1.15"), Seq({})}),
                                     Seq({Seq({Oid(r.imageDigestOid), Null()}), Octets(r.imageDigest)})});
  const Bytes indirect = Tlv(0x30, indirectContent);
  Bytes contentDigest = Digest(r.md, indirectContent);
  // Changed before the attributes are built and signed, so the RSA signature stays valid and only
  // the comparison with the content can fail.
  if (r.wrongMessageDigest) contentDigest[0] ^= 0xFF;
  Bytes attributes;
  // A count of 0 leaves the attribute out and 2 repeats it. Either way the signature covers the
  // resulting set.
  for (int i = 0; i < r.contentTypes; ++i) {
    attributes = Cat({attributes, Seq({Oid("1.2.840.113549.1.9.3"), Tlv(0x31, Oid(r.contentTypeOid))})});
  }
  for (int i = 0; i < r.messageDigests; ++i) {
    attributes = Cat({attributes, Seq({Oid("1.2.840.113549.1.9.4"), Tlv(0x31, Octets(contentDigest))})});
  }
  // The SignerInfo still announces r.md; this hash is used both for the digest and for the name
  // inside the RSA block.
  const EVP_MD *named = r.digestInfoMd ? r.digestInfoMd : r.md;
  Bytes signature;
  // A supplied value wins over the forgery, and the forgery over real signing. The flip below
  // applies to whichever was chosen.
  if (r.signatureValue) {
    signature = *r.signatureValue;
  } else if (r.forgeExponent3) {
    signature = CubeRootForgery(Digest(EVP_sha256(), Tlv(0x31, attributes)), ModulusOf(r.signer->key).size());
  } else {
    // The attributes are signed under the SET tag 0x31 but stored in the SignerInfo under 0xA0, as
    // CMS prescribes. Signing the stored form would make every signature fail.
    signature = RsaSignRaw(r.signer->key, Seq({AlgorithmOf(named), Octets(Digest(named, Tlv(0x31, attributes)))}));
  }
  if (r.flipSignature) signature.back() ^= 0x01;
  X509 *signer = Decode(r.signer->der);
  unsigned char *issuer = nullptr;
  int issuerSize = i2d_X509_NAME(X509_get_issuer_name(signer), &issuer);
  unsigned char *serial = nullptr;
  int serialSize = i2d_ASN1_INTEGER(X509_get_serialNumber(signer), &serial);
  // The signer is identified by its issuer's name and its own serial, both taken from its
  // certificate, so a verifier can find it among the carried ones.
  Bytes sid = Seq({Bytes(issuer, issuer + issuerSize), Bytes(serial, serial + serialSize)});
  OPENSSL_free(issuer);
  OPENSSL_free(serial);
  X509_free(signer);

  Bytes signerInfo =
      Seq({Tlv(0x02, {0x01}), sid, AlgorithmOf(r.md), Tlv(0xA0, attributes), Seq({Oid("1.2.840.113549.1.1.1"), Null()}),
           Octets(signature), r.unauthenticatedAttributes.empty() ? Bytes{} : Tlv(0xA1, r.unauthenticatedAttributes)});
  Bytes signerInfos;
  // Copies are identical, and 0 yields an empty SET.
  for (int i = 0; i < r.signerInfos; ++i) signerInfos = Cat({signerInfos, signerInfo});
  Bytes signedData =
      Seq({Tlv(0x02, {0x01}), Tlv(0x31, AlgorithmOf(r.md)), Seq({Oid(kSpcIndirectDataOid), Tlv(0xA0, indirect)}),
           Tlv(0xA0, Cat(r.certificates)), Tlv(0x31, signerInfos)});
  return Seq({Oid("1.2.840.113549.1.7.2"), Tlv(0xA0, signedData)});
}

namespace {

// A view of the parse of SignedData by the freestanding reader.
template <typename Pick>
Bytes SignerField(const Bytes &signedData, Pick pick) {
  common::crypto::Allocator heap = HeapAllocator();
  common::crypto::SignedData parsed;
  if (common::crypto::ParseSignedData(heap, {signedData.data(), signedData.size()},
                                      common::crypto::ContentKind::Authenticode,
                                      parsed) != common::crypto::ParseResult::Ok) {
    throw std::runtime_error("unparsable signature");
  }
  common::crypto::Bytes field = pick(parsed.Signer);
  // The field is just a pointer and a size, so its bytes are copied out before the parse is
  // released.
  Bytes out(field.Data, field.Data + field.Size);
  common::crypto::ReleaseSignedData(heap, parsed);
  return out;
}

}  // namespace

Bytes UnauthenticatedAttributesOf(const Bytes &signedData) {
  return SignerField(signedData, [](const common::crypto::SignerInfo &s) { return s.UnauthenticatedAttributes; });
}

Bytes SignatureValueOf(const Bytes &signedData) {
  return SignerField(signedData, [](const common::crypto::SignerInfo &s) { return s.Signature; });
}

Bytes ModulusOf(const KeyPtr &key) {
  // Starting from null makes OpenSSL allocate the number, which is then freed here.
  BIGNUM *n = nullptr;
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
  Bytes out(BN_num_bytes(n));
  BN_bn2bin(n, out.data());
  BN_free(n);
  return out;
}

Bytes CubeRootForgery(const Bytes &digest, size_t modulusBytes) {
  // The prefix takes 4 bytes and the DigestInfo 51, so modulusBytes must be at least 55. With 256
  // there are 201 zero bytes (1608 bits) behind them. Rounding the root up raises the cube by less
  // than about 2^1358, which stays within that tail and leaves the front bytes intact.
  Bytes message = Cat({{0x00, 0x01, 0xFF, 0x00}, Seq({Seq({Oid("2.16.840.1.101.3.4.2.1"), Null()}), Octets(digest)})});
  message.resize(modulusBytes, 0x00);
  BN_CTX *ctx = BN_CTX_new();
  BIGNUM *target = BN_bin2bn(message.data(), static_cast<int>(message.size()), nullptr);
  BIGNUM *x = BN_new(), *next = BN_new(), *square = BN_new(), *quotient = BN_new(), *three = BN_new(), *cube = BN_new();
  BN_set_word(three, 3);
  // For a 256-byte modulus the target has 2033 bits, so the start is 2^(677 + 2) = 2^679, above a
  // root of about 2^678. Starting below would break the stop test, which expects falling values.
  BN_lshift(x, BN_value_one(), BN_num_bits(target) / 3 + 2);  // above the root
  // Newton from above: x' = (2x + t / x^2) / 3 decreases to floor(cbrt(t)).
  for (;;) {
    BN_sqr(square, x, ctx);
    BN_div(quotient, nullptr, target, square, ctx);
    BN_lshift1(next, x);
    BN_add(next, next, quotient);
    BN_div(next, nullptr, next, three, ctx);
    // The first value that does not fall means x is the floor. For t = 30 the steps are 8, 5, 3,
    // 3, so x = 3.
    if (BN_cmp(next, x) >= 0) break;
    BN_copy(x, next);
  }
  BN_sqr(square, x, ctx);
  BN_mul(cube, square, x, ctx);
  // Rounds up unless the root is exact: 27 < 30 turns 3 into 4. The floor's cube would lie below
  // the target and could change the front bytes.
  if (BN_cmp(cube, target) < 0) BN_add_word(x, 1);
  Bytes out(modulusBytes);
  // The root is about a third as long as the modulus, so it is padded with leading zeros to the
  // full length of an RSA signature.
  BN_bn2binpad(x, out.data(), static_cast<int>(out.size()));
  BN_free(target);
  BN_free(x);
  BN_free(next);
  BN_free(square);
  BN_free(quotient);
  BN_free(three);
  BN_free(cube);
  BN_CTX_free(ctx);
  return out;
}

}  // namespace differential
