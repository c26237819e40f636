/*
 * Serves the UEFI HII database and string protocols from package lists held in memory. Callers
 * hold plain C function tables; each table sits in a record that also points back to the service,
 * and its entries forward calls through that pointer. NewPackageList copies a caller's list, walks
 * its packages and parses the string packages into maps keyed by string id. GetLanguages and
 * GetString then answer from those maps without reading the raw bytes again. A list must be
 * registered before its handle finds anything, and removing it ends the handle.
 */
#include "sim/hii/hii_service.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "sim/platform.h"

namespace sim {

namespace {

// The integers are little-endian and assembled byte by byte, so `p` needs no alignment: 34 12 00
// reads as 0x1234. The readers check no bounds; callers do that first.
uint32_t Read24(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16); }
uint16_t Read16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The top byte is widened to unsigned before the shift, because a value of 0x80 or more would
// otherwise reach the sign bit of int.
uint32_t Read32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// Compares whole tags without regard to case: "en-US" equals "en-us" but not "en". The casts to
// unsigned char are needed because tolower is undefined for negative char values.
bool SameLanguage(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads NUL-terminated text at `at`; the position after the NUL, or 0 when
// the text runs past `end`.
size_t ReadUcs2(std::span<const uint8_t> bytes, size_t at, std::u16string &out) {
  out.clear();
  // Both bytes of a character must lie inside the span, so an odd last byte counts as unterminated
  // text. A successful read returns at least 2, which leaves 0 free to mean failure.
  for (; at + 2 <= bytes.size(); at += 2) {
    char16_t c = static_cast<char16_t>(Read16(&bytes[at]));
    if (c == 0) return at + 2;
    out.push_back(c);
  }
  return 0;
}

// Single-byte text (SCSU in its initial single-byte mode, which is Latin-1).
size_t ReadSingleByte(std::span<const uint8_t> bytes, size_t at, std::u16string &out) {
  out.clear();
  for (; at < bytes.size(); ++at) {
    if (bytes[at] == 0) return at + 1;
    out.push_back(static_cast<char16_t>(bytes[at]));
  }
  return 0;
}

}  // namespace

// `protocol` must stay the first member: Owner turns a pointer to the protocol back into a pointer
// to this record, which works only while both share one address.
struct HiiService::DatabaseInstance {
  EFI_HII_DATABASE_PROTOCOL protocol;
  HiiService *owner;
};

struct HiiService::StringInstance {
  EFI_HII_STRING_PROTOCOL protocol;
  HiiService *owner;
};

namespace {

// Recovers the service behind a protocol pointer. `Instance` has to be named by the caller and
// must be the record that really contains the protocol, since the cast checks nothing. A null
// `self` yields null, which the table entries report as EFI_INVALID_PARAMETER.
template <typename Instance, typename Protocol>
HiiService *Owner(const Protocol *self) {
  return self == nullptr ? nullptr : reinterpret_cast<const Instance *>(self)->owner;
}

}  // namespace

// Fills both function tables and installs them. The lambdas capture nothing, as they must to
// become plain function pointers, so the service is reached only through `owner`. That stored
// address is why the service must not move while the protocols are in use.
HiiService::HiiService(Platform &platform) : platform_(platform) {
  database_ = std::make_unique<DatabaseInstance>();
  database_->owner = this;
  auto &db = database_->protocol;
  db = {};
  db.NewPackageList = [](const EFI_HII_DATABASE_PROTOCOL *self, const EFI_HII_PACKAGE_LIST_HEADER *list,
                         EFI_HANDLE driver, EFI_HII_HANDLE *handle) EFIAPI -> EFI_STATUS {
    HiiService *owner = Owner<DatabaseInstance>(self);
    return owner == nullptr ? EFI_INVALID_PARAMETER : owner->NewPackageList(list, driver, handle);
  };
  db.RemovePackageList = [](const EFI_HII_DATABASE_PROTOCOL *self, EFI_HII_HANDLE handle) EFIAPI -> EFI_STATUS {
    HiiService *owner = Owner<DatabaseInstance>(self);
    return owner == nullptr ? EFI_INVALID_PARAMETER : owner->RemovePackageList(handle);
  };
  // Refused without looking at the arguments: a registered list keeps its contents until it is
  // removed.
  db.UpdatePackageList = [](const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE,
                            const EFI_HII_PACKAGE_LIST_HEADER *) EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
  db.ListPackageLists = [](const EFI_HII_DATABASE_PROTOCOL *self, UINT8 type, const EFI_GUID *guid, UINTN *length,
                           EFI_HII_HANDLE *buffer) EFIAPI -> EFI_STATUS {
    HiiService *owner = Owner<DatabaseInstance>(self);
    return owner == nullptr ? EFI_INVALID_PARAMETER : owner->ListPackageLists(type, guid, length, buffer);
  };
  db.ExportPackageLists = [](const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE, UINTN *,
                             EFI_HII_PACKAGE_LIST_HEADER *) EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
  db.GetPackageListHandle = [](const EFI_HII_DATABASE_PROTOCOL *self, EFI_HII_HANDLE handle,
                               EFI_HANDLE *driver) EFIAPI -> EFI_STATUS {
    HiiService *owner = Owner<DatabaseInstance>(self);
    return owner == nullptr ? EFI_INVALID_PARAMETER : owner->GetPackageListHandle(handle, driver);
  };

  strings_ = std::make_unique<StringInstance>();
  strings_->owner = this;
  auto &st = strings_->protocol;
  st = {};
  st.NewString = [](const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, EFI_STRING_ID *, const CHAR8 *, const CHAR16 *,
                    const CHAR16 *, const EFI_FONT_INFO *) EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
  st.GetString = [](const EFI_HII_STRING_PROTOCOL *self, const CHAR8 *language, EFI_HII_HANDLE handle,
                    EFI_STRING_ID id, EFI_STRING string, UINTN *size, EFI_FONT_INFO **font) EFIAPI -> EFI_STATUS {
    HiiService *owner = Owner<StringInstance>(self);
    return owner == nullptr ? EFI_INVALID_PARAMETER : owner->GetString(language, handle, id, string, size, font);
  };
  st.SetString = [](const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, EFI_STRING_ID, const CHAR8 *, const CHAR16 *,
                    const EFI_FONT_INFO *) EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
  st.GetLanguages = [](const EFI_HII_STRING_PROTOCOL *self, EFI_HII_HANDLE handle, CHAR8 *languages,
                       UINTN *size) EFIAPI -> EFI_STATUS {
    HiiService *owner = Owner<StringInstance>(self);
    return owner == nullptr ? EFI_INVALID_PARAMETER : owner->GetLanguages(handle, languages, size);
  };
  st.GetSecondaryLanguages = [](const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, const CHAR8 *, CHAR8 *,
                                UINTN *) EFIAPI -> EFI_STATUS { return EFI_NOT_FOUND; };

  // `handle_` is still null here and is passed by address, so the install can create a handle and
  // store it. Both protocols share that one handle.
  platform_.Protocols().InstallMultiple(&handle_, {{&EFI_HII_DATABASE_PROTOCOL_GUID, &database_->protocol},
                                                   {&EFI_HII_STRING_PROTOCOL_GUID, &strings_->protocol}});
}

// Uninstalls only while the platform given to the constructor is still the current one and a
// handle was obtained. The members are destroyed after this body, so both tables still exist while
// they are being uninstalled.
HiiService::~HiiService() {
  if (Platform::CurrentOrNull() == &platform_ && handle_ != nullptr) {
    platform_.Protocols().UninstallMultiple(handle_, {{&EFI_HII_DATABASE_PROTOCOL_GUID, &database_->protocol},
                                                      {&EFI_HII_STRING_PROTOCOL_GUID, &strings_->protocol}});
  }
}

EFI_HII_DATABASE_PROTOCOL *HiiService::Database() { return &database_->protocol; }
EFI_HII_STRING_PROTOCOL *HiiService::Strings() { return &strings_->protocol; }

// Checks the header, reads the language, then walks the blocks with two cursors: `at` is the byte
// position and `id` the number the next string receives. Blocks carry no ids of their own, so each
// block must advance `id` correctly or all later strings end up under wrong numbers.
std::optional<HiiService::StringPackage> HiiService::ParseStringPackage(std::span<const uint8_t> package) {
  constexpr size_t languageOffset = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language);
  // The span must be exactly as long as the package says. Requiring one byte of language also puts
  // the two offsets read next within bounds, as they precede that field.
  if (package.size() < languageOffset + 1 || Read24(package.data()) != package.size()) return std::nullopt;
  uint32_t headerSize = Read32(&package[4]);
  uint32_t infoOffset = Read32(&package[8]);
  // The blocks may not start inside the header. An `infoOffset` equal to the package size passes
  // here, but the walk then fails at once for want of an end block.
  if (headerSize < languageOffset + 1 || headerSize > package.size() || infoOffset < headerSize ||
      infoOffset > package.size()) {
    return std::nullopt;
  }
  StringPackage result;
  size_t at = languageOffset;
  while (at < headerSize && package[at] != 0) result.language.push_back(static_cast<char>(package[at++]));
  if (at >= headerSize) return std::nullopt;

