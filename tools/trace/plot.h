// velarv-trace plot: the timeline of a trace as an SVG page of A4 width.
#pragma once

#include "analysis.h"

#include <string>
#include <vector>

namespace tracetool {

std::string PlotSvg(const std::vector<std::string>& files, const trace::ReaderStats& stats,
                    const Analysis& analysis);

} // namespace tracetool
