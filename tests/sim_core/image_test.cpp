// LoadImage, the security protocol calls around it, StartImage/Exit and the
// host's image behaviours.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim/image/pe_builder.h"
#include "sim/image/pe_file.h"
#include "sim/platform.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/security_arch.h"
#include "uefi/protocol/simple_file_system.h"

namespace {

namespace dp = sim::dp;

// The tag is the second code byte. Different tags give images with different bytes, which matters
// where a behaviour is looked up by an image's content.
std::vector<uint8_t> Image(uint16_t subsystem, uint8_t tag = 0) {
  return sim::PeBuilder()
      .Subsystem(subsystem)
      .AddSection(".text", {0xC3, tag}, EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE)
      .Build();
}

// A volume of driver files, each one PE32 section.
sim::FvSpec DriverVolume(const EFI_GUID &name, const std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> &files) {
  sim::FvSpec spec;
  spec.name = name;
  for (auto &[fileName, image] : files) {
    sim::FvFileSpec file;
    file.name = fileName;
    file.type = EFI_FV_FILETYPE_DRIVER;
    file.sections.push_back(sim::FvSection::Pe32(image));
    spec.files.push_back(std::move(file));
  }
  return spec;
}

// Security protocols that answer what the test says and record each call.
struct SecurityCall {
  std::string which;
  std::string path;
  bool buffer;
  UINTN size;
  // Stays FALSE for calls to the older protocol, which is not told the boot policy.
  BOOLEAN bootPolicy;
  UINT32 authStatus;
};
// Both protocols append to the same list, so its order shows which one was asked first. The two
// answers can be changed between loads.
struct Security {
  EFI_SECURITY2_ARCH_PROTOCOL sec2{};
  EFI_SECURITY_ARCH_PROTOCOL sec{};
  EFI_STATUS answer2 = EFI_SUCCESS;
  EFI_STATUS answer = EFI_SUCCESS;
  std::vector<SecurityCall> calls;
};
// The handlers below are plain functions and reach their test's state through this pointer. SetUp
// points it at the current fixture, so only one fixture can be in use at a time.
Security *g_security = nullptr;

EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *file,
                                     void *buffer, UINTN size, BOOLEAN bootPolicy) {
  // A load from a buffer may come without a path, which is recorded as an empty string instead of
  // being converted to text.
  g_security->calls.push_back({"Security2", file ? dp::ToText(file) : "", buffer != nullptr, size, bootPolicy, 0});
  return g_security->answer2;
}
EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL *, UINT32 authStatus,
                                          const EFI_DEVICE_PATH_PROTOCOL *file) {
  g_security->calls.push_back({"Security", file ? dp::ToText(file) : "", false, 0, FALSE, authStatus});
  return g_security->answer;
}

// A one-directory file system over in-memory files.
struct MemoryFs {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL fs{};
  // Keys are whole paths with their leading backslash and are compared exactly, with no folding of
  // case or separators.
  std::map<std::u16string, std::vector<uint8_t>> files;
};
struct MemoryFile {
  // Must stay the first member: the handlers get a pointer to it and cast it back to the whole
  // MemoryFile.
  EFI_FILE_PROTOCOL file{};
  MemoryFs *fs;
  // Points into the map of the file system. Map entries do not move when others are added, so the
  // pointer holds until its own entry is erased.
  const std::vector<uint8_t> *data;  // null: the root directory
  size_t position = 0;
};
MemoryFs *g_fs = nullptr;

