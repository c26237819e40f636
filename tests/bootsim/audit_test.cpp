// `bootsim audit` on a disk image holding the distribution's signed shim and
// grub and an unsigned loader: which files a dbx update would refuse, and
// the update entry that causes each.
#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>

#include "bootsim_run.h"
#include "json_schema.h"
#include "sim/storage/disk_builder.h"
#include "sim/storage/el_torito.h"
#include "sim/storage/fat_builder.h"
#include "tools/imageauth_harness/image_digest.h"
#include "uefi/signature_list.h"

namespace bootsim_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Bytes = std::vector<uint8_t>;

fs::path SignedBinary(const std::string &name) { return fs::path(ZYN_BINARY_DIR) / "signed-binaries" / name; }

Bytes ReadBytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Returns the path it was given, so that a call can sit inside Quote() while a command line is
// being built.
fs::path WriteBytes(const fs::path &path, const Bytes &bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  return path;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One EFI_SIGNATURE_LIST of entries of equal size.
Bytes SignatureList(const EFI_GUID &type, const std::vector<Bytes> &entries) {
  // Each entry is a 16-byte owner GUID followed by the data, and the first entry fixes the size
  // for the whole list. A 32-byte hash gives an entry of 48 bytes and, with the 28-byte header, a
  // list of 76. An empty vector makes at(0) throw.
  const uint32_t entry = static_cast<uint32_t>(16 + entries.at(0).size());
  EFI_SIGNATURE_LIST header{type, static_cast<uint32_t>(sizeof(EFI_SIGNATURE_LIST) + entries.size() * entry), 0, entry};
  Bytes out(reinterpret_cast<uint8_t *>(&header), reinterpret_cast<uint8_t *>(&header) + sizeof(header));
  const EFI_GUID owner = MakeGuid("77FA9ABD-0359-4D32-BD60-28F4E78F784B");
  for (const Bytes &e : entries) out = Cat({out, Bytes((const uint8_t *)&owner, (const uint8_t *)&owner + 16), e});
  return out;
}

// The certificates the image's first signature carries, by subject CN.
std::map<std::string, Bytes> CarriedCertificates(const Bytes &image) {
  // The word at 0x3C is the file offset of the PE signature. The optional header follows 24 bytes
  // later, after the 4-byte signature and the 20-byte COFF header.
  uint32_t pe, start, size;
  std::memcpy(&pe, image.data() + 0x3C, 4);
  const size_t optional = pe + 24;
  // The high byte of the optional header's magic tells PE32+ (0x20B) from PE32 (0x10B), whose data
  // directories start at 112 and 96. The security directory is number 4, at 8 bytes each. With pe
  // = 0x80 in a PE32+ file, optional is 152 and security is 152 + 112 + 32 = 296.
  const size_t security = optional + (image[optional + 1] == 0x02 ? 112 : 96) + 4 * 8;
  // Unlike the other directories, this one holds a file offset and not an RVA, so it indexes the
  // raw bytes directly.
  std::memcpy(&start, image.data() + security, 4);
  // The certificate record begins with its own length, which includes the 8-byte header. The DER
  // data therefore starts at start + 8 and is size - 8 bytes long.
  std::memcpy(&size, image.data() + start, 4);
  const unsigned char *p = image.data() + start + 8;
  PKCS7 *p7 = d2i_PKCS7(nullptr, &p, size - 8);
  std::map<std::string, Bytes> out;
  if (p7 == nullptr) return out;
  // The stack and its certificates still belong to p7, so they are copied out as DER before
  // PKCS7_free.
  STACK_OF(X509) *certs = p7->d.sign->cert;
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    X509 *cert = sk_X509_value(certs, i);
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof(cn));
    // A null pointer makes i2d_X509 allocate the buffer itself, which is why it is released with
    // OPENSSL_free after the copy.
    unsigned char *der = nullptr;
    int length = i2d_X509(cert, &der);
    out[cn] = Bytes(der, der + length);
    OPENSSL_free(der);
  }
  PKCS7_free(p7);
  return out;
}

