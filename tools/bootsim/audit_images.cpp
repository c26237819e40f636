/*
 * Finds PE images and describes the signatures they carry; nothing here verifies a signature.
 * ScanForImages takes either a host directory or a disk image and drives one Scanner, which holds
 * the running file count and passes the bytes of each PE file it can read to the visitor. Files
 * and directories that cannot be read become notes, while a target that yields no volume makes the
 * whole result fail. ImageSignatures works separately on bytes already in memory: it finds the
 * certificate table through the PE headers and passes the PKCS#7 entries to DescribeSignedData.
 */
#include "audit_images.h"

#include "audit_databases.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "sim/host_io/file_reader.h"
#include "sim/storage/disk_backing.h"
#include "sim/storage/el_torito.h"
#include "sim/storage/fat_volume.h"
#include "sim/storage/gpt.h"
#include "sim/storage/little_endian.h"
#include "sim/storage/mbr.h"
#include "sim/storage/volume.h"
#include "uefi/pe_image.h"

namespace bootsim::audit {
namespace {

namespace fs = std::filesystem;

uint32_t Le32At(std::span<const uint8_t> b, size_t at) { return sim::storage::Le32(b.data() + at); }
uint16_t Le16At(std::span<const uint8_t> b, size_t at) { return sim::storage::Le16(b.data() + at); }

// Bytes enough to tell a PE image from other files: e_lfanew is below 4 KiB
// in every image a loader accepts.
constexpr size_t kHeaderProbe = 4096 + 4;

// Digs the time out of a token nested in the signer's unauthenticated attributes: attribute, then
// a complete PKCS#7 of its own, then the TSTInfo inside it. A missing or malformed layer gives "",
// so the caller cannot tell an absent timestamp from an unreadable one.
std::string Rfc3161Time(PKCS7_SIGNER_INFO *signer) {
  // The OID is looked up before it is created, because other code in the process may have
  // registered it already. The static keeps the answer for later calls.
  static const int nid = [] {
    int n = OBJ_txt2nid("1.3.6.1.4.1.311.3.3.1");
    return n != NID_undef ? n : OBJ_create("1.3.6.1.4.1.311.3.3.1", "msTimestampToken", "RFC 3161 timestamp token");
  }();
  ASN1_TYPE *attribute = PKCS7_get_attribute(signer, nid);
  if (attribute == nullptr || attribute->type != V_ASN1_SEQUENCE) return "";
  // d2i_PKCS7 advances the pointer it is given, so it gets a local copy and the attribute's own
  // data pointer stays intact.
  const unsigned char *p = attribute->value.sequence->data;
  PKCS7 *token = d2i_PKCS7(nullptr, &p, attribute->value.sequence->length);
  std::string text;
  if (token != nullptr) {
    if (TS_TST_INFO *info = PKCS7_to_TS_TST_INFO(token)) {
      const ASN1_GENERALIZEDTIME *time = TS_TST_INFO_get_time(info);
      // tm_year counts from 1900 and tm_mon from 0, so a year of 124 with month 0 prints as
      // 2024-01.
      struct tm tm {};
      if (time != nullptr && ASN1_TIME_to_tm(time, &tm) == 1)
        text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                           tm.tm_hour, tm.tm_min, tm.tm_sec);
      TS_TST_INFO_free(info);
    }
    PKCS7_free(token);
  }
  // Failed parses leave entries in OpenSSL's per-thread error queue. They are dropped here so that
  // a later call does not appear to have failed.
  ERR_clear_error();
  return text;
}

// Describes the first signer and ignores further ones. Fields are filled as far as they can be
// read, so an entry can have both a digest and a problem.
ImageSignature DescribeSignedData(std::span<const uint8_t> der) {
  ImageSignature out;
  const unsigned char *p = der.data();
  PKCS7 *p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
  if (p7 == nullptr || !PKCS7_type_is_signed(p7)) {
    out.problem = "not a PKCS#7 SignedData";
    // PKCS7_free accepts null, so this branch serves both a failed parse and a PKCS#7 of another
    // type.
    PKCS7_free(p7);
    ERR_clear_error();
    return out;
  }
  STACK_OF(PKCS7_SIGNER_INFO) *infos = PKCS7_get_signer_info(p7);
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) == 0) {
    out.problem = "no signer";
  } else {
    PKCS7_SIGNER_INFO *info = sk_PKCS7_SIGNER_INFO_value(infos, 0);
    X509_ALGOR *digest = nullptr;
    // The get0 call lends a pointer into p7. It must not be freed, and it is used before p7 is.
    PKCS7_SIGNER_INFO_get0_algs(info, nullptr, &digest, nullptr);
    if (digest != nullptr) out.digest = OBJ_nid2sn(OBJ_obj2nid(digest->algorithm));
    // The certificate is looked up by the signer's issuer and serial number among those in the
    // message. The pointer is borrowed from p7, so there is no X509_free.
    if (X509 *cert = PKCS7_cert_from_signer_info(p7, info)) {
      out.signer = NameText(X509_get_subject_name(cert));
      out.issuer = NameText(X509_get_issuer_name(cert));
    } else {
      out.problem = "the signer's certificate is not carried";
    }
    out.timestamp = Rfc3161Time(info);
  }
  PKCS7_free(p7);
  ERR_clear_error();
  return out;
}

