#include "common/crypto/der.h"

#include "common/memory_ops.h"

namespace common::crypto {

bool BytesEqual(Bytes a, Bytes b) {
  return a.Size == b.Size && (a.Size == 0 || CompareBytes(a.Data, b.Data, a.Size) == 0);
}

bool ReadElement(Reader &reader, Der &out) {
  const UINT8 *start = reader.Next;
  UINTN left = static_cast<UINTN>(reader.End - start);
  if (left < 2) return false;
  UINT8 tag = start[0];
  // High tag numbers appear nowhere in the structures read here.
  if ((tag & 0x1F) == 0x1F) return false;
  UINT8 first = start[1];
  UINTN header = 2;
  UINTN length = 0;
  if (first < 0x80) {
    length = first;
  } else {
    UINTN octets = first & 0x7F;
    // 0x80 is BER's indefinite length; more than four octets is no size a
    // signature has.
    if (octets == 0 || octets > 4 || left < 2 + octets) return false;
    if (start[2] == 0) return false;  // not the shortest form
    for (UINTN i = 0; i < octets; ++i) length = (length << 8) | start[2 + i];
    if (length < 0x80) return false;  // the short form was required
    header += octets;
  }
  if (length > left - header) return false;
  out.Tag = tag;
  out.Whole = {start, header + length};
  out.Content = {start + header, length};
  reader.Next = start + header + length;
  return true;
}

bool ReadTagged(Reader &reader, UINT8 tag, Der &out) {
  Reader probe = reader;
  if (!ReadElement(probe, out) || out.Tag != tag) return false;
  reader = probe;
  return true;
}

bool ReadOptional(Reader &reader, UINT8 tag, Der &out, bool &present) {
  present = false;
  if (reader.AtEnd() || *reader.Next != tag) return true;
  if (!ReadElement(reader, out)) return false;
  present = true;
  return true;
}

bool ReadWhole(Bytes bytes, Der &out) {
  Reader reader(bytes);
  return ReadElement(reader, out) && reader.AtEnd();
}

namespace {

// Well-formed UTF-8: shortest forms, no surrogates, nothing past U+10FFFF.
bool ValidUtf8(Bytes text) {
  for (UINTN i = 0; i < text.Size;) {
    UINT8 lead = text.Data[i];
    UINTN extra = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
    } else if (lead >= 0x80) {
      return false;  // a continuation byte, or a lead byte of an overlong or too large form
    }
    if (extra >= text.Size - i) return false;
    UINT32 code = lead & (0x7F >> extra);
    for (UINTN k = 1; k <= extra; ++k) {
      UINT8 next = text.Data[i + k];
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) return false;
    if (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) return false;
    i += extra + 1;
  }
  return true;
}

constexpr UINT8 kTagUtf8String = 0x0C;
constexpr UINT8 kTagUniversalString = 0x1C;
constexpr UINT8 kTagBmpString = 0x1E;

bool ValidPrimitive(const Der &item) {
  switch (item.Tag) {
    case kTagBoolean:
      return item.Content.Size == 1 && (item.Content.Data[0] == 0x00 || item.Content.Data[0] == 0xFF);
    case kTagNull:
      return item.Content.Size == 0;
    case kTagInteger: {
      const Bytes &c = item.Content;
      if (c.Size == 0) return false;
      if (c.Size > 1 && c.Data[0] == 0x00 && c.Data[1] < 0x80) return false;
      if (c.Size > 1 && c.Data[0] == 0xFF && c.Data[1] >= 0x80) return false;
      return true;
    }
    case 0x00:  // BER's end-of-contents marker, never a value
    case 0x10:  // SEQUENCE and SET are always constructed
    case 0x11:
      return false;
    case kTagUtf8String:
      return ValidUtf8(item.Content);
    case kTagBmpString:
      return item.Content.Size % 2 == 0;
    case kTagUniversalString:
      return item.Content.Size % 4 == 0;
    case kTagOid: {
      // Base-128 subidentifiers: each ends with a byte below 0x80 and none
      // starts with the padding byte 0x80.
      const Bytes &c = item.Content;
      if (c.Size == 0 || c.Data[c.Size - 1] >= 0x80) return false;
      for (UINTN i = 0; i < c.Size; ++i) {
        bool starts = i == 0 || c.Data[i - 1] < 0x80;
        if (starts && c.Data[i] == 0x80) return false;
      }
      return true;
    }
    case kTagBitString: {
      // The unused bits of the last byte are zero, as DER has them.
      const Bytes &c = item.Content;
      if (c.Size == 0 || c.Data[0] > 7 || (c.Size == 1 && c.Data[0] != 0)) return false;
      UINT8 unused = static_cast<UINT8>((1u << c.Data[0]) - 1);
      return (c.Data[c.Size - 1] & unused) == 0 || c.Size == 1;
    }
    default:
      return true;
  }
}

// Depth-first over the constructed values with an explicit stack, so a
// hostile nesting cannot run the firmware stack down.
bool Walk(Bytes bytes) {
  Reader stack[kMaxDepth];
  UINTN depth = 0;
  stack[0] = Reader(bytes);
  for (;;) {
    Reader &top = stack[depth];
    if (top.AtEnd()) {
      if (depth == 0) return true;
      --depth;
      continue;
    }
    Der item;
    if (!ReadElement(top, item)) return false;
    if ((item.Tag & 0x20) == 0) {
      if (!ValidPrimitive(item)) return false;
      continue;
    }
    // DER has no constructed strings: universal constructed values are only
    // SEQUENCE and SET.
    if ((item.Tag & 0xC0) == 0 && item.Tag != kTagSequence && item.Tag != kTagSet) return false;
    if (depth + 1 >= kMaxDepth) return false;
    stack[++depth] = Reader(item.Content);
  }
}

}  // namespace

bool Validate(Bytes bytes) {
  Der item;
  return ReadWhole(bytes, item) && Walk(bytes);
}

bool ValidatePadded(Bytes bytes, UINTN prefix, Bytes &element) {
  Reader reader(bytes);
  Der item;
  if (!ReadElement(reader, item)) return false;
  UINTN tail = static_cast<UINTN>(reader.End - reader.Next);
  UINTN used = (prefix + item.Whole.Size) % 8;
  UINTN allowed = used == 0 ? 0 : 8 - used;
  if (tail > allowed) return false;
  for (UINTN i = 0; i < tail; ++i) {
    if (reader.Next[i] != 0) return false;
  }
  element = item.Whole;
  return Walk(item.Whole);
}

bool PositiveInteger(Bytes content, Bytes &magnitude) {
  if (content.Size == 0 || (content.Data[0] & 0x80) != 0) return false;
  if (content.Data[0] == 0) {
    content.Data += 1;
    content.Size -= 1;
  }
  if (content.Size == 0) return false;  // zero
  magnitude = content;
  return true;
}

bool SmallInteger(Bytes content, UINT32 &value) {
  if (content.Size == 0 || content.Size > 4 || (content.Data[0] & 0x80) != 0) return false;
  value = 0;
  for (UINTN i = 0; i < content.Size; ++i) value = (value << 8) | content.Data[i];
  return true;
}

}  // namespace common::crypto