// Gives the command's exit status, or -1 if it did not exit normally, so a command killed by a
// signal matches no real status.
int Shell(const std::string &command) {
  int raw = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

const char *kShim = "\\EFI\\BOOT\\BOOTX64.EFI";
const char *kGrub = "\\EFI\\debian\\grubx64.efi";
const char *kUnsigned = "\\EFI\\tools\\loader.efi";

class Audit : public ::testing::Test {
 protected:
  // A skip here returns from SetUp and keeps the test body from running, so the members below are
  // filled whenever a test runs. The at() lookups throw if a binary no longer carries the expected
  // certificate.
  void SetUp() override {
    for (const char *name : {"shimx64.efi.signed", "grubx64.efi.signed", "systemd-bootx64.efi"})
      if (!fs::exists(SignedBinary(name)))
        GTEST_SKIP() << name << " is absent; run scripts/fetch-test-binaries " << ZYN_BINARY_DIR;
    shim_ = ReadBytes(SignedBinary("shimx64.efi.signed"));
    grub_ = ReadBytes(SignedBinary("grubx64.efi.signed"));
    image_ = BuildImage(sim::storage::PartitionScheme::Gpt);
    // db as the field has it: the CA above shim's signer, and grub's signer.
    auto shimCerts = CarriedCertificates(shim_), grubCerts = CarriedCertificates(grub_);
    caCert_ = shimCerts.at("Microsoft Corporation UEFI CA 2011");
    grubSigner_ = grubCerts.at("Debian Secure Boot Signer 2022 - grub2");
    db_ = WriteBytes(dir_ / "db.esl", Cat({SignatureList(EFI_CERT_X509_GUID, {caCert_}),
                                           SignatureList(EFI_CERT_X509_GUID, {grubSigner_})}));
    shimHash_ = imageauth_harness::ComputeImageDigest(shim_, 1).digest;
  }

  // Four files but three images: grub.cfg has the MZ bytes of an executable and nothing behind
  // them, to show that the scan looks further than the first two bytes.
  std::vector<sim::storage::FatFile> EspFiles() const {
    return {{u"\\EFI\\BOOT\\BOOTX64.EFI", shim_},
            {u"\\EFI\\debian\\grubx64.efi", grub_},
            {u"\\EFI\\tools\\loader.efi", ReadBytes(SignedBinary("systemd-bootx64.efi"))},
            {u"\\EFI\\debian\\grub.cfg", Bytes{'M', 'Z', 0}}};
  }

  // Each call overwrites disk.img, so a test can rebuild the disk under another scheme and assign
  // the result to image_.
  fs::path BuildImage(sim::storage::PartitionScheme scheme) {
    sim::storage::DiskSpec disk;
    disk.scheme = scheme;
    sim::storage::PartitionSpec esp;
    esp.files = EspFiles();
    disk.partitions = {esp};
    std::string error;
    auto bytes = sim::storage::BuildDisk(disk, &error);
    EXPECT_TRUE(bytes) << error;
    return WriteBytes(dir_ / "disk.img", bytes.value_or(Bytes{}));
  }

  // An install medium: the same files in the FAT image an El Torito EFI
  // entry points at.
  fs::path BuildCdImage() {
    std::string error;
    auto fat = sim::storage::BuildFatVolume({.sizeBytes = 16ull << 20, .label = "INSTALL"}, EspFiles(), &error);
    EXPECT_TRUE(fat) << error;
    return WriteBytes(dir_ / "install.iso", sim::storage::BuildEfiCdImage(fat.value_or(Bytes{}), 32));
  }

  // Reads image_ and db_ at the time of the call, so a test that wants another medium replaces
  // image_ first. Tests of the text report call RunBootsim directly, because --json is always
  // added here.
  BootsimRun Run(const std::string &arguments) {
    return RunBootsim("audit " + Quote(image_) + " --db " + Quote(db_) + " " + arguments + " --json");
  }

  // Matches on the end of the path, so a prefix in front of the ESP path does no harm. The result
  // refers into out, which has to outlive it. A missing image throws, which fails the test instead
  // of letting later checks pass on nothing.
  static const json &Image(const json &out, const std::string &path) {
    for (const auto &i : out.at("images"))
      if (i.at("path").get<std::string>().ends_with(path)) return i;
    throw std::runtime_error("no image " + path);
  }

  ScratchDir dir_;
  Bytes shim_, grub_, caCert_, grubSigner_, shimHash_;
  fs::path image_, db_;
};

TEST_F(Audit, EachUpdateRefusesItsFilesAndNamesTheEntry) {
  struct Case {
    const char *name;
    Bytes update;
    const char *refused;  // the one file that changes verdict
    const char *type;
    std::string data;
  };
  // The second update puts an unrelated hash ahead of the signer's certificate, so the cause has
  // to be reported as entry 2 and not simply as the first entry.
  const Case cases[] = {
      {"shim's hash", SignatureList(EFI_CERT_SHA256_GUID, {shimHash_}), kShim, "EFI_CERT_SHA256_GUID",
       imageauth_harness::HexString(shimHash_)},
      {"grub's signer",
       Cat({SignatureList(EFI_CERT_SHA256_GUID, {Bytes(32, 0xAB)}), SignatureList(EFI_CERT_X509_GUID, {grubSigner_})}),
       kGrub, "EFI_CERT_X509_GUID", "/CN=Debian Secure Boot Signer 2022 - grub2"},
  };
  for (const char *medium : {"GPT", "MBR", "El Torito"})
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on " + medium);
      const std::string kind = medium;
      image_ = kind == "El Torito" ? BuildCdImage()
                                   : BuildImage(kind == "GPT" ? sim::storage::PartitionScheme::Gpt
                                                              : sim::storage::PartitionScheme::Mbr);
      BootsimRun run = Run("--update " + Quote(WriteBytes(dir_ / "update.esl", c.update)));
      // The exit status carries the verdict: 1 when the update would refuse something, 0 when it
      // changes nothing and 2 for unusable input.
      ASSERT_EQ(run.status, 1) << run.err;
      json out = run.Json();
      EXPECT_EQ(out.at("would_refuse"), 1);
      for (const char *path : {kShim, kGrub, kUnsigned}) {
        const json &image = Image(out, path);
        // These comparisons are between pointers, not text. They work because the loop and the
        // cases both use the constants kShim, kGrub and kUnsigned; a separate literal with the
        // same text need not compare equal.
        EXPECT_EQ(image.at("now"), path == kUnsigned ? "refused" : "allowed") << path;
        EXPECT_EQ(image.at("after"), path == kUnsigned || path == c.refused ? "refused" : "allowed") << path;
        // The unsigned loader is refused before and after the update, so it has no cause, just
        // like the file that stays allowed.
        if (path != c.refused) {
          EXPECT_TRUE(image.at("cause").is_null()) << path;
        }
      }
      const json &cause = Image(out, c.refused).at("cause");
      // The expected entry number is derived from the update's size. The single hash list is 76
      // bytes, below 32 + 100 = 132, so entry 1 is expected. The update that also holds a
      // certificate is larger, so entry 2 is.
      EXPECT_EQ(cause.at("entry"), c.update.size() > shimHash_.size() + 100 ? 2 : 1);
      EXPECT_EQ(cause.at("signature_type"), c.type);
      EXPECT_EQ(cause.at("data"), c.data);
      EXPECT_EQ(out.at("images").size(), 3u) << "grub.cfg starts with MZ but is no PE image";
    }
}

