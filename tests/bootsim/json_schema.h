// docs/bootsim-json.md read as a schema: per "## name" section, the keys
// its table documents, which are optional ("only when ...") and which
// enumerate their values ("one of `a`, `b`"). The output tests check every
// JSON object bootsim prints against its section.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>

namespace bootsim_test {

struct DocumentedKey {
  bool optional = false;                        // "only when ..."
  std::optional<std::set<std::string>> values;  // "one of `a`, `b`"
};
using Section = std::map<std::string, DocumentedKey>;

// "## boot: image load" -> its table rows.
std::map<std::string, Section> ReadSchema();

// Every key of `object` is documented in section `name`, with a documented
// value where the section lists them, and every key not marked optional is
// there.
void CheckObject(const std::map<std::string, Section> &schema, const std::string &name, const nlohmann::json &object);

}  // namespace bootsim_test
