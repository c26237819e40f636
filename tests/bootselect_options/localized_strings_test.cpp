// The driver's string package and the lookup of its texts in the language
// that best fits "PlatformLang".
#include "bootselect/resources/localized_strings.h"

#include <map>

#include "options_fixture.h"
#include "sim/core/hii_service.h"

namespace {

using namespace bootselect;
using namespace options_test;

// Checks the string package byte by byte, then the lookup that picks a text from it by language.
// Tests that use the real package call Register inside a running boot, because the driver entry
// has just created image_ there and PrepareBootOptionLists takes the HII handle from the list
// published on that image. Get then asks GetLocalizedString for a text. The fallback test skips
// Register and plants its own string protocol and handle in gOptionsState, so it can record which
// languages are asked for and in what order.
class LocalizedStringsTest : public OptionsTest {
 public:
  // Registers a package list the way the DXE core publishes it on the image.
  void Register(const void *list) {
    EFI_HANDLE handle = image_;
    ASSERT_EQ(p_.Protocols().Install(&handle, &EFI_HII_PACKAGE_LIST_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                     const_cast<void *>(list)),
              EFI_SUCCESS);
    PrepareBootOptionLists();
    ASSERT_NE(gOptionsState.HiiHandle, nullptr);
  }
  void SetPlatformLang(const std::string &language) {
    // The iterator range leaves out the terminating NUL, which the variable's value needs, so it
    // is added by hand.
    Bytes value(language.begin(), language.end());
    value.push_back(0);
    p_.Variables().Preload(u"PlatformLang", EFI_GLOBAL_VARIABLE, 0x7, value);
  }
  std::u16string Get(EFI_STRING_ID id, EFI_STATUS *status = nullptr) {
    CHAR16 text[64] = {};
    // The size is in bytes, not characters: 128 here. A failing status gives an empty string, so
    // callers that care about the reason pass status.
    UINTN size = sizeof(text);
    EFI_STATUS s = GetLocalizedString(id, &size, text);
    if (status != nullptr) *status = s;
    return EFI_ERROR(s) ? std::u16string() : std::u16string(text);
  }
};

TEST_F(LocalizedStringsTest, PackageListHoldsTheEighteenTextsInOneEnglishPackage) {
  const uint8_t *bytes = StringPackageList.Bytes;
  EXPECT_EQ(sizeof(StringPackageList.Bytes), 445u);
  EFI_GUID guid;
  std::memcpy(&guid, bytes, sizeof(guid));
  EXPECT_TRUE(guid == MakeGuid("8F4B8F82-9B91-4028-86E6-F4DB7D4C1DFF"));
  // Lengths are little-endian. The list length covers everything: 20 bytes of list header, 421 of
  // string package and 4 of end package make 445.
  EXPECT_EQ(bytes[16] | (bytes[17] << 8), 445);
  const uint8_t *package = bytes + 20;
  EXPECT_EQ(package[0] | (package[1] << 8) | (package[2] << 16), 421);
  EXPECT_EQ(package[3], 0x04);
  // The header size and the offset of the string data are both 52: the language tag starts at 46,
  // and "en-US" with its NUL takes 6 bytes. A longer tag would move both values and every length
  // above.
  EXPECT_EQ(package[4], 52);
  EXPECT_EQ(package[8], 52);
  // The id of the language's own name, which is why "English" comes first in the expected texts.
  EXPECT_EQ(package[44], 1);
  EXPECT_STREQ(reinterpret_cast<const char *>(package + 46), "en-US");
  EXPECT_EQ(std::vector<uint8_t>(bytes + 441, bytes + 445), (std::vector<uint8_t>{4, 0, 0, 0xDF}));

  std::string error;
  auto parsed = sim::HiiService::ParseStringPackage(package, 421, &error);
  ASSERT_TRUE(parsed.has_value()) << error;
  EXPECT_EQ(parsed->language, "en-US");
  const std::vector<std::u16string> expected = {
      u"English",
      u"Built-in EFI Shell",
      u"Removable Drive",
      u"Hard Drive",
      u"CD/DVD Drive",
      u"PCMCIA Device",
      u"USB",
      u"Network Card",
      u"BEV Device",
      u"Unknown Device",
      u"ATAPI",
      u"SCSI",
      u"UEFI: ",
      u"IPv4 ",
      u"IPv6 ",
      u"Partition",
      u"HTTP ",
      u"PXE ",
  };
  ASSERT_EQ(parsed->strings.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // String ids start at 1, so the text at index i has id i + 1. Inserting a text in the middle
    // would shift the ids of all that follow.
    EXPECT_EQ(parsed->strings[static_cast<EFI_STRING_ID>(i + 1)], expected[i]) << "id " << i + 1;
  }
}

TEST_F(LocalizedStringsTest, TextsComeInThePlatformLanguageOrItsBestFit) {
  // The cast gives the list one element type; a bare nullptr beside string literals would not
  // compile. "fr-FR" has no text in the package and "en" is only a prefix of "en-US", yet both
  // must end at the English texts.
  for (const char *language : {static_cast<const char *>(nullptr), "en-US", "fr-FR", "en"}) {
    SCOPED_TRACE(language == nullptr ? "absent" : language);
    p_.Reboot();
    if (language != nullptr) SetPlatformLang(language);
    InBoot([&] {
      Register(StringPackageList.Bytes);
      EXPECT_EQ(Get(StrUefiPrefix), u"UEFI: ");
      EXPECT_EQ(Get(StrBuiltInShell), u"Built-in EFI Shell");
    });
    p_.Variables().Remove(u"PlatformLang", EFI_GLOBAL_VARIABLE);
  }
}

TEST_F(LocalizedStringsTest, SizesAreReportedAsTheStringProtocolDoes) {
  InBoot([&] {
    Register(StringPackageList.Bytes);
    // Four characters are 8 bytes, less than the 14 that the prefix needs, so the call must fail
    // and write the needed size back.
    CHAR16 text[4];
    UINTN size = sizeof(text);
    EXPECT_EQ(GetLocalizedString(StrUefiPrefix, &size, text), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 14u) << "six characters and the NUL";
    CHAR16 fits[7];
    size = sizeof(fits);
    EXPECT_EQ(GetLocalizedString(StrUefiPrefix, &size, fits), EFI_SUCCESS);
    EXPECT_EQ(size, 14u);
    EXPECT_EQ(std::u16string(fits), u"UEFI: ");
    EFI_STATUS status;
    Get(99, &status);
    EXPECT_EQ(status, EFI_NOT_FOUND);
  });
}

TEST_F(LocalizedStringsTest, WithoutRegisteredPackageNothingIsFound) {
  InBoot([&] {
    // The handle stays null when the image carries no package list, and a lookup then reports not
    // found.
    PrepareBootOptionLists();  // no package list on the image handle
    EXPECT_EQ(gOptionsState.HiiHandle, nullptr);
    EFI_STATUS status;
    Get(StrUefiPrefix, &status);
    EXPECT_EQ(status, EFI_NOT_FOUND);
  });
}

// A string protocol that answers as UEFI says when a text exists in some
// language of the package list but not in the one asked for.
struct TranslatingStrings {
  // This must stay the first member: Of turns the protocol pointer that the callbacks receive
  // straight back into the whole struct.
  EFI_HII_STRING_PROTOCOL protocol{};
  std::map<std::string, std::map<EFI_STRING_ID, std::u16string>> texts;
  std::vector<std::string> asked;

