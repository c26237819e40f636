// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL over a read-only
// volume, and the FAT driver that mounts FAT volumes found on block devices.
#include <cstring>

#include "common/host/devicepath_text_host.h"
#include "sim/devices/media_drivers.h"
#include "sim/platform.h"
#include "sim/storage/fat_volume.h"

namespace sim::devices {
namespace {

// One open handle on a file or directory. Firmware sees only the protocol record inside it, and
// the static entries get back to the object through Self. Open and OpenVolume create it on the
// heap; Close or Delete destroys it, after which the protocol pointer is dead.
class OpenFile {
 public:
  OpenFile(storage::VolumePtr volume, std::shared_ptr<const std::string> location, std::vector<std::u16string> path,
           storage::FileEntry entry)
      : volume_(std::move(volume)), location_(std::move(location)), path_(std::move(path)), entry_(std::move(entry)) {
    file_.proto = {EFI_FILE_PROTOCOL_REVISION,
                   Open,
                   Close,
                   Delete,
                   Read,
                   Write,
                   GetPosition,
                   SetPosition,
                   GetInfo,
                   SetInfo,
                   Flush,
                   OpenEx,
                   ReadEx,
                   WriteEx,
                   FlushEx};
    file_.owner = this;
  }
  EFI_FILE_PROTOCOL *Protocol() { return &file_.proto; }

 private:
  static OpenFile *Self(EFI_FILE_PROTOCOL *This) { return OwnerOf<OpenFile>(This); }