  // Numbering starts at 1; id 0 names no string, and GetString rejects it.
  EFI_STRING_ID id = 1;
  at = infoOffset;
  std::u16string text;
  // Takes the position a reader returned. The reader runs as the argument, so `text` is already
  // filled when this body files it under the current id. A position of 0 stops the parse before
  // anything is stored.
  auto store = [&](size_t next) {
    if (next == 0) return false;
    result.strings[id++] = text;
    at = next;
    return true;
  };
  for (;;) {
    // Only an end block finishes the walk successfully. Running out of bytes rejects the whole
    // package, so a partly filled result is not returned.
    if (at >= package.size()) return std::nullopt;
    uint8_t type = package[at];
    size_t body = at + 1;
    switch (type) {
      case EFI_HII_SIBT_END:
        return result;
      case EFI_HII_SIBT_STRING_UCS2:
        if (!store(ReadUcs2(package, body, text))) return std::nullopt;
        break;
      case EFI_HII_SIBT_STRING_UCS2_FONT:
        // The font variants carry a one-byte font id between the block type and the text; it is
        // stepped over and not kept.
        if (!store(ReadUcs2(package, body + 1, text))) return std::nullopt;
        break;
      case EFI_HII_SIBT_STRING_SCSU:
        if (!store(ReadSingleByte(package, body, text))) return std::nullopt;
        break;
      case EFI_HII_SIBT_STRING_SCSU_FONT:
        if (!store(ReadSingleByte(package, body + 1, text))) return std::nullopt;
        break;
      case EFI_HII_SIBT_STRINGS_UCS2:
      case EFI_HII_SIBT_STRINGS_UCS2_FONT:
      case EFI_HII_SIBT_STRINGS_SCSU:
      // One block holds a 16-bit count followed by that many strings back to back. With a font
      // block at 60, the font id is at 61, the count at 62 and the first string at 64; a count of
      // 3 with `id` at 5 fills 5, 6 and 7. A count of 0 just moves past the block.
      case EFI_HII_SIBT_STRINGS_SCSU_FONT: {
        bool font = type == EFI_HII_SIBT_STRINGS_UCS2_FONT || type == EFI_HII_SIBT_STRINGS_SCSU_FONT;
        bool ucs2 = type == EFI_HII_SIBT_STRINGS_UCS2 || type == EFI_HII_SIBT_STRINGS_UCS2_FONT;
        size_t countAt = body + (font ? 1 : 0);
        if (countAt + 2 > package.size()) return std::nullopt;
        uint16_t count = Read16(&package[countAt]);
        at = countAt + 2;
        for (uint16_t i = 0; i < count; ++i) {
          if (!store(ucs2 ? ReadUcs2(package, at, text) : ReadSingleByte(package, at, text))) return std::nullopt;
        }
        break;
      }
      // Gives the current id the text of an earlier one. If that earlier id has no text, nothing
      // is stored, but the id is still used up so that the following strings keep their numbers.
      case EFI_HII_SIBT_DUPLICATE: {
        if (body + 2 > package.size()) return std::nullopt;
        auto original = result.strings.find(Read16(&package[body]));
        if (original != result.strings.end()) result.strings[id] = original->second;
        ++id;
        at = body + 2;
        break;
      }
      // Skips leave gaps: with `id` at 3, a skip of 10 makes the next string number 13, and ids 3
      // to 12 stay absent from the map. The sum is cut to the width of a string id.
      case EFI_HII_SIBT_SKIP2:
        if (body + 2 > package.size()) return std::nullopt;
        id = static_cast<EFI_STRING_ID>(id + Read16(&package[body]));
        at = body + 2;
        break;
      case EFI_HII_SIBT_SKIP1:
        if (body + 1 > package.size()) return std::nullopt;
        id = static_cast<EFI_STRING_ID>(id + package[body]);
        at = body + 1;
        break;
      // Extension blocks are stepped over unread and use no id. After the type come a second type
      // byte and a length of 1, 2 or 4 bytes, counted from the start of the block: an EXT2 block
      // at 100 with length 20 leads to 120. The minimum keeps a length of 0 from holding the walk
      // in place forever.
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        size_t lengthBytes = type == EFI_HII_SIBT_EXT1 ? 1 : type == EFI_HII_SIBT_EXT2 ? 2 : 4;
        if (body + 1 + lengthBytes > package.size()) return std::nullopt;
        const uint8_t *p = &package[body + 1];
        size_t length = lengthBytes == 1 ? p[0] : lengthBytes == 2 ? Read16(p) : Read32(p);
        if (length < 2 + lengthBytes || at + length > package.size()) return std::nullopt;
        at += length;
        break;
      }
      // The size of an unknown block cannot be told, so there is no way to find the next one.
      default:
        return std::nullopt;
    }
  }
}

