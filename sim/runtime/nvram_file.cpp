/*
 * Stores variables as JSON text and keeps the file on disk locked while an NvramFile lives. Open
 * either reads, checks and locks the existing file, or creates it through Save. Save turns the
 * variables into text and Write puts that text in a temporary file, which then takes over the
 * name. Since a lock belongs to an open file and not to a name, each successful Write also
 * replaces lockFd_ with the descriptor of the new file. File operations go through dirFd_, so it
 * must be open before anything else happens.
 */
#include "sim/runtime/nvram_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/host_io/file_reader.h"

namespace sim {
namespace {

using nlohmann::json;

constexpr std::string_view kTempSuffix = ".tmp";

// Upper case matters to NvramFromText, which compares GUIDs in this form to find duplicates.
std::string GuidText(const EFI_GUID &g) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", g.Data1, g.Data2,
                     g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                     g.Data4[7]);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts exactly the 8-4-4-4-12 form, in either case, without braces. out is written only on
// success.
bool ParseGuid(std::string_view text, EFI_GUID *out) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  uint8_t bytes[16];
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    // The groups have even lengths, so a pair starting here never straddles a dash or runs past
    // the end.
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[n++] = static_cast<uint8_t>(hi << 4 | lo);
    ++i;
  }
  // The text shows the first three fields as numbers, most significant byte first: 8B E4 DF 61
  // becomes 0x8BE4DF61 on any host. Data4 is plain bytes in text order.
  out->Data1 = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
  out->Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  out->Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) out->Data4[i] = bytes[8 + i];
  return true;
}

std::string HexText(const std::vector<uint8_t> &data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) out += fmt::format("{:02X}", b);
  return out;
}

// Hex digits with optional blanks between byte pairs, for hand-edited files.
bool ParseHex(std::string_view text, std::vector<uint8_t> *out) {
  // The high digit waiting for its partner, or -1 between pairs. "0100 0200" gives 01 00 02 00,
  // while "010 0 0200" is refused because a blank splits a pair.
  int pending = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t') {
      if (pending >= 0) return false;
      continue;
    }
    int v = HexValue(c);
    if (v < 0) return false;
    if (pending < 0) {
      pending = v;
    } else {
      out->push_back(static_cast<uint8_t>(pending << 4 | v));
      pending = -1;
    }
  }
  // A digit left over means an odd count. Empty text is valid and gives no bytes.
  return pending < 0;
}

// Names are UCS-2 in firmware and UTF-8 in the file.
bool Ucs2ToUtf8(const std::u16string &in, std::string *out) {
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t cp = in[i];
    // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600. A half without its partner has no UTF-8 form and fails below; out may then hold the
    // characters before it.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      return false;
    }
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | cp >> 6);
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | cp >> 12);
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | cp >> 18);
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return true;
}

