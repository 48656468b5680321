// velarv-trace summary: the sessions of a trace as text for a person.
#pragma once

#include "analysis.h"

#include <cstdio>
#include <string>
#include <vector>

namespace tracetool {

// "FILE:LINE" of a source line, the file named as it was given.
std::string Where(const std::vector<std::string>& files, const trace::SourceLine& at);

// One session, as soon as it has ended.
void PrintSession(std::FILE* out, const std::vector<std::string>& files, const Session& s);
// The counts of all lines and records, after the sessions.
void PrintTotals(std::FILE* out, const trace::ReaderStats& stats, std::size_t sessions);
// The sessions the analysis kept, then the totals.
void PrintSummary(std::FILE* out, const std::vector<std::string>& files,
                  const trace::ReaderStats& stats, const Analysis& analysis);

} // namespace tracetool
