/*
 * Holds the path and name handling shared by the volumes, built on their Root, List and Read.
 * ReadWhole shows the full path of control: NormalizePath splits the text into components, Resolve
 * walks them down from the root by listing each directory, and Read fetches the content. The UTF-8
 * and UTF-16 converters stand apart and keep no state.
 */
#include "sim/storage/volume.h"

namespace sim::storage {
namespace {

// Folds ASCII and the Latin-1 letters, so 0xE9 becomes 0xC9. 0xF7 is the division sign, not a
// letter, and 0xFF is left out because its capital lies outside Latin-1. Other characters must
// match exactly.
char16_t Fold(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  return c;
}

}  // namespace

bool NamesEqualIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

bool NormalizePath(const std::vector<std::u16string> &base, std::u16string_view path,
                   std::vector<std::u16string> &out) {
  // The conditional yields a fresh copy, so out may be the same vector as base.
  out = (!path.empty() && path[0] == u'\\') ? std::vector<std::u16string>{} : base;
  size_t i = 0;
  // Running to i == size gives one last empty part at most, which is dropped like those from
  // doubled or trailing backslashes. From base {EFI}, "a\..\b" ends as {EFI, b}.
  while (i <= path.size()) {
    size_t j = path.find(u'\\', i);
    if (j == std::u16string_view::npos) j = path.size();
    std::u16string_view part = path.substr(i, j - i);
    if (part == u"..") {
      if (out.empty()) return false;
      out.pop_back();
    } else if (!part.empty() && part != u".") {
      out.emplace_back(part);
    }
    i = j + 1;
  }
  return true;
}

EFI_STATUS Volume::Resolve(const std::vector<std::u16string> &components, FileEntry &out) const {
  FileEntry current = Root();
  std::vector<FileEntry> children;
  for (const auto &name : components) {
    if (!current.IsDirectory()) return EFI_NOT_FOUND;
    // List may append to the vector, so entries of the parent must not linger here. With no
    // components the loop is skipped and the root is the result.
    children.clear();
    EFI_STATUS s = List(current, children);
    if (EFI_ERROR(s)) return s;
    bool found = false;
    for (auto &c : children) {
      if (NamesEqualIgnoringCase(c.name, name)) {
        current = std::move(c);
        found = true;
        break;
      }
    }
    if (!found) return EFI_NOT_FOUND;
  }
  out = std::move(current);
  return EFI_SUCCESS;
}

EFI_STATUS Volume::ReadWhole(const std::u16string &path, std::vector<uint8_t> &out) const {
  std::vector<std::u16string> parts;
  if (!NormalizePath({}, path, parts)) return EFI_NOT_FOUND;
  FileEntry e;
  EFI_STATUS s = Resolve(parts, e);
  if (EFI_ERROR(s)) return s;
  if (e.IsDirectory()) return EFI_UNSUPPORTED;
  out.resize(e.size);
  size_t done = 0;
  s = Read(e, 0, out.data(), out.size(), &done);
  if (EFI_ERROR(s)) return s;
  // Drops the unread tail when the file yields less than its listed size.
  out.resize(done);
  return EFI_SUCCESS;
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    uint32_t c = static_cast<uint8_t>(s[i]);
    // The lead byte's high bits give the number of continuation bytes. A stray byte or a sequence
    // cut off by the end becomes one '?', and decoding resumes at the next byte.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0 || (extra > 0 && i + extra >= s.size())) {
      out.push_back(u'?');
      ++i;
      continue;
    }
    // Strips the length bits from the lead byte: C3 A9 leaves 3, then 3 << 6 | 0x29 gives 0xE9.
    if (extra > 0) c &= (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    i += 1 + extra;
    if (c >= 0x10000) {
      // Surrogate pair: 0x1F600 less 0x10000 is 0xF600, which splits into D83D and DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      // Reverses that split, and the extra step of i consumes the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // Three-byte form: 0x20AC becomes E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace sim::storage
