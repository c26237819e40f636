// BIOS Guard update packages for the host: built from a small description,
// each block signed with the validation model's test key, and the block
// walk the validation model and the tools read a package by.
//
// What a block's script means to the BIOS Guard model of this platform
// (sim/components/bios_guard_platform.h): a list of 16-byte records
//   UINT32 operation (1: erase the 4 KB block at the address, 2: write),
//   UINT32 flash address (linear), UINT32 offset in the block's data,
//   UINT32 length (writes only).
// The keyed digest: the first 32 bytes of a block's signature area are
// HMAC-SHA256(test key, text part || header, script and data of the block).
//
//   sim::image::BiosGuardPackageSpec spec;
//   spec.modules = {{.type = 1, .name = "BIOS", .blocks = {{.ops = {{2, 0x1000, bytes}}}}}};
//   std::vector<uint8_t> package = sim::image::BuildBiosGuardPackage(spec);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::image {

inline constexpr uint32_t kBiosGuardErase = 1;
inline constexpr uint32_t kBiosGuardWrite = 2;
inline constexpr size_t kBiosGuardScriptRecord = 16;
inline constexpr size_t kBiosGuardDigestSize = 32;
inline constexpr char kBiosGuardTestKey[] = "zynboot BIOS Guard update test key";

struct BiosGuardOp {
  uint32_t operation = kBiosGuardWrite;
  uint32_t address = 0;
  std::vector<uint8_t> data;  // writes; an erase takes none
};

struct BiosGuardBlockSpec {
  std::vector<BiosGuardOp> ops;
};

struct BiosGuardModuleSpec {
  int type = 1;
  std::string name;
  std::vector<BiosGuardBlockSpec> blocks;
  std::optional<unsigned> count;  // the line's block count; the number of blocks without one
};

struct BiosGuardPackageSpec {
  char kind = 'f';
  // Hexadecimal text of the selection list; empty: one pair (0, line number)
  // per module, in line order.
  std::optional<std::string> selection;
  std::vector<BiosGuardModuleSpec> modules;
  std::string key = kBiosGuardTestKey;
};

std::vector<uint8_t> BuildBiosGuardPackage(const BiosGuardPackageSpec &spec);

std::array<uint8_t, kBiosGuardDigestSize> BiosGuardBlockDigest(std::span<const uint8_t> text,
                                                               std::span<const uint8_t> body, const std::string &key);

// One block of a package, as offsets into it.
struct BiosGuardBlockView {
  size_t start;       // header
  size_t bodyLength;  // header, script and data
  size_t script, scriptLength, data, dataLength, signature;
};
// The text length and the blocks, walked to the image's end; nullopt when a
// length points outside the image or the blocks do not end exactly there.
struct BiosGuardPackageView {
  size_t textLength;
  std::vector<BiosGuardBlockView> blocks;
};
std::optional<BiosGuardPackageView> ReadBiosGuardPackage(std::span<const uint8_t> package);

}  // namespace sim::image