// Reverse of Ucs2ToUtf8. The first byte tells how many continuation bytes follow, and each of
// those adds six bits. On failure out may hold a partial name.
bool Utf8ToUcs2(std::string_view in, std::u16string *out) {
  for (size_t i = 0; i < in.size();) {
    const uint8_t c = static_cast<uint8_t>(in[i]);
    uint32_t cp;
    size_t extra;
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else
      return false;
    // The last byte of the sequence must exist before the loop below reads it.
    if (i + extra >= in.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const uint8_t cc = static_cast<uint8_t>(in[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    i += extra + 1;
    // Zero is refused because firmware names are NUL terminated and would be cut there. Encoded
    // surrogates are refused too, which keeps unpaired ones out of loaded names.
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    // Splits the code point into a pair again: 0x1F600 - 0x10000 = 0xF600, giving D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      *out += static_cast<char16_t>(0xD800 + (cp >> 10));
      *out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *out += static_cast<char16_t>(cp);
    }
  }
  return true;
}

// A non-empty error is what makes the result test false, so message must not be empty.
NvramLoadResult Refuse(std::string message) {
  NvramLoadResult r;
  r.error = std::move(message);
  return r;
}

}  // namespace

std::string NvramToText(const std::vector<StoredVariable> &variables) {
  json list = json::array();
  for (const auto &v : variables) {
    std::string name;
    if (!Ucs2ToUtf8(v.name, &name)) name = "?";  // lone surrogates cannot be stored; refused by NvramFile::Save
    list.push_back(json{{"name", name},
                        {"guid", GuidText(v.guid)},
                        {"attributes", fmt::format("0x{:08X}", v.attributes)},
                        {"data", HexText(v.data)}});
  }
  // The JSON library sorts object keys, while the array keeps the caller's order, so equal input
  // gives equal text.
  json doc{{"format", kNvramFormatName}, {"version", kNvramFormatVersion}, {"variables", list}};
  return doc.dump(2) + "\n";
}

// Checks the marker and version before looking at the variables, then stops at the first bad
// entry. Entries parsed up to that point are discarded, as Refuse returns a fresh result.
NvramLoadResult NvramFromText(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Refuse("NVRAM file is not valid JSON");
  if (!doc.is_object()) return Refuse("NVRAM file must hold a JSON object");
  // Presence and type are tested before get, which would throw on a value of another type.
  if (!doc.contains("format") || !doc["format"].is_string() || doc["format"].get<std::string>() != kNvramFormatName)
    return Refuse(fmt::format("NVRAM file has no \"format\": \"{}\" marker", kNvramFormatName));
  if (!doc.contains("version") || !doc["version"].is_number_integer())
    return Refuse("NVRAM file has no integer \"version\"");
  const auto version = doc["version"].get<int64_t>();
  if (version > kNvramFormatVersion)
    return Refuse(fmt::format("NVRAM file format version {} is newer than the supported version {}", version,
                              kNvramFormatVersion));
  if (version < 1) return Refuse(fmt::format("NVRAM file format version {} is not a valid version", version));
  if (!doc.contains("variables") || !doc["variables"].is_array())
    return Refuse("NVRAM file has no \"variables\" array");

  NvramLoadResult result;
  // Name and GUID together identify a variable. The GUID is kept as regenerated text, so two
  // spellings that differ only in letter case still collide.
  std::set<std::pair<std::u16string, std::string>> seen;
  size_t index = 0;
  for (const json &entry : doc["variables"]) {
    // index counts from 0, so the first entry is reported as #0.
    auto bad = [&](std::string_view what) { return Refuse(fmt::format("NVRAM variable #{}: {}", index, what)); };
    if (!entry.is_object()) return bad("not a JSON object");
    for (const char *field : {"name", "guid", "attributes", "data"})
      if (!entry.contains(field) || !entry[field].is_string()) return bad(fmt::format("missing string \"{}\"", field));
    StoredVariable v;
    const std::string name = entry["name"].get<std::string>();
    if (name.empty() || !Utf8ToUcs2(name, &v.name)) return bad("\"name\" is empty or not valid UTF-8");
    if (!ParseGuid(entry["guid"].get<std::string>(), &v.guid))
      return bad(fmt::format("\"{}\" has a malformed \"guid\"", name));
    const std::string attributes = entry["attributes"].get<std::string>();
    std::vector<uint8_t> attributeBytes;
    if (attributes.size() != 10 || attributes.compare(0, 2, "0x") != 0 ||
        !ParseHex(std::string_view(attributes).substr(2), &attributeBytes))
      return bad(fmt::format("\"{}\" has malformed \"attributes\" (want 0xXXXXXXXX)", name));
    // Most significant byte first: 00 00 00 07 folds to 7.
    for (uint8_t b : attributeBytes) v.attributes = v.attributes << 8 | b;
    if (!(v.attributes & EFI_VARIABLE_NON_VOLATILE))
      return bad(fmt::format("\"{}\" is not non-volatile, so it cannot be in NVRAM", name));
    if (!ParseHex(entry["data"].get<std::string>(), &v.data))
      return bad(fmt::format("\"{}\" has malformed hex \"data\"", name));
    if (!seen.insert({v.name, GuidText(v.guid)}).second)
      return bad(fmt::format("\"{}\" appears twice in namespace {}", name, GuidText(v.guid)));
    result.variables.push_back(std::move(v));
    ++index;
  }
  return result;
}

namespace {

std::string Errno(int e) { return std::strerror(e); }

// Writes all of `text`, resuming after short writes and signals.
bool WriteAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes does not set errno, and callers build their message from it.
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Yields names like ".nvram.json.42.<16 hex digits>.tmp" for base nvram.json and process 42.
// RemoveStaleTemporaries recognises leftovers by this prefix and suffix, so the two must change
// together.
std::string DefaultTempName(const std::string &base, unsigned attempt) {
  static std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".{}.{}.{:016x}{}", base, ::getpid(), random() ^ attempt, kTempSuffix);
}

}  // namespace

