/*
 * Serves a host directory tree through the Volume interface. Open fixes the canonical root; Root
 * and List then hand out entries whose hostPath leads back to the host, and Read opens that path
 * anew on each call. List and Read both test paths against the root through Inside, which relies
 * on Open having resolved the root's own links.
 */
#include "sim/storage/host_directory_volume.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>

#include "uefi/protocol/simple_file_system.h"

namespace sim::storage {
namespace fs = std::filesystem;
namespace {

// Broken down as UTC, hence the zero TimeZone. tm counts years from 1900 and months from 0, so
// tm_year 100 with tm_mon 0 becomes year 2000, month 1.
EFI_TIME ToEfiTime(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  EFI_TIME e{};
  e.Year = static_cast<UINT16>(tm.tm_year + 1900);
  e.Month = static_cast<UINT8>(tm.tm_mon + 1);
  e.Day = static_cast<UINT8>(tm.tm_mday);
  e.Hour = static_cast<UINT8>(tm.tm_hour);
  e.Minute = static_cast<UINT8>(tm.tm_min);
  e.Second = static_cast<UINT8>(tm.tm_sec);
  e.TimeZone = 0;
  return e;
}

}  // namespace

std::shared_ptr<HostDirectoryVolume> HostDirectoryVolume::Open(const fs::path &root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec || !fs::is_directory(canonical, ec)) return nullptr;
  return std::shared_ptr<HostDirectoryVolume>(new HostDirectoryVolume(canonical));
}

// Resolves links first, then compares whole components rather than string prefixes: under root
// /srv/a, /srv/ab gives ../ab and is refused, while the root itself gives . and passes. A path
// that cannot be resolved, such as a dangling link, counts as outside.
bool HostDirectoryVolume::Inside(const fs::path &p) const {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return false;
  auto rel = c.lexically_relative(root_);
  return !rel.empty() && *rel.begin() != "..";
}

FileEntry HostDirectoryVolume::Root() const {
  FileEntry e;
  e.attributes = EFI_FILE_DIRECTORY;
  e.hostPath = root_.string();
  return e;
}

EFI_STATUS HostDirectoryVolume::List(const FileEntry &dir, std::vector<FileEntry> &out) const {
  if (!dir.IsDirectory()) return EFI_INVALID_PARAMETER;
  std::error_code ec;
  fs::directory_iterator it(dir.hostPath, ec), end;
  if (ec) return EFI_DEVICE_ERROR;
  std::vector<fs::path> paths;
  for (; it != end; it.increment(ec)) {
    if (ec) return EFI_DEVICE_ERROR;
    paths.push_back(it->path());
  }
  // The host yields entries in no fixed order; sorting makes listings repeatable.
  std::sort(paths.begin(), paths.end());
  for (const auto &p : paths) {
    if (!Inside(p)) continue;
    struct stat st {};
    // stat follows links, so a link that stays inside is listed with its target's type and size.
    if (::stat(p.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    FileEntry e;
    e.name = Utf8ToUtf16(p.filename().string());
    e.hostPath = p.string();
    e.attributes = S_ISDIR(st.st_mode) ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE;
    if (!(st.st_mode & S_IWUSR)) e.attributes |= EFI_FILE_READ_ONLY;
    e.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    e.physicalSize = static_cast<uint64_t>(st.st_blocks) * 512;
    e.createTime = ToEfiTime(st.st_ctime);
    e.accessTime = ToEfiTime(st.st_atime);
    e.modifyTime = ToEfiTime(st.st_mtime);
    out.push_back(std::move(e));
  }
  return EFI_SUCCESS;
}

EFI_STATUS HostDirectoryVolume::Read(const FileEntry &file, uint64_t offset, void *buffer, size_t length,
                                     size_t *done) const {
  *done = 0;
  if (file.IsDirectory()) return EFI_INVALID_PARAMETER;
  // Checked again because the host tree may have changed since the entry was listed.
  if (!Inside(file.hostPath)) return EFI_NOT_FOUND;
  std::ifstream in(file.hostPath, std::ios::binary);
  if (!in) return EFI_DEVICE_ERROR;
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return EFI_SUCCESS;  // at or past the end
  // Meeting the end sets the stream's fail state, yet gcount still holds the partial count, so a
  // short read is a success.
  in.read(static_cast<char *>(buffer), static_cast<std::streamsize>(length));
  *done = static_cast<size_t>(in.gcount());
  return EFI_SUCCESS;
}

VolumeInfo HostDirectoryVolume::Info() const {
  VolumeInfo info;
  info.label = Utf8ToUtf16(root_.filename().string());
  std::error_code ec;
  auto space = fs::space(root_, ec);
  if (!ec) {
    info.volumeSize = space.capacity;
    info.freeSpace = space.available;
  }
  return info;
}

}  // namespace sim::storage
