// Localized texts of the driver's string package, in the language that best
// fits "PlatformLang".
#pragma once

#include "bootselect/resources/string_package.h"

namespace bootselect {

// Registers the package list the DXE core published on the driver's image
// handle; HiiHandle stays NULL on any failure.
void RegisterStringPackage();

// *StringSize: buffer bytes in, needed or used bytes out, as the HII string
// protocol reports them.
EFI_STATUS GetLocalizedString(EFI_STRING_ID StringId, UINTN *StringSize, CHAR16 *String);

// A pool copy of the entry of Supported (";"-separated) that best matches
// the first matching candidate; candidates end at the first NULL.
CHAR8 *FindBestLanguageFromList(const CHAR8 *Supported, const CHAR8 *const *Candidates, UINTN CandidateCount);

template <typename... Candidates>
CHAR8 *FindBestLanguage(const CHAR8 *Supported, Candidates... candidates) {
  const CHAR8 *list[] = {candidates..., nullptr};
  return FindBestLanguageFromList(Supported, list, sizeof...(candidates));
}

}  // namespace bootselect