std::unique_ptr<NvramFile> NvramFile::Open(const std::filesystem::path &path, const VariableStoreLimits &limits,
                                           const std::vector<StoredVariable> &initial, std::string *error,
                                           TempNames tempNames) {
  // Failures after the object exists return through here or drop it directly; its destructor then
  // closes the directory and any lock. error may be null and is left alone on success.
  auto fail = [&](std::string message) -> std::unique_ptr<NvramFile> {
    if (error) *error = std::move(message);
    return nullptr;
  };
  std::unique_ptr<NvramFile> file(new NvramFile);
  file->path_ = path;
  file->base_ = path.filename().string();
  // A path ending in a slash has an empty file name.
  if (file->base_.empty() || file->base_ == "." || file->base_ == "..")
    return fail(fmt::format("{}: an NVRAM file needs a file name", path.string()));
  file->tempNames_ = tempNames ? std::move(tempNames)
                               : TempNames([base = file->base_](unsigned a) { return DefaultTempName(base, a); });
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // Later calls name files relative to this descriptor, so changing the working directory or
  // renaming the directory does not redirect a save.
  file->dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (file->dirFd_ < 0)
    return fail(fmt::format("{}: cannot use the directory of the NVRAM file: {}", path.string(), Errno(errno)));

  // The lock must be on the file now at the path: a bootsim that saved
  // between our open and our lock has renamed a new, locked file there.
  for (int tries = 0; tries < 8; ++tries) {
    // O_NONBLOCK keeps the open from hanging if the path is a FIFO with no writer.
    const int fd = ::openat(file->dirFd_, file->base_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
      // Save sees no lock yet and takes the creating route, which leaves lockFd_ set. existed_
      // stays false and the permissions stay 0600.
      std::string problem = file->Save(initial);
      if (!problem.empty()) return fail(std::move(problem));
      return file;
    }
    if (fd < 0 && errno == ELOOP)
      return fail(fmt::format("{}: is a symbolic link; give the NVRAM file it points to", path.string()));
    if (fd < 0) return fail(fmt::format("{}: cannot open NVRAM file: {}", path.string(), Errno(errno)));
    std::string problem;
    auto host = host_io::HostFile::Adopt(fd, path.string(), host_io::kNvramFile, &problem);
    if (!host) return fail(std::move(problem));
    if (::flock(host->Fd(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return fail(fmt::format("{}: in use by another bootsim", path.string()));
      return fail(fmt::format("{}: cannot lock NVRAM file: {}", path.string(), Errno(errno)));
    }
    struct stat held {};
    struct stat now {};
    // Compares the locked file with the one now at the path by device and inode. If they differ,
    // or the name has vanished, the lock guards a replaced file and the round starts over.
    if (::fstat(host->Fd(), &held) != 0 ||
        ::fstatat(file->dirFd_, file->base_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || held.st_dev != now.st_dev ||
        held.st_ino != now.st_ino)
      continue;
    NvramLoadResult loaded = NvramFromText(host->Text(&problem));
    // Tested before the parse result, so that a read failure is not reported as malformed JSON.
    if (!problem.empty()) return fail(std::move(problem));
    if (loaded) {
      // A throwaway store, used only to ask whether the variables fit the limits. Its answer goes
      // into loaded.error, so the check below covers both parsing and limits.
      VariableStore store(limits);
      loaded.error = store.LimitProblem(loaded.variables);
    }
    if (!loaded) return fail(fmt::format("{}: {}", path.string(), loaded.error));
    // Remembered so that Write can give the replacement file the same mode.
    file->permissions_ = held.st_mode & 0777;
    file->existed_ = true;
    file->loaded_ = std::move(loaded.variables);
    // The descriptor moves to the object because closing it would drop the lock.
    file->lockFd_ = host->ReleaseFd();
    file->RemoveStaleTemporaries();
    return file;
  }
  return fail(fmt::format("{}: in use by another bootsim (it keeps replacing the file)", path.string()));
}

NvramFile::~NvramFile() {
  if (lockFd_ >= 0) ::close(lockFd_);
  if (dirFd_ >= 0) ::close(dirFd_);
}

// Temporary files of a bootsim killed while saving. Only the holder of the
// lock may remove them: nobody else can be writing one.
void NvramFile::RemoveStaleTemporaries() const {
  // closedir closes the descriptor it was given, so a duplicate is used and dirFd_ survives.
  // Duplicates share one read position, hence the rewind before listing.
  const int fd = ::dup(dirFd_);
  if (fd < 0) return;
  DIR *dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  ::rewinddir(dir);
  const std::string prefix = "." + base_ + ".";
  // Names are collected first and removed afterwards, so the directory does not change while it is
  // being read.
  std::vector<std::string> stale;
  while (const dirent *entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() > prefix.size() + kTempSuffix.size() && name.starts_with(prefix) && name.ends_with(kTempSuffix))
      stale.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto &name : stale) ::unlinkat(dirFd_, name.c_str(), 0);
}

std::string NvramFile::Save(const std::vector<StoredVariable> &variables) {
  // Checked before any file is touched, because NvramToText would write such a name as "?".
  for (const auto &v : variables) {
    std::string ignored;
    if (!Ucs2ToUtf8(v.name, &ignored)) return "a variable name holds an unpaired UTF-16 surrogate";
  }
  // No lock held means no file of ours is at the path yet, so it must be created and not replaced.
  return Write(NvramToText(variables), /*create=*/lockFd_ < 0);
}

// Order matters here: content, mode and flush come first, then the lock, then the name. Until the
// name changes, a failure leaves the old file and its lock as they were.
std::string NvramFile::Write(const std::string &text, bool create) {
  const std::string where = path_.string();
  std::string temp;
  int fd = -1;
  for (unsigned attempt = 0; attempt < kTempAttempts && fd < 0; ++attempt) {
    temp = tempNames_(attempt);
    // O_EXCL also refuses a symbolic link planted at the name.
    fd = ::openat(dirFd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name already taken is worth another attempt; other errors would repeat.
    if (fd < 0 && errno != EEXIST)
      return fmt::format("{}: NVRAM file not saved: cannot create a temporary file beside it: {}", where, Errno(errno));
  }
  if (fd < 0) return fmt::format("{}: NVRAM file not saved: every temporary name beside it is taken", where);
  auto abandon = [&](std::string step) {
    // Saved first, since close and unlink may overwrite errno.
    const int e = errno;
    ::close(fd);
    ::unlinkat(dirFd_, temp.c_str(), 0);
    return fmt::format("{}: NVRAM file not saved: {}: {}", where, step, Errno(e));
  };
  if (!WriteAll(fd, text)) return abandon("cannot write the temporary file");
  // The mode given at creation is narrowed by the umask; fchmod is not.
  if (::fchmod(fd, permissions_) != 0) return abandon("cannot set the permissions of the temporary file");
  // Flushed before the rename, so that after a power cut the name does not lead to missing data.
  if (::fsync(fd) != 0) return abandon("cannot flush the temporary file");
  // Locked before it takes the name, so the file at the path is always held.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return abandon("cannot lock the temporary file");
  if (create) {
    // link, unlike rename, refuses to replace a file another bootsim
    // created meanwhile.
    if (::linkat(dirFd_, temp.c_str(), dirFd_, base_.c_str(), 0) != 0) {
      // Told apart from other failures because it means losing a race to create the file, not a
      // disk problem.
      if (errno == EEXIST) {
        ::close(fd);
        ::unlinkat(dirFd_, temp.c_str(), 0);
        return fmt::format("{}: in use by another bootsim (it created the file meanwhile)", where);
      }
      return abandon("cannot create the file");
    }
    ::unlinkat(dirFd_, temp.c_str(), 0);
  } else if (::renameat(dirFd_, temp.c_str(), dirFd_, base_.c_str()) != 0) {
    return abandon("cannot replace the file");
  }
  // Closing the old descriptor gives up the lock on the replaced file. By now the new file is both
  // locked and in place, so there is no moment when the path is unguarded. fd stays open as the
  // new lock.
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = fd;
  // Until the directory is on disk, a power cut may bring back the old name.
  if (::fsync(dirFd_) != 0)
    return fmt::format("{}: NVRAM file written but its directory not flushed: {}", where, Errno(errno));
  return {};
}

}  // namespace sim