  TranslatingStrings() {
    protocol.GetLanguages = [](const EFI_HII_STRING_PROTOCOL *self, EFI_HII_HANDLE, CHAR8 *languages, UINTN *size)
                                EFIAPI -> EFI_STATUS {
      std::string list;
      // The map iterates in sorted order, so the list reads "de-DE;fr-FR;it-IT" whatever the order
      // of insertion. The fallback test relies on this.
      for (auto &[language, _] : Of(self)->texts) list += (list.empty() ? "" : ";") + language;
      if (*size < list.size() + 1) {
        *size = list.size() + 1;
        return EFI_BUFFER_TOO_SMALL;
      }
      std::memcpy(languages, list.c_str(), list.size() + 1);
      return EFI_SUCCESS;
    };
    protocol.GetString = [](const EFI_HII_STRING_PROTOCOL *self, const CHAR8 *language, EFI_HII_HANDLE,
                            EFI_STRING_ID id, EFI_STRING string, UINTN *size, EFI_FONT_INFO **) EFIAPI -> EFI_STATUS {
      TranslatingStrings *t = Of(self);
      // Recorded before the lookup, so that requests which fail are seen too.
      t->asked.push_back(language);
      auto package = t->texts.find(language);
      // The id is checked with count because the operator[] below would insert an empty text for a
      // missing id.
      if (package == t->texts.end() || package->second.count(id) == 0) return EFI_INVALID_LANGUAGE;
      const std::u16string &text = package->second[id];
      // Bytes including the NUL: "Shell" needs (5 + 1) * 2 = 12.
      UINTN need = (text.size() + 1) * 2;
      if (*size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
      }
      std::memcpy(string, text.c_str(), need);
      *size = need;
      return EFI_SUCCESS;
    };
  }
  static TranslatingStrings *Of(const EFI_HII_STRING_PROTOCOL *p) {
    return reinterpret_cast<TranslatingStrings *>(const_cast<EFI_HII_STRING_PROTOCOL *>(p));
  }
};

TEST_F(LocalizedStringsTest, MissingTranslationFallsBackThroughTheSupportedLanguages) {
  TranslatingStrings strings;
  strings.texts["de-DE"] = {{3, u"Festplatte"}};
  strings.texts["fr-FR"] = {{3, u"Disque"}};
  strings.texts["it-IT"] = {{2, u"Shell"}, {3, u"Disco"}};
  SetPlatformLang("fr-FR");
  InBoot([&] {
    gOptionsState.HiiString = &strings.protocol;
    // Any non-null value will do as the handle, since the callbacks above ignore it.
    gOptionsState.HiiHandle = &strings;
    EXPECT_EQ(Get(3), u"Disque");
    // Drops the request made for text 3, leaving only those for text 2 to compare.
    strings.asked.clear();
    EXPECT_EQ(Get(2), u"Shell");
    // The platform language is tried first and lacks text 2. The supported list is then walked
    // from its start, which asks for "fr-FR" a second time, until "it-IT" has the text.
    EXPECT_EQ(strings.asked, (std::vector<std::string>{"fr-FR", "de-DE", "fr-FR", "it-IT"}));
    EFI_STATUS status;
    Get(9, &status);
    EXPECT_EQ(status, EFI_INVALID_LANGUAGE) << "the last language's answer counts";
  });
}

TEST_F(LocalizedStringsTest, BestLanguageFollowsThePrefixRules) {
  struct Case {
    const char *supported;
    const char *candidate;
    const char *expected;  // nullptr: no match
  };
  // A match works in both directions: "fr" finds "fr-FR" and "fr-FR" finds "fr". An exact match
  // beats a shared prefix wherever it stands in the list. With only "en-GB;en-AU" for "en-US", the
  // later entry is expected. A candidate may itself be a list separated by semicolons.
  const Case cases[] = {
      {"en-US;fr-FR", "fr", "fr-FR"},
      {"en-US", "de-DE", nullptr},
      {"en-GB", "en-US", "en-GB"},
      {"en-US", "en", "en-US"},
      {"fr", "fr-FR", "fr"},
      {"en-GB;en-US;en-AU", "en-US", "en-US"},
      {"en-GB;en-AU", "en-US", "en-AU"},
      {"de-DE;fr-FR", "fr-FR;en-US", "fr-FR"},
  };
  InBoot([&] {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.supported) + " / " + c.candidate);
      CHAR8 *best = FindBestLanguage(c.supported, c.candidate);
      if (c.expected == nullptr) {
        EXPECT_EQ(best, nullptr);
      } else {
        ASSERT_NE(best, nullptr);
        EXPECT_STREQ(best, c.expected);
      }
      // The result is a pool copy that belongs to the caller. This line is also reached with null,
      // in the "de-DE" case.
      PoolRelease(best);
    }
    // Candidates in order; the supported list itself is the last resort.
    CHAR8 *best = FindBestLanguage("ja-JP;en-US", "de-DE", "ja-JP;en-US");
    ASSERT_NE(best, nullptr);
    EXPECT_STREQ(best, "ja-JP");
    PoolRelease(best);
  });
}

}  // namespace
