/*
 * Builds update packages and splits them back into blocks. A package is a text part that starts
 * with its own length, followed by blocks of header, script, data and signature area. The builder
 * finishes the text first, since each block's digest covers it, then lets BlockBody serialize a
 * block, signs the result and appends both. The reader goes the other way, finding the blocks by
 * their length fields alone and returning offsets instead of copies.
 */
#include "sim/image/bios_guard_package.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <fmt/format.h>

#include "zynboot/bios_guard_update.h"

namespace sim::image {

namespace {

namespace pkg = bios_guard_package;

void Put32(std::vector<uint8_t> &out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Little-endian, the inverse of Put32; the caller makes sure that four bytes exist at `at`. The
// top byte is cast before the shift because a value of 0x80 or more would not fit a signed int.
uint32_t Get32(std::span<const uint8_t> in, size_t at) {
  return in[at] | in[at + 1] << 8 | in[at + 2] << 16 | static_cast<uint32_t>(in[at + 3]) << 24;
}

// Records and payloads are gathered separately, as the script precedes the data in the block.
std::vector<uint8_t> BlockBody(const BiosGuardBlockSpec &block) {
  std::vector<uint8_t> script, data;
  for (const BiosGuardOp &op : block.ops) {
    std::vector<uint8_t> record(kBiosGuardScriptRecord);
    Put32(record, 0, op.operation);
    Put32(record, 4, op.address);
    // The size before this payload is appended is its offset: writes of 16 and 8 bytes get offsets
    // 0 and 16. An operation without data records length 0.
    Put32(record, 8, static_cast<uint32_t>(data.size()));
    Put32(record, 12, static_cast<uint32_t>(op.data.size()));
    script.insert(script.end(), record.begin(), record.end());
    data.insert(data.end(), op.data.begin(), op.data.end());
  }
  std::vector<uint8_t> body(pkg::BlockHeaderSize);
  Put32(body, 0, 0x00000001);  // header version: nonzero, as BIOS Guard overwrites it with its status
  Put32(body, pkg::ScriptSizeOffset, static_cast<uint32_t>(script.size()));
  Put32(body, pkg::DataSizeOffset, static_cast<uint32_t>(data.size()));
  body.insert(body.end(), script.begin(), script.end());
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

}  // namespace

// Covering the text as well ties a block to its package: changing one byte of the text changes the
// digests of all its blocks.
std::array<uint8_t, kBiosGuardDigestSize> BiosGuardBlockDigest(std::span<const uint8_t> text,
                                                               std::span<const uint8_t> body, const std::string &key) {
  std::array<uint8_t, kBiosGuardDigestSize> out{};
  std::vector<uint8_t> message(text.begin(), text.end());
  message.insert(message.end(), body.begin(), body.end());
  unsigned length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(), &length);
  return out;
}

std::vector<uint8_t> BuildBiosGuardPackage(const BiosGuardPackageSpec &spec) {
  std::string selection;
  if (spec.selection) {
    selection = *spec.selection;
  } else {
    // Two bytes in hexadecimal per module: three modules give "000000010002", and index 10 gives
    // "000A".
    for (size_t i = 0; i < spec.modules.size(); ++i) selection += fmt::format("00{:02X}", i);
  }
  std::string lines;
  for (const BiosGuardModuleSpec &m : spec.modules)
    lines += fmt::format("{} {} {} blocks\r\n", m.type, m.name, m.count.value_or(m.blocks.size()));
  std::vector<uint8_t> text(pkg::SelectionListOffset);
  std::copy(std::begin(pkg::Signature), std::end(pkg::Signature), text.begin() + pkg::SignatureOffset);
  text[pkg::KindOffset] = static_cast<uint8_t>(spec.kind);
  std::copy_n(pkg::Configuration, pkg::ConfigurationLength, text.begin() + pkg::ConfigurationOffset);
  text.insert(text.end(), selection.begin(), selection.end());
  text.push_back('\r');
  text.push_back('\n');
  text.insert(text.end(), lines.begin(), lines.end());
  // The length counts the whole text part, this field included. It has to be in place before the
  // digests below are taken.
  Put32(text, 0, static_cast<uint32_t>(text.size()));

  std::vector<uint8_t> out = text;
  for (const BiosGuardModuleSpec &m : spec.modules) {
    for (const BiosGuardBlockSpec &b : m.blocks) {
      std::vector<uint8_t> body = BlockBody(b);
      auto digest = BiosGuardBlockDigest(text, body, spec.key);
      out.insert(out.end(), body.begin(), body.end());
      std::vector<uint8_t> signature(pkg::SignatureBlockSize);
      std::copy(digest.begin(), digest.end(), signature.begin());
      out.insert(out.end(), signature.begin(), signature.end());
    }
  }
  return out;
}

std::optional<BiosGuardPackageView> ReadBiosGuardPackage(std::span<const uint8_t> package) {
  if (package.size() < pkg::SelectionListOffset) return std::nullopt;
  BiosGuardPackageView view;
  // A larger stated length is cut to the limit, and the blocks are then looked for from there.
  view.textLength = std::min<uint32_t>(Get32(package, 0), pkg::TextLengthLimit);
  if (view.textLength > package.size()) return std::nullopt;
  size_t at = view.textLength;
  while (at < package.size()) {
    const size_t left = package.size() - at;
    if (left < pkg::BlockOverhead) return std::nullopt;
    const uint64_t script = Get32(package, at + pkg::ScriptSizeOffset);
    const uint64_t data = Get32(package, at + pkg::DataSizeOffset);
    // Both lengths are held in 64 bits, so 0x80000000 + 0x80000000 does not wrap to 0 and pass.
    // The subtraction cannot go below zero after the check on `left`.
    if (script + data > left - pkg::BlockOverhead) return std::nullopt;
    BiosGuardBlockView b;
    b.start = at;
    b.script = at + pkg::BlockHeaderSize;
    b.scriptLength = script;
    b.data = b.script + script;
    b.dataLength = data;
    b.bodyLength = pkg::BlockHeaderSize + script + data;
    b.signature = at + b.bodyLength;
    view.blocks.push_back(b);
    // Moves on by at least the header and signature sizes, so the loop ends even with empty
    // blocks. A package that is only text yields no blocks.
    at = b.signature + pkg::SignatureBlockSize;
  }
  return view;
}

}  // namespace sim::image