// Walks host directories and FAT volumes with the same counter, visitor and result. It stores
// references to all three, so they must outlive it.
class Scanner {
 public:
  Scanner(const ImageVisitor &visit, const FileCounter &counted, ScanResult &result)
      : visit_(visit), counted_(counted), result_(result) {}

  void Directory(const fs::path &dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return;
    // Each directory once, by device and inode: a link back up the tree
    // ends here instead of looping.
    if (!seen_.insert({st.st_dev, st.st_ino}).second) {
      result_.notes.push_back(fmt::format("{}: already walked (a link loop), not walked again", dir.string()));
      return;
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) {
      result_.notes.push_back(fmt::format("{}: cannot be listed ({})", dir.string(), ec.message()));
      return;
    }
    std::vector<fs::path> entries;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      entries.push_back(it->path());
    }
    // The iterator's order is unspecified; sorting makes visits and notes come out in the same
    // order for the same tree.
    std::sort(entries.begin(), entries.end());
    for (const fs::path &entry : entries) {
      std::error_code sec;
      fs::file_status status = fs::status(entry, sec);  // follows links
      if (sec) {
        result_.notes.push_back(fmt::format("{}: a dangling link, skipped", entry.string()));
        continue;
      }
      if (fs::is_directory(status)) {
        Directory(entry);
      } else if (fs::is_regular_file(status)) {
        HostFile(entry);
      }
    }
  }

  // The file is counted before it is opened, so unreadable files show in the progress too. The
  // error text decides failure, and a file that is merely not a PE image leaves no note. The
  // visitor gets a view, so host stays in scope until it returns.
  void HostFile(const fs::path &file) {
    Count();
    std::string error;
    auto host = sim::host_io::HostFile::Open(file.string(), sim::host_io::kImageFile, &error);
    std::span<const uint8_t> bytes = host ? host->View(&error) : std::span<const uint8_t>();
    if (!error.empty()) {
      result_.notes.push_back(error);
      return;
    }
    if (IsPeImage(bytes)) visit_(file.string(), bytes);
  }

  void Volume(const sim::storage::Volume &volume, const std::string &name) {
    // Cluster numbers mean something within one volume only, so each volume starts with an empty
    // set.
    std::set<uint32_t> walked;
    VolumeDirectory(volume, volume.Root(), name + ":", walked, 0);
  }

 private:
  void VolumeDirectory(const sim::storage::Volume &volume, const sim::storage::FileEntry &dir, const std::string &path,
                       std::set<uint32_t> &walked, unsigned depth) {
    // A damaged directory can point back at an ancestor's clusters.
    if (depth > 64 || (dir.firstCluster != 0 && !walked.insert(dir.firstCluster).second)) {
      result_.notes.push_back(path + ": a directory seen before, not walked again");
      return;
    }
    std::vector<sim::storage::FileEntry> entries;
    if (volume.List(dir, entries) != EFI_SUCCESS) {
      result_.notes.push_back(path + ": directory cannot be read");
      return;
    }
    for (const auto &e : entries) {
      const std::string child = path + "\\" + sim::storage::Utf16ToUtf8(e.name);
      if (e.IsDirectory()) {
        VolumeDirectory(volume, e, child, walked, depth + 1);
        continue;
      }
      Count();
      // A short probe decides whether the whole file is worth loading. A 10-byte file gives a
      // 10-byte buffer, and a short read counts as a failure.
      std::vector<uint8_t> bytes(std::min<uint64_t>(e.size, kHeaderProbe));
      size_t done = 0;
      if (volume.Read(e, 0, bytes.data(), bytes.size(), &done) != EFI_SUCCESS || done != bytes.size()) {
        result_.notes.push_back(child + ": cannot be read");
        continue;
      }
      if (!IsPeImage(bytes)) continue;
      // The second read starts again at offset 0 and overwrites the probe. The visitor then sees
      // this local buffer, which is gone once the iteration ends.
      bytes.resize(e.size);
      if (volume.Read(e, 0, bytes.data(), bytes.size(), &done) != EFI_SUCCESS || done != bytes.size()) {
        result_.notes.push_back(child + ": cannot be read");
        continue;
      }
      visit_(child, bytes);
    }
  }

  void Count() {
    // The counter may be empty. The number passed on includes the current file.
    if (counted_) counted_(++files_);
  }

  const ImageVisitor &visit_;
  const FileCounter &counted_;
  ScanResult &result_;
  std::set<std::pair<dev_t, ino_t>> seen_;
  uint64_t files_ = 0;
};

}  // namespace

