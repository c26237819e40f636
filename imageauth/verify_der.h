// The outer framing of DER elements, as far as imageauth needs it: where a
// signature or certificate ends, and where a certificate's to-be-signed part
// lies. Everything inside is left to the signature service.
#pragma once

#include "imageauth/decisions.h"

namespace imageauth {

inline constexpr UINT8 DerSequenceTag = 0x30;

struct DerElement {
  UINTN HeaderSize;
  UINTN ContentSize;
  UINTN TotalSize() const { return HeaderSize + ContentSize; }
};

// The SEQUENCE at Data, which must lie wholly inside Size bytes. DER has
// only definite lengths in their shortest form; lengths above 4 bytes do not
// occur in anything a firmware volume or disk holds.
inline BOOLEAN ReadDerSequence(const UINT8 *Data, UINTN Size, DerElement *Element) {
  if (Data == nullptr || Size < 2 || Data[0] != DerSequenceTag) return FALSE;
  UINT8 first = Data[1];
  UINTN header = 2;
  UINT64 length = first;
  if (first & 0x80) {
    UINTN octets = first & 0x7F;
    if (octets == 0 || octets > 4 || Size - 2 < octets || Data[2] == 0) return FALSE;
    length = 0;
    for (UINTN i = 0; i < octets; ++i) length = (length << 8) | Data[2 + i];
    if (length < 0x80) return FALSE;
    header += octets;
  }
  if (length > Size - header) return FALSE;
  Element->HeaderSize = header;
  Element->ContentSize = static_cast<UINTN>(length);
  return TRUE;
}

// The tbsCertificate element (header included) of a DER X.509 certificate
// that fills Size bytes exactly.
inline BOOLEAN FindTbsCertificate(const UINT8 *Certificate, UINTN Size, const UINT8 **Tbs, UINTN *TbsSize) {
  DerElement outer;
  if (!ReadDerSequence(Certificate, Size, &outer) || outer.TotalSize() != Size) return FALSE;
  DerElement inner;
  if (!ReadDerSequence(Certificate + outer.HeaderSize, outer.ContentSize, &inner)) return FALSE;
  *Tbs = Certificate + outer.HeaderSize;
  *TbsSize = inner.TotalSize();
  return TRUE;
}

}  // namespace imageauth