// Every open file is a separate heap object owned by whoever opened it. Closing deletes it, so the
// pointer must not be used afterwards.
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *f) {
  delete reinterpret_cast<MemoryFile *>(f);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *f, UINTN *size, void *buffer) {
  auto *mf = reinterpret_cast<MemoryFile *>(f);
  if (!mf->data) return EFI_UNSUPPORTED;
  // Copies no more than is left: with 100 bytes and the position at 90, a request for 64 yields
  // 10. At the end of the file it yields 0 and still succeeds.
  UINTN n = std::min<UINTN>(*size, mf->data->size() - mf->position);
  std::memcpy(buffer, mf->data->data() + mf->position, n);
  mf->position += n;
  *size = n;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *f, const EFI_GUID *type, UINTN *size, void *buffer) {
  auto *mf = reinterpret_cast<MemoryFile *>(f);
  if (!(*type == EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
  // The fixed part plus 2 bytes for the NUL of an empty file name. A smaller buffer is answered
  // with this size, so the caller can allocate and ask again.
  UINTN need = SIZE_OF_EFI_FILE_INFO + 2;
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto *info = static_cast<EFI_FILE_INFO *>(buffer);
  // Clearing the whole record also writes the name's NUL, so only the fields that differ from zero
  // need to be set.
  std::memset(info, 0, need);
  info->Size = need;
  info->FileSize = mf->data ? mf->data->size() : 0;
  info->Attribute = mf->data ? 0 : EFI_FILE_DIRECTORY;
  return EFI_SUCCESS;
}
// Declared ahead because NewFile stores FileOpen and FileOpen in turn calls NewFile.
EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, const CHAR16 *name, UINT64, UINT64);

MemoryFile *NewFile(MemoryFs *fs, const std::vector<uint8_t> *data) {
  auto *f = new MemoryFile{};
  f->fs = fs;
  f->data = data;
  f->file.Open = FileOpen;
  f->file.Close = FileClose;
  f->file.Read = FileRead;
  f->file.GetInfo = FileGetInfo;
  return f;
}
EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, const CHAR16 *name, UINT64, UINT64) {
  auto *fs = reinterpret_cast<MemoryFile *>(self)->fs;
  // The name is looked up from the root whatever file self is. The open mode and attributes are
  // ignored.
  auto it = fs->files.find(name);
  if (it == fs->files.end()) return EFI_NOT_FOUND;
  *out = &NewFile(fs, &it->second)->file;
  return EFI_SUCCESS;
}
// The null data marks the new file as the root directory, which can open other files but cannot be
// read.
EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **root) {
  *root = &NewFile(g_fs, nullptr)->file;
  return EFI_SUCCESS;
}

// A network boot device: serves one image, only when asked as a boot option.
struct NetBoot {
  EFI_LOAD_FILE_PROTOCOL lf{};
  std::vector<uint8_t> image;
  // Gets an entry on every call, size queries and refusals included.
  std::vector<BOOLEAN> policies;
};
NetBoot *g_net = nullptr;
EFI_STATUS EFIAPI NetLoadFile(EFI_LOAD_FILE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN bootPolicy, UINTN *size,
                              void *buffer) {
  g_net->policies.push_back(bootPolicy);
  if (!bootPolicy) return EFI_UNSUPPORTED;
  // Without a large enough buffer the call only reports the size, so a full load takes two calls.
  if (!buffer || *size < g_net->image.size()) {
    *size = g_net->image.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, g_net->image.data(), g_net->image.size());
  *size = g_net->image.size();
  return EFI_SUCCESS;
}

class ImageTest : public ::testing::Test {
 protected:
  // Fills the tables but installs nothing. Each test installs the protocols it needs, and without
  // InstallSecurity the platform has no policy from this fixture.
  void SetUp() override {
    g_security = &security;
    g_fs = &fs;
    g_net = &net;
    security.sec2.FileAuthentication = FileAuthentication;
    security.sec.FileAuthenticationState = FileAuthenticationState;
    fs.fs.OpenVolume = OpenVolume;
    net.lf.LoadFile = NetLoadFile;
  }
  void InstallSecurity() {
    p.AddHandle({{EFI_SECURITY2_ARCH_PROTOCOL_GUID, &security.sec2}, {EFI_SECURITY_ARCH_PROTOCOL_GUID, &security.sec}});
  }
  // The protocol disappears when an image is unloaded, so a null result serves the tests as the
  // sign that it is gone.
  EFI_LOADED_IMAGE_PROTOCOL *Loaded(EFI_HANDLE h) {
    return static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(p.Protocols().Find(h, EFI_LOADED_IMAGE_PROTOCOL_GUID));
  }
  // Must come before bs and parent, because members are initialised in the order of their
  // declaration and both take their value from the platform.
  sim::Platform p;
  EFI_BOOT_SERVICES *bs = p.BootServices();
  EFI_HANDLE parent = p.CoreImageHandle();
  Security security;
  MemoryFs fs;
  NetBoot net;
};

