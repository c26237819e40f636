// `bootsim boot --html FILE`: one self-contained page for a run, every boot
// on it, built from the same BootReport the text and JSON come from. No
// network, no external script, font or style: inline CSS and SVG, and a
// line of script that only says the page has loaded.
//
// The page is a table of sections (kSections in html_page.cpp), each a
// function from a BootReport to HTML; a new report field gets a row there,
// or a line in the section it belongs to.
#pragma once

#include <ostream>
#include <vector>

#include "boot_output.h"
#include "boot_report.h"

namespace bootsim {

void WriteHtmlPage(std::ostream &out, const RunHeader &header, const std::vector<BootReport> &reports, int exitStatus);

}  // namespace bootsim