// Every key the audit prints is on docs/bootsim-json.md, as for boot and verify.
TEST_F(Audit, JsonHoldsExactlyTheDocumentedKeysAndValues) {
  const auto schema = ReadSchema();
  BootsimRun run =
      Run("--update " + Quote(WriteBytes(dir_ / "u.esl", SignatureList(EFI_CERT_SHA256_GUID, {shimHash_}))));
  ASSERT_EQ(run.status, 1) << run.err;
  const json out = run.Json();
  CheckObject(schema, "audit: run", out);
  CheckObject(schema, "audit: update", out.at("update"));
  // Without this flag the inner loop would pass unnoticed if no image had any refusal records.
  bool sawRecord = false;
  for (const json &image : out.at("images")) {
    CheckObject(schema, "audit: image", image);
    for (const json &r : image.at("refusal_records")) {
      CheckObject(schema, "execution record", r);
      sawRecord = true;
    }
  }
  EXPECT_TRUE(sawRecord) << "the refused shim has its records";
}

TEST_F(Audit, SignaturesAreShownWithSignerAndDigest) {
  BootsimRun run =
      Run("--update " + Quote(WriteBytes(dir_ / "u.esl", SignatureList(EFI_CERT_SHA256_GUID, {shimHash_}))));
  json out = run.Json();
  const json &grub = Image(out, kGrub).at("signatures");
  ASSERT_EQ(grub.size(), 1u);
  EXPECT_EQ(grub[0].at("signer"), "/CN=Debian Secure Boot Signer 2022 - grub2");
  EXPECT_EQ(grub[0].at("issuer"), "/CN=Debian Secure Boot CA");
  EXPECT_EQ(grub[0].at("digest"), "SHA256");
  EXPECT_GE(Image(out, kShim).at("signatures").size(), 1u);
  EXPECT_TRUE(Image(out, kUnsigned).at("signatures").empty());
  EXPECT_NE(out.at("not_checked").get<std::string>().find("SBAT"), std::string::npos);
}

