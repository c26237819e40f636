/*
 * Turns the tables of a Markdown page into per-section key rules and holds JSON objects against
 * them. ReadSchema builds the map once from the source tree, and CheckObject then looks up one
 * section by name for each object. Findings are reported as gtest failures, so CheckObject has to
 * run inside a test.
 */
#include "json_schema.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace bootsim_test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Ticks are taken in pairs: "`a`, `b`" gives a and b, and a last tick without a partner ends the
// scan.
std::vector<std::string> Backticked(const std::string &text) {
  std::vector<std::string> out;
  for (size_t at = text.find('`'); at != std::string::npos; at = text.find('`', at)) {
    size_t end = text.find('`', at + 1);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return out;
}

}  // namespace

// A page that cannot be opened gives an empty map, not an error, so callers should check the size.
std::map<std::string, Section> ReadSchema() {
  std::ifstream in(fs::path(ZYN_SOURCE_DIR) / "docs" / "bootsim-json.md");
  std::map<std::string, Section> sections;
  std::string line, current;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) current = line.substr(3);
    if (line.rfind("| `", 0) != 0 || current.empty()) continue;
    std::vector<std::string> cells;
    // Dropping the leading pipe makes cells[0] the key and cells[2] the meaning; a pipe inside a
    // cell would shift them.
    std::stringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
    if (cells.size() < 3) continue;
    const std::string key = Backticked(cells[0]).at(0);
    const std::string meaning = cells[2];
    DocumentedKey documented;
    documented.optional = meaning.find("only when") == 1;  // the cell starts with it
    if (size_t oneOf = meaning.find("one of "); oneOf != std::string::npos) {
      std::string list = meaning.substr(oneOf + 7);
      // Cuts at the first colon after the last backtick, so a colon inside a value does not end
      // the list. Any backticked text after "one of " therefore counts as a value.
      list = list.substr(0, list.find_first_of(":", list.rfind('`')));
      auto values = Backticked(list);
      documented.values = std::set<std::string>(values.begin(), values.end());
    }
    sections[current][key] = documented;
  }
  return sections;
}

namespace {
// Strings lose their JSON quotes to match the page's backticked text; other values are dumped, so
// 3 becomes "3" and null "null".
std::string ValueText(const json &v) { return v.is_string() ? v.get<std::string>() : v.dump(); }
}  // namespace

void CheckObject(const std::map<std::string, Section> &schema, const std::string &name, const json &object) {
  SCOPED_TRACE(name);
  auto it = schema.find(name);
  ASSERT_NE(it, schema.end()) << "no section for " << name;
  ASSERT_TRUE(object.is_object()) << object.dump();
  for (const auto &[key, value] : object.items()) {
    auto documented = it->second.find(key);
    if (documented == it->second.end()) {
      ADD_FAILURE() << "undocumented key " << key;
      continue;
    }
    if (!documented->second.values) continue;
    // A scalar is wrapped as a one-element array so that arrays are checked element by element; an
    // empty array passes.
    for (const json &v : value.is_array() ? value : json::array({value}))
      EXPECT_TRUE(documented->second.values->count(ValueText(v))) << key << " = " << ValueText(v);
  }
  for (const auto &[key, documented] : it->second) {
    if (!documented.optional) {
      EXPECT_TRUE(object.contains(key)) << "missing " << key;
    }
  }
}

}  // namespace bootsim_test
