// bgpack: writes a BIOS Guard update package from a small TOML description,
// each block signed with the validation model's test key (or --key).
//
//   bgpack update.toml -o update.bin
//
//   kind = "f"                 # 'a'..'e' ordered by the selection list, 'f' every module
//   selection = "00010000"     # optional hex text; default: rank = line number
//   [[module]]
//   type = 1
//   name = "BIOS"
//   count = 2                  # optional; default the number of blocks
//   [[module.block]]
//   [[module.block.op]]
//   erase = 0x800000           # the 4 KiB block at that flash address
//   [[module.block.op]]
//   write = 0x800000           # with fill + length, hex = "01 02", or file = "data.bin"
//   fill = 0x5A
//   length = 4096
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <toml++/toml.h>

#include "sim/image/bios_guard_package.h"

namespace {

using sim::image::BiosGuardBlockSpec;
using sim::image::BiosGuardModuleSpec;
using sim::image::BiosGuardOp;
using sim::image::BiosGuardPackageSpec;

// Ends the program with status 2. Being noreturn, it lets callers use a checked value straight
// after the call and lets OpData end without a return statement.
[[noreturn]] void Fail(const std::string &what) {
  fmt::print(stderr, "bgpack: {}\n", what);
  std::exit(2);
}

// Reads the number as a signed 64-bit value so that negative and oversized input is seen before it
// is narrowed. The where text is the path to the table, giving messages such as
// "module[0].block[1].op[0].write: expected an integer".
uint32_t U32(const toml::table &t, const char *key, const std::string &where) {
  auto v = t[key].value<int64_t>();
  if (!v || *v < 0 || *v > 0xFFFFFFFF) Fail(fmt::format("{}.{}: expected an integer 0..0xFFFFFFFF", where, key));
  return static_cast<uint32_t>(*v);
}

// The sources are tried in the order hex, file, fill, and the first one present wins; the other
// keys are then ignored.
std::vector<uint8_t> OpData(const toml::table &t, const std::string &where, const std::string &base) {
  if (auto hex = t["hex"].value<std::string>()) {
    std::vector<uint8_t> out;
    // White space is removed before pairing, so "01 02" becomes "0102" and yields the bytes 1 and
    // 2. The parity check therefore counts digits, not characters of the original text.
    std::string digits;
    for (char c : *hex)
      if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    if (digits.size() % 2 != 0) Fail(where + ".hex: an odd number of digits");
    for (size_t i = 0; i < digits.size(); i += 2)
      out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
  }
  if (auto file = t["file"].value<std::string>()) {
    // A relative name is resolved against the directory of the description, not the working
    // directory; an absolute name replaces the base.
    std::ifstream in(std::filesystem::path(base) / *file, std::ios::binary);
    if (!in) Fail(fmt::format("{}.file: cannot read {}", where, *file));
    // Stream buffer iterators copy raw bytes. Formatted extraction would skip those that look like
    // white space.
    return {std::istreambuf_iterator<char>(in), {}};
  }
  if (t.contains("fill"))
    return std::vector<uint8_t>(U32(t, "length", where), static_cast<uint8_t>(U32(t, "fill", where)));
  Fail(where + ": a write needs hex, file or fill and length");
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Writes a BIOS Guard update package from a description"};
  std::string input, output, key = sim::image::kBiosGuardTestKey;
  app.add_option("description", input, "TOML description")->required();
  app.add_option("-o,--output", output, "package file")->required();
  app.add_option("--key", key, "signing key of the validation service");
  // On bad arguments or a help request this macro returns from main with CLI11's own exit code.
  CLI11_PARSE(app, argc, argv);

  toml::table root;
  try {
    root = toml::parse_file(input);
  } catch (const toml::parse_error &e) {
    Fail(fmt::format("{}: {}", input, e.description()));
  }
  // Empty when the description is named without a directory, in which case data files are looked
  // up in the working directory.
  const std::string base = std::filesystem::path(input).parent_path().string();
  BiosGuardPackageSpec spec;
  spec.key = key;
  std::string kind = root["kind"].value_or(std::string("f"));
  if (kind.size() != 1) Fail("kind: one letter");
  spec.kind = kind[0];
  // Assigned only when the key is present, so that the default of the package spec stays in force
  // otherwise.
  if (auto s = root["selection"].value<std::string>()) spec.selection = *s;
  if (const toml::array *modules = root["module"].as_array()) {
    for (size_t i = 0; i < modules->size(); ++i) {
      // Null when the array element is not a table. The path for messages is built first so that
      // the error can name the element.
      const toml::table *m = (*modules)[i].as_table();
      const std::string mw = fmt::format("module[{}]", i);
      if (!m) Fail(mw + ": expected a table");
      BiosGuardModuleSpec module;
      module.type = static_cast<int>(U32(*m, "type", mw));
      module.name = (*m)["name"].value_or(std::string());
      if (module.name.empty() || module.name.find(' ') != std::string::npos) Fail(mw + ".name: one word");
      // An absent count must leave the field untouched, because the default depends on the number
      // of blocks, which are read further down.
      if (m->contains("count")) module.count = U32(*m, "count", mw);
      if (const toml::array *blocks = (*m)["block"].as_array()) {
        for (size_t j = 0; j < blocks->size(); ++j) {
          const std::string bw = fmt::format("{}.block[{}]", mw, j);
          BiosGuardBlockSpec block;
          const toml::table *b = (*blocks)[j].as_table();
          if (!b) Fail(bw + ": expected a table");
          if (const toml::array *ops = (*b)["op"].as_array()) {
            for (size_t k = 0; k < ops->size(); ++k) {
              const std::string ow = fmt::format("{}.op[{}]", bw, k);
              const toml::table *o = (*ops)[k].as_table();
              if (!o) Fail(ow + ": expected a table");
              BiosGuardOp op;
              // Erase is looked at first, so an operation with both keys becomes an erase and its
              // write data is ignored.
              if (o->contains("erase")) {
                op.operation = sim::image::kBiosGuardErase;
                op.address = U32(*o, "erase", ow);
              } else if (o->contains("write")) {
                // The operation field keeps the default of BiosGuardOp here; only the erase branch
                // sets it.
                op.address = U32(*o, "write", ow);
                op.data = OpData(*o, ow, base);
              } else {
                Fail(ow + ": erase or write");
              }
              block.ops.push_back(std::move(op));
            }
          }
          module.blocks.push_back(std::move(block));
        }
      }
      spec.modules.push_back(std::move(module));
    }
  }
  std::vector<uint8_t> package = sim::image::BuildBiosGuardPackage(spec);
  // Opening truncates the file, so it happens after the description has been accepted and the
  // package built. An error before this point leaves an existing output as it was.
  std::ofstream out(output, std::ios::binary);
  out.write(reinterpret_cast<const char *>(package.data()), static_cast<std::streamsize>(package.size()));
  // A failed open also leaves the stream in a failed state and makes the write do nothing, so this
  // one test covers both.
  if (!out) Fail("cannot write " + output);
  fmt::print("{}: {} bytes, {} modules\n", output, package.size(), spec.modules.size());
  return 0;
}
