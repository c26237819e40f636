// The boot reports as text for people and as one JSON document for tools;
// both carry the same facts.
#pragma once

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <vector>

#include "boot_report.h"

namespace bootsim {

struct RunHeader {
  std::string scenario;  // the file, or a name for the built-in platform
  std::string nvram;     // "" without --nvram
};

void PrintBootText(std::ostream &out, const BootReport &report, unsigned totalBoots);
nlohmann::json BootToJson(const BootReport &report);
// {"scenario": ..., "nvram": ..., "exit_status": ..., "boots": [...]}
nlohmann::json RunToJson(const RunHeader &header, const std::vector<BootReport> &reports, int exitStatus);

// "returned" -> "BdsEntry returned with nothing booted", and so on.
std::string DescribeEnd(const BootEndReport &end);

}  // namespace bootsim