TEST_F(ImageTest, LoadFromAFileSystemAsksSecurity2WithTheFileAndFillsTheLoadedImage) {
  InstallSecurity();
  auto image = Image(EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION);
  fs.files[u"\\EFI\\BOOT\\BOOTX64.EFI"] = image;
  auto diskPath = dp::Path({dp::PciRoot(0), dp::Pci(0x17, 0)});
  EFI_HANDLE disk = p.AddHandle(diskPath, {{EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs.fs}});
  // The full path is the disk's path plus one file node. LoadImage has to split it again into the
  // disk's handle and the remaining file path.
  auto filePath = dp::Append(dp::AsPath(diskPath), dp::FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI"));
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->LoadImage(TRUE, parent, p.KeepPath(filePath), nullptr, 0, &h), EFI_SUCCESS);
  ASSERT_EQ(security.calls.size(), 1u) << "a file from a disk has no firmware volume authentication state";
  EXPECT_EQ(security.calls[0].which, "Security2");
  EXPECT_EQ(security.calls[0].path, "PciRoot(0x0)/Pci(0x17,0x0)/\\EFI\\BOOT\\BOOTX64.EFI");
  EXPECT_TRUE(security.calls[0].buffer);
  EXPECT_EQ(security.calls[0].size, image.size());
  EXPECT_EQ(security.calls[0].bootPolicy, TRUE);

  auto *li = Loaded(h);
  ASSERT_NE(li, nullptr);
  EXPECT_EQ(li->DeviceHandle, disk);
  EXPECT_EQ(dp::ToText(li->FilePath), "\\EFI\\BOOT\\BOOTX64.EFI") << "the path relative to the device";
  EXPECT_EQ(li->ParentHandle, parent);
  EXPECT_EQ(li->ImageCodeType, EfiLoaderCode);
  EXPECT_EQ(li->ImageDataType, EfiLoaderData);
  EXPECT_EQ(li->SystemTable, p.SystemTable());
  // Laid out as loaded: the code section sits at its RVA, not at its file offset.
  auto pe = sim::ReadPeFile(image);
  ASSERT_TRUE(pe) << pe.error;
  EXPECT_EQ(li->ImageSize, pe.info->sizeOfImage);
  auto *base = static_cast<const uint8_t *>(li->ImageBase);
  // Read at the section's RVA in the loaded image. A plain copy of the file would have this byte
  // at its file offset instead.
  EXPECT_EQ(base[pe.info->sections[0].virtualAddress], 0xC3);
  EXPECT_EQ(base[0], 'M');
  // The pages of the whole image count as code, headers included. The check covers all pages of
  // this type, so it relies on no other application being loaded yet.
  EXPECT_EQ(p.Memory().PagesOfType(EfiLoaderCode), EfiSizeToPages(pe.info->sizeOfImage));
  auto *full =
      static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p.Protocols().Find(h, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID));
  EXPECT_TRUE(dp::Equal(full, dp::AsPath(filePath)));

  // The device is found but has no such file, so the result comes from the failed open.
  auto missing = dp::Append(dp::AsPath(diskPath), dp::FilePath(u"\\NOPE.EFI"));
  EXPECT_EQ(bs->LoadImage(TRUE, parent, p.KeepPath(missing), nullptr, 0, &h), EFI_NOT_FOUND);
}

