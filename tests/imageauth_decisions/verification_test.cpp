// Secure Boot verdicts of the verification handler on the simulated
// platform, with images signed by osslsigncode and timestamps made by a test
// time-stamping authority: hashes and signers in db and dbx, certificate-hash
// revocation with a time, malformed signature lists and certificate tables,
// an unreadable dbx, audit mode and the execution records.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

#include "signing_keys.h"
#include "sim/image/pe_builder.h"

namespace decisions_test {
namespace {

constexpr UINT32 SigFailed = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;

Bytes Certs(std::initializer_list<const Bytes *> ders) {
  Bytes out;
  for (const Bytes *der : ders) {
    Bytes list = SignatureList(EFI_CERT_X509_GUID, {*der});
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

// A list header with chosen sizes and Body bytes after it.
Bytes RawList(const EFI_GUID &type, uint32_t listSize, uint32_t headerSize, uint32_t signatureSize, size_t body) {
  EFI_SIGNATURE_LIST header{type, listSize, headerSize, signatureSize};
  Bytes out(sizeof(header) + body, 0xA5);
  std::memcpy(out.data(), &header, sizeof(header));
  return out;
}

struct Databases {
  std::optional<Bytes> db = std::nullopt;
  std::optional<Bytes> dbx = std::nullopt;
  std::optional<Bytes> dbt = std::nullopt;
};

struct Expected {
  EFI_STATUS status;
  // The one record the load adds, or none.
  std::optional<UINT32> action;
  std::optional<EFI_GUID> listType;
};

struct VerdictCase {
  const char *name;
  std::function<Bytes(const SigningKeys &)> image;
  std::function<Databases(const SigningKeys &)> databases;
  Expected expected;
};

Bytes Unsigned(const SigningKeys &k) { return k.unsignedImage; }
Bytes Signed(const SigningKeys &k) { return k.signedImage; }

Bytes RevokedSigner(const SigningKeys &k, uint64_t at) {
  return SignatureList(EFI_CERT_X509_SHA256_GUID, {CertificateHashEntry(k.signerTbsSha256, TimeOf(at))});
}

const VerdictCase VerdictCases[] = {
    // ---- digests of an unsigned image
    {"UnsignedHashInDb",
     Unsigned,
     [](const SigningKeys &k) { return Databases{SignatureList(EFI_CERT_SHA256_GUID, {k.digest[1]})}; },
     {EFI_SUCCESS, std::nullopt, std::nullopt}},
    {"UnsignedSha512InDb",
     Unsigned,
     [](const SigningKeys &k) { return Databases{SignatureList(EFI_CERT_SHA512_GUID, {k.digest[3]})}; },
     {EFI_SUCCESS, std::nullopt, std::nullopt}},
    {"UnsignedHashInDbAndDbx",
     Unsigned,
     [](const SigningKeys &k) {
       Bytes list = SignatureList(EFI_CERT_SHA256_GUID, {k.digest[1]});
       return Databases{list, list};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA256_GUID}},
    {"UnsignedInNeither",
     Unsigned,
     [](const SigningKeys &k) { return Databases{Certs({&k.rootDer})}; },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA512_GUID}},
    {"Sha1DigestNeverMatchesHashEntries",
     Unsigned,
     [](const SigningKeys &k) { return Databases{SignatureList(EFI_CERT_SHA1_GUID, {k.digest[0]})}; },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA512_GUID}},
    // ---- signers
    {"SignerIssuerInDb",
     Signed,
     [](const SigningKeys &k) { return Databases{Certs({&k.rootDer})}; },
     {EFI_SUCCESS, std::nullopt, std::nullopt}},
    {"SignerItselfInDb",
     Signed,
     [](const SigningKeys &k) { return Databases{Certs({&k.signerDer})}; },
     {EFI_SUCCESS, std::nullopt, std::nullopt}},
    {"UnrelatedDb",
     Signed,
     [](const SigningKeys &k) { return Databases{Certs({&k.unrelatedDer})}; },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA512_GUID}},
    {"SignerInDbSha384InDbx",
     Signed,
     [](const SigningKeys &k) {
       return Databases{Certs({&k.rootDer}), SignatureList(EFI_CERT_SHA384_GUID, {k.digest[2]})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA384_GUID}},
    {"SignerCertificateInDbx",
     Signed,
     [](const SigningKeys &k) {
       return Databases{Certs({&k.rootDer}), Certs({&k.signerDer})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA256_GUID}},
    {"UnknownFirstDbListThenSigner",
     Signed,
     [](const SigningKeys &k) {
       return Databases{
           Concat({SignatureList(EFI_CERT_RSA2048_GUID, {Bytes(256, 0x11), Bytes(256, 0x22)}), Certs({&k.rootDer})})};
     },
     {EFI_SUCCESS, std::nullopt, std::nullopt}},
    // ---- signature lists with sizes that cannot be walked
    {"ListsWithEntrySizesBelowSixteenArePassedOver",
     Signed,
     [](const SigningKeys &k) {
       return Databases{
           Concat({RawList(EFI_CERT_X509_GUID, 28 + 16, 0, 0, 16), RawList(EFI_CERT_X509_GUID, 28 + 16, 0, 8, 16),
                   RawList(EFI_CERT_X509_GUID, 28 + 16, 0xFFFFFFF0, 16, 16), Certs({&k.rootDer})})};
     },
     {EFI_SUCCESS, std::nullopt, std::nullopt}},
    {"ListLongerThanTheVariableEndsTheWalk",
     Signed,
     [](const SigningKeys &k) {
       return Databases{Concat({RawList(EFI_CERT_RSA2048_GUID, 0xFFFFFFF0, 0, 16, 16), Certs({&k.rootDer})})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA512_GUID}},
    {"ZeroLengthListEndsTheWalk",
     Signed,
     [](const SigningKeys &k) {
       return Databases{Concat({RawList(EFI_CERT_X509_GUID, 0, 0, 16, 0), Certs({&k.rootDer})})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA512_GUID}},
    {"TruncatedListHeader",
     Unsigned,
     [](const SigningKeys &k) {
       Bytes db = SignatureList(EFI_CERT_SHA256_GUID, {k.digest[1]});
       db.resize(20);
       return Databases{db};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA512_GUID}},
    // ---- certificate-hash revocation with a time
    {"RevokedSignerTimestampedBefore",
     [](const SigningKeys &k) { return k.stampedBefore; },
     [](const SigningKeys &k) {
       return Databases{Certs({&k.rootDer}), RevokedSigner(k, RevocationTime), Certs({&k.tsaRootDer})};
     },
     {EFI_SUCCESS, std::nullopt, std::nullopt}},
    {"RevokedSignerTimestampedAt",
     [](const SigningKeys &k) { return k.stampedAt; },
     [](const SigningKeys &k) {
       return Databases{Certs({&k.rootDer}), RevokedSigner(k, RevocationTime), Certs({&k.tsaRootDer})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA256_GUID}},
    {"RevokedSignerTimestampedAfter",
     [](const SigningKeys &k) { return k.stampedAfter; },
     [](const SigningKeys &k) {
       return Databases{Certs({&k.rootDer}), RevokedSigner(k, RevocationTime), Certs({&k.tsaRootDer})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA256_GUID}},
    {"RevokedSignerWithoutTimestamp",
     Signed,
     [](const SigningKeys &k) {
       return Databases{Certs({&k.rootDer}), RevokedSigner(k, RevocationTime), Certs({&k.tsaRootDer})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA256_GUID}},
    {"RevokedSignerTimestampNotTrustedByDbt",
     [](const SigningKeys &k) { return k.stampedBefore; },
     [](const SigningKeys &k) {
       return Databases{Certs({&k.rootDer}), RevokedSigner(k, RevocationTime), Certs({&k.unrelatedDer})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA256_GUID}},
    {"RevokedSignerWithoutRevocationTime",
     [](const SigningKeys &k) { return k.stampedBefore; },
     [](const SigningKeys &k) {
       return Databases{Certs({&k.rootDer}),
                        SignatureList(EFI_CERT_X509_SHA256_GUID, {CertificateHashEntry(k.signerTbsSha256, EFI_TIME{})}),
                        Certs({&k.tsaRootDer})};
     },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA256_GUID}},
    // ---- certificate tables
    {"ReattachedSignatureStillVerifies",
     [](const SigningKeys &k) {
       return AttachCertificateTable(k.unsignedImage, sim::WrapPkcs7(authtest::SignaturesOf(k.signedImage)[0]));
     },
     [](const SigningKeys &k) { return Databases{Certs({&k.rootDer})}; },
     {EFI_SUCCESS, std::nullopt, std::nullopt}},
    {"LastEntryOverrunsTheDirectory",
     [](const SigningKeys &k) {
       Bytes table = sim::WrapPkcs7(authtest::SignaturesOf(k.signedImage)[0]);
       Bytes overrun = {0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};  // dwLength 0x100
       table.insert(table.end(), overrun.begin(), overrun.end());
       return AttachCertificateTable(k.unsignedImage, table);
     },
     [](const SigningKeys &k) { return Databases{Certs({&k.rootDer})}; },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA512_GUID}},
    {"EntryLengthNearFourGigabytes",
     [](const SigningKeys &k) {
       Bytes table = sim::WrapPkcs7(authtest::SignaturesOf(k.signedImage)[0]);
       Bytes huge = {0xF8, 0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x02, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
       table.insert(table.end(), huge.begin(), huge.end());
       return AttachCertificateTable(k.unsignedImage, table);
     },
     [](const SigningKeys &k) { return Databases{Certs({&k.rootDer})}; },
     {EFI_ACCESS_DENIED, SigFailed, EFI_CERT_SHA512_GUID}},
    {"UnknownEntryTypeIsSteppedOver",
     [](const SigningKeys &k) {
       Bytes table = {0x10, 0x00, 0x00, 0x00, 0x00, 0x02, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0};
       Bytes signature = sim::WrapPkcs7(authtest::SignaturesOf(k.signedImage)[0]);
       table.insert(table.end(), signature.begin(), signature.end());
       return AttachCertificateTable(k.unsignedImage, table);
     },
     [](const SigningKeys &k) { return Databases{Certs({&k.rootDer})}; },
     {EFI_SUCCESS, std::nullopt, std::nullopt}},
    {"SecurityDirectoryPastTheFile",
     [](const SigningKeys &k) {
       Bytes image = k.signedImage;
       image.resize(image.size() - 8);
       return image;
     },
     [](const SigningKeys &k) { return Databases{Certs({&k.rootDer})}; },
     {EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_UNTESTED, std::nullopt}},
    {"TeImageIsNotVerifiable",
     [](const SigningKeys &) {
       return sim::PeBuilder().Kind(sim::PeKind::Te).AddSection(".text", Bytes(0x200, 0xC3)).Build();
     },
     [](const SigningKeys &) { return Databases{}; },
     {EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_UNTESTED, std::nullopt}},
};

class VerdictTest : public ::testing::TestWithParam<VerdictCase> {
 protected:
  void SetUp() override {
    std::string why;
    keys_ = Keys(&why);
    if (keys_ == nullptr) GTEST_SKIP() << why;
  }
  const SigningKeys *keys_ = nullptr;
};

TEST_P(VerdictTest, DecisionAndRecord) {
  const VerdictCase &c = GetParam();
  Bytes image = c.image(*keys_);
  Databases dbs = c.databases(*keys_);
  Machine m;
  if (dbs.db) m.SetDatabase(u"db", *dbs.db);
  if (dbs.dbx) m.SetDatabase(u"dbx", *dbs.dbx);
  if (dbs.dbt) m.SetDatabase(u"dbt", *dbs.dbt);
  m.Start();
  m.EndOfDxe();
  m.Arm();
  EFI_DEVICE_PATH_PROTOCOL *file = m.FixedDiskFile();
  EXPECT_EQ(m.Authenticate(file, image), c.expected.status);
  std::vector<ExecutionRecord> records = m.Records();
  if (c.expected.status == EFI_SUCCESS) {
    EXPECT_TRUE(records.empty());
    return;
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].path, sim::dp::ToText(file));
  EXPECT_FALSE(records[0].name.empty());
  if (c.expected.action) {
    EXPECT_EQ(records[0].action, *c.expected.action);
  }
  if (c.expected.listType) {
    ASSERT_TRUE(records[0].hasList);
    EXPECT_EQ(sim::dp::GuidText(records[0].listType), sim::dp::GuidText(*c.expected.listType));
    // The digest recorded is the image's own, of the list's algorithm.
    unsigned index = GuidEqual(*c.expected.listType, EFI_CERT_SHA256_GUID)   ? 1
                     : GuidEqual(*c.expected.listType, EFI_CERT_SHA384_GUID) ? 2
                                                                             : 3;
    EXPECT_EQ(records[0].data, keys_->digest[index]);
  } else if (c.expected.action) {
    EXPECT_FALSE(records[0].hasList);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, VerdictTest, ::testing::ValuesIn(VerdictCases),
                         [](const auto &info) { return std::string(info.param.name); });

class VerificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    keys_ = Keys(&why);
    if (keys_ == nullptr) GTEST_SKIP() << why;
  }
  void Boot(Machine &m, bool withService = true) {
    m.Start(withService);
    m.EndOfDxe();
    m.Arm();
  }
  const SigningKeys *keys_ = nullptr;
};

TEST_F(VerificationTest, DbAuthorityNamesTheEntryThatVerified) {
  uint32_t offset = 0, size = 0;
  {
    Machine m;
    Bytes first = SignatureList(EFI_CERT_RSA2048_GUID, {Bytes(256, 1)});
    m.SetDatabase(u"db", Concat({first, Certs({&keys_->unrelatedDer, &keys_->rootDer})}));
    Boot(m);
    EXPECT_FALSE(m.DbAuthority(&offset, &size));
    ASSERT_EQ(m.Authenticate(m.FixedDiskFile(), keys_->signedImage), EFI_SUCCESS);
    ASSERT_TRUE(m.DbAuthority(&offset, &size));
    size_t unrelatedList = 28 + 16 + keys_->unrelatedDer.size();
    EXPECT_EQ(offset, first.size() + unrelatedList + 28);
    EXPECT_EQ(size, 16 + keys_->rootDer.size());
  }
  // An image allowed by its digest leaves the record as it was.
  Machine hashOnly;
  hashOnly.SetDatabase(u"db", SignatureList(EFI_CERT_SHA256_GUID, {keys_->digest[1]}));
  Boot(hashOnly);
  ASSERT_EQ(hashOnly.Authenticate(hashOnly.FixedDiskFile(), keys_->unsignedImage), EFI_SUCCESS);
  EXPECT_FALSE(hashOnly.DbAuthority(&offset, &size));
}

// A dbx that exists but cannot be read forbids everything; an absent one is
// empty.
TEST_F(VerificationTest, UnreadableDbxRefusesEveryImage) {
  static EFI_STATUS(EFIAPI * original)(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, void *) = nullptr;
  struct Failing {
    static EFI_STATUS EFIAPI GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                         void *data) {
      if (std::u16string_view(reinterpret_cast<const char16_t *>(name)) == u"dbx") return EFI_DEVICE_ERROR;
      return original(name, guid, attributes, size, data);
    }
  };
  for (bool unreadable : {false, true}) {
    SCOPED_TRACE(unreadable ? "unreadable" : "absent");
    Machine m;
    m.SetDatabase(u"db", Concat({Certs({&keys_->rootDer}), SignatureList(EFI_CERT_SHA256_GUID, {keys_->digest[1]})}));
    Boot(m);
    if (unreadable) {
      original = m.Platform().RuntimeServicesTable()->GetVariable;
      m.Platform().RuntimeServicesTable()->GetVariable = Failing::GetVariable;
    }
    EFI_STATUS expected = unreadable ? EFI_ACCESS_DENIED : EFI_SUCCESS;
    EXPECT_EQ(m.Authenticate(m.FixedDiskFile(u"\\signed.efi"), keys_->signedImage), expected);
    EXPECT_EQ(m.Authenticate(m.FixedDiskFile(u"\\unsigned.efi"), keys_->unsignedImage), expected);
    if (unreadable) m.Platform().RuntimeServicesTable()->GetVariable = original;
  }
}

TEST_F(VerificationTest, SecureBootOffAllowsEverythingAndRecordsNothing) {
  Machine m;
  m.SetSecureBoot(0);
  m.SetDatabase(u"dbx", SignatureList(EFI_CERT_SHA256_GUID, {keys_->digest[1]}));
  Boot(m);
  EXPECT_EQ(m.Authenticate(m.FixedDiskFile(), keys_->unsignedImage), EFI_SUCCESS);
  EXPECT_TRUE(m.Records().empty());
}

// Audit mode lets every image through and records each finding: the
// certificates a signature carries and each digest checked.
TEST_F(VerificationTest, AuditModeAllowsAndRecordsEachFinding) {
  struct AuditCase {
    const char *name;
    bool signedImage;
    bool hashInDbx;
    std::vector<std::pair<UINT32, EFI_GUID>> records;
  };
  const AuditCase cases[] = {
      {"Unsigned", false, false, {{9, EFI_CERT_SHA256_GUID}, {9, EFI_CERT_SHA384_GUID}, {9, EFI_CERT_SHA512_GUID}}},
      {"UnsignedSha256InDbx",
       false,
       true,
       {{12, EFI_CERT_SHA256_GUID}, {9, EFI_CERT_SHA384_GUID}, {9, EFI_CERT_SHA512_GUID}}},
      {"SignedByDbSigner",
       true,
       false,
       {{9, EFI_CERT_X509_GUID}, {9, EFI_CERT_SHA256_GUID}, {9, EFI_CERT_SHA384_GUID}, {9, EFI_CERT_SHA512_GUID}}},
  };
  for (const AuditCase &c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.SetSecureBoot(0);
    m.SetAuditMode(1);
    m.SetDatabase(u"db", Certs({&keys_->rootDer}));
    if (c.hashInDbx) m.SetDatabase(u"dbx", SignatureList(EFI_CERT_SHA256_GUID, {keys_->digest[1]}));
    Boot(m);
    EXPECT_EQ(m.Authenticate(m.FixedDiskFile(), c.signedImage ? keys_->signedImage : keys_->unsignedImage),
              EFI_SUCCESS);
    std::vector<ExecutionRecord> records = m.Records();
    ASSERT_EQ(records.size(), c.records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].action, c.records[i].first) << i;
      EXPECT_EQ(sim::dp::GuidText(records[i].listType), sim::dp::GuidText(c.records[i].second)) << i;
    }
    if (c.signedImage) {
      EXPECT_EQ(records[0].data, keys_->signerDer);
    }
  }
}

TEST_F(VerificationTest, SameRefusedImageTwiceGivesOneRecord) {
  Machine m;
  Boot(m);
  EFI_DEVICE_PATH_PROTOCOL *file = m.FixedDiskFile();
  EXPECT_EQ(m.Authenticate(file, keys_->unsignedImage), EFI_ACCESS_DENIED);
  EXPECT_EQ(m.Authenticate(file, keys_->unsignedImage), EFI_ACCESS_DENIED);
  EXPECT_EQ(m.Records().size(), 1u);
  // Another image under the same name has another digest: a second record.
  EXPECT_EQ(m.Authenticate(file, SampleImage(9)), EFI_ACCESS_DENIED);
  EXPECT_EQ(m.Records().size(), 2u);
}

TEST_F(VerificationTest, MissingSignatureServiceRefusesWithPolicyFailed) {
  Machine m;
  Boot(m, false);
  EXPECT_EQ(m.Authenticate(m.FixedDiskFile(), keys_->signedImage), EFI_ACCESS_DENIED);
  std::vector<ExecutionRecord> records = m.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].action, 13u);
  EXPECT_FALSE(records[0].hasList);
}

// Firmware images skip verification; every other origin is verified.
TEST_F(VerificationTest, OnlyFirmwareOriginSkipsVerification) {
  Machine m;
  Boot(m);
  EXPECT_EQ(m.Authenticate(m.EmbeddedRom(), keys_->unsignedImage), EFI_SUCCESS);
  EXPECT_EQ(m.Authenticate(m.LoadFileImage(false), keys_->unsignedImage), EFI_SUCCESS);
  for (EFI_DEVICE_PATH_PROTOCOL *path : {m.AddInRom(), m.UsbStickFile(), m.NetworkImage(), m.NoBlockIoFile()}) {
    EXPECT_EQ(m.Authenticate(path, keys_->unsignedImage), EFI_ACCESS_DENIED) << sim::dp::ToText(path);
  }
}

TEST(EfiTimeToSeconds, ConvertsValidTimesAndRefusesTheRest) {
  struct TimeCase {
    EFI_TIME time;
    EFI_STATUS status;
    UINT64 seconds;
  };
  auto t = [](UINT16 y, UINT8 mo, UINT8 d, UINT8 h, UINT8 mi, UINT8 s) {
    EFI_TIME time{};
    time.Year = y;
    time.Month = mo;
    time.Day = d;
    time.Hour = h;
    time.Minute = mi;
    time.Second = s;
    time.TimeZone = 60;  // ignored
    return time;
  };
  const TimeCase cases[] = {
      {t(1970, 1, 1, 0, 0, 0), EFI_SUCCESS, 0},
      {t(2023, 11, 14, 22, 13, 20), EFI_SUCCESS, 1700000000},
      {t(2000, 3, 1, 0, 0, 0), EFI_SUCCESS, 951868800},   // 2000 is a leap year
      {t(2100, 3, 1, 0, 0, 0), EFI_SUCCESS, 4107542400},  // 2100 is not
      {t(2024, 2, 29, 23, 59, 60), EFI_SUCCESS, 1709251200},
      {t(1969, 12, 31, 0, 0, 0), EFI_INVALID_PARAMETER, 0},
      {t(2020, 13, 1, 0, 0, 0), EFI_INVALID_PARAMETER, 0},
      {t(2020, 0, 1, 0, 0, 0), EFI_INVALID_PARAMETER, 0},
      {t(2020, 1, 0, 0, 0, 0), EFI_INVALID_PARAMETER, 0},
      {t(2020, 1, 32, 0, 0, 0), EFI_INVALID_PARAMETER, 0},
      {t(2020, 1, 1, 24, 0, 0), EFI_INVALID_PARAMETER, 0},
      {t(2020, 1, 1, 0, 60, 0), EFI_INVALID_PARAMETER, 0},
      {t(2020, 1, 1, 0, 0, 61), EFI_INVALID_PARAMETER, 0},
  };
  for (const TimeCase &c : cases) {
    UINT64 seconds = 12345;
    EXPECT_EQ(imageauth::EfiTimeToSeconds(&c.time, &seconds), c.status) << c.time.Year << "-" << int(c.time.Month);
    EXPECT_EQ(seconds, c.seconds) << c.time.Year << "-" << int(c.time.Month);
  }
}

}  // namespace
}  // namespace decisions_test
