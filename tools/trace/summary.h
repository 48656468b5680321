// velarv-trace summary: the sessions of a trace as text for a person.
#pragma once

#include "analysis.h"

#include <cstdio>
#include <string>
#include <vector>

namespace tracetool {

// "FILE:LINE" of a source line, the file named as it was given.
std::string Where(const std::vector<std::string>& files, const trace::SourceLine& at);

void PrintSummary(std::FILE* out, const std::vector<std::string>& files,
                  const trace::ReaderStats& stats, const Analysis& analysis);

} // namespace tracetool