TEST_F(ImageTest, SecurityViolationLoadsTheImageButItCannotStartAndAccessDeniedLoadsNothing) {
  InstallSecurity();
  auto image = Image(EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION);
  bool ran = false;
  // The behaviour is tied to the bytes of the image and applies to each later load of them. The
  // flag shows whether the image was ever run.
  p.Images().SetBehaviour(image, sim::ImageBehaviour::Host("marker", [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
                            ran = true;
                            return EFI_SUCCESS;
                          }));
  security.answer2 = EFI_SECURITY_VIOLATION;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->LoadImage(FALSE, parent, nullptr, image.data(), image.size(), &h), EFI_SECURITY_VIOLATION);
  ASSERT_NE(h, nullptr) << "the image is loaded, so a deferred image can be started later";
  EXPECT_NE(Loaded(h), nullptr);
  EXPECT_EQ(bs->StartImage(h, nullptr, nullptr), EFI_SECURITY_VIOLATION);
  EXPECT_FALSE(ran);
  // An image that was loaded but never started can be unloaded, even though policy kept it from
  // running.
  EXPECT_EQ(bs->UnloadImage(h), EFI_SUCCESS);
  EXPECT_EQ(Loaded(h), nullptr);

  security.answer2 = EFI_ACCESS_DENIED;
  // Starts from a value other than null, so the check below proves that LoadImage itself cleared
  // the handle.
  h = reinterpret_cast<EFI_HANDLE>(0x1);
  EXPECT_EQ(bs->LoadImage(FALSE, parent, nullptr, image.data(), image.size(), &h), EFI_ACCESS_DENIED);
  EXPECT_EQ(h, nullptr);
  EXPECT_FALSE(ran);
}

TEST_F(ImageTest, ANewlyInstalledSecurity2InstanceDecidesLaterLoads) {
  InstallSecurity();
  // This instance records nothing and refuses every image, so a call that still reached the first
  // one would show in its list.
  Security stricter;
  stricter.sec2.FileAuthentication = [](const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *, void *,
                                        UINTN, BOOLEAN) EFIAPI -> EFI_STATUS { return EFI_ACCESS_DENIED; };
  auto image = Image(EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION);
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->LoadImage(FALSE, parent, nullptr, image.data(), image.size(), &h), EFI_SUCCESS);
  // Goes on a new handle while the first instance stays installed. The next load must therefore
  // pick the newer of the two.
  p.AddHandle({{EFI_SECURITY2_ARCH_PROTOCOL_GUID, &stricter.sec2}});
  EXPECT_EQ(bs->LoadImage(FALSE, parent, nullptr, image.data(), image.size(), &h), EFI_ACCESS_DENIED);
  EXPECT_EQ(security.calls.size(), 1u) << "the first instance is no longer asked";
}

TEST_F(ImageTest, FirmwareVolumeImagesAlsoGoToTheSecurityProtocolWithTheirAuthenticationStatus) {
  InstallSecurity();
  constexpr EFI_GUID kVolume = MakeGuid("11111111-2222-4333-8444-555555555555");
  constexpr EFI_GUID kDriver = MakeGuid("66666666-7777-4888-9999-AAAAAAAAAAAA");
  auto image = Image(EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  auto &fv = p.AddFirmwareVolume(DriverVolume(kVolume, {{kDriver, image}}));
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->LoadImage(FALSE, parent, p.KeepPath(fv.FileDevicePath(kDriver)), nullptr, 0, &h), EFI_SUCCESS);
  // Security2 is asked first and Security second, about the same file. The load from a disk above
  // made only the first of these calls.
  ASSERT_EQ(security.calls.size(), 2u);
  EXPECT_EQ(security.calls[0].which, "Security2");
  EXPECT_EQ(security.calls[0].size, image.size());
  EXPECT_EQ(security.calls[1].which, "Security");
  EXPECT_EQ(security.calls[1].path, security.calls[0].path);
  auto *li = Loaded(h);
  EXPECT_EQ(li->DeviceHandle, fv.Handle());
  EXPECT_EQ(li->ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(li->ImageDataType, EfiBootServicesData);

  // Security2 still answers success, so the violation can come only from the older protocol: both
  // must agree before an image may run.
  security.answer = EFI_SECURITY_VIOLATION;
  EXPECT_EQ(bs->LoadImage(FALSE, parent, p.KeepPath(fv.FileDevicePath(kDriver)), nullptr, 0, &h),
            EFI_SECURITY_VIOLATION);
}

TEST_F(ImageTest, LoadFileIsUsedAsABootOptionOnlyWithBootPolicy) {
  net.image = Image(EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, 7);
  auto nicPath = dp::Path({dp::PciRoot(0), dp::Pci(0x1F, 6)});
  p.AddHandle(nicPath, {{EFI_LOAD_FILE_PROTOCOL_GUID, &net.lf}});
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->LoadImage(TRUE, parent, p.KeepPath(nicPath), nullptr, 0, &h), EFI_SUCCESS);
  // One TRUE is from the query for the size and one from the call that fetches the image. No call
  // with FALSE came before them.
  EXPECT_EQ(net.policies, (std::vector<BOOLEAN>{TRUE, TRUE}));
  // The device refuses a request that is not for a boot option, and its status reaches the caller
  // unchanged.
  EXPECT_EQ(bs->LoadImage(FALSE, parent, p.KeepPath(nicPath), nullptr, 0, &h), EFI_UNSUPPORTED);
}