bool IsPeImage(std::span<const uint8_t> bytes) {
  // The 0x40 minimum covers the e_lfanew field at 0x3C and keeps size() - 4 below from wrapping.
  // In a 64-byte file the largest accepted e_lfanew is 60.
  if (bytes.size() < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z') return false;
  const uint32_t lfanew = Le32At(bytes, 0x3C);
  return lfanew <= bytes.size() - 4 && std::memcmp(bytes.data() + lfanew, "PE\0\0", 4) == 0;
}

std::vector<ImageSignature> ImageSignatures(std::span<const uint8_t> image) {
  std::vector<ImageSignature> out;
  if (!IsPeImage(image)) return out;
  // With e_lfanew 0x80 the COFF header is at 0x84 and the optional header at 0x98. For PE32+ the
  // directories then start at 0x108, their count is at 0x104 and entry 4, the certificate table,
  // is at 0x128.
  const size_t coff = Le32At(image, 0x3C) + 4;
  if (coff + 20 + 2 > image.size()) return out;
  const uint16_t optionalSize = Le16At(image, coff + 16);
  const size_t optional = coff + 20;
  const uint16_t magic = Le16At(image, optional);
  const size_t directories = optional + (magic == 0x20B ? 112 : 96);
  const size_t countAt = directories - 4;
  if (magic != 0x10B && magic != 0x20B) return out;
  // Five 8-byte entries must fit both in the declared optional header and in the file before entry
  // 4 is read.
  if (directories + 5 * 8 > optional + optionalSize || directories + 5 * 8 > image.size()) return out;
  if (Le32At(image, countAt) <= 4) return out;
  // Unlike the other data directories, this one holds a file offset and not an RVA, so start
  // indexes the image directly.
  const uint64_t start = Le32At(image, directories + 4 * 8), size = Le32At(image, directories + 4 * 8 + 4);
  if (size == 0 || start > image.size() || size > image.size() - start) return out;
  for (uint64_t at = start; at + 8 <= start + size;) {
    const uint32_t length = Le32At(image, at);
    // A length below 8 would make the payload size wrap, and 0 would keep the loop in place. After
    // a bad length the next entry cannot be found, so the walk ends with what it has.
    if (length < 8 || length > start + size - at) {
      out.push_back({"", "", "", "", "a certificate table entry overruns the table"});
      break;
    }
    if (Le16At(image, at + 6) == WIN_CERT_TYPE_PKCS_SIGNED_DATA) {
      out.push_back(DescribeSignedData(image.subspan(at + 8, length - 8)));
    } else {
      out.push_back(
          {"", "", "", "", fmt::format("certificate type 0x{:04X} is not Authenticode", Le16At(image, at + 6))});
    }
    // Entries are padded to 8 bytes: a length of 0x5A9 moves on by 0x5B0.
    at += (length + 7u) & ~7u;
  }
  return out;
}

ScanResult ScanForImages(const std::string &target, const ImageVisitor &visit, const FileCounter &counted) {
  ScanResult result;
  Scanner scanner(visit, counted, result);
  std::error_code ec;
  if (fs::is_directory(target, ec)) {
    scanner.Directory(target);
    return result;
  }
  std::string error;
  sim::storage::DiskBackingPtr disk = sim::storage::OpenImageFile(target, false, &error);
  if (!disk) {
    result.ok = false;
    result.error = error;
    return result;
  }
  using sim::storage::FatVolume;
  // Counts the volumes that mounted. While it is zero the next kind of layout is tried, so an El
  // Torito image that mounts keeps the partition tables from being read.
  unsigned volumes = 0;
  auto mount = [&](const std::string &name, uint64_t offset, uint64_t length) {
    if (auto volume = FatVolume::Mount(disk, offset, length)) {
      ++volumes;
      scanner.Volume(*volume, name);
    } else {
      result.notes.push_back(name + ": no FAT file system, not read");
    }
  };
  for (const auto &boot : sim::storage::ReadElTorito(*disk)) {
    if (boot.platformId != sim::storage::kElToritoPlatformEfi) continue;
    const uint64_t offset = boot.startSector * sim::storage::kCdSectorSize;
    // Catalogs often give a nominal size; the image then runs to the end.
    uint64_t length = boot.sizeInSectors * sim::storage::kCdSectorSize;
    // This check also keeps Size() - offset below from wrapping.
    if (offset > disk->Size()) continue;
    // The catalog's length is kept only if a trial mount succeeds with it.
    if (length == 0 || length > disk->Size() - offset || !FatVolume::Mount(disk, offset, length))
      length = disk->Size() - offset;
    mount(fmt::format("eltorito{}", boot.bootEntry), offset, length);
  }
  if (volumes == 0) {
    // GPT comes before MBR because a GPT disk also carries a protective MBR. The MBR in turn is
    // used only if the whole image does not mount as FAT, since a bare volume's boot sector can
    // pass for one.
    if (auto gpt = sim::storage::ReadGpt(*disk, 512)) {
      for (const auto &p : gpt->partitions)
        mount(fmt::format("part{}", p.number), p.firstLba * 512, p.SizeInBlocks() * 512);
    } else if (auto mbr = sim::storage::ReadMbr(*disk, 512);
               mbr && !mbr->partitions.empty() && !FatVolume::Mount(disk, 0, disk->Size())) {
      for (const auto &p : mbr->partitions)
        mount(fmt::format("part{}", p.number), p.startLba * 512, p.sizeInBlocks * 512);
    } else {
      mount("volume", 0, disk->Size());
    }
  }
  if (volumes == 0) {
    result.ok = false;
    result.error = target + ": no FAT file system found (GPT, MBR, El Torito or a bare volume)";
  }
  return result;
}

}  // namespace bootsim::audit