  // EFI_FILE_INFO for an entry into Buffer, or the size needed.
  static EFI_STATUS PutInfo(const storage::FileEntry &e, UINTN *size, void *buffer) {
    // The name follows the fixed part with its terminator: "a.txt" needs 80 + 6 * 2 = 92 bytes.
    UINTN need = SIZE_OF_EFI_FILE_INFO + (e.name.size() + 1) * sizeof(CHAR16);
    // A null buffer counts as too small whatever the size says, so callers can ask for the size
    // first.
    if (*size < need || !buffer) {
      *size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    auto *info = static_cast<EFI_FILE_INFO *>(buffer);
    info->Size = need;
    info->FileSize = e.size;
    info->PhysicalSize = e.physicalSize;
    info->CreateTime = e.createTime;
    info->LastAccessTime = e.accessTime;
    info->ModificationTime = e.modifyTime;
    // Every entry is reported read-only, in line with the refusals of Write and SetInfo.
    info->Attribute = e.attributes | EFI_FILE_READ_ONLY;
    std::memcpy(reinterpret_cast<uint8_t *>(buffer) + SIZE_OF_EFI_FILE_INFO, e.name.c_str(),
                (e.name.size() + 1) * sizeof(CHAR16));
    *size = need;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **out, const CHAR16 *name, UINT64 mode,
                                UINT64) {
    auto *self = Self(This);
    if (!out || !name) return EFI_INVALID_PARAMETER;
    // UEFI allows just these three mode combinations; create without write, for example, is
    // invalid.
    if (mode != EFI_FILE_MODE_READ && mode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) &&
        mode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE))
      return EFI_INVALID_PARAMETER;
    std::vector<std::u16string> path;
    // The name is taken relative to this handle's own path, so opening from a directory handle
    // starts there.
    if (!storage::NormalizePath(self->path_, name, path)) return self->Traced(name, EFI_NOT_FOUND);
    storage::FileEntry e;
    EFI_STATUS s = self->volume_->Resolve(path, e);
    // A missing file that the caller wants created fails because of the volume, not because of the
    // name.
    if (s == EFI_NOT_FOUND && (mode & EFI_FILE_MODE_CREATE)) return self->Traced(name, EFI_WRITE_PROTECTED);
    if (EFI_ERROR(s)) return self->Traced(name, s);
    // Tested after Resolve, so opening a missing file for writing without create still reports
    // EFI_NOT_FOUND. Only plain read mode gets past here.
    if (mode & EFI_FILE_MODE_WRITE) return self->Traced(name, EFI_WRITE_PROTECTED);
    // Built before path is moved into the new object. The parts EFI and BOOT give "\EFI\BOOT"; the
    // root has no parts and is traced as "\". Failed opens are traced with the name as the caller
    // gave it.
    std::u16string opened;
    for (const auto &part : path) opened += u"\\" + part;
    // The new handle shares the volume and location but has its own position, and it belongs to
    // the caller until Close or Delete.
    auto *f = new OpenFile(self->volume_, self->location_, std::move(path), std::move(e));
    *out = f->Protocol();
    return self->Traced(opened.empty() ? std::u16string(u"\\") : opened, EFI_SUCCESS);
  }
  // The answer to an Open, as the trace records it.
  EFI_STATUS Traced(std::u16string_view name, EFI_STATUS status) const {
    if (Platform *p = Platform::CurrentOrNull())
      p->Record("FileOpen", *location_ + "/" + storage::Utf16ToUtf8(name), status);
    return status;
  }
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This) {
    delete Self(This);
    return EFI_SUCCESS;
  }
  // The handle is closed even though the file stays, which is what this warning tells the caller.
  static EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL *This) {
    delete Self(This);
    return EFI_WARN_DELETE_FAILURE;
  }
  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *This, UINTN *size, void *buffer) {
    auto *self = Self(This);
    if (!size) return EFI_INVALID_PARAMETER;
    if (self->entry_.IsDirectory()) {
      // One EFI_FILE_INFO per call; size 0 at the end of the directory.
      if (self->listing_.empty() && !self->listed_) {
        // The directory is listed on the first read and kept, so later reads and a rewind walk the
        // same entries. listed_ tells an empty directory from one not yet read.
        EFI_STATUS s = self->volume_->List(self->entry_, self->listing_);
        if (EFI_ERROR(s)) return s;
        self->listed_ = true;
      }
      if (self->position_ >= self->listing_.size()) {
        *size = 0;
        return EFI_SUCCESS;
      }
      EFI_STATUS s = PutInfo(self->listing_[self->position_], size, buffer);
      // The position moves only on success, so after EFI_BUFFER_TOO_SMALL a call with a larger
      // buffer gets the same entry.
      if (!EFI_ERROR(s)) self->position_++;
      return s;
    }
    // A null buffer is accepted only for a read of zero bytes.
    if (*size && !buffer) return EFI_INVALID_PARAMETER;
    // SetPosition lets a caller go past the end; the read is where that fails. A position equal to
    // the size is still accepted.
    if (self->position_ > self->entry_.size) return EFI_DEVICE_ERROR;
    size_t done = 0;
    EFI_STATUS s = self->volume_->Read(self->entry_, self->position_, buffer, *size, &done);
    if (EFI_ERROR(s)) {
      *size = 0;
      return s;
    }
    // Advances by the bytes actually read, which is also the count the caller gets back.
    self->position_ += done;
    *size = done;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL *, UINTN *, const void *) { return EFI_WRITE_PROTECTED; }
  static EFI_STATUS EFIAPI GetPosition(EFI_FILE_PROTOCOL *This, UINT64 *position) {
    if (!position) return EFI_INVALID_PARAMETER;
    if (Self(This)->entry_.IsDirectory()) return EFI_UNSUPPORTED;
    *position = Self(This)->position_;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetPosition(EFI_FILE_PROTOCOL *This, UINT64 position) {
    auto *self = Self(This);
    if (self->entry_.IsDirectory()) {
      // A directory can only be rewound, because its position is an entry index and not a byte
      // offset.
      if (position != 0) return EFI_UNSUPPORTED;
      self->position_ = 0;
      return EFI_SUCCESS;
    }
    // UINT64_MAX means the end of the file. Other values are stored unchecked: in a 100-byte file
    // 200 is accepted, and the next Read returns EFI_DEVICE_ERROR.
    self->position_ = position == UINT64_MAX ? self->entry_.size : position;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *type, UINTN *size, void *buffer) {
    auto *self = Self(This);
    if (!type || !size) return EFI_INVALID_PARAMETER;
    if (*type == EFI_FILE_INFO_ID) {
      // Works on a copy, so clearing the root's name leaves entry_ as it was. An empty path marks
      // the root.
      storage::FileEntry e = self->entry_;
      if (self->path_.empty()) e.name.clear();
      return PutInfo(e, size, buffer);
    }
    storage::VolumeInfo v = self->volume_->Info();
    if (*type == EFI_FILE_SYSTEM_INFO_ID) {
      // Same size protocol as PutInfo, with the volume label in place of the file name.
      UINTN need = SIZE_OF_EFI_FILE_SYSTEM_INFO + (v.label.size() + 1) * sizeof(CHAR16);
      if (*size < need || !buffer) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
      }
      auto *info = static_cast<EFI_FILE_SYSTEM_INFO *>(buffer);
      info->Size = need;
      info->ReadOnly = TRUE;
      info->VolumeSize = v.volumeSize;
      info->FreeSpace = v.freeSpace;
      info->BlockSize = v.blockSize;
      std::memcpy(reinterpret_cast<uint8_t *>(buffer) + SIZE_OF_EFI_FILE_SYSTEM_INFO, v.label.c_str(),
                  (v.label.size() + 1) * sizeof(CHAR16));
      *size = need;
      return EFI_SUCCESS;
    }
    if (*type == EFI_FILE_SYSTEM_VOLUME_LABEL_ID) {
      // The label alone, without a fixed part: "DATA" needs 5 * 2 = 10 bytes.
      UINTN need = (v.label.size() + 1) * sizeof(CHAR16);
      if (*size < need || !buffer) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
      }
      std::memcpy(buffer, v.label.c_str(), need);
      *size = need;
      return EFI_SUCCESS;
    }
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SetInfo(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN, const void *) {
    return EFI_WRITE_PROTECTED;
  }
  // Nothing is ever written through this handle, so there is nothing to flush and success is
  // correct.
  static EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL *) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI OpenEx(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, const CHAR16 *, UINT64, UINT64,
                                  EFI_FILE_IO_TOKEN *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI ReadEx(EFI_FILE_PROTOCOL *, EFI_FILE_IO_TOKEN *) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI WriteEx(EFI_FILE_PROTOCOL *, EFI_FILE_IO_TOKEN *) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI FlushEx(EFI_FILE_PROTOCOL *, EFI_FILE_IO_TOKEN *) { return EFI_UNSUPPORTED; }

  storage::VolumePtr volume_;
  // The trace prefix for opens; shared, so it stays valid for handles that outlive the FileSystem.
  std::shared_ptr<const std::string> location_;
  std::vector<std::u16string> path_;
  storage::FileEntry entry_;
  // Byte offset in a file, index into listing_ in a directory.
  uint64_t position_ = 0;
  std::vector<storage::FileEntry> listing_;
  bool listed_ = false;
  Bound<EFI_FILE_PROTOCOL, OpenFile> file_{};
};

}  // namespace