TEST_F(ImageTest, MemoryTypesFollowTheSubsystemAndBadFilesAreRefused) {
  // The subsystem alone decides both memory types. The images are otherwise built alike.
  struct Case {
    uint16_t subsystem;
    EFI_MEMORY_TYPE code, data;
  } cases[] = {
      {EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, EfiLoaderCode, EfiLoaderData},
      {EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, EfiBootServicesCode, EfiBootServicesData},
      {EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER, EfiRuntimeServicesCode, EfiRuntimeServicesData},
  };
  for (auto &c : cases) {
    auto image = Image(c.subsystem);
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(bs->LoadImage(FALSE, parent, nullptr, image.data(), image.size(), &h), EFI_SUCCESS);
    EXPECT_EQ(Loaded(h)->ImageCodeType, c.code) << c.subsystem;
    EXPECT_EQ(Loaded(h)->ImageDataType, c.data) << c.subsystem;
  }
  EFI_HANDLE h = nullptr;
  sim::PeMalformations badLfanew;
  // An offset far beyond the end of the file, so no header can be read there. The failure text
  // must name the field.
  badLfanew.eLfanew = 0x7FFFFFF0;
  auto broken = sim::PeBuilder().Malform(badLfanew).Build();
  EXPECT_EQ(bs->LoadImage(FALSE, parent, nullptr, broken.data(), broken.size(), &h), EFI_LOAD_ERROR);
  EXPECT_NE(p.Images().LastLoadFailure().find("e_lfanew"), std::string::npos) << p.Images().LastLoadFailure();
  // A well-formed image for another processor is told apart from a broken file: unsupported, not a
  // load error.
  auto arm = sim::PeBuilder().Machine(0xAA64).Build();
  EXPECT_EQ(bs->LoadImage(FALSE, parent, nullptr, arm.data(), arm.size(), &h), EFI_UNSUPPORTED);
  EXPECT_EQ(p.Images().LastLoadFailure(), "foreign machine type 0xAA64");
  auto image = Image(EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION);
  // The address of a local variable is no handle at all, so the parent is rejected although the
  // image itself is good.
  EXPECT_EQ(bs->LoadImage(FALSE, &h, nullptr, image.data(), image.size(), &h), EFI_INVALID_PARAMETER)
      << "the parent must be an image";
  // With neither a path nor a buffer there is nothing to load from.
  EXPECT_EQ(bs->LoadImage(FALSE, parent, nullptr, nullptr, 0, &h), EFI_NOT_FOUND);
}