// Only attaches the list to the image handle; nothing enters `lists_` until NewPackageList is
// called with it.
void HiiService::PublishPackageList(Platform &platform, EFI_HANDLE image, std::span<const uint8_t> list) {
  void *copy = platform.Keep(std::vector<uint8_t>(list.begin(), list.end()));
  EFI_HANDLE handle = image;
  platform.Protocols().Install(&handle, &EFI_HII_PACKAGE_LIST_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, copy);
}

// Compares handle values and never dereferences the argument, so a removed or foreign handle
// simply finds nothing. The result is valid until that list is removed.
HiiService::PackageList *HiiService::Find(EFI_HII_HANDLE handle) {
  for (auto &list : lists_) {
    if (list->handle == handle && handle != nullptr) return list.get();
  }
  return nullptr;
}

// The new record stays local until every check has passed, so a failure leaves `lists_` and
// `*handle` as they were.
EFI_STATUS HiiService::NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER *list, EFI_HANDLE driverHandle,
                                      EFI_HII_HANDLE *handle) {
  if (list == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HII_PACKAGE_LIST_HEADER header;
  std::memcpy(&header, list, sizeof(header));
  for (auto &existing : lists_) {
    if (existing->guid == header.PackageListGuid) return EFI_INVALID_PARAMETER;
  }
  // PackageLength includes the list header. The smallest list accepted is that 20-byte header plus
  // a 4-byte end package, 24 bytes in all.
  if (header.PackageLength < sizeof(header)) return EFI_INVALID_PARAMETER;
  auto entry = std::make_unique<PackageList>();
  const auto *bytes = reinterpret_cast<const uint8_t *>(list);
  entry->bytes.assign(bytes, bytes + header.PackageLength);
  entry->guid = header.PackageListGuid;
  entry->driverHandle = driverHandle;
  std::span<const uint8_t> all(entry->bytes);
  size_t at = sizeof(header);
  for (;;) {
    if (at + sizeof(EFI_HII_PACKAGE_HEADER) > all.size()) return EFI_INVALID_PARAMETER;
    uint32_t length = Read24(&all[at]);
    uint8_t type = all[at + 3];
    // A package length counts its own 4-byte header, so a smaller value is malformed and 0 would
    // never advance. Subtracting from the size, rather than adding to `at`, avoids any overflow.
    if (length < sizeof(EFI_HII_PACKAGE_HEADER) || length > all.size() - at) return EFI_INVALID_PARAMETER;
    if (type == EFI_HII_PACKAGE_END) break;
    // Packages of other types are kept only as part of `bytes`.
    if (type == EFI_HII_PACKAGE_STRINGS) {
      auto parsed = ParseStringPackage(all.subspan(at, length));
      if (!parsed) return EFI_INVALID_PARAMETER;
      entry->stringPackages.push_back(std::move(*parsed));
    }
    at += length;
  }
  // The handle is the record's address: unique while it is registered.
  entry->handle = entry.get();
  *handle = entry->handle;
  // The vector holds pointers, so its growth does not move the records and their addresses remain
  // good as handles.
  lists_.push_back(std::move(entry));
  return EFI_SUCCESS;
}

EFI_STATUS HiiService::RemovePackageList(EFI_HII_HANDLE handle) {
  auto it = std::find_if(lists_.begin(), lists_.end(), [&](auto &l) { return l->handle == handle; });
  if (it == lists_.end() || handle == nullptr) return EFI_NOT_FOUND;
  lists_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS HiiService::ListPackageLists(UINT8 type, const EFI_GUID *guid, UINTN *bufferLength,
                                        EFI_HII_HANDLE *buffer) {
  // A length of 0 with a null buffer is allowed: it is how a caller asks for the size. Three lists
  // with 8-byte handles answer EFI_BUFFER_TOO_SMALL and 24.
  if (bufferLength == nullptr || (*bufferLength != 0 && buffer == nullptr)) return EFI_INVALID_PARAMETER;
  if (type == EFI_HII_PACKAGE_TYPE_GUID && guid == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HII_HANDLE> found;
  for (auto &list : lists_) {
    bool wanted = type == EFI_HII_PACKAGE_TYPE_ALL || (type == EFI_HII_PACKAGE_STRINGS && !list->stringPackages.empty());
    if (wanted) found.push_back(list->handle);
  }
  if (found.empty()) return EFI_NOT_FOUND;
  UINTN needed = found.size() * sizeof(EFI_HII_HANDLE);
  if (*bufferLength < needed) {
    *bufferLength = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, found.data(), needed);
  *bufferLength = needed;
  return EFI_SUCCESS;
}

// An unknown handle is EFI_INVALID_PARAMETER here, while the string methods and RemovePackageList
// answer EFI_NOT_FOUND.
EFI_STATUS HiiService::GetPackageListHandle(EFI_HII_HANDLE handle, EFI_HANDLE *driverHandle) {
  if (driverHandle == nullptr) return EFI_INVALID_PARAMETER;
  PackageList *list = Find(handle);
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  *driverHandle = list->driverHandle;
  return EFI_SUCCESS;
}

// Joins the package languages with semicolons in list order. "en-US;fr-FR" needs 12 bytes with its
// NUL; a list without string packages yields an empty string of 1 byte.
EFI_STATUS HiiService::GetLanguages(EFI_HII_HANDLE handle, CHAR8 *languages, UINTN *languagesSize) {
  if (languagesSize == nullptr || (languages == nullptr && *languagesSize != 0)) return EFI_INVALID_PARAMETER;
  PackageList *list = Find(handle);
  if (list == nullptr) return EFI_NOT_FOUND;
  std::string text;
  for (auto &package : list->stringPackages) {
    if (!text.empty()) text.push_back(';');
    text += package.language;
  }
  UINTN needed = text.size() + 1;
  if (*languagesSize < needed) {
    *languagesSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(languages, text.c_str(), needed);
  *languagesSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS HiiService::GetString(const CHAR8 *language, EFI_HII_HANDLE handle, EFI_STRING_ID id, EFI_STRING string,
                                 UINTN *stringSize, EFI_FONT_INFO **fontInfo) {
  if (language == nullptr || stringSize == nullptr || (string == nullptr && *stringSize != 0) || id == 0) {
    return EFI_INVALID_PARAMETER;
  }
  PackageList *list = Find(handle);
  if (list == nullptr) return EFI_NOT_FOUND;
  const StringPackage *package = nullptr;
  bool inAnyLanguage = false;
  for (auto &candidate : list->stringPackages) {
    if (candidate.strings.count(id) != 0) inAnyLanguage = true;
    if (SameLanguage(candidate.language, language)) package = &candidate;
  }
  // Tells two failures apart: the id exists but not in the requested language, or no language of
  // this list has it.
  if (package == nullptr) return inAnyLanguage ? EFI_INVALID_LANGUAGE : EFI_NOT_FOUND;
  auto text = package->strings.find(id);
  if (text == package->strings.end()) return EFI_NOT_FOUND;
  // Sizes are in bytes and include the terminator: "Boot" needs (4 + 1) * 2 = 10.
  UINTN needed = (text->second.size() + 1) * sizeof(CHAR16);
  if (*stringSize < needed) {
    *stringSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(string, text->second.c_str(), needed);
  *stringSize = needed;
  if (fontInfo != nullptr) *fontInfo = nullptr;
  return EFI_SUCCESS;
}

}  // namespace sim