FileSystem::FileSystem(storage::VolumePtr volume, std::string location)
    : volume_(std::move(volume)), location_(std::make_shared<const std::string>(std::move(location))) {
  sfs_.proto = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, OpenVolume};
  sfs_.owner = this;
}
FileSystem::~FileSystem() = default;

// Each call makes a separate root handle. Its empty path is the base for relative opens and the
// mark by which GetInfo knows the root.
EFI_STATUS EFIAPI FileSystem::OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **root) {
  if (!root) return EFI_INVALID_PARAMETER;
  auto *self = OwnerOf<FileSystem>(This);
  auto *f = new OpenFile(self->volume_, self->location_, {}, self->volume_->Root());
  *root = f->Protocol();
  return EFI_SUCCESS;
}

// Checks only that the protocols are there and free; whether the volume is FAT is found out in
// Start, by mounting it.
EFI_STATUS FatDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  if (Has(controller, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID)) return EFI_ALREADY_STARTED;
  if (!Has(controller, EFI_BLOCK_IO_PROTOCOL_GUID)) return EFI_UNSUPPORTED;
  void *dio = nullptr;
  // The partition driver holds Disk I/O of a partitioned disk.
  if (Bs()->OpenProtocol(controller, &EFI_DISK_IO_PROTOCOL_GUID, &dio, image_, controller,
                         EFI_OPEN_PROTOCOL_BY_DRIVER) != EFI_SUCCESS)
    return EFI_UNSUPPORTED;
  // The open was only a probe. Left in place, it would make the BY_DRIVER open in Start fail.
  Bs()->CloseProtocol(controller, &EFI_DISK_IO_PROTOCOL_GUID, image_, controller);
  return EFI_SUCCESS;
}

EFI_STATUS FatDriver::Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  void *bio = nullptr, *dio = nullptr;
  // GET_PROTOCOL takes no ownership and needs no close; the claim on the device is the Disk I/O
  // open below.
  if (Bs()->OpenProtocol(controller, &EFI_BLOCK_IO_PROTOCOL_GUID, &bio, image_, controller,
                         EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS)
    return EFI_UNSUPPORTED;
  EFI_STATUS s = OpenByDriver(controller, EFI_DISK_IO_PROTOCOL_GUID, &dio);
  if (EFI_ERROR(s)) return s;
  auto *blockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(bio);
  auto disk = BlockIoBacking(blockIo);
  // The volume is expected to start at offset 0 and may span the whole block device.
  auto volume = storage::FatVolume::Mount(disk, 0, disk->Size());
  if (!volume) {
    // Gives Disk I/O back, so that another driver can still take the controller.
    Bs()->CloseProtocol(controller, &EFI_DISK_IO_PROTOCOL_GUID, image_, controller);
    return EFI_UNSUPPORTED;
  }
  void *path = nullptr;
  Bs()->HandleProtocol(controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, &path);
  auto fs = std::make_unique<FileSystem>(
      volume, common::host::DevicePathToUtf8(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path)).value_or("?"));
  // The install takes a pointer to the handle. As it is not null, the protocol is added to the
  // controller and no new handle is made.
  EFI_HANDLE h = controller;
  s = Bs()->InstallProtocolInterface(&h, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, fs->Protocol());
  if (EFI_ERROR(s)) {
    Bs()->CloseProtocol(controller, &EFI_DISK_IO_PROTOCOL_GUID, image_, controller);
    return s;
  }
  Manage(controller);
  // Moving the unique_ptr does not move the FileSystem, so the installed protocol pointer stays
  // valid.
  volumes_.push_back(std::move(fs));
  return EFI_SUCCESS;
}

}  // namespace sim::devices