// Real loaders pack small sections closer than their padded raw data: a
// section's raw size, rounded up to the file alignment, runs past its
// VirtualSize into the next section's address. Only VirtualSize is image.
TEST_F(ImageTest, SectionsAreLaidOutByVirtualSizeAndTheirPaddingIsNotImage) {
  // Builds the same three sections each time and moves only the last. The middle one fills 0x2000
  // up to 0x2034 in memory, while its raw data would reach 0x2200.
  auto build = [](uint32_t secondRva) {
    sim::PeSectionSpec magic;
    magic.name = ".sdmagic";
    magic.data = std::vector<uint8_t>(0x200, 0xAA);
    magic.virtualSize = 0x34;  // raw 0x200 bytes, padding included
    magic.virtualAddress = 0x2000;
    sim::PeSectionSpec sbat;
    sbat.name = ".sbat";
    sbat.data = std::vector<uint8_t>(0xE2, 0xBB);
    sbat.virtualAddress = secondRva;
    sbat.sizeOfRawData = 0x200;
    return sim::PeBuilder()
        .FileAlignment(0x200)
        .SectionAlignment(0x200)
        .AddSection(".text", {0xC3}, EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE)
        .AddSection(magic)
        .AddSection(sbat)
        .Build();
  };
  // 0x2040 lies behind the end at 0x2034 but well inside the raw size, so this image loads only if
  // VirtualSize sets the limit.
  auto image = build(0x2040);
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->LoadImage(FALSE, parent, nullptr, image.data(), image.size(), &h), EFI_SUCCESS)
      << p.Images().LastLoadFailure();
  EXPECT_EQ(p.Images().LastLoadFailure(), "");
  auto *base = static_cast<const uint8_t *>(Loaded(h)->ImageBase);
  EXPECT_EQ(base[0x2000], 0xAA);
  // The last byte of the section: 0x2000 + 0x34 - 1.
  EXPECT_EQ(base[0x2033], 0xAA);
  EXPECT_EQ(base[0x2034], 0) << "beyond VirtualSize is zero, not the padding";
  EXPECT_EQ(base[0x2040], 0xBB) << "the next section is not overwritten by the padding";
  EXPECT_EQ(base[0x2040 + 0xE1], 0xBB);
  EXPECT_EQ(base[0x2040 + 0xE2], 0) << "VirtualSize 0xE2: the raw padding is not copied";

  // Within VirtualSize the two do overlap: refused, and the reason is kept.
  auto overlapping = build(0x2020);
  // 0x2020 lies before 0x2034, so the sections collide even when measured by VirtualSize.
  EXPECT_EQ(bs->LoadImage(FALSE, parent, nullptr, overlapping.data(), overlapping.size(), &h), EFI_LOAD_ERROR);
  EXPECT_EQ(p.Images().LastLoadFailure(), "section .sbat overlaps .sdmagic in memory");
}

// Exit from deep inside the image's own calls returns to StartImage.
void ExitFromDepth(EFI_HANDLE image, EFI_SYSTEM_TABLE *st, int depth) {
  volatile char frame[128];
  frame[0] = 1;
  if (depth > 0) return ExitFromDepth(image, st, depth - 1);
  CHAR16 *data = nullptr;
  // Exit data has to come from the pool, since the caller of StartImage releases it with FreePool.
  // Three characters and the NUL take 8 bytes.
  st->BootServices->AllocatePool(EfiBootServicesData, 8, reinterpret_cast<void **>(&data));
  std::memcpy(data, u"bye", 8);
  st->BootServices->Exit(image, EFI_ABORTED, 8, data);
  ADD_FAILURE() << "Exit returned";
  (void)frame[0];
}

