// The stored format against the boot-entry library the operating system's
// tools use: what it creates, step 47 reads field for field; what step 75
// writes, it parses into the same fields.
#include <string>

#include "bootselect/options/load_option_format.h"
#include "options_fixture.h"

// Last: the library's headers define the UEFI constants as macros.
extern "C" {
#include <efivar/efiboot.h>
}

namespace {

using namespace bootselect;
using namespace options_test;

// Both tests use this path: PCI root, PCI function, partition and loader file. The 38-byte
// hard-drive body follows the node header; start and size stay zero because the tests only compare
// bytes.
Bytes DiskPath() {
  uint8_t hd[38] = {};
  hd[0] = 1;  // partition 1
  // The last two body bytes are the partition format, 2 for GPT, and the signature type, 2 for a
  // GUID.
  hd[36] = 2;
  hd[37] = 2;
  // The signature bytes run 0, 7, 14 up to 105, all different, so a shifted copy would fail the
  // comparison.
  for (int i = 0; i < 16; ++i) hd[20 + i] = static_cast<uint8_t>(i * 7);
  return dp::Path({dp::PciRoot(0), dp::Pci(0x17, 0), dp::Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, hd, sizeof(hd)),
                   dp::FilePath(u"\\EFI\\debian\\shimx64.efi")});
}

// Returns the option exactly as the library lays it out, trimmed to the size it reports. The casts
// are there because the library takes its inputs through non-const pointers.
Bytes Create(uint32_t attributes, const Bytes &path, const std::string &description, const Bytes &optional) {
  Bytes buffer(4096);
  ssize_t size =
      efi_loadopt_create(buffer.data(), static_cast<ssize_t>(buffer.size()), attributes,
                         reinterpret_cast<efidp>(const_cast<uint8_t *>(path.data())), static_cast<ssize_t>(path.size()),
                         reinterpret_cast<unsigned char *>(const_cast<char *>(description.c_str())),
                         const_cast<uint8_t *>(optional.data()), optional.size());
  // ASSERT_GT needs a void function, so a failure is recorded here and execution goes on.
  EXPECT_GT(size, 0);
  // A negative size is an error; converted to size_t it would ask for an enormous buffer, so
  // failure gives empty bytes.
  buffer.resize(size > 0 ? static_cast<size_t>(size) : 0);
  return buffer;
}

class EfibootReferenceTest : public OptionsTest {};

TEST_F(EfibootReferenceTest, OptionsTheLibraryCreatesAreReadFieldForField) {
  const Bytes path = DiskPath();
  // Five UTF-16 code units, low byte first and without a terminator: ten bytes that must come back
  // unchanged.
  const Bytes args = {'q', 0, 'u', 0, 'i', 0, 'e', 0, 't', 0};
  Store(1, Create(LOAD_OPTION_ACTIVE, path, "debian", args));
  Store(2, Create(0, path, "no arguments", {}));
  StoreOrder({1, 2});
  InBoot([&] {
    ClearBootLists();
    ReadBootOptions();
    auto records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(Text(records[0]->Description), u"debian");
    EXPECT_EQ(records[0]->Attributes, LOAD_OPTION_ACTIVE);
    // The length has to match first, because the next comparison reads path.size() bytes from the
    // record.
    ASSERT_EQ(records[0]->FilePathLength, path.size());
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(records[0]->FilePath),
                    reinterpret_cast<uint8_t *>(records[0]->FilePath) + path.size()),
              path);
    ASSERT_EQ(records[0]->OptionalDataSize, args.size());
    EXPECT_EQ(Bytes(records[0]->OptionalData, records[0]->OptionalData + args.size()), args);
    EXPECT_FALSE(records[0]->FirmwareCreated);
    EXPECT_EQ(Text(records[1]->Description), u"no arguments");
    EXPECT_EQ(records[1]->OptionalDataSize, 0u);
  });
  EXPECT_NE(Stored(u"Boot0001"), nullptr) << "a library-made option passes validation";
}

TEST_F(EfibootReferenceTest, OptionsStepWritesAreParsedByTheLibrary) {
  const Bytes path = DiskPath();
  const Bytes data = {1, 2, 3};
  InBoot([&] {
    ClearBootLists();
    struct New {
      uint16_t number;
      const char16_t *name;
      bool firmware;
    };
    for (const New &n : {New{1, u"UEFI: USB Hard Drive", true}, New{2, u"Windows Boot Manager", false}}) {
      BootOption *o = BootOptionNew(&Options());
      o->BootOptionNumber = n.number;
      o->Priority = n.number;
      o->FirmwareCreated = n.firmware ? TRUE : FALSE;
      // The extra character is the terminating null: the first name has 20 characters, so 42 bytes
      // are copied.
      o->Description =
          static_cast<CHAR16 *>(PoolAllocCopy((std::u16string(n.name).size() + 1) * sizeof(CHAR16), n.name));
      o->FilePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(path.size(), path.data()));
      o->FilePathLength = path.size();
      o->OptionalData = static_cast<UINT8 *>(PoolAllocCopy(data.size(), data.data()));
      o->OptionalDataSize = data.size();
    }
    WriteBootOptions();
  });
  struct Expect {
    const char16_t *variable;
    std::string description;
    Bytes optional;
  };
  // A firmware-created option is stored with four bytes ahead of its own data, 0x4F420000 in
  // little-endian order, so three bytes become seven. The other option's data is stored as given.
  const Expect expected[] = {
      {u"Boot0001", "UEFI: USB Hard Drive", {0x00, 0x00, 0x42, 0x4F, 1, 2, 3}},
      {u"Boot0002", "Windows Boot Manager", {1, 2, 3}},
  };
  for (const Expect &e : expected) {
    const sim::StoredVariable *v = Stored(e.variable);
    ASSERT_NE(v, nullptr);
    // The library wants a mutable option, so it parses a copy; option points into this buffer.
    Bytes stored = v->data;
    auto *option = reinterpret_cast<efi_load_option *>(stored.data());
    auto size = static_cast<ssize_t>(stored.size());
    EXPECT_TRUE(efi_loadopt_is_valid(option, stored.size()));
    // The library returns the UTF-16 description as UTF-8, hence the narrow expected strings.
    const unsigned char *description = efi_loadopt_desc(option, size);
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(description)), e.description);
    ASSERT_EQ(efi_loadopt_pathlen(option, size), path.size());
    auto *parsedPath = reinterpret_cast<const uint8_t *>(efi_loadopt_path(option, size));
    ASSERT_NE(parsedPath, nullptr);
    EXPECT_EQ(Bytes(parsedPath, parsedPath + path.size()), path);
    unsigned char *optional = nullptr;
    size_t optionalSize = 0;
    ASSERT_EQ(efi_loadopt_optional_data(option, stored.size(), &optional, &optionalSize), 0);
    EXPECT_EQ(Bytes(optional, optional + optionalSize), e.optional);
  }
}

}  // namespace
