// One image whose Authenticode digest is in dbx, with Secure Boot on and
// audit mode off, among random db, dbx and dbt contents and a random
// certificate table: whatever else the databases hold, and however
// malformed, the image must never be allowed.
//
// The databases are made of framed lists, so that the forbidden list always
// starts where the walk of dbx would look for a list: every list before it
// either has its exact size (the walk goes on to the next one) or a size
// that is plainly wrong (below a list header, or past the variable), which
// makes the dbx unreadable and must refuse too.
//
// Input: a header byte (algorithm and place of the forbidden digest), a
// 16-bit certificate table size and the table, then list records until the
// input ends: a selector byte (bits 0-1 database, bits 2-3 framing, bits 4-7
// list type), a header-size byte, a 16-bit entry size, an entry count byte
// and, per entry, a byte that either asks for one of the image's own
// digests or for that many bytes of the input as the entry data.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "tools/imageauth_harness/image_digest.h"
#include "verification_host.h"

namespace {

using Bytes = std::vector<uint8_t>;

class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  Bytes Take(size_t count) {
    count = std::min(count, size_ - std::min(at_, size_));
    Bytes out(data_ + at_, data_ + at_ + count);
    at_ += count;
    return out;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

struct ListType {
  const EFI_GUID *type;
  int digestIndex;     // the image digest an entry may hold; -1 for none
  size_t naturalData;  // entry data size a well-formed list has; 0 when free
};

const ListType ListTypes[] = {
    {&EFI_CERT_X509_GUID, -1, 0},         {&EFI_CERT_SHA1_GUID, 0, 20},         {&EFI_CERT_SHA224_GUID, -1, 28},
    {&EFI_CERT_SHA256_GUID, 1, 32},       {&EFI_CERT_SHA384_GUID, 2, 48},       {&EFI_CERT_SHA512_GUID, 3, 64},
    {&EFI_CERT_X509_SHA256_GUID, -1, 48}, {&EFI_CERT_X509_SHA384_GUID, -1, 64}, {&EFI_CERT_X509_SHA512_GUID, -1, 80},
    {&EFI_CERT_RSA2048_GUID, -1, 256},    {&EFI_CERT_TYPE_PKCS7_GUID, -1, 0},
};

// How a list states its own size.
enum Framing : uint8_t { Exact = 0, ExactRawEntrySize = 1, BelowHeader = 2, PastTheVariable = 3 };

struct List {
  Bytes bytes;
  Framing framing;
  uint8_t extra;
};

Bytes ListBytes(const EFI_GUID &type, uint32_t headerSize, uint32_t entrySize, const std::vector<Bytes> &entries) {
  EFI_SIGNATURE_LIST header{type, 0, headerSize, entrySize};
  Bytes out(sizeof(header) + headerSize, 0);
  for (const Bytes &data : entries) {
    Bytes entry(EFI_SIGNATURE_DATA_HEADER_SIZE, 0x5A);  // owner
    entry.insert(entry.end(), data.begin(), data.end());
    entry.resize(entrySize, 0);  // cut or padded to the size the list states
    out.insert(out.end(), entry.begin(), entry.end());
  }
  header.SignatureListSize = static_cast<uint32_t>(out.size());
  std::memcpy(out.data(), &header, sizeof(header));
  return out;
}

// The lists of one variable, each size stated as its framing says.
Bytes Serialize(const std::vector<List> &lists) {
  Bytes out;
  std::vector<std::pair<size_t, uint8_t>> pastTheEnd;
  for (const List &list : lists) {
    size_t at = out.size();
    out.insert(out.end(), list.bytes.begin(), list.bytes.end());
    if (list.framing == BelowHeader) {
      uint32_t below = list.extra % sizeof(EFI_SIGNATURE_LIST);
      std::memcpy(out.data() + at + offsetof(EFI_SIGNATURE_LIST, SignatureListSize), &below, 4);
    } else if (list.framing == PastTheVariable) {
      pastTheEnd.emplace_back(at, list.extra);
    }
  }
  for (auto [at, extra] : pastTheEnd) {
    uint32_t past = static_cast<uint32_t>(out.size() - at + 1 + extra);
    std::memcpy(out.data() + at + offsetof(EFI_SIGNATURE_LIST, SignatureListSize), &past, 4);
  }
  return out;
}

const std::array<Bytes, 4> &ImageDigests(const Bytes &image) {
  static std::array<Bytes, 4> digests;
  static Bytes of;
  if (of != image) {
    of = image;
    for (unsigned i = 0; i < 4; ++i) digests[i] = imageauth_harness::ComputeImageDigest(image, i).digest;
  }
  return digests;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace fuzzhost;
  Input in(data, size);
  uint8_t header = in.Byte();
  Bytes table = in.Take(in.U16());
  Bytes image = WithCertificateTable(table.data(), table.size());
  const std::array<Bytes, 4> &digests = ImageDigests(image);
  // The certificate table is not part of the digest, so every image made
  // here has the digests of the base image; one that cannot be hashed at all
  // is refused anyway.
  if (digests[1].empty()) return 0;

  std::vector<List> lists[3];
  while (!in.Empty() && lists[0].size() + lists[1].size() + lists[2].size() < 48) {
    uint8_t selector = in.Byte();
    const ListType &type = ListTypes[(selector >> 4) % std::size(ListTypes)];
    auto framing = static_cast<Framing>((selector >> 2) & 3);
    uint8_t headerByte = in.Byte();
    uint32_t headerSize = headerByte < 224 ? 0 : headerByte - 224;
    uint16_t rawEntrySize = in.U16();
    uint8_t count = in.Byte() % 5;
    std::vector<Bytes> entries;
    size_t natural = type.naturalData;
    for (uint8_t i = 0; i < count; ++i) {
      uint8_t what = in.Byte();
      if (type.digestIndex >= 0 && (what & 0x80) != 0) {
        entries.push_back(digests[type.digestIndex]);
      } else {
        entries.push_back(in.Take(what & 0x7F));
        if (natural == 0) natural = entries.back().size();
      }
    }
    uint32_t entrySize =
        framing == ExactRawEntrySize ? rawEntrySize : static_cast<uint32_t>(EFI_SIGNATURE_DATA_HEADER_SIZE + natural);
    lists[(selector & 3) % 3].push_back(
        List{ListBytes(*type.type, headerSize, entrySize, entries), framing, static_cast<uint8_t>(in.Byte())});
  }

  // The forbidden digest, among decoys, at a place the header chooses.
  static const EFI_GUID *const ForbiddenTypes[] = {&EFI_CERT_SHA256_GUID, &EFI_CERT_SHA384_GUID, &EFI_CERT_SHA512_GUID};
  unsigned algorithm = header % 3;
  const Bytes &forbidden = digests[algorithm + 1];
  std::vector<Bytes> entries;
  unsigned decoys = (header >> 2) & 3;
  for (unsigned i = 0; i < decoys; ++i) entries.emplace_back(forbidden.size(), static_cast<uint8_t>(0x30 + i));
  entries.insert(entries.begin() + ((header >> 4) % (decoys + 1)), forbidden);
  List revocation{ListBytes(*ForbiddenTypes[algorithm], 0,
                            static_cast<uint32_t>(EFI_SIGNATURE_DATA_HEADER_SIZE + forbidden.size()), entries),
                  Exact, 0};
  std::vector<List> &dbx = lists[1];
  dbx.insert(dbx.begin() + (header >> 6) % (dbx.size() + 1), revocation);

  Variables &variables = TheVariables();
  variables = {};
  const char16_t *names[3] = {u"db", u"dbx", u"dbt"};
  for (int i = 0; i < 3; ++i) {
    if (!lists[i].empty()) variables.values[names[i]] = Serialize(lists[i]);
  }
  if (VerifyOnce(image) == EFI_SUCCESS) __builtin_trap();  // the forbidden image was allowed
  return 0;
}