TEST_F(ImageTest, StartImageReturnsWhatExitGaveFromAnyDepthAndAnApplicationIsUnloaded) {
  auto image = Image(EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION);
  p.Images().SetBehaviour(image, sim::ImageBehaviour::Host("exits", [](EFI_HANDLE h, EFI_SYSTEM_TABLE *st) {
                            ExitFromDepth(h, st, 20);
                            // Would make StartImage report success. The aborted status checked
                            // below can therefore only have come from Exit.
                            return EFI_SUCCESS;
                          }));
  sim::BootEnd end = p.RunBoot([&] {
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(bs->LoadImage(FALSE, parent, nullptr, image.data(), image.size(), &h), EFI_SUCCESS);
    // The text lives in static storage because the image is given only a pointer. The size of 4
    // leaves out the NUL, and the record below holds just those four bytes.
    static const char options[] = "opts";
    Loaded(h)->LoadOptions = const_cast<char *>(options);
    Loaded(h)->LoadOptionsSize = 4;
    UINTN size = 0;
    CHAR16 *data = nullptr;
    EXPECT_EQ(bs->StartImage(h, &size, &data), EFI_ABORTED);
    EXPECT_EQ(size, 8u);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::u16string(data), u"bye");
    bs->FreePool(data);
    EXPECT_EQ(Loaded(h), nullptr) << "an application does not stay loaded";
    // The handle is stale once the application has been unloaded, so a second start is refused as
    // a bad parameter.
    EXPECT_EQ(bs->StartImage(h, nullptr, nullptr), EFI_INVALID_PARAMETER);
    // The record outlives the image and can still be found by the old handle, with a copy of the
    // load options.
    auto *rec = p.Images().RecordOf(h);
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(rec->started && rec->exited && rec->unloaded);
    EXPECT_EQ(rec->exitStatus, EFI_ABORTED);
    EXPECT_EQ(rec->loadOptions, (std::vector<uint8_t>{'o', 'p', 't', 's'}));
  });
  EXPECT_EQ(end.kind, sim::BootEnd::Kind::Returned);
}

TEST_F(ImageTest, ADriverThatInstallsAProtocolStaysResident) {
  constexpr EFI_GUID kService = MakeGuid("ABABABAB-0000-4000-8000-00000000AB01");
  int service = 0;
  auto image = Image(EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  // Instead of running host code, this behaviour publishes the given interface when the image
  // starts.
  p.Images().SetBehaviour(image, sim::ImageBehaviour::InstallProtocol(kService, &service));
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->LoadImage(FALSE, parent, nullptr, image.data(), image.size(), &h), EFI_SUCCESS);
  EXPECT_EQ(bs->StartImage(h, nullptr, nullptr), EFI_SUCCESS);
  void *found = nullptr;
  EXPECT_EQ(bs->LocateProtocol(&kService, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &service);
  // The driver returned success, so it stays loaded, unlike the application in the test before,
  // which was gone after its start.
  EXPECT_NE(Loaded(h), nullptr);
  EXPECT_EQ(bs->UnloadImage(h), EFI_UNSUPPORTED) << "a started driver without an unload function stays";
}

TEST_F(ImageTest, AnUnknownImageIsAnOsLoaderThatTakesTheMachineOver) {
  int notified = 0;
  EFI_EVENT ebs = nullptr;
  ASSERT_EQ(bs->CreateEvent(
                EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, [](EFI_EVENT, void *c) EFIAPI { ++*static_cast<int *>(c); },
                &notified, &ebs),
            EFI_SUCCESS);
  // No behaviour is registered for these bytes, which is what makes the platform treat the image
  // as an OS loader.
  auto image = Image(EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, 42);
  auto loaderPath = dp::Path({dp::PciRoot(0), dp::Pci(0x17, 0), dp::FilePath(u"\\EFI\\os\\loader.efi")});
  bool returned = false;
  sim::BootEnd end = p.RunBoot([&] {
    EFI_HANDLE h = nullptr;
    // With a buffer given, the path only says where the image belongs. No device is installed
    // there, yet the load succeeds and the path turns up in the result of the boot.
    ASSERT_EQ(bs->LoadImage(TRUE, parent, p.KeepPath(loaderPath), image.data(), image.size(), &h), EFI_SUCCESS);
    bs->StartImage(h, nullptr, nullptr);
    // Reached only if StartImage comes back. A loader that takes over ends the boot from inside
    // that call.
    returned = true;
  });
  EXPECT_FALSE(returned);
  ASSERT_EQ(end.kind, sim::BootEnd::Kind::LoaderTookOver);
  EXPECT_TRUE(end.exitBootServices);
  EXPECT_EQ(end.loaderPath, "PciRoot(0x0)/Pci(0x17,0x0)/\\EFI\\os\\loader.efi");
  // The event was created before the boot began and must fire exactly once when the loader leaves
  // boot services.
  EXPECT_EQ(notified, 1);
}

TEST_F(ImageTest, ExitBootServicesRefusesAStaleMapKey) {
  sim::BootEnd end = p.RunBoot([&] {
    UINTN size = 0, key = 0, descSize = 0;
    UINT32 version = 0;
    // The size of 0 makes this call fail by design. It is made for the needed size and the
    // descriptor size it reports.
    bs->GetMemoryMap(&size, nullptr, &key, &descSize, &version);
    // Leaves room for two descriptors more than reported, in case the map has grown by the second
    // call.
    std::vector<uint8_t> map(size + 2 * descSize);
    size = map.size();
    ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key, &descSize, &version),
              EFI_SUCCESS);
    EFI_PHYSICAL_ADDRESS page = 0;
    // The key belongs to the map as it was read. One more allocation makes it stale, even though
    // only a single page was added.
    bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &page);  // changes the map
    EXPECT_EQ(bs->ExitBootServices(parent, key), EFI_INVALID_PARAMETER);
  });
  // The refused call does not end boot services, so the boot runs on to its normal end.
  EXPECT_EQ(end.kind, sim::BootEnd::Kind::Returned);
}

}  // namespace