// What the update adds is what the current dbx lacks: entries already there
// change nothing, and a current dbx may come as an efivarfs dump.
TEST_F(Audit, DuplicatesOfTheCurrentDbxAreDropped) {
  const Bytes shimList = SignatureList(EFI_CERT_SHA256_GUID, {shimHash_});
  // An efivarfs file starts with the variable's 4-byte little-endian attributes. 0x27 is
  // non-volatile, boot and runtime access (0x07) plus time-based authenticated write (0x20).
  const Bytes attributes = {0x27, 0, 0, 0};
  fs::path dbx = WriteBytes(dir_ / "dbx-efivarfs", Cat({attributes, shimList}));
  BootsimRun run = Run("--dbx " + Quote(dbx) + " --update " + Quote(WriteBytes(dir_ / "u.esl", shimList)));
  ASSERT_EQ(run.status, 0) << run.err;
  json out = run.Json();
  // The same list is both dbx and update, so nothing is new. Shim is refused already, and the
  // update is not counted as refusing it.
  EXPECT_EQ(out.at("update").at("new_entries"), 0);
  EXPECT_EQ(Image(out, kShim).at("now"), "refused") << "the dump's lists are the current dbx";
  EXPECT_EQ(out.at("would_refuse"), 0);
}

// A distributed update: an authenticated variable made by efitools (a bare
// SignedData), and the same wrapped in a ContentInfo; its signer is checked
// against the KEK.
TEST_F(Audit, AuthenticatedUpdateIsReadAndItsSignerChecked) {
  for (const char *tool : {"openssl", "cert-to-efi-sig-list", "sign-efi-sig-list"})
    if (Shell(std::string("command -v ") + tool) != 0) GTEST_SKIP() << tool << " not installed";
  const std::string d = Quote(dir_.Path()) + "/";
  // Both certificates are valid and made the same way, but only kek signs the update. The other
  // one serves below as a KEK that does not match.
  for (const char *name : {"kek", "other"})
    ASSERT_EQ(Shell("cd " + Quote(dir_.Path()) +
                    " && openssl req -new -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=" + name + " -keyout " +
                    name + ".key -out " + name + ".crt && cert-to-efi-sig-list " + name + ".crt " + name + ".esl"),
              0);
  WriteBytes(dir_ / "shim.esl", SignatureList(EFI_CERT_SHA256_GUID, {shimHash_}));
  // The time stamp is fixed so that the report's time_stamp can be compared exactly.
  ASSERT_EQ(Shell("cd " + Quote(dir_.Path()) +
                  " && sign-efi-sig-list -a -t '2025-06-30 12:00:00' -k kek.key -c kek.crt dbx shim.esl bare.auth"),
            0);
  // The ContentInfo form: the SignedData under the signedData OID.
  Bytes bare = ReadBytes(dir_ / "bare.auth");
  uint32_t length;
  // The file starts with a 16-byte time, then the certificate record, whose length field counts
  // its own 24-byte header. The SignedData thus runs from 40 to 16 + length: a length of 1024
  // gives bytes 40 to 1040, which is 1000 bytes.
  std::memcpy(&length, bare.data() + 16, 4);
  Bytes signedData(bare.begin() + 40, bare.begin() + 16 + length);
  // Writes the length in DER's long form with two bytes (0x82), so the body may be at most 65535
  // bytes. A body of 1000 bytes gets 82 03 E8.
  auto der = [](uint8_t tag, const Bytes &body) {
    Bytes out = {tag, 0x82, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    return Cat({out, body});
  };
  Bytes info =
      der(0x30, Cat({{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02}, der(0xA0, signedData)}));
  // Keeps the time, the rest of the certificate header and the trailing signature lists, and swaps
  // the SignedData for the ContentInfo. The four zero bytes hold the place of the length, which
  // has grown and is filled in below.
  Bytes wrapped = Cat({Bytes(bare.begin(), bare.begin() + 16), Bytes(4), Bytes(bare.begin() + 20, bare.begin() + 40),
                       info, Bytes(bare.begin() + 16 + length, bare.end())});
  const uint32_t wrappedLength = static_cast<uint32_t>(24 + info.size());
  std::memcpy(wrapped.data() + 16, &wrappedLength, 4);
  WriteBytes(dir_ / "wrapped.auth", wrapped);

  for (const char *file : {"bare.auth", "wrapped.auth"}) {
    SCOPED_TRACE(file);
    // With the wrong KEK only kek_verified changes. The update is still evaluated and shim is
    // still reported as refused, so the exit status is 1 in both rounds.
    for (const auto &[kek, verified] : {std::pair<const char *, bool>{"kek.esl", true}, {"other.esl", false}}) {
      BootsimRun run = Run("--update " + d + file + " --kek " + d + kek);
      ASSERT_EQ(run.status, 1) << run.err;
      json out = run.Json();
      EXPECT_TRUE(out.at("update").at("authenticated").get<bool>());
      EXPECT_EQ(out.at("update").at("time_stamp"), "2025-06-30 12:00:00");
      EXPECT_EQ(out.at("update").at("signers").at(0).at("subject"), "/CN=kek");
      EXPECT_EQ(out.at("update").at("kek_verified"), verified) << kek;
      EXPECT_EQ(Image(out, kShim).at("cause").at("signature_type"), "EFI_CERT_SHA256_GUID");
    }
  }
}

// A cut-off update is an error, never an empty update that refuses nothing.
TEST_F(Audit, TruncatedOrMalformedInputIsAnError) {
  const Bytes lists =
      Cat({SignatureList(EFI_CERT_SHA256_GUID, {shimHash_}), SignatureList(EFI_CERT_X509_GUID, {grubSigner_})});
  // Just the 16-byte time and the 24-byte certificate header, with no certificate data. The length
  // of 32 set below puts the record's end at 16 + 32 = 48, which is 8 bytes past the end of the
  // file.
  Bytes auth(40, 0);
  auth[16] = 24 + 8;  // dwLength: header and 8 bytes of certificate data
  // The remaining header fields are little-endian too: revision 0x0200, then type 0x0EF1, which
  // says that a GUID follows. They are well formed, so the missing data is what the audit has to
  // report.
  auth[18] = 0x00;
  auth[19] = 0x02;
  auth[22] = 0xF1;
  auth[23] = 0x0E;
  const EFI_GUID pkcs7 = MakeGuid("4AAFD29D-68DF-49EE-8AA9-347D375665A7");
  std::memcpy(auth.data() + 24, &pkcs7, 16);
  struct Case {
    const char *name;
    Bytes update;
    const char *message;
  };
  const Case cases[] = {
      {"signature lists cut in the second list", Bytes(lists.begin(), lists.end() - 100), "truncated"},
      {"signature lists cut in a header", Bytes(lists.begin(), lists.begin() + 10), "too short"},
      {"empty file", {}, "no signature lists"},
      {"authenticated, cut in its certificate", auth, "truncated"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BootsimRun run = Run("--update " + Quote(WriteBytes(dir_ / "bad", c.update)));
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Nothing may reach standard output on an error, so a script reading the report cannot mistake
    // a partial one for a result.
    EXPECT_TRUE(run.out.empty());
  }
  // db_ serves here merely as a well-formed update, which leaves the absent image as the reason
  // for the error.
  BootsimRun missing = RunBootsim("audit " + Quote(dir_ / "no-such.img") + " --update " + Quote(db_));
  EXPECT_EQ(missing.status, 2);
}

// A mounted tree: links are followed, but a link back up the tree is walked
// once, and the text report names the change.
TEST_F(Audit, DirectoryTreeWithALinkLoop) {
  fs::create_directories(dir_ / "esp/EFI/BOOT");
  WriteBytes(dir_ / "esp/EFI/BOOT/BOOTX64.EFI", shim_);
  // The target is resolved from the BOOT directory, so "up" leads back to esp, and following it
  // without end would find the same shim again and again. The "1 of 1 images" below shows that it
  // is counted once.
  fs::create_directory_symlink("../..", dir_ / "esp/EFI/BOOT/up");
  BootsimRun run = RunBootsim("audit " + Quote(dir_ / "esp") + " --db " + Quote(db_) + " --update " +
                              Quote(WriteBytes(dir_ / "u.esl", SignatureList(EFI_CERT_SHA256_GUID, {shimHash_}))));
  ASSERT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.out.find("BOOTX64.EFI\n      now allowed, after the update refused"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("caused by update entry 1: EFI_CERT_SHA256_GUID " + imageauth_harness::HexString(shimHash_)),
            std::string::npos);
  EXPECT_NE(run.out.find("Result: 1 of 1 images"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace bootsim_test
