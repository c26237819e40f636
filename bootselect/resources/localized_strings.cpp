/*
 * Turns string IDs into text in the platform's language through the HII protocols.
 * RegisterStringPackage hands the image's own package list to the HII database and keeps the
 * resulting handle in gOptionsState; without that handle a lookup returns EFI_NOT_FOUND. A lookup
 * reads PlatformLang, asks which languages the package has and picks the best match, then tries
 * each language in turn if that one is refused. The supported list and the chosen tag are released
 * before it returns.
 */
#include "bootselect/resources/localized_strings.h"

#include "bootselect/core/shared_services.h"
#include "bootselect/options/boot_option_list.h"

namespace bootselect {

namespace {

constexpr CHAR8 DefaultLanguage[] = "en-US";
// Language tags are short; a longer entry cannot be a language.
constexpr UINTN MaxLanguageLength = 64;

// A semicolon ends an entry just as a NUL does, so a whole language list can also serve as a
// candidate and then stands for its first language.
BOOLEAN EndsEntry(CHAR8 c) { return (c == 0 || c == ';') ? TRUE : FALSE; }

UINTN EntryLength(const CHAR8 *Entry) {
  UINTN n = 0;
  while (!EndsEntry(Entry[n])) ++n;
  return n;
}

CHAR8 *CopyEntry(const CHAR8 *Entry) {
  UINTN length = EntryLength(Entry);
  auto *copy = static_cast<CHAR8 *>(PoolAlloc(length + 1));
  if (copy == nullptr) return nullptr;
  common::CopyBytes(copy, Entry, length);
  copy[length] = 0;
  return copy;
}

EFI_HII_STRING_PROTOCOL *StringProtocol() {
  if (gOptionsState.HiiString == nullptr) gOptionsState.HiiString = State().HiiString;
  if (gOptionsState.HiiString == nullptr) {
    EFI_BOOT_SERVICES *bs = BootServices();
    void *interface = nullptr;
    if (bs != nullptr && !EFI_ERROR(bs->LocateProtocol(&EFI_HII_STRING_PROTOCOL_GUID, nullptr, &interface))) {
      gOptionsState.HiiString = interface;
    }
  }
  return static_cast<EFI_HII_STRING_PROTOCOL *>(gOptionsState.HiiString);
}

// "PlatformLang" when it reads as a NUL-terminated text, else en-US.
const CHAR8 *CurrentLanguage() {
  EFI_STATUS status = VarReadAlloc(u"PlatformLang", &EFI_GLOBAL_VARIABLE, nullptr, &gOptionsState.PlatformLangSize,
                                   &gOptionsState.PlatformLang);
  if (EFI_ERROR(status) || gOptionsState.PlatformLang == nullptr) return DefaultLanguage;
  const auto *text = static_cast<const CHAR8 *>(gOptionsState.PlatformLang);
  // Variable data need not end in a NUL, so the scan is bounded by its size. The returned text
  // stays in gOptionsState and callers must not release it.
  for (UINTN i = 0; i < gOptionsState.PlatformLangSize; ++i) {
    if (text[i] == 0) return text;
  }
  return DefaultLanguage;
}

// The supported languages of the registered package list as a new
// NUL-terminated pool text, or NULL.
CHAR8 *SupportedLanguages(EFI_HII_STRING_PROTOCOL *Hii) {
  if (gOptionsState.HiiHandle == nullptr) return nullptr;
  UINTN size = 0;
  // With a null buffer the call only asks for the size, so EFI_BUFFER_TOO_SMALL is the one answer
  // that lets the work go on.
  if (Hii->GetLanguages(Hii, gOptionsState.HiiHandle, nullptr, &size) != EFI_BUFFER_TOO_SMALL) return nullptr;
  auto *languages = static_cast<CHAR8 *>(PoolAllocZeroed(size + 1));
  if (languages == nullptr) return nullptr;
  if (EFI_ERROR(Hii->GetLanguages(Hii, gOptionsState.HiiHandle, languages, &size))) {
    PoolRelease(languages);
    return nullptr;
  }
  return languages;
}

}  // namespace

void RegisterStringPackage() {
  gOptionsState.HiiHandle = nullptr;
  EFI_BOOT_SERVICES *bs = BootServices();
  if (bs == nullptr || ImageHandle() == nullptr) return;
  void *list = nullptr;
  if (EFI_ERROR(bs->OpenProtocol(ImageHandle(), &EFI_HII_PACKAGE_LIST_PROTOCOL_GUID, &list, ImageHandle(), nullptr,
                                 EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
      list == nullptr) {
    return;
  }
  void *database = State().HiiDatabase;
  if (database == nullptr && EFI_ERROR(bs->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, &database))) {
    return;
  }
  auto *hii = static_cast<EFI_HII_DATABASE_PROTOCOL *>(database);
  EFI_HII_HANDLE handle = nullptr;
  if (EFI_ERROR(hii->NewPackageList(hii, static_cast<EFI_HII_PACKAGE_LIST_HEADER *>(list), nullptr, &handle))) return;
  gOptionsState.HiiHandle = handle;
}

CHAR8 *FindBestLanguageFromList(const CHAR8 *Supported, const CHAR8 *const *Candidates, UINTN CandidateCount) {
  if (Supported == nullptr || Candidates == nullptr) return nullptr;
  // Candidate order outranks match quality: a partial match for the first candidate wins over an
  // exact one for the second.
  for (UINTN c = 0; c < CandidateCount && Candidates[c] != nullptr; ++c) {
    const CHAR8 *candidate = Candidates[c];
    const CHAR8 *remembered = nullptr;
    for (const CHAR8 *entry = Supported; *entry != 0;) {
      UINTN matched = 0;
      BOOLEAN sawDash = FALSE;
      BOOLEAN whole = FALSE;
      for (;;) {
        if (EndsEntry(candidate[matched])) {
          whole = TRUE;
          break;
        }
        if (candidate[matched] == '-') sawDash = TRUE;
        if (EndsEntry(entry[matched]) || entry[matched] != candidate[matched]) break;
        ++matched;
      }
      // A mismatch still counts once the candidate's dash was reached: fr-CA takes fr-FR or plain
      // fr, but not fi. A later partial match replaces an earlier one. A candidate used up in full
      // ends the scan, so fr takes fr-FR.
      if (matched != 0 && (whole || sawDash)) {
        remembered = entry;
        if (whole) break;
      }
      entry += EntryLength(entry);
      if (*entry == ';') ++entry;
    }
    if (remembered != nullptr) return CopyEntry(remembered);
  }
  return nullptr;
}

EFI_STATUS GetLocalizedString(EFI_STRING_ID StringId, UINTN *StringSize, CHAR16 *String) {
  EFI_HII_STRING_PROTOCOL *hii = StringProtocol();
  if (hii == nullptr) return EFI_NOT_FOUND;
  const CHAR8 *current = CurrentLanguage();
  CHAR8 *supported = SupportedLanguages(hii);
  if (supported == nullptr) return EFI_NOT_FOUND;
  CHAR8 *language =
      FindBestLanguage(supported, current, DefaultLanguage, DefaultLanguage, static_cast<const CHAR8 *>(supported));
  if (language == nullptr) {
    PoolRelease(supported);
    return EFI_NOT_FOUND;
  }
  EFI_STATUS status = hii->GetString(hii, language, gOptionsState.HiiHandle, StringId, String, StringSize, nullptr);
  PoolRelease(language);
  if (status == EFI_INVALID_LANGUAGE) {
    // Stays the result when the list has no entry that can be tried.
    status = EFI_INVALID_PARAMETER;
    for (const CHAR8 *entry = supported; *entry != 0;) {
      UINTN length = EntryLength(entry);
      // At most 63 characters pass, which leaves the last byte of the buffer for the NUL.
      if (length != 0 && length < MaxLanguageLength) {
        CHAR8 one[MaxLanguageLength];
        common::CopyBytes(one, entry, length);
        one[length] = 0;
        status = hii->GetString(hii, one, gOptionsState.HiiHandle, StringId, String, StringSize, nullptr);
        // Any other answer ends the search, errors such as EFI_BUFFER_TOO_SMALL included, and goes
        // back to the caller.
        if (status != EFI_INVALID_LANGUAGE) break;
      }
      entry += length;
      if (*entry == ';') ++entry;
    }
  }
  PoolRelease(supported);
  return status;
}

// Registration reports no result; a failure shows only later, when GetLocalizedString returns
// EFI_NOT_FOUND.
EFI_STATUS PrepareBootOptionLists() {
  RegisterStringPackage();
  ClearBootLists();
  return EFI_SUCCESS;
}

}  // namespace bootselect
