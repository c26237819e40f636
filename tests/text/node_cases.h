// One realistic node of every kind with its own text form, built from the
// UEFI records, with the text expected in each display mode.
#pragma once

#include <string>
#include <vector>

namespace text_test {

struct NodeCase {
  std::string kind;           // keyword of the text form
  std::vector<uint8_t> path;  // the node followed by the end-entire node
  std::string full;           // DisplayOnly FALSE, AllowShortcuts TRUE
  std::string displayOnly;    // DisplayOnly TRUE; empty when the same as full
  std::string noShortcuts;    // AllowShortcuts FALSE; empty when the same as full
};

std::vector<NodeCase> NodeCases();

}  // namespace text_test
