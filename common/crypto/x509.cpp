/*
 * Turns DER certificates into Certificate records and answers questions about them: whether two
 * names match, whether one may issue, whether one key verifies another's signature.
 * ReadCertificate walks the fields in their fixed order and hands names, dates, key and extensions
 * to the helpers. Broken structure makes it return false, while a key of another kind, an
 * unconvertible date or an extension it cannot honour leaves its mark in the record for later
 * users to judge. The record's byte ranges point into the input, which must outlive it.
 * ParseCertificate validates the encoding first; ReadCertificate does not, so its direct callers
 * must have done so.
 */
#include "common/crypto/x509.h"

namespace common::crypto {
namespace {

// An AlgorithmIdentifier with any parameters; Plain tells whether they are
// absent or NULL.
bool ReadAnyAlgorithm(Reader &reader, Der &whole, Bytes &oid, bool &plain) {
  if (!ReadTagged(reader, kTagSequence, whole)) return false;
  Reader inner(whole.Content);
  Der id, parameters;
  if (!ReadTagged(inner, kTagOid, id)) return false;
  // Absent parameters count as plain. If there are any, they must be exactly one element.
  plain = true;
  if (!inner.AtEnd()) {
    if (!ReadElement(inner, parameters) || !inner.AtEnd()) return false;
    plain = parameters.Tag == kTagNull;
  }
  oid = id.Content;
  return true;
}

// False means that the structure itself is broken and rejects the certificate. A key that is
// merely unsuitable returns true with KeyParsed still unset, so the certificate can be carried.
bool ReadPublicKey(const Der &spki, Certificate &out) {
  Reader reader(spki.Content);
  Der algorithm, bits;
  Bytes oid;
  bool plain = false;
  // A key is whole bytes.
  if (!ReadAnyAlgorithm(reader, algorithm, oid, plain) || !ReadTagged(reader, kTagBitString, bits) || !reader.AtEnd() ||
      bits.Content.Data[0] != 0) {
    return false;
  }
  // Keys of other kinds are carried, never used.
  if (!IsOid(oid, kOidRsaEncryption) || algorithm.Content.Size != sizeof(kOidRsaEncryption) + 4) return true;
  if (bits.Content.Size < 2 || bits.Content.Data[0] != 0) return true;
  // Skips the count of unused bits. What follows is a DER encoding of its own inside the bit
  // string, so it is validated separately.
  Bytes body{bits.Content.Data + 1, bits.Content.Size - 1};
  Der key, n, e;
  if (!Validate(body) || !ReadWhole(body, key) || key.Tag != kTagSequence) return true;
  Reader fields(key.Content);
  if (!ReadTagged(fields, kTagInteger, n) || !ReadTagged(fields, kTagInteger, e) || !fields.AtEnd()) return true;
  RsaKey rsa;
  if (!PositiveInteger(n.Content, rsa.Modulus) || !PositiveInteger(e.Content, rsa.Exponent)) return true;
  out.Key = rsa;
  out.KeyParsed = true;
  // A well-formed key can still be refused here. It stays in the record, but SignatureVerifiedBy
  // goes by KeyUsable.
  out.KeyUsable = RsaKeyAcceptable(rsa);
  return true;
}

// Only ever clears ok, so one flag can gather the result of several calls. The value means nothing
// once ok is false, and on long input it simply wraps.
UINT32 Digits(const UINT8 *p, UINTN count, bool &ok) {
  UINT32 v = 0;
  for (UINTN i = 0; i < count; ++i) {
    if (p[i] < '0' || p[i] > '9') ok = false;
    v = v * 10 + static_cast<UINT32>(p[i] - '0');
  }
  return v;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
INT64 DaysFromCivil(INT64 y, UINT32 m, UINT32 d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before. For 1970-01-01 this gives year 1969, era 4, year of era 369, day of year 306 and
  // day of era 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first to round down.
  const INT64 era = (y >= 0 ? y : y - 399) / 400;
  const INT64 yoe = y - era * 400;
  // (153 * month + 2) / 5 gives the days before each month counted from March: 0 for March, 31 for
  // April, 61 for May.
  const INT64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const INT64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Both fields may be absent, in which case IsCa and PathLength keep the values they had.
bool ParseBasicConstraints(Bytes value, Certificate &out) {
  Der seq;
  if (!ReadWhole(value, seq) || seq.Tag != kTagSequence) return false;
  Reader reader(seq.Content);
  Der item;
  bool present = false;
  if (!ReadOptional(reader, kTagBoolean, item, present)) return false;
  if (present) out.IsCa = item.Content.Data[0] != 0;
  if (!ReadOptional(reader, kTagInteger, item, present)) return false;
  if (present) {
    UINT32 length = 0;
    // The limit keeps the length within INT32 for the cast below.
    if (!SmallInteger(item.Content, length) || length > 0x7FFFFFFF) return false;
    out.PathLength = static_cast<INT32>(length);
  }
  out.HasBasicConstraints = true;
  return reader.AtEnd();
}

bool ParseKeyUsage(Bytes value, Certificate &out) {
  Der bits;
  if (!ReadWhole(value, bits) || bits.Tag != kTagBitString || bits.Content.Size < 2) return false;
  // The first content byte counts unused bits. The flags start at the top of the 16-bit value:
  // content 01 06 becomes 0x0600, which is keyCertSign and cRLSign.
  out.KeyUsage = static_cast<UINT16>(bits.Content.Data[1] << 8);
  if (bits.Content.Size > 2) out.KeyUsage |= bits.Content.Data[2];
  out.HasKeyUsage = true;
  // A key usage that allows nothing is not one (RFC 5280 4.2.1.3).
  return out.KeyUsage != 0;
}

bool ParseAuthorityKeyId(Bytes value, Certificate &out) {
  Der seq, item;
  if (!ReadWhole(value, seq) || seq.Tag != kTagSequence) return false;
  Reader reader(seq.Content);
  bool present = false;
  if (!ReadOptional(reader, ContextTag(0, false), item, present)) return false;
  // Stored without its tag, as ParseSubjectKeyId does with the subject's identifier, so the two
  // can be compared directly.
  if (present) out.AuthorityKeyId = item.Content;
  // Then authorityCertIssuer [1] and authorityCertSerialNumber [2], and
  // nothing else.
  if (!ReadOptional(reader, ContextTag(1, true), item, present) ||
      !ReadOptional(reader, ContextTag(2, false), item, present)) {
    return false;
  }
  return reader.AtEnd();
}

// The extensions this verifier understands; a critical extension outside
// the list makes the certificate unusable.
struct KnownExtension {
  Bytes Oid;
  // Receives the content of the extension's OCTET STRING, already validated as DER. Returning
  // false marks the certificate's extensions as malformed.
  bool (*Parse)(Bytes value, Certificate &out);
  bool Processed;  // false: only checked to decode, so refused when critical
};

bool ParseSubjectKeyId(Bytes value, Certificate &out) {
  Der id;
  if (!ReadWhole(value, id) || id.Tag != kTagOctetString) return false;
  out.SubjectKeyId = id.Content;
  return true;
}

// For extensions of which only the DER encoding is checked, which ReadExtensions does before
// calling this.
bool AcceptOpaque(Bytes, Certificate &) { return true; }

// SEQUENCE OF Kind: purposes are not enforced, but the list must be one.
bool ParseOidList(Bytes value, Certificate &) {
  Der list, item;
  if (!ReadWhole(value, list) || list.Tag != kTagSequence) return false;
  Reader reader(list.Content);
  // An empty list passes here, unlike in ParseGeneralNames.
  while (!reader.AtEnd()) {
    if (!ReadTagged(reader, kTagOid, item)) return false;
  }
  return true;
}

// SEQUENCE OF GeneralName, each a context-tagged choice.
bool ParseGeneralNames(Bytes value, Certificate &) {
  Der list, item;
  if (!ReadWhole(value, list) || list.Tag != kTagSequence || list.Content.Size == 0) return false;
  Reader reader(list.Content);
  while (!reader.AtEnd()) {
    // The top two bits must be 10, the context class, and the number must be one of the choices 0
    // to 8.
    if (!ReadElement(reader, item) || (item.Tag & 0xC0) != 0x80 || (item.Tag & 0x1F) > 8) return false;
  }
  return true;
}

// NameConstraints ::= SEQUENCE { permitted [0] GeneralSubtrees OPTIONAL,
// excluded [1] GeneralSubtrees OPTIONAL }, each subtree a SEQUENCE.
bool ParseNameConstraints(Bytes value, Certificate &) {
  Der constraints, subtrees, subtree;
  // The constraints are decoded but not recorded or enforced, which is why the table below marks
  // them as not processed.
  if (!ReadWhole(value, constraints) || constraints.Tag != kTagSequence) return false;
  Reader reader(constraints.Content);
  while (!reader.AtEnd()) {
    if (!ReadElement(reader, subtrees) ||
        (subtrees.Tag != ContextTag(0, true) && subtrees.Tag != ContextTag(1, true))) {
      return false;
    }
    Reader items(subtrees.Content);
    while (!items.AtEnd()) {
      if (!ReadTagged(items, kTagSequence, subtree)) return false;
    }
  }
  return true;
}

// CRLDistributionPoints and FreshestCRL: SEQUENCE OF DistributionPoint.
bool ParseDistributionPoints(Bytes value, Certificate &) {
  Der list, point;
  if (!ReadWhole(value, list) || list.Tag != kTagSequence) return false;
  Reader reader(list.Content);
  while (!reader.AtEnd()) {
    if (!ReadTagged(reader, kTagSequence, point)) return false;
  }
  return true;
}

constexpr UINT8 kOidNameConstraints[] = {0x55, 0x1D, 0x1E};
constexpr UINT8 kOidCrlDistributionPoints[] = {0x55, 0x1D, 0x1F};
constexpr UINT8 kOidFreshestCrl[] = {0x55, 0x1D, 0x2E};

// Processed or not, these must decode wherever they appear: other verifiers
// read them and refuse a certificate in which they do not.
constexpr KnownExtension kExtensions[] = {
    {{kOidBasicConstraints, sizeof(kOidBasicConstraints)}, ParseBasicConstraints, true},
    {{kOidKeyUsage, sizeof(kOidKeyUsage)}, ParseKeyUsage, true},
    {{kOidSubjectKeyId, sizeof(kOidSubjectKeyId)}, ParseSubjectKeyId, true},
    {{kOidAuthorityKeyId, sizeof(kOidAuthorityKeyId)}, ParseAuthorityKeyId, true},
    {{kOidExtKeyUsage, sizeof(kOidExtKeyUsage)}, ParseOidList, true},
    {{kOidSubjectAltName, sizeof(kOidSubjectAltName)}, ParseGeneralNames, true},
    {{kOidCertificatePolicies, sizeof(kOidCertificatePolicies)}, AcceptOpaque, true},
    {{kOidNameConstraints, sizeof(kOidNameConstraints)}, ParseNameConstraints, false},
    {{kOidCrlDistributionPoints, sizeof(kOidCrlDistributionPoints)}, ParseDistributionPoints, false},
    {{kOidFreshestCrl, sizeof(kOidFreshestCrl)}, ParseDistributionPoints, false},
};

// Returns false only when the list or an entry does not have the right shape. Trouble with a
// single extension sets flags instead, and the certificate is still read.
bool ReadExtensions(const Der &wrapper, Certificate &out) {
  Der list;
  if (!ReadWhole(wrapper.Content, list) || list.Tag != kTagSequence) return false;
  Reader reader(list.Content);
  while (!reader.AtEnd()) {
    Der extension, oid, critical, value;
    if (!ReadTagged(reader, kTagSequence, extension)) return false;
    Reader fields(extension.Content);
    bool isCritical = false, present = false;
    // An absent critical field means not critical.
    if (!ReadTagged(fields, kTagOid, oid) || !ReadOptional(fields, kTagBoolean, critical, present)) return false;
    if (present) isCritical = critical.Content.Data[0] != 0;
    if (!ReadTagged(fields, kTagOctetString, value) || !fields.AtEnd()) return false;

    // The same extension twice leaves it open which one counts.
    Reader earlier(list.Content);
    Der other;
    // Rescans the list from its start up to the current entry, which finds duplicates without
    // allocating. In a list A, B, A the third entry meets the first.
    while (earlier.Next < extension.Whole.Data && ReadElement(earlier, other)) {
      Reader otherFields(other.Content);
      Der otherOid;
      if (ReadTagged(otherFields, kTagOid, otherOid) && BytesEqual(otherOid.Content, oid.Content)) {
        out.ExtensionsUsable = false;
      }
    }

    const KnownExtension *known = nullptr;
    for (const auto &candidate : kExtensions) {
      if (BytesEqual(candidate.Oid, oid.Content)) known = &candidate;
    }
    if (known == nullptr) {
      // An unknown extension is harmless unless its issuer marked it critical.
      if (isCritical) out.ExtensionsUsable = false;
      continue;
    }
    // The value is a separate encoding inside an OCTET STRING, so it is validated before its
    // parser reads it.
    if (!Validate(value.Content) || !known->Parse(value.Content, out)) {
      out.ExtensionsUsable = false;
      out.ExtensionsMalformed = true;
    }
    // Decoding is not enough here: a critical name constraint, for example, makes the extensions
    // unusable because nothing enforces it.
    if (isCritical && !known->Processed) out.ExtensionsUsable = false;
  }
  return true;
}

// The universal types an attribute value of a name may have (the
// DirectoryString family, BIT STRING, SEQUENCE and the tags no type claims),
// by tag number.
constexpr bool kNameValueTag[31] = {
    false, false, false, true,  false, false, false, true, true, true, false,  // 0-10
    true,  true,  true,  true,  true,  true,  false, true, true, true, false,  // 11-21
    true,  false, false, false, false, false, true,  true, true,               // 22-30
};

bool NameValueTag(UINT8 tag) {
  // Only universal tags are accepted; the top two bits give the class.
  if ((tag & 0xC0) != 0) return false;
  UINT8 number = tag & 0x1F;
  bool constructed = (tag & 0x20) != 0;
  if (number == 16) return constructed;  // SEQUENCE
  // Number 31 announces a tag of several bytes and would also lie past the end of the table, so
  // the range test must precede the lookup.
  return !constructed && number < 31 && kNameValueTag[number];
}

// Name ::= SEQUENCE OF SET OF SEQUENCE { type OID, value }: compared byte
// for byte, but it must still be a name.
bool ValidName(const Der &name) {
  Reader rdns(name.Content);
  while (!rdns.AtEnd()) {
    Der rdn, atv, type, value;
    if (!ReadTagged(rdns, kTagSet, rdn)) return false;
    Reader atvs(rdn.Content);
    while (!atvs.AtEnd()) {
      if (!ReadTagged(atvs, kTagSequence, atv)) return false;
      Reader fields(atv.Content);
      // Each attribute is exactly a type and one value, with nothing after them.
      if (!ReadTagged(fields, kTagOid, type) || !ReadElement(fields, value) || !fields.AtEnd() ||
          !NameValueTag(value.Tag)) {
        return false;
      }
    }
  }
  return true;
}

bool ReadTime(Reader &reader, UINT64 &seconds) {
  Der time;
  if (!ReadElement(reader, time) || (time.Tag != kTagUtcTime && time.Tag != kTagGeneralizedTime)) return false;
  // A date that cannot be converted becomes 0 and the certificate is kept; only a wrong tag or a
  // broken element rejects it.
  if (!TimeToSeconds(time.Tag, time.Content, seconds)) seconds = 0;
  return true;
}

}  // namespace

namespace {

// The next character of a string value in folded form; 0 at the end.
struct Folder {
  const UINT8 *Next, *End;
  bool Space = false;
  explicit Folder(Bytes value) : Next(value.Data), End(value.Data + value.Size) {
    while (Next < End && *Next == ' ') ++Next;
  }
  // White space inside a value shrinks to one space and at its end disappears: "  Foo \t Bar " is
  // delivered as "foo bar", the leading spaces having been skipped by the constructor.
  UINT8 Take() {
    if (Next == End) return 0;
    UINT8 c = *Next++;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      while (Next < End && (*Next == ' ' || *Next == '\t' || *Next == '\n' || *Next == '\r')) ++Next;
      return Next == End ? 0 : ' ';
    }
    // Only ASCII letters are folded. Other bytes, such as those of accented letters, must be
    // identical.
    return c >= 'A' && c <= 'Z' ? static_cast<UINT8>(c + 32) : c;
  }
};

bool IsStringTag(UINT8 tag) {
  return tag == 0x0C || tag == 0x12 || tag == 0x13 || tag == 0x14 || tag == 0x16 || tag == 0x1A;
}

// Two listed string types need not be the same one, so a PrintableString can equal a UTF8String.
// If either value is of another type, tag and bytes must match exactly.
bool ValuesMatchFolded(const Der &a, const Der &b) {
  if (!IsStringTag(a.Tag) || !IsStringTag(b.Tag)) return a.Tag == b.Tag && BytesEqual(a.Content, b.Content);
  Folder x(a.Content), y(b.Content);
  for (;;) {
    UINT8 cx = x.Take(), cy = y.Take();
    if (cx != cy) return false;
    // The characters are equal at this point, so a zero means that both values have ended
    // together.
    if (cx == 0) return true;
  }
}

}  // namespace

// Expects whole names with their SEQUENCE header, as Issuer and Subject are stored. The parts are
// compared by position, so the same attributes in another order do not match.
bool NamesMatchFolded(Bytes a, Bytes b) {
  if (BytesEqual(a, b)) return true;
  Der na, nb;
  if (!ReadWhole(a, na) || !ReadWhole(b, nb)) return false;
  Reader ra(na.Content), rb(nb.Content);
  while (!ra.AtEnd() && !rb.AtEnd()) {
    Der setA, setB;
    if (!ReadElement(ra, setA) || !ReadElement(rb, setB)) return false;
    Reader aa(setA.Content), ab(setB.Content);
    while (!aa.AtEnd() && !ab.AtEnd()) {
      Der atvA, atvB, typeA, typeB, valueA, valueB;
      if (!ReadElement(aa, atvA) || !ReadElement(ab, atvB)) return false;
      Reader fa(atvA.Content), fb(atvB.Content);
      if (!ReadElement(fa, typeA) || !ReadElement(fb, typeB) || !ReadElement(fa, valueA) || !ReadElement(fb, valueB) ||
          !BytesEqual(typeA.Content, typeB.Content) || !ValuesMatchFolded(valueA, valueB)) {
        return false;
      }
    }
    // One set has attributes left over: a name with CN alone does not match one with CN and OU in
    // the same set.
    if (!aa.AtEnd() || !ab.AtEnd()) return false;
  }
  return ra.AtEnd() && rb.AtEnd();
}

bool Certificate::MayIssue() const {
  // Without basic constraints only a self-issued version 1 certificate counts as a CA; versions 2
  // and 3 must say so themselves.
  bool ca = HasBasicConstraints ? IsCa : (Version == 1 && SelfIssued());
  if (!ca) return false;
  // An absent key usage restricts nothing; one that is present must include certificate signing.
  return !HasKeyUsage || (KeyUsage & kKeyUsageKeyCertSign) != 0;
}

bool TimeToSeconds(UINT8 tag, Bytes content, UINT64 &seconds) {
  const UINT8 *p = content.Data;
  UINTN yearDigits = tag == kTagUtcTime ? 2 : 4;
  // Seconds and the closing Z are required, so the shortest forms are 13 bytes for UTCTime and 15
  // for GeneralizedTime. This also keeps the fixed-position reads below in bounds.
  if (content.Size < yearDigits + 11 || p[content.Size - 1] != 'Z') return false;
  bool ok = true;
  INT64 year = Digits(p, yearDigits, ok);
  // Two-digit years pivot at 50: 49 is 2049 and 50 is 1950.
  if (tag == kTagUtcTime) year += year < 50 ? 2000 : 1900;
  p += yearDigits;
  UINT32 month = Digits(p, 2, ok), day = Digits(p + 2, 2, ok), hour = Digits(p + 4, 2, ok),
         minute = Digits(p + 6, 2, ok), second = Digits(p + 8, 2, ok);
  // For 20240101000000.5Z, 17 bytes long, this gives 17 - 4 - 10 - 1 = 2: the dot and one digit.
  UINTN rest = content.Size - yearDigits - 10 - 1;  // after the seconds, before Z
  if (rest != 0) {
    // Only GeneralizedTime has a fraction: a dot and at least one digit.
    if (tag != kTagGeneralizedTime || rest < 2 || p[10] != '.') return false;
    // Called only for its effect on ok; the fraction itself is dropped.
    Digits(p + 11, rest - 1, ok);
  }
  // Second 60 is allowed for leap seconds and counts as the first second of the next minute.
  if (!ok || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  INT64 days = DaysFromCivil(year, month, day);
  INT64 total = days * 86400 + static_cast<INT64>(hour) * 3600 + static_cast<INT64>(minute) * 60 + second;
  // The result is unsigned, so times before 1970 are refused. ReadTime then records them as 0.
  if (total < 0) return false;
  seconds = static_cast<UINT64>(total);
  return true;
}

bool ReadCertificate(Reader &reader, Certificate &out) {
  Der cert;
  if (!ReadTagged(reader, kTagSequence, cert)) return false;
  // Clears whatever an earlier parse left, since the helpers set only the fields they find.
  out = Certificate{};
  out.Der = cert.Whole;
  Reader parts(cert.Content);
  Der tbs, outerAlgorithm, signature;
  Bytes outerOid;
  bool outerPlain = false;
  if (!ReadTagged(parts, kTagSequence, tbs) || !ReadAnyAlgorithm(parts, outerAlgorithm, outerOid, outerPlain) ||
      !ReadTagged(parts, kTagBitString, signature) || !parts.AtEnd() || signature.Content.Data[0] != 0) {
    return false;  // a signature is whole bytes
  }
  // Kept with its header because the signature and the TBS hashes cover the whole element.
  out.Tbs = tbs.Whole;

  Reader fields(tbs.Content);
  Der item, tbsAlgorithm;
  bool present = false;
  if (!ReadOptional(fields, ContextTag(0, true), item, present)) return false;
  if (present) {
    Der version;
    UINT32 v = 0;
    if (!ReadWhole(item.Content, version) || version.Tag != kTagInteger || !SmallInteger(version.Content, v) || v > 2) {
      return false;
    }
    // Encoded from zero: 0, 1 and 2 stand for versions 1, 2 and 3. Without the field the default
    // remains.
    out.Version = v + 1;
  }
  if (!ReadTagged(fields, kTagInteger, item)) return false;
  out.Serial = item.Content;
  Bytes tbsOid;
  bool tbsPlain = false;
  if (!ReadAnyAlgorithm(fields, tbsAlgorithm, tbsOid, tbsPlain)) return false;
  // Taken from the signed algorithm alone, so it can be true even when the outer one differs and
  // the signature is not checkable.
  out.RsaSigned = DigestBySignatureOid(tbsOid) != nullptr;
  if (!ReadTagged(fields, kTagSequence, item) || !ValidName(item)) return false;
  out.Issuer = item.Whole;
  Der validity;
  if (!ReadTagged(fields, kTagSequence, validity)) return false;
  Reader times(validity.Content);
  if (!ReadTime(times, out.NotBefore) || !ReadTime(times, out.NotAfter) || !times.AtEnd()) return false;
  if (!ReadTagged(fields, kTagSequence, item) || !ValidName(item)) return false;
  out.Subject = item.Whole;
  if (!ReadTagged(fields, kTagSequence, item) || !ReadPublicKey(item, out)) return false;
  // The two unique identifiers, tags 1 and 2, are read only to get past them to the extensions.
  if (!ReadOptional(fields, ContextTag(1, false), item, present)) return false;
  if (!ReadOptional(fields, ContextTag(2, false), item, present)) return false;
  if (!ReadOptional(fields, ContextTag(3, true), item, present)) return false;
  if (present && !ReadExtensions(item, out)) return false;
  if (!fields.AtEnd()) return false;

  // The signature is checkable only with PKCS#1 v1.5 and the same algorithm
  // in both places; a certificate whose outer algorithm differs from the
  // signed one could have its signature checked under a weaker one.
  if (outerPlain && BytesEqual(outerAlgorithm.Whole, tbsAlgorithm.Whole) && signature.Content.Size >= 2 &&
      signature.Content.Data[0] == 0) {
    out.SignatureDigest = DigestBySignatureOid(outerOid);
    out.Signature = {signature.Content.Data + 1, signature.Content.Size - 1};
  }
  return true;
}

// Bytes after the certificate make it fail. On failure the record may be partly filled and must
// not be used.
bool ParseCertificate(Bytes der, Certificate &out) {
  if (der.Data == nullptr || der.Size == 0 || !Validate(der)) return false;
  Reader reader(der);
  return ReadCertificate(reader, out) && reader.AtEnd();
}

// Checks the signature and nothing else: matching names, the right to issue and the validity dates
// are left to the caller.
bool SignatureVerifiedBy(const Certificate &child, const Certificate &issuer) {
  if (child.SignatureDigest == nullptr || !issuer.KeyUsable) return false;
  UINT8 digest[hash::kMaxDigestSize];
  DigestBytes(*child.SignatureDigest, child.Tbs, digest);
  return RsaVerify(issuer.Key, *child.SignatureDigest, digest, child.Signature);
}

}  // namespace common::crypto
