/*
 * Keeps copies of registered HII package lists in host memory and answers firmware queries on
 * them. Firmware calls arrive through static thunks, which find the service of the current
 * platform and forward to its methods. NewPackageList copies a list, parses its string packages
 * with ParseStringPackage and enters the result in lists_ and order_, which have to change
 * together. The query methods then read the parsed strings or the raw copy. Where a query fills a
 * caller's buffer, *size is the capacity on entry and the bytes needed on success or
 * EFI_BUFFER_TOO_SMALL, so a call with size 0 asks for the size.
 */
#include "sim/core/hii_service.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "sim/platform.h"

namespace sim {

namespace {

// The protocol tables hold plain function pointers with no context argument of their own, so the
// service is looked up through the current platform on each call.
HiiService &H() { return Platform::Current().Hii(); }

EFI_STATUS EFIAPI NewPackageListThunk(const EFI_HII_DATABASE_PROTOCOL *, const EFI_HII_PACKAGE_LIST_HEADER *list,
                                      EFI_HANDLE driver, EFI_HII_HANDLE *handle) {
  return H().NewPackageList(list, driver, handle);
}
EFI_STATUS EFIAPI RemovePackageListThunk(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE handle) {
  return H().RemovePackageList(handle);
}
EFI_STATUS EFIAPI UpdatePackageListThunk(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE,
                                         const EFI_HII_PACKAGE_LIST_HEADER *) {
  // Updating packages in place is not modelled.
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ListPackageListsThunk(const EFI_HII_DATABASE_PROTOCOL *, UINT8 type, const EFI_GUID *guid,
                                        UINTN *size, EFI_HII_HANDLE *handles) {
  return H().ListPackageLists(type, guid, size, handles);
}
EFI_STATUS EFIAPI ExportPackageListsThunk(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE handle, UINTN *size,
                                          EFI_HII_PACKAGE_LIST_HEADER *buffer) {
  return H().ExportPackageLists(handle, size, buffer);
}
EFI_STATUS EFIAPI GetPackageListHandleThunk(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE handle,
                                            EFI_HANDLE *driver) {
  return H().GetPackageListHandle(handle, driver);
}
// Strings enter the database only as part of a registered package list; adding or changing single
// strings is refused here and in SetStringThunk.
EFI_STATUS EFIAPI NewStringThunk(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, EFI_STRING_ID *, const CHAR8 *,
                                 const CHAR16 *, const CHAR16 *, const EFI_FONT_INFO *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetStringThunk(const EFI_HII_STRING_PROTOCOL *, const CHAR8 *language, EFI_HII_HANDLE handle,
                                 EFI_STRING_ID id, EFI_STRING string, UINTN *size, EFI_FONT_INFO **font) {
  // No font information is kept, so the out pointer is cleared up front and stays null even when
  // the lookup below succeeds.
  if (font) *font = nullptr;
  return H().GetString(language, handle, id, string, size);
}
EFI_STATUS EFIAPI SetStringThunk(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, EFI_STRING_ID, const CHAR8 *,
                                 const CHAR16 *, const EFI_FONT_INFO *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetLanguagesThunk(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE handle, CHAR8 *languages,
                                    UINTN *size) {
  return H().GetLanguages(handle, languages, size);
}
EFI_STATUS EFIAPI GetSecondaryLanguagesThunk(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, const CHAR8 *, CHAR8 *,
                                             UINTN *) {
  return EFI_NOT_FOUND;
}

// The package length is a 24-bit little-endian number: bytes 34 12 00 give 0x1234, or 4660. It
// counts the package header as well.
uint32_t Length24(const EFI_HII_PACKAGE_HEADER &h) { return h.Length[0] | (h.Length[1] << 8) | (h.Length[2] << 16); }

// Compares whole codes without regard to case: "en-us" matches "en-US", but "en" does not, since
// the lengths differ.
bool SameLanguage(const std::string &a, const char *b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  // The casts matter because std::tolower is undefined for negative values, which a plain char
  // above 0x7F can have.
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// Only fills the function tables. Firmware cannot find them until Install has run.
HiiService::HiiService(Platform &platform) : platform_(platform) {
  database_.NewPackageList = NewPackageListThunk;
  database_.RemovePackageList = RemovePackageListThunk;
  database_.UpdatePackageList = UpdatePackageListThunk;
  database_.ListPackageLists = ListPackageListsThunk;
  database_.ExportPackageLists = ExportPackageListsThunk;
  database_.GetPackageListHandle = GetPackageListHandleThunk;
  string_.NewString = NewStringThunk;
  string_.GetString = GetStringThunk;
  string_.SetString = SetStringThunk;
  string_.GetLanguages = GetLanguagesThunk;
  string_.GetSecondaryLanguages = GetSecondaryLanguagesThunk;
}

// Both protocols go on one handle: h starts null, so the first call creates it and the second adds
// to it. The database gets pointers to members, so this object must stay where it is while they
// are installed.
void HiiService::Install() {
  EFI_HANDLE h = nullptr;
  platform_.Protocols().Install(&h, &EFI_HII_DATABASE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &database_);
  platform_.Protocols().Install(&h, &EFI_HII_STRING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &string_);
}

// Walks the block stream with two counters: at, the next unread byte, and id, the id the next
// string will get. The blocks "A", skip 3, "B" give ids 1 and 5. Success needs an explicit end
// block; any other way out discards what was parsed.
std::optional<HiiStringPackage> HiiService::ParseStringPackage(const uint8_t *pkg, size_t length, std::string *error) {
  auto fail = [&](std::string why) -> std::optional<HiiStringPackage> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  // Language is a variable-length tail of the header, so the fixed part ends at its offset; at
  // least one byte of it must be present.
  if (length < offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) + 1) return fail("string package header truncated");
  EFI_HII_STRING_PACKAGE_HDR hdr;
  // Copied out because pkg is a plain byte pointer with no promise of alignment.
  std::memcpy(&hdr, pkg, offsetof(EFI_HII_STRING_PACKAGE_HDR, Language));
  if (hdr.HdrSize > length || hdr.StringInfoOffset > length ||
      hdr.HdrSize <= offsetof(EFI_HII_STRING_PACKAGE_HDR, Language))
    return fail("string package header sizes out of range");
  HiiStringPackage out;
  // Stops at the terminator or at the end of the header, whichever comes first, so a code without
  // a terminator cannot run into the string blocks.
  for (size_t i = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language); i < hdr.HdrSize && pkg[i]; ++i)
    out.language += static_cast<char>(pkg[i]);

  size_t at = hdr.StringInfoOffset;
  // Numbering starts at 1; id 0 is never valid, and GetString rejects it.
  EFI_STRING_ID id = 1;
  auto need = [&](size_t n) { return at + n <= length; };
  // Reads little-endian code units up to a zero unit: 41 00 00 00 gives "A" and moves the cursor
  // by 4. False means the package ended before the terminator.
  auto ucs2 = [&](std::u16string &s) {
    for (;;) {
      if (!need(2)) return false;
      char16_t c = static_cast<char16_t>(pkg[at] | (pkg[at + 1] << 8));
      at += 2;
      if (!c) return true;
      s += c;
    }
  };
  // The single-byte form: each byte becomes one UTF-16 unit, and a zero byte ends the string.
  auto ascii = [&](std::u16string &s) {
    for (;;) {
      if (!need(1)) return false;
      uint8_t c = pkg[at++];
      if (!c) return true;
      s += static_cast<char16_t>(c);
    }
  };
  auto u16 = [&](uint16_t &v) {
    if (!need(2)) return false;
    v = static_cast<uint16_t>(pkg[at] | (pkg[at + 1] << 8));
    at += 2;
    return true;
  };
  for (;;) {
    if (!need(1)) return fail("string blocks run past the package without an end block");
    uint8_t type = pkg[at++];
    switch (type) {
      case EFI_HII_SIBT_END:
        return out;
      // The font variants carry one extra font byte before the same payload; it is stepped over
      // and the plain case does the rest.
      case EFI_HII_SIBT_STRING_SCSU_FONT:
      case EFI_HII_SIBT_STRING_UCS2_FONT:
        if (!need(1)) return fail("truncated font block");
        ++at;
        [[fallthrough]];
      case EFI_HII_SIBT_STRING_SCSU:
      case EFI_HII_SIBT_STRING_UCS2: {
        std::u16string s;
        bool ok = (type == EFI_HII_SIBT_STRING_UCS2 || type == EFI_HII_SIBT_STRING_UCS2_FONT) ? ucs2(s) : ascii(s);
        if (!ok) return fail(fmt::format("string {} runs past the package", id));
        out.strings[id++] = std::move(s);
        break;
      }
      // A run of strings shares one block: a count of 3 at id 7 fills 7, 8 and 9 and leaves id at
      // 10. A count of 0 uses no id.
      case EFI_HII_SIBT_STRINGS_SCSU_FONT:
      case EFI_HII_SIBT_STRINGS_UCS2_FONT:
        if (!need(1)) return fail("truncated font block");
        ++at;
        [[fallthrough]];
      case EFI_HII_SIBT_STRINGS_SCSU:
      case EFI_HII_SIBT_STRINGS_UCS2: {
        uint16_t count = 0;
        if (!u16(count)) return fail("truncated string count");
        bool wide = type == EFI_HII_SIBT_STRINGS_UCS2 || type == EFI_HII_SIBT_STRINGS_UCS2_FONT;
        for (uint16_t k = 0; k < count; ++k) {
          std::u16string s;
          if (!(wide ? ucs2(s) : ascii(s))) return fail(fmt::format("string {} runs past the package", id));
          out.strings[id++] = std::move(s);
        }
        break;
      }
      // Copies the text of an id defined earlier. An id not seen so far gives an empty string, and
      // the block uses up an id either way, so later numbering holds.
      case EFI_HII_SIBT_DUPLICATE: {
        uint16_t of = 0;
        if (!u16(of)) return fail("truncated duplicate block");
        auto it = out.strings.find(of);
        out.strings[id++] = it == out.strings.end() ? std::u16string() : it->second;
        break;
      }
      // Skipped ids get no map entry, so GetString does not find them in this package. The sum is
      // cut to 16 bits.
      case EFI_HII_SIBT_SKIP2: {
        uint16_t n = 0;
        if (!u16(n)) return fail("truncated skip block");
        id = static_cast<EFI_STRING_ID>(id + n);
        break;
      }
      case EFI_HII_SIBT_SKIP1:
        if (!need(1)) return fail("truncated skip block");
        id = static_cast<EFI_STRING_ID>(id + pkg[at++]);
        break;
      // Extended blocks are passed over without looking at their content. At this point the cursor
      // is on the second byte, and the length field follows it.
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        // Length covers the whole block from its type byte.
        size_t start = at - 1;
        size_t width = type == EFI_HII_SIBT_EXT1 ? 1 : type == EFI_HII_SIBT_EXT2 ? 2 : 4;
        if (!need(1 + width)) return fail("truncated extended block");
        size_t len = 0;
        for (size_t k = 0; k < width; ++k) len |= static_cast<size_t>(pkg[at + 1 + k]) << (8 * k);
        // The lower bound is the size of the block's own header, 4 bytes for EXT2. Without it a
        // length of 0 would put the cursor back on the same block forever. An EXT2 block at offset
        // 100 with length 12 continues at 112.
        if (len < 2 + width || start + len > length) return fail("extended block length out of range");
        at = start + len;
        break;
      }
      // The size of an unknown block cannot be told, so nothing after it could be read reliably.
      default:
        return fail(fmt::format("unknown string block type 0x{:02X}", type));
    }
  }
}

// Checks and parses the whole list before touching lists_ or order_, so a refused list leaves the
// database as it was. The returned handle is the address of the new HiiPackageList.
EFI_STATUS HiiService::NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER *list, EFI_HANDLE driverHandle,
                                      EFI_HII_HANDLE *handle) {
  if (!list || !handle) return EFI_INVALID_PARAMETER;
  EFI_HII_PACKAGE_LIST_HEADER hdr;
  std::memcpy(&hdr, list, sizeof hdr);
  // The length must cover at least its own header; the 16 MiB cap bounds the copy made below.
  if (hdr.PackageLength < sizeof hdr || hdr.PackageLength > (16u << 20)) return EFI_INVALID_PARAMETER;
  for (auto &[h, l] : lists_)
    if (l->guid == hdr.PackageListGuid) return EFI_INVALID_PARAMETER;  // the GUID is already registered
  auto pl = std::make_unique<HiiPackageList>();
  pl->guid = hdr.PackageListGuid;
  pl->driverHandle = driverHandle;
  auto *b = reinterpret_cast<const uint8_t *>(list);
  // Parsing works on this copy, so the caller's buffer is not needed after the call.
  pl->bytes.assign(b, b + hdr.PackageLength);
  size_t at = sizeof hdr;
  // A list may also end without an end package, once fewer bytes remain than a package header
  // takes.
  while (at + sizeof(EFI_HII_PACKAGE_HEADER) <= pl->bytes.size()) {
    EFI_HII_PACKAGE_HEADER ph;
    std::memcpy(&ph, pl->bytes.data() + at, sizeof ph);
    uint32_t len = Length24(ph);
    // A length below the header size would stall the walk, and one past the end would read outside
    // the copy.
    if (len < sizeof ph || at + len > pl->bytes.size()) return EFI_INVALID_PARAMETER;
    if (ph.Type == EFI_HII_PACKAGE_END) break;
    // Packages of other types are not interpreted; they live on in bytes, from where
    // ExportPackageLists returns them.
    if (ph.Type == EFI_HII_PACKAGE_STRINGS) {
      std::string why;
      auto sp = ParseStringPackage(pl->bytes.data() + at, len, &why);
      if (!sp) {
        platform_.ReportMisuse("HII string package refused: " + why);
        return EFI_INVALID_PARAMETER;
      }
      pl->stringPackages.push_back(std::move(*sp));
    }
    at += len;
  }
  // Taken before the move below, which leaves pl null.
  void *key = pl.get();
  lists_.emplace(key, std::move(pl));
  // lists_ is sorted by address, so order_ is what preserves the order of registration for listing
  // and export.
  order_.push_back(key);
  *handle = key;
  platform_.Record("NewPackageList", dp::GuidText(hdr.PackageListGuid), EFI_SUCCESS);
  return EFI_SUCCESS;
}

// The pointer holds until RemovePackageList is called for this handle.
const HiiPackageList *HiiService::Find(EFI_HII_HANDLE handle) const {
  auto it = lists_.find(handle);
  return it == lists_.end() ? nullptr : it->second.get();
}

EFI_STATUS HiiService::RemovePackageList(EFI_HII_HANDLE handle) {
  if (!lists_.erase(handle)) return EFI_NOT_FOUND;
  std::erase(order_, handle);
  return EFI_SUCCESS;
}

// A null handle exports all lists back to back in registration order. With lists of 120 and 80
// bytes and *size 0, the call sets *size to 200 and returns EFI_BUFFER_TOO_SMALL.
EFI_STATUS HiiService::ExportPackageLists(EFI_HII_HANDLE handle, UINTN *size, EFI_HII_PACKAGE_LIST_HEADER *buffer) {
  if (!size || (*size && !buffer)) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> all;
  for (void *h : order_)
    if (!handle || h == handle) all.insert(all.end(), lists_[h]->bytes.begin(), lists_[h]->bytes.end());
  if (handle && !Find(handle)) return EFI_NOT_FOUND;
  if (*size < all.size()) {
    *size = all.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // With nothing to export, buffer may be null, and memcpy must not be given a null pointer.
  if (!all.empty()) std::memcpy(buffer, all.data(), all.size());
  *size = all.size();
  return EFI_SUCCESS;
}

EFI_STATUS HiiService::ListPackageLists(UINT8 type, const EFI_GUID *guid, UINTN *size, EFI_HII_HANDLE *handles) {
  if (!size || (*size && !handles)) return EFI_INVALID_PARAMETER;
  // A GUID has to be given exactly when the type asks for GUID packages.
  if ((type == EFI_HII_PACKAGE_TYPE_GUID) != (guid != nullptr)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HII_HANDLE> found;
  for (void *h : order_) {
    auto &l = *lists_[h];
    if (type == EFI_HII_PACKAGE_TYPE_ALL || (type == EFI_HII_PACKAGE_STRINGS && !l.stringPackages.empty()))
      found.push_back(h);
  }
  if (found.empty()) return EFI_NOT_FOUND;
  // Sizes are in bytes, not handles: two handles need 16 bytes on a 64-bit host.
  UINTN need = found.size() * sizeof(EFI_HII_HANDLE);
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(handles, found.data(), need);
  *size = need;
  return EFI_SUCCESS;
}

EFI_STATUS HiiService::GetPackageListHandle(EFI_HII_HANDLE handle, EFI_HANDLE *driverHandle) {
  if (!driverHandle) return EFI_INVALID_PARAMETER;
  auto *l = Find(handle);
  // An unknown handle is an invalid parameter here, whereas the string queries answer
  // EFI_NOT_FOUND.
  if (!l) return EFI_INVALID_PARAMETER;
  *driverHandle = l->driverHandle;
  return EFI_SUCCESS;
}

EFI_STATUS HiiService::GetString(const CHAR8 *language, EFI_HII_HANDLE handle, EFI_STRING_ID id, EFI_STRING string,
                                 UINTN *size) {
  if (!language || !size || (*size && !string) || id == 0) return EFI_INVALID_PARAMETER;
  auto *l = Find(handle);
  if (!l) return EFI_NOT_FOUND;
  // A string id that exists only in another language's package is
  // EFI_INVALID_LANGUAGE, one that exists nowhere EFI_NOT_FOUND.
  auto elsewhere = [&] {
    for (auto &other : l->stringPackages)
      if (!SameLanguage(other.language, language) && other.strings.count(id)) return EFI_INVALID_LANGUAGE;
    return EFI_NOT_FOUND;
  };
  for (auto &sp : l->stringPackages) {
    if (!SameLanguage(sp.language, language)) continue;
    auto it = sp.strings.find(id);
    // The first package in the requested language settles the lookup; a further package in the
    // same language is not searched.
    if (it == sp.strings.end()) return elsewhere();
    // Counts bytes and includes the terminator: "Boot" needs 10.
    UINTN need = (it->second.size() + 1) * sizeof(CHAR16);
    if (*size < need) {
      *size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(string, it->second.c_str(), need);
    *size = need;
    return EFI_SUCCESS;
  }
  return elsewhere();
}

// Joins the codes in package order with semicolons: "en-US;fr-FR" needs 12 bytes with its
// terminator. A list without string packages gives an empty string and size 1.
EFI_STATUS HiiService::GetLanguages(EFI_HII_HANDLE handle, CHAR8 *languages, UINTN *size) {
  if (!size || (*size && !languages)) return EFI_INVALID_PARAMETER;
  auto *l = Find(handle);
  if (!l) return EFI_NOT_FOUND;
  std::string all;
  for (auto &sp : l->stringPackages) {
    if (!all.empty()) all += ';';
    all += sp.language;
  }
  UINTN need = all.size() + 1;
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(languages, all.c_str(), need);
  *size = need;
  return EFI_SUCCESS;
}

}  // namespace sim
