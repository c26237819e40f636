// A strict DER reader for the signature verifier. Nothing is copied: every
// element is a view into the caller's bytes, which must outlive it.
//
//   Der item;
//   if (!ReadElement(input, item) || item.Tag != kTagSequence) return false;
//   Reader inner(item.Content);   // then ReadElement(inner, ...) in turn
//
// Validate() walks a whole value first (shortest definite lengths, exactly
// filled constructed values, minimal INTEGERs, DER BOOLEAN and NULL, bounded
// depth), so the parsers built on this reader only check the shape they
// expect.
#pragma once

#include "uefi/base.h"

namespace common::crypto {

// A view of bytes owned by someone else.
struct Bytes {
  const UINT8 *Data = nullptr;
  UINTN Size = 0;
};

bool BytesEqual(Bytes a, Bytes b);

inline constexpr UINT8 kTagBoolean = 0x01;
inline constexpr UINT8 kTagInteger = 0x02;
inline constexpr UINT8 kTagBitString = 0x03;
inline constexpr UINT8 kTagOctetString = 0x04;
inline constexpr UINT8 kTagNull = 0x05;
inline constexpr UINT8 kTagOid = 0x06;
inline constexpr UINT8 kTagUtcTime = 0x17;
inline constexpr UINT8 kTagGeneralizedTime = 0x18;
inline constexpr UINT8 kTagSequence = 0x30;
inline constexpr UINT8 kTagSet = 0x31;
constexpr UINT8 ContextTag(UINT8 number, bool constructed) {
  return static_cast<UINT8>(0x80 | (constructed ? 0x20 : 0) | number);
}

// Deepest nesting a signature may have: an RFC 3161 token inside an
// attribute of a SignerInfo puts a certificate's extensions near 17.
inline constexpr UINTN kMaxDepth = 32;

struct Der {
  UINT8 Tag = 0;
  Bytes Whole;    // header and content
  Bytes Content;  // content only
};

// The bytes still to read at one level.
struct Reader {
  const UINT8 *Next = nullptr;
  const UINT8 *End = nullptr;
  Reader() = default;
  explicit Reader(Bytes bytes) : Next(bytes.Data), End(bytes.Data + bytes.Size) {}
  bool AtEnd() const { return Next == End; }
};

// Reads the next element header and content; false when the header is not
// DER or the content runs past the reader.
bool ReadElement(Reader &reader, Der &out);
// Reads the next element and requires its tag.
bool ReadTagged(Reader &reader, UINT8 tag, Der &out);
// Reads the next element when it has Tag (Present tells); false only for
// bad encoding.
bool ReadOptional(Reader &reader, UINT8 tag, Der &out, bool &present);

// The one element that fills Bytes exactly.
bool ReadWhole(Bytes bytes, Der &out);

// The strict walk described above, over one element that fills Bytes.
bool Validate(Bytes bytes);
// As Validate, but only zero bytes may follow the element, at most up to the
// next multiple of 8 of Prefix + element size (Prefix: bytes before Bytes
// that count for that alignment). Element returns the element's extent.
bool ValidatePadded(Bytes bytes, UINTN prefix, Bytes &element);

// INTEGER content that is positive (not zero, no sign bit), without the
// leading zero byte DER puts before a top bit.
bool PositiveInteger(Bytes content, Bytes &magnitude);
// A small non-negative INTEGER.
bool SmallInteger(Bytes content, UINT32 &value);

// Compares an OID element's content with a constant.
template <UINTN N>
bool IsOid(Bytes content, const UINT8 (&oid)[N]) {
  return BytesEqual(content, Bytes{oid, N});
}

}  // namespace common::crypto
