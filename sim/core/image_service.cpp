/*
 * Loads, starts, exits and unloads simulated UEFI images, with a host-side ImageBehaviour acting
 * for the code in each file. LoadImage finds the file, has the security protocols judge it, lays
 * it out in memory and picks the behaviour by firmware volume file name or SHA-256. StartImage
 * runs the behaviour on a Fiber, which Exit can leave from any depth. images_ owns the live
 * images, records_ keeps their history after Release, and running_ lists the images now inside
 * StartImage. An image must be loaded or created first, and it starts at most once.
 */
#include "sim/core/image_service.h"

#include <openssl/sha.h>

#include <cstring>

#include <fmt/format.h>

#include "sim/core/device_path_util.h"
#include "sim/image/pe_file.h"
#include "sim/platform.h"
#include "uefi/protocol/firmware_volume.h"
#include "uefi/protocol/hii.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/security_arch.h"
#include "uefi/protocol/simple_file_system.h"

namespace sim {

// State of one live image, owned through a unique_ptr in images_ so that its address stays fixed.
// The protocol database holds pointers to loaded, fullPath and packageList until Release
// uninstalls them.
struct ImageService::Image {
  EFI_LOADED_IMAGE_PROTOCOL loaded{};
  dp::Bytes filePath;  // relative to DeviceHandle
  dp::Bytes fullPath;  // the path LoadImage was given
  // False when LoadImage got a buffer without a path; the loaded image device path protocol is
  // then installed with a null interface.
  bool hasFullPath = false;
  // The complete file; its hash selects the behaviour and the HII package list.
  std::vector<uint8_t> file;
  std::vector<uint64_t> packageList;  // 8-byte aligned copy of the HII resources
  ImageBehaviour behaviour;
  uint16_t subsystem = 0;
  // Set when authentication gave EFI_SECURITY_VIOLATION: the image stays loaded, but StartImage
  // refuses it.
  bool securityViolation = false;
  // Not reset after the run, so a resident driver cannot be started twice and needs its own Unload
  // handler to be unloaded.
  bool started = false;
  // Zero for images made by CreateImage, which own no pages; Release then has none to free.
  EFI_PHYSICAL_ADDRESS base = 0;
  UINTN pages = 0;
  // Exists from StartImage until the behaviour has returned or exited.
  std::unique_ptr<Fiber> fiber;
  EFI_STATUS exitStatus = EFI_SUCCESS;
  UINTN exitDataSize = 0;
  // Pool buffer handed to Exit; StartImage passes it to its caller or frees it.
  CHAR16 *exitData = nullptr;
};

namespace {

// Images of this subsystem are released as soon as they finish, whatever their status.
constexpr uint16_t kSubsystemApplication = 10;
// No image a platform boots comes near this; a larger size is a broken source.
constexpr uint64_t kMaxImageFile = 256u << 20;
// Room for a driver's whole run under sanitizers; committed only when used.
constexpr size_t kImageStackSize = 8u << 20;

// The digest of a whole file is the key of byHash_ and packageLists_, so a single changed byte
// makes it a different image.
std::array<uint8_t, 32> Sha256(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> out{};
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

// Places the image in memory as a loader does: headers, then each section at
// its RVA, the rest zero. Relocations are not applied: nothing runs the code.
// A TE image is kept as its file, which is how execute-in-place TE images sit.
void LayOut(const PeFileInfo &info, std::span<const uint8_t> file, uint8_t *memory, size_t size, bool te) {
  // Clearing everything first leaves the gaps between sections and the unfilled tails of sections
  // at zero.
  std::memset(memory, 0, size);
  if (te) {
    std::memcpy(memory, file.data(), std::min(file.size(), size));
    return;
  }
  // Header fields come from the file, so each copy is cut to what both the file and the memory
  // hold.
  size_t headers = std::min<size_t>({info.sizeOfHeaders, file.size(), size});
  std::memcpy(memory, file.data(), headers);
  for (auto &sec : info.sections) {
    uint64_t raw = LoadedBytes(sec);
    // Such a section has no bytes in the file and keeps its zeros. The test also keeps the
    // subtraction on the next line from wrapping around.
    if (sec.pointerToRawData >= file.size()) continue;
    // In a file of 0x1000 bytes, a section at 0xE00 that claims 0x400 bytes gets the 0x200 that
    // exist.
    raw = std::min<uint64_t>(raw, file.size() - sec.pointerToRawData);
    if (sec.virtualAddress >= size) continue;
    raw = std::min<uint64_t>(raw, size - sec.virtualAddress);
    std::memcpy(memory + sec.virtualAddress, file.data() + sec.pointerToRawData, raw);
  }
}

}  // namespace

// ---------------------------------------------------------------- behaviours

ImageBehaviour ImageBehaviour::OsLoader(bool callsExitBootServices) {
  // Both variants report that a loader took over and end the boot; the flag decides whether
  // ExitBootServices is called first.
  return {callsExitBootServices ? "os-loader" : "os-loader (no ExitBootServices)",
          [callsExitBootServices](EFI_HANDLE image, EFI_SYSTEM_TABLE *st) -> EFI_STATUS {
            Platform &p = Platform::Current();
            if (callsExitBootServices) {
              // As a loader does it: the map buffer is pool, since nothing on
              // this stack is ever unwound.
              UINTN size = 0, key = 0, descSize = 0;
              UINT32 version = 0;
              // With size 0 this call only reports the sizes of the map and of one descriptor.
              st->BootServices->GetMemoryMap(&size, nullptr, &key, &descSize, &version);
              // Allocating the buffer can itself add entries to the map, so four spare descriptors
              // are allowed for: 192 bytes if a descriptor takes 48.
              size += 4 * descSize;
              void *map = nullptr;
              st->BootServices->AllocatePool(EfiLoaderData, size, &map);
              // Fills the map and yields the key that ExitBootServices checks. An allocation
              // between the two calls could make that key stale.
              st->BootServices->GetMemoryMap(&size, static_cast<EFI_MEMORY_DESCRIPTOR *>(map), &key, &descSize,
                                             &version);
              st->BootServices->ExitBootServices(image, key);
            }
            BootEnd end;
            end.kind = BootEnd::Kind::LoaderTookOver;
            end.loaderImage = image;
            if (auto *r = p.Images().RecordOf(image)) end.loaderPath = r->path;
            p.EndBoot(end);
            return EFI_SUCCESS;
          }};
}

// An error status also makes StartImage release the image, even if it is a driver.
ImageBehaviour ImageBehaviour::ReturnStatus(EFI_STATUS status) {
  return {fmt::format("returns 0x{:X}", status), [status](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return status; }};
}

// h starts as the image's own handle, so the protocol lands there and no new handle is made. The
// GUID is copied into the closure, but interface stays a raw pointer and must outlive the
// installation.
ImageBehaviour ImageBehaviour::InstallProtocol(const EFI_GUID &protocol, void *interface) {
  return {"installs " + dp::GuidText(protocol), [protocol, interface](EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
            EFI_HANDLE h = image;
            return st->BootServices->InstallProtocolInterface(&h, &protocol, EFI_NATIVE_INTERFACE, interface);
          }};
}

// Reads the options as a real image would, through the loaded image protocol on its own handle,
// and puts them in the trace as hex. For a path P, the options 01 AB give "P: 01 AB", and no
// options give "P: none".
ImageBehaviour ImageBehaviour::ReportLoadOptions(EFI_STATUS status) {
  return {fmt::format("reports its load options, returns 0x{:X}", status),
          [status](EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
            void *interface = nullptr;
            Platform &p = Platform::Current();
            // If the protocol is missing, the trace shows EFI_NOT_FOUND, but the image still
            // returns the configured status.
            if (EFI_ERROR(st->BootServices->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface))) {
              p.Record("LoadOptions", "no loaded image protocol", EFI_NOT_FOUND);
              return status;
            }
            const auto *loaded = static_cast<const EFI_LOADED_IMAGE_PROTOCOL *>(interface);
            const LoadedImageRecord *record = p.Images().RecordOf(image);
            std::string detail = (record != nullptr ? record->path : std::string()) + ": ";
            const auto *bytes = static_cast<const uint8_t *>(loaded->LoadOptions);
            if (bytes == nullptr || loaded->LoadOptionsSize == 0) {
              detail += "none";
            } else {
              for (UINT32 i = 0; i < loaded->LoadOptionsSize; ++i)
                detail += fmt::format("{}{:02X}", i == 0 ? "" : " ", bytes[i]);
            }
            p.Record("LoadOptions", detail, status);
            return status;
          }};
}

ImageBehaviour ImageBehaviour::Entry(EFI_IMAGE_ENTRY_POINT entryPoint) {
  return {"entry point", [entryPoint](EFI_HANDLE image, EFI_SYSTEM_TABLE *st) { return entryPoint(image, st); }};
}

// entry may be empty; StartImage then counts the run as EFI_SUCCESS.
ImageBehaviour ImageBehaviour::Host(std::string name, std::function<EFI_STATUS(EFI_HANDLE, EFI_SYSTEM_TABLE *)> entry) {
  return {std::move(name), std::move(entry)};
}

// ---------------------------------------------------------------- service

ImageService::ImageService(Platform &platform) : platform_(platform) {}

// A fiber still marked as running holds frames that will not be resumed, so it is marked abandoned
// before images_ destroys it.
ImageService::~ImageService() {
  for (auto &[h, img] : images_)
    if (img->fiber && img->fiber->Running()) img->fiber->Abandon();
}

// Settles the books for images whose StartImage call will not return because the boot ended inside
// them. Each handle is looked up again, since it may no longer have an image.
void ImageService::AbandonRunning() {
  for (EFI_HANDLE h : running_)
    if (Image *img = Get(h); img && img->fiber && img->fiber->Running()) img->fiber->Abandon();
  running_.clear();
}

// Null for a handle that is unknown or already released. The pointer stays good while other images
// come and go, but not past the Release of this one.
ImageService::Image *ImageService::Get(EFI_HANDLE handle) {
  auto it = images_.find(handle);
  return it == images_.end() ? nullptr : it->second.get();
}

// Searches from the newest record back, so if a handle value recurs, its latest image is found.
// Records of released images can still be found.
const LoadedImageRecord *ImageService::RecordOf(EFI_HANDLE image) const {
  for (auto it = records_.rbegin(); it != records_.rend(); ++it)
    if (it->handle == image) return &*it;
  return nullptr;
}

// The records themselves are not const; the cast only undoes the constness that RecordOf adds, so
// the search is written once.
LoadedImageRecord *ImageService::MutableRecord(EFI_HANDLE image) {
  return const_cast<LoadedImageRecord *>(RecordOf(image));
}

// Takes effect for later loads only, since LoadImage copies the behaviour into the image. A second
// call with the same file bytes replaces the first.
void ImageService::SetBehaviour(std::span<const uint8_t> imageFile, ImageBehaviour behaviour) {
  byHash_[Sha256(imageFile)] = std::move(behaviour);
}

// The list is copied, and LoadImage treats an empty one as none.
void ImageService::SetPackageList(std::span<const uint8_t> imageFile, std::span<const uint8_t> packageList) {
  packageLists_[Sha256(imageFile)].assign(packageList.begin(), packageList.end());
}

// Takes an image apart: the opens it made, its protocols, its pages and last the Image itself. The
// handle must be in images_.
void ImageService::Release(EFI_HANDLE image) {
  Image *img = Get(image);
  auto &db = platform_.Protocols();
  db.CloseAllOpensBy(image);
  db.Uninstall(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &img->loaded);
  // Uninstalling has to name the very interface that was installed, including the null used for a
  // load without a path.
  db.Uninstall(image, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, img->hasFullPath ? img->fullPath.data() : nullptr);
  if (!img->packageList.empty()) db.Uninstall(image, &EFI_HII_PACKAGE_LIST_PROTOCOL_GUID, img->packageList.data());
  if (img->base) platform_.Memory().FreePages(img->base, img->pages);
  // The record is kept and only notes the unload, so pointers to it can still be used after
  // Release.
  if (auto *rec = MutableRecord(image)) rec->unloaded = true;
  // Has to come last: the interfaces uninstalled above point into this object.
  images_.erase(image);
}

// The first behaviour registered for a file name stays: try_emplace does nothing if the key
// exists, whereas SetBehaviour overwrites.
void ImageService::SetBehaviourForFvFile(const EFI_GUID &fileName, ImageBehaviour behaviour) {
  byFvFile_.try_emplace(fileName, std::move(behaviour));
}

// The firmware volume file name goes before the hash, so such an entry applies whatever the file
// contains. Null means that nothing was registered.
const ImageBehaviour *ImageService::BehaviourFor(std::span<const uint8_t> file,
                                                 const std::optional<EFI_GUID> &fvFile) const {
  if (fvFile)
    if (auto it = byFvFile_.find(*fvFile); it != byFvFile_.end()) return &it->second;
  auto it = byHash_.find(Sha256(file));
  return it == byHash_.end() ? nullptr : &it->second;
}

// Tries a firmware volume, then a file system, then the load file protocols. Once a source matches
// the path its answer is final, even if it is a failure; only a missing match leads to the next.
// authStatus and fvFile are set by the firmware volume case alone.
EFI_STATUS ImageService::ReadFile(BOOLEAN bootPolicy, EFI_DEVICE_PATH_PROTOCOL *path, std::vector<uint8_t> &file,
                                  EFI_HANDLE &device, UINT32 &authStatus, std::optional<EFI_GUID> &fvFile) {
  auto &db = platform_.Protocols();
  auto &mem = platform_.Memory();

  // A file in a firmware volume: .../FvFile(name).
  {
    // LocateDevicePath moves rest past the part of the path that h covers. Each attempt uses its
    // own copy, so the next one starts from the full path again.
    EFI_DEVICE_PATH_PROTOCOL *rest = path;
    EFI_HANDLE h = nullptr;
    // 20 bytes are the 4-byte node header plus the 16-byte file name GUID; a shorter node could
    // not hold the name.
    if (!EFI_ERROR(db.LocateDevicePath(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &rest, &h)) &&
        rest->Type == MEDIA_DEVICE_PATH && rest->SubType == MEDIA_PIWG_FW_FILE_DP && dp::NodeLength(rest) >= 20) {
      auto *fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(db.Find(h, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID));
      EFI_GUID name;
      std::memcpy(&name, reinterpret_cast<uint8_t *>(rest) + 4, sizeof name);
      // A PE32 section is preferred, and TE is used only when no PE32 section can be read.
      for (EFI_SECTION_TYPE type : {EFI_SECTION_PE32, EFI_SECTION_TE}) {
        void *buffer = nullptr;
        UINTN size = 0;
        UINT32 auth = 0;
        if (EFI_ERROR(fv->ReadSection(fv, &name, type, 0, &buffer, &size, &auth))) continue;
        auto *b = static_cast<uint8_t *>(buffer);
        file.assign(b, b + size);
        // ReadSection was given a null buffer and so allocated one from pool, which the caller has
        // to free.
        mem.FreePool(buffer);
        device = h;
        authStatus = auth;
        fvFile = name;
        return EFI_SUCCESS;
      }
      return EFI_NOT_FOUND;
    }
  }

  // A file on a simple file system: .../\EFI\BOOT\BOOTX64.EFI.
  {
    EFI_DEVICE_PATH_PROTOCOL *rest = path;
    EFI_HANDLE h = nullptr;
    if (!EFI_ERROR(db.LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &h))) {
      std::u16string name;
      // A name may be spread over several nodes: \EFI\BOOT followed by BOOTX64.EFI becomes
      // \EFI\BOOT\BOOTX64.EFI, with a separator added only where neither side has one.
      for (auto *n = rest; !dp::IsEnd(n); n = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(dp::NextNode(n))) {
        if (n->Type != MEDIA_DEVICE_PATH || n->SubType != MEDIA_FILEPATH_DP) return EFI_NOT_FOUND;
        // The text follows the 4-byte header, so a node of 14 bytes holds 5 units. They are put
        // together from bytes because device path nodes need not be aligned.
        size_t chars = (dp::NodeLength(n) - 4u) / 2;
        auto *body = reinterpret_cast<const uint8_t *>(n) + 4;
        std::u16string part;
        for (size_t i = 0; i < chars; ++i) {
          char16_t c = static_cast<char16_t>(body[2 * i] | (body[2 * i + 1] << 8));
          if (!c) break;
          part += c;
        }
        if (!name.empty() && name.back() != u'\\' && !part.empty() && part.front() != u'\\') name += u'\\';
        name += part;
      }
      if (name.empty()) return EFI_NOT_FOUND;
      auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(db.Find(h, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
      EFI_FILE_PROTOCOL *root = nullptr, *f = nullptr;
      EFI_STATUS s = fs->OpenVolume(fs, &root);
      if (EFI_ERROR(s)) return s;
      s = root->Open(root, &f, name.c_str(), EFI_FILE_MODE_READ, 0);
      if (EFI_ERROR(s)) {
        root->Close(root);
        return EFI_NOT_FOUND;
      }
      static constexpr EFI_GUID kFileInfo = EFI_FILE_INFO_ID;
      UINTN infoSize = 0;
      // Asks for the size only; EFI_BUFFER_TOO_SMALL is the expected answer and leads to the
      // second call.
      s = f->GetInfo(f, &kFileInfo, &infoSize, nullptr);
      // 64-bit words give EFI_FILE_INFO its alignment. The size is rounded up and one word is
      // added: 100 bytes become 14 words, or 112 bytes.
      std::vector<uint64_t> info((infoSize + 7) / 8 + 1);
      infoSize = info.size() * 8;
      if (s == EFI_BUFFER_TOO_SMALL) s = f->GetInfo(f, &kFileInfo, &infoSize, info.data());
      if (!EFI_ERROR(s)) {
        auto *fi = reinterpret_cast<EFI_FILE_INFO *>(info.data());
        // A directory can be opened like a file, so it is told apart here and reported as no file.
        if (fi->Attribute & EFI_FILE_DIRECTORY) {
          s = EFI_NOT_FOUND;
        } else if (fi->FileSize > kMaxImageFile) {
          s = EFI_LOAD_ERROR;
        } else {
          file.resize(fi->FileSize);
          UINTN size = file.size();
          s = f->Read(f, &size, file.data());
          // Read reports how much it delivered, so a short read shrinks the vector to the real
          // data.
          file.resize(size);
        }
      }
      // Both handles are closed before the status is looked at, so no outcome of the read leaves
      // them open.
      f->Close(f);
      root->Close(root);
      // LoadImage words a missing file differently from a read failure, so the two are kept apart.
      if (EFI_ERROR(s)) return s == EFI_NOT_FOUND ? s : EFI_LOAD_ERROR;
      device = h;
      return EFI_SUCCESS;
    }
  }

  // A device that produces the file itself (network boot, built-in shell).
  for (const EFI_GUID *guid : {&EFI_LOAD_FILE_PROTOCOL_GUID, &EFI_LOAD_FILE2_PROTOCOL_GUID}) {
    // LoadFile2 is meant for loads that are not boot selections, so bootPolicy rules it out.
    if (guid == &EFI_LOAD_FILE2_PROTOCOL_GUID && bootPolicy) break;
    EFI_DEVICE_PATH_PROTOCOL *rest = path;
    EFI_HANDLE h = nullptr;
    if (EFI_ERROR(db.LocateDevicePath(guid, &rest, &h))) continue;
    auto *lf = static_cast<EFI_LOAD_FILE_PROTOCOL *>(db.Find(h, *guid));
    UINTN size = 0;
    // With a null buffer the only useful answer is EFI_BUFFER_TOO_SMALL along with the size.
    // Success would mean that no data arrived, so it becomes EFI_LOAD_ERROR.
    EFI_STATUS s = lf->LoadFile(lf, rest, bootPolicy, &size, nullptr);
    if (s != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(s) ? s : EFI_LOAD_ERROR;
    if (size == 0 || size > kMaxImageFile) return EFI_LOAD_ERROR;
    file.resize(size);
    s = lf->LoadFile(lf, rest, bootPolicy, &size, file.data());
    if (EFI_ERROR(s)) return s;
    if (size > file.size()) return EFI_LOAD_ERROR;  // claims to have written past the buffer
    file.resize(size);
    device = h;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Reports the last entry of securityCalls_, so it has to follow the push_back directly.
void ImageService::NotifySecurityCall() {
  const SecurityCall &call = securityCalls_.back();
  platform_.Notify([&](Observer &o, const EventContext &at) { o.SecurityCalled(call, at); });
}

// Asks Security2 about the file contents and then, for firmware volume files, Security about the
// authentication state. Without either protocol the result is EFI_SUCCESS. An error from Security2
// skips the second check, so Security cannot turn a refusal into an approval.
EFI_STATUS ImageService::Authenticate(BOOLEAN bootPolicy, const EFI_DEVICE_PATH_PROTOCOL *path,
                                      std::span<const uint8_t> file, UINT32 authStatus, bool fromFv) {
  auto &db = platform_.Protocols();
  EFI_STATUS status = EFI_SUCCESS;
  std::string pathText = path ? dp::ToText(path) : "";
  // Looked up on every load: a newly installed instance takes over at once.
  void *iface = db.NewestInstance(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
  if (iface) {
    auto *sec2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL *>(iface);
    status = sec2->FileAuthentication(sec2, path, const_cast<uint8_t *>(file.data()), file.size(), bootPolicy);
    securityCalls_.push_back({SecurityCall::Which::Security2, pathText, file.size(), true, bootPolicy != 0, 0, status});
    NotifySecurityCall();
  }
  // The authentication state of a firmware volume section goes to the
  // Security protocol, which only sees the path.
  iface = db.NewestInstance(EFI_SECURITY_ARCH_PROTOCOL_GUID);
  if (fromFv && path && !EFI_ERROR(status) && iface) {
    auto *sec = static_cast<EFI_SECURITY_ARCH_PROTOCOL *>(iface);
    EFI_STATUS s = sec->FileAuthenticationState(sec, authStatus, path);
    securityCalls_.push_back({SecurityCall::Which::Security, pathText, 0, false, bootPolicy != 0, authStatus, s});
    NotifySecurityCall();
    status = s;
  }
  return status;
}

// Empty at TPL_APPLICATION, so just the loads and starts made at a raised level stand out in the
// trace; level 8 gives " at TPL 8".
std::string ImageService::TplNote() const {
  const EFI_TPL tpl = platform_.Events().CurrentTpl();
  return tpl == TPL_APPLICATION ? std::string() : fmt::format(" at TPL {}", tpl);
}

// Hands out a handle with two results: EFI_SUCCESS, and EFI_SECURITY_VIOLATION, where the image is
// loaded but may not start. With any other status no image is kept.
EFI_STATUS ImageService::LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *devicePath,
                                   void *sourceBuffer, UINTN sourceSize, EFI_HANDLE *imageHandle) {
  auto &db = platform_.Protocols();
  std::string pathText = devicePath ? dp::ToText(devicePath) : "";
  // Cleared at the start so that a reason from an earlier load is not taken for this one.
  lastFailure_.clear();
  auto finish = [&](EFI_STATUS s, std::string detail) {
    platform_.Record("LoadImage", std::move(detail) + TplNote(), s);
    return s;
  };
  // A failure says why, in the trace and to whoever reports the load.
  auto fail = [&](EFI_STATUS s, std::string reason) {
    lastFailure_ = reason;
    return finish(s, pathText.empty() ? reason : pathText + ": " + reason);
  };
  if (!imageHandle || !db.IsHandle(parent) || !db.Find(parent, EFI_LOADED_IMAGE_PROTOCOL_GUID))
    return fail(EFI_INVALID_PARAMETER, "the parent is not a loaded image, or no handle pointer");
  *imageHandle = nullptr;
  if (devicePath && !dp::Size(devicePath)) return fail(EFI_INVALID_PARAMETER, "malformed device path");

  // A caller's buffer is checked and parsed where it lies and copied only
  // once the image is going to be kept: a large image refused or too big to
  // load costs no second copy.
  std::vector<uint8_t> file;
  // A view of either the caller's buffer or file, so file must keep its contents for as long as
  // source is read.
  std::span<const uint8_t> source;
  EFI_HANDLE device = nullptr;
  UINT32 authStatus = 0;
  std::optional<EFI_GUID> fvFile;
  dp::Bytes relative;
  if (sourceBuffer) {
    if (sourceSize == 0) return fail(EFI_LOAD_ERROR, "empty source buffer");
    source = {static_cast<const uint8_t *>(sourceBuffer), sourceSize};
    if (devicePath) {
      EFI_DEVICE_PATH_PROTOCOL *rest = devicePath;
      // A path that matches no device does not stop a load from a buffer; the image simply has no
      // relative path.
      if (!EFI_ERROR(db.LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &rest, &device))) relative = dp::Copy(rest);
    }
  } else {
    if (!devicePath) return fail(EFI_NOT_FOUND, "no path and no buffer");
    EFI_STATUS s = ReadFile(bootPolicy, devicePath, file, device, authStatus, fvFile);
    if (s == EFI_NOT_FOUND) return fail(s, "no file at this path");
    if (EFI_ERROR(s)) return fail(s, fmt::format("the file could not be read (0x{:X})", s));
    EFI_DEVICE_PATH_PROTOCOL *rest = devicePath;
    EFI_HANDLE h = nullptr;
    // The rest of the path is relative to h, so it is used only if h is also the device that
    // delivered the file. Otherwise the full path is kept.
    if (!EFI_ERROR(db.LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &rest, &h)) && h == device)
      relative = dp::Copy(rest);
    else
      relative = dp::Copy(devicePath);
    source = file;
  }

  // Comes before parsing, so the security protocols see the bytes even if these turn out not to be
  // an image.
  EFI_STATUS security = Authenticate(bootPolicy, devicePath, source, authStatus, fvFile.has_value());
  if (EFI_ERROR(security) && security != EFI_SECURITY_VIOLATION) {
    // Refused outright: nothing is loaded and no handle is returned.
    records_.push_back({nullptr, pathText, "", 0, security, false, false, EFI_SUCCESS, false, {}});
    lastFailure_ = "refused by the security policy";
    return finish(security, pathText + " refused by security policy");
  }

  PeReadResult pe = ReadPeFile(source);
  if (!pe) return fail(EFI_LOAD_ERROR, pe.error);
  if (!IsNativeMachine(pe.info->machine))
    return fail(EFI_UNSUPPORTED, fmt::format("foreign machine type 0x{:04X}", pe.info->machine));
  // The subsystem decides the memory types. One block of pages holds the whole image and is
  // allocated with the code type.
  auto types = MemoryTypesForSubsystem(pe.info->subsystem);
  if (!types) return fail(EFI_UNSUPPORTED, fmt::format("subsystem {} is not a UEFI subsystem", pe.info->subsystem));

  const bool te = pe.info->kind == PeKind::Te;
  // LayOut keeps a TE image as its file, so the memory must hold all of it: a sizeOfImage of
  // 0x3000 with a file of 0x3400 bytes gives 0x3400.
  UINTN imageBytes = te ? std::max<UINTN>(pe.info->sizeOfImage, source.size()) : pe.info->sizeOfImage;
  if (imageBytes == 0 || imageBytes > kMaxImageFile)
    return fail(EFI_LOAD_ERROR, fmt::format("image size {:#x} is out of range", imageBytes));

  auto img = std::make_unique<Image>();
  if (sourceBuffer)
    img->file.assign(source.begin(), source.end());
  else
    img->file = std::move(file);
  img->subsystem = pe.info->subsystem;
  img->securityViolation = security == EFI_SECURITY_VIOLATION;
  if (devicePath) {
    img->fullPath = dp::Copy(devicePath);
    img->hasFullPath = true;
  }
  img->filePath = relative.empty() ? dp::Path({}) : relative;
  // Rounded up to whole 4 KiB pages: 0x3400 bytes take 4.
  img->pages = EfiSizeToPages(imageBytes);
  if (EFI_ERROR(platform_.Memory().AllocatePages(AllocateAnyPages, types->code, img->pages, &img->base)))
    return fail(EFI_OUT_OF_RESOURCES, "no memory for the image");
  // The allocated address is an address in the host process too, so the image can be written
  // through it directly.
  LayOut(*pe.info, img->file, reinterpret_cast<uint8_t *>(img->base), EfiPagesToSize(img->pages), te);

  // Refers into the heap object, so the address installed below stays valid when img moves into
  // images_.
  EFI_LOADED_IMAGE_PROTOCOL &li = img->loaded;
  li.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  li.ParentHandle = parent;
  li.SystemTable = platform_.SystemTable();
  li.DeviceHandle = device;
  li.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(img->filePath.data());
  li.ImageBase = reinterpret_cast<void *>(img->base);
  li.ImageSize = imageBytes;
  li.ImageCodeType = types->code;
  li.ImageDataType = types->data;

  // A file nobody registered acts as an OS loader that calls ExitBootServices. The changed name
  // and the last field of the record show that this was a fallback.
  const ImageBehaviour *known = BehaviourFor(img->file, fvFile);
  img->behaviour = known ? *known : ImageBehaviour::OsLoader(true);
  if (!known) img->behaviour.name = "unknown image (os-loader)";

  EFI_HANDLE handle = nullptr;
  db.Install(&handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &img->loaded);
  db.Install(&handle, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
             img->hasFullPath ? img->fullPath.data() : nullptr);
  // The list is copied into 64-bit words to align it for its readers: 20 bytes take 3 words.
  if (auto pl = packageLists_.find(Sha256(img->file)); pl != packageLists_.end() && !pl->second.empty()) {
    img->packageList.resize((pl->second.size() + 7) / 8);
    std::memcpy(img->packageList.data(), pl->second.data(), pl->second.size());
    db.Install(&handle, &EFI_HII_PACKAGE_LIST_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, img->packageList.data());
  }
  records_.push_back({handle,
                      pathText,
                      img->behaviour.name,
                      img->subsystem,
                      security,
                      false,
                      false,
                      EFI_SUCCESS,
                      false,
                      {},
                      known == nullptr});
  images_[handle] = std::move(img);
  *imageHandle = handle;
  // Returns the security status, so that a caller who received a handle still learns of a
  // violation.
  return finish(security, pathText);
}

// Makes an image without a file: nothing is authenticated or laid out, and ImageBase stays null.
// It has the loaded image protocol, so it can be started and can act as the parent in LoadImage.
EFI_HANDLE ImageService::CreateImage(std::u16string_view name, uint16_t subsystem, ImageBehaviour behaviour,
                                     EFI_HANDLE parent) {
  auto img = std::make_unique<Image>();
  auto types = MemoryTypesForSubsystem(subsystem);
  img->subsystem = subsystem;
  img->behaviour = std::move(behaviour);
  img->filePath = dp::Path({dp::FilePath(name)});
  img->fullPath = img->filePath;
  img->hasFullPath = true;
  EFI_LOADED_IMAGE_PROTOCOL &li = img->loaded;
  li.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  li.ParentHandle = parent;
  li.SystemTable = platform_.SystemTable();
  li.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(img->filePath.data());
  // An unknown subsystem falls back to the boot services types here, whereas LoadImage refuses it.
  li.ImageCodeType = types ? types->code : EfiBootServicesCode;
  li.ImageDataType = types ? types->data : EfiBootServicesData;
  EFI_HANDLE handle = nullptr;
  auto &db = platform_.Protocols();
  db.Install(&handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &img->loaded);
  db.Install(&handle, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, img->fullPath.data());
  records_.push_back({handle,
                      dp::Utf8(std::u16string(name).c_str()),
                      img->behaviour.name,
                      subsystem,
                      EFI_SUCCESS,
                      false,
                      false,
                      EFI_SUCCESS,
                      false,
                      {}});
  images_[handle] = std::move(img);
  return handle;
}

// Runs the image to its end before returning; an image that starts another nests a further call
// and a further entry in running_. If the boot ends inside the image, the code after Enter is not
// reached.
EFI_STATUS ImageService::StartImage(EFI_HANDLE image, UINTN *exitDataSize, CHAR16 **exitData) {
  Image *img = Get(image);
  if (!img || img->started) {
    platform_.Record("StartImage", fmt::format("{}", fmt::ptr(image)), EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  LoadedImageRecord *rec = MutableRecord(image);
  if (img->securityViolation) {
    platform_.Record("StartImage", rec ? rec->path : "", EFI_SECURITY_VIOLATION);
    return EFI_SECURITY_VIOLATION;
  }
  // Set before the run, so the image cannot be started a second time from within its own
  // behaviour.
  img->started = true;
  if (rec) {
    rec->started = true;
    auto *opts = static_cast<const uint8_t *>(img->loaded.LoadOptions);
    // The options are copied now, because their buffer belongs to whoever set it and may be gone
    // when the record is read.
    if (opts) rec->loadOptions.assign(opts, opts + img->loaded.LoadOptionsSize);
  }
  platform_.Record("StartImage", (rec ? rec->path : "") + TplNote(), EFI_SUCCESS);
  // The image runs on a context of its own so that Exit can leave it from
  // any depth, as the core's long jump would.
  img->fiber = std::make_unique<Fiber>(
      [this, image, img] {
        // The assignment happens only if the behaviour returns. Exit stores its status itself and
        // leaves the fiber before this point.
        img->exitStatus = img->behaviour.entry ? img->behaviour.entry(image, platform_.SystemTable()) : EFI_SUCCESS;
      },
      kImageStackSize);
  // Has to be listed before control enters the fiber, because AbandonRunning finds the fibers to
  // mark through this list.
  running_.push_back(image);
  img->fiber->Enter();
  running_.pop_back();
  // The image is looked up afresh, as it may have been released during its run; there is then no
  // status left to report.
  img = Get(image);
  if (!img) return EFI_SUCCESS;
  img->fiber.reset();  // its stack is not needed once the image has returned
  EFI_STATUS status = img->exitStatus;
  // Loads made during the run add to records_, so the earlier pointer is not relied on.
  if (rec = MutableRecord(image); rec) {
    rec->exited = true;
    rec->exitStatus = status;
  }
  // The exit data goes to the caller only when both pointers were given. Otherwise nobody would
  // own the pool buffer, and it is freed here.
  if (exitDataSize && exitData) {
    *exitDataSize = img->exitDataSize;
    *exitData = img->exitData;
  } else if (img->exitData) {
    platform_.Memory().FreePool(img->exitData);
  }
  img->exitData = nullptr;
  img->exitDataSize = 0;
  // Applications, and drivers that failed, do not stay resident.
  if (img->subsystem == kSubsystemApplication || EFI_ERROR(status)) Release(image);
  platform_.Record("StartImage returned", rec ? rec->path : "", status);
  return status;
}

// Does not return when it succeeds for the running image. It returns for bad arguments and for an
// image that was never started.
EFI_STATUS ImageService::Exit(EFI_HANDLE image, EFI_STATUS status, UINTN exitDataSize, CHAR16 *exitData) {
  Image *img = Get(image);
  if (!img) return EFI_INVALID_PARAMETER;
  if (!img->started) {
    // An image that never ran is simply unloaded.
    UnloadImage(image);
    return EFI_SUCCESS;
  }
  // Leave is valid only while the fiber runs, so an image that has finished, or that is waiting
  // for one it started, is turned away.
  if (image != CurrentImage()) return EFI_INVALID_PARAMETER;
  // StartImage or its caller will release this buffer with FreePool, so memory that is not from
  // pool is refused.
  if (exitData && exitDataSize && !platform_.Memory().IsPool(exitData)) return EFI_INVALID_PARAMETER;
  img->exitStatus = status;
  img->exitDataSize = exitData ? exitDataSize : 0;
  img->exitData = exitData;
  platform_.Record("Exit", RecordOf(image) ? RecordOf(image)->path : "", status);
  // Control resumes in StartImage just after Enter. No destructors run for the frames left behind,
  // so a behaviour must not count on cleanup after calling Exit.
  img->fiber->Leave();
}

// An image that was never started can be dropped at once. A started one must have set an Unload
// handler, and an error from that handler keeps the image loaded.
EFI_STATUS ImageService::UnloadImage(EFI_HANDLE image) {
  Image *img = Get(image);
  if (!img) return EFI_INVALID_PARAMETER;
  if (img->started) {
    if (!img->loaded.Unload) return EFI_UNSUPPORTED;
    EFI_STATUS s = img->loaded.Unload(image);
    if (EFI_ERROR(s)) return s;
  }
  platform_.Record("UnloadImage", RecordOf(image) ? RecordOf(image)->path : "", EFI_SUCCESS);
  Release(image);
  return EFI_SUCCESS;
}

}  // namespace sim