namespace {

TEST(DispatchTest, DispatchLoadsAndStartsQueuedDriversAndLeavesRefusedOnesUnstarted) {
  sim::Platform p;
  constexpr EFI_GUID kVolume = MakeGuid("0AAA0AAA-2222-4333-8444-555555555555");
  constexpr EFI_GUID kGood = MakeGuid("0BBB0BBB-7777-4888-9999-AAAAAAAAAAAA");
  constexpr EFI_GUID kDeferred = MakeGuid("0CCC0CCC-7777-4888-9999-AAAAAAAAAAAA");
  auto good = Image(EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, 1);
  auto deferred = Image(EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, 2);
  // Both drivers share this counter, so a final value of 1 means that just one of them ran.
  int started = 0;
  auto counting = sim::ImageBehaviour::Host("counts", [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
    ++started;
    return EFI_SUCCESS;
  });
  p.Images().SetBehaviourForFvFile(kGood, counting);  // by the file's name
  p.Images().SetBehaviour(deferred, counting);        // by the image's bytes
  auto &fv = p.AddFirmwareVolume(DriverVolume(kVolume, {{kGood, good}, {kDeferred, deferred}}));
  // The policy below is a lambda without captures, as a plain function pointer requires, so it can
  // use only static data. The value is assigned separately, so each run of the test sets it anew.
  static std::string refusedPath;
  refusedPath = sim::dp::ToText(sim::dp::AsPath(fv.FileDevicePath(kDeferred)));
  static EFI_SECURITY2_ARCH_PROTOCOL policy{
      [](const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *f, void *, UINTN, BOOLEAN)
          EFIAPI -> EFI_STATUS { return sim::dp::ToText(f) == refusedPath ? EFI_SECURITY_VIOLATION : EFI_SUCCESS; }};
  // Has to be in place before Dispatch, which loads the queued drivers and asks the policy about
  // each.
  p.AddHandle({{EFI_SECURITY2_ARCH_PROTOCOL_GUID, &policy}});
  p.Dxe().QueueDriver(fv.FileDevicePath(kGood));
  p.Dxe().QueueDriver(fv.FileDevicePath(kDeferred));
  EXPECT_EQ(p.DxeServices()->Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(started, 1);
  size_t loadedUnstarted = 0;
  // Looks for images that have a handle despite the violation and were never started. That sets a
  // deferred driver apart from one that was not loaded.
  for (auto &r : p.Images().Records())
    if (r.handle && r.loadStatus == EFI_SECURITY_VIOLATION && !r.started) ++loadedUnstarted;
  EXPECT_EQ(loadedUnstarted, 1u) << "a deferred driver stays loaded for a later StartImage";
  // The first round used up the queue. The deferred driver is not tried again, so nothing is left
  // to dispatch.
  EXPECT_EQ(p.DxeServices()->Dispatch(), EFI_NOT_FOUND);
}

}  // namespace
