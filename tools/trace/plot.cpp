/*
 * Draws a trace's timeline as one SVG page: a title block, records per bar in both directions,
 * latency per bar, one row of marks per anomaly kind, and a time axis with dashed session starts.
 * PlotSvg merges the Timeline's slices into at most kMaxBars bars, takes the largest counts as
 * scales, then lays out the panels from the top and draws them through one SvgWriter, whose Finish
 * gives the returned text. NiceStep spaces the grid lines and ticks, and KindColour gives a kind
 * the same colour in its row label and its marks.
 */
#include "plot.h"

#include "svg_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace tracetool {

namespace {

using trace::EventKind;

constexpr double kWidth = 794; // A4 at 96 pixels per inch
// Labels are drawn right-aligned at kLeft - 6, so they use this margin; the plot is 794 - 130 - 24
// = 640 px wide.
constexpr double kLeft = 130;
constexpr double kRight = 24;
constexpr double kPlotWidth = kWidth - kLeft - kRight;
// Bar count cap; across 640 px it keeps each bar at least about 1.9 px wide.
constexpr int kMaxBars = 340;

const char* const kHostColour = "#2b6cb0";
const char* const kDeviceColour = "#dd6b20";

// A bar is the slices under it added up.
using Bar = Timeline::Slice;

// Output longer than 63 characters is cut by snprintf.
std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// A step of 1, 2 or 5 times a power of ten that cuts `span` into about `parts`.
double NiceStep(double span, int parts) {
    if (span <= 0)
        return 1;
    const double raw = span / parts;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    // The first of 1, 2 and 5 times the power that reaches raw wins: span 730 in 4 parts gives raw
    // 182.5, power 100, step 200.
    for (double m : {1.0, 2.0, 5.0}) {
        if (m * power >= raw)
            return m * power;
    }
    // Reached when raw is above 5 × power, as raw 7 with power 1, which gives 10.
    return 10 * power;
}

// Failures to open and to load firmware share red; kinds not named here are grey.
std::string KindColour(EventKind kind) {
    switch (kind) {
    case EventKind::OpenFailed:
    case EventKind::FirmwareFailed:
        return "#c53030";
    case EventKind::DeviceRemoved:
        return "#6b46c1";
    case EventKind::BufferFull:
        return "#d69e2e";
    case EventKind::ShortRecord:
        return "#b7791f";
    case EventKind::RxThreadTimeout:
        return "#97266d";
    case EventKind::TickWrapped:
        return "#2c7a7b";
    default:
        return "#718096";
    }
}

} // namespace

std::string PlotSvg(const std::vector<std::string>& files, const trace::ReaderStats& stats,
                    const Analysis& analysis) {
    const Timeline& t = analysis.GetTimeline();
    // The span counts the last millisecond too; without times it is 1, so the divisions below stay
    // defined.
    const std::uint64_t span = t.haveTime ? t.last - t.origin + 1 : 1;
    // Slices per bar is the span over kMaxBars slices, rounded up: sliceMs 10 and span 10000 ms
    // give ceil(10000 / 3400) = 3, so 30 ms bars and ceil(10000 / 30) = 334 bars.
    const auto slicesPerBar =
        std::max<std::uint64_t>(1, (span + t.sliceMs * kMaxBars - 1) / (t.sliceMs * kMaxBars));
    const std::uint64_t barMs = t.sliceMs * slicesPerBar;
    const auto barCount = static_cast<std::size_t>((span + barMs - 1) / barMs);
    std::vector<Bar> bars(std::max<std::size_t>(1, barCount));
    // A slice index past the last bar lands in the last bar instead of outside the vector.
    for (const auto& [index, slice] : t.slices)
        bars[std::min<std::size_t>(bars.size() - 1, index / slicesPerBar)].Add(slice);
    // Both maxima start at 1 so the scales below never divide by zero, even with no records or
    // latency.
    std::uint64_t maxRecords = 1;
    std::uint64_t maxLatency = 1;
    for (const Bar& bar : bars) {
        maxRecords = std::max({maxRecords, bar.records[0], bar.records[1]});
        maxLatency = std::max(maxLatency, bar.latencyMax);
    }

    const std::map<EventKind, std::uint64_t>& kinds = t.anomalyCounts;

    // Layout from the top.
    const double titleTop = 28;
    const double countsTop = 90;
    const double countsHeight = 240;
    const double latencyTop = countsTop + countsHeight + 50;
    const double latencyHeight = 160;
    const double anomaliesTop = latencyTop + latencyHeight + 50;
    const double rowHeight = 18;
    // One row's height is kept when no kind was seen, under the "none" heading.
    const double anomaliesHeight =
        std::max<double>(1, static_cast<double>(kinds.size())) * rowHeight;
    const double axisTop = anomaliesTop + anomaliesHeight + 8;
    const double height = axisTop + 60;

    SvgWriter svg(kWidth, height);
    const auto X = [&](std::uint64_t time) {
        const double offset = static_cast<double>(time - t.origin);
        return kLeft + kPlotWidth * offset / static_cast<double>(span);
    };
    // Bar width in px: 30 ms bars over 10000 ms give 640 × 30 / 10000 = 1.92 px.
    const double barWidth = kPlotWidth * static_cast<double>(barMs) / static_cast<double>(span);

    // Title.
    // The files by their names only, cut to what the page's width holds.
    std::string names;
    for (const std::string& file : files) {
        const auto slash = file.find_last_of("/\\");
        names += (names.empty() ? "" : ", ") +
                 (slash == std::string::npos ? file : file.substr(slash + 1));
    }
    constexpr std::size_t kTitleChars = 70;
    if (names.size() > kTitleChars)
        names = names.substr(0, kTitleChars - 3) + "...";
    svg.Text(kLeft, titleTop, "Trace: " + names, 14, "start", "#222", true);
    // Only the low 32 bits of the origin are shown, as ten digits with leading zeros.
    svg.Text(kLeft, titleTop + 18,
             std::to_string(analysis.SessionCount()) + " session(s), " +
                 std::to_string(stats.records[0]) + " host->device and " +
                 std::to_string(stats.records[1]) + " device->host records over " +
                 Format("%.3f s", static_cast<double>(span) / 1000) + "; first tick " +
                 Format("%010.0f", static_cast<double>(t.origin & 0xFFFFFFFFu)),
             10);
    svg.Text(kLeft, titleTop + 32,
             "one bar = " + std::to_string(barMs) + " ms; dashed lines: session starts", 10,
             "start", "#555");

    // Records per slice: host above the middle line, device below.
    const double middle = countsTop + countsHeight / 2;
    // Both halves share maxRecords as their scale, so host and device heights compare directly.
    const double half = countsHeight / 2 - 4;
    svg.Text(kLeft - 8, countsTop - 10, "records per bar", 11, "start", "#222", true);
    svg.Rect(kLeft, countsTop, kPlotWidth, countsHeight, "#f7fafc");
    for (const Bar& bar : bars) {
        const std::size_t i = static_cast<std::size_t>(&bar - bars.data());
        const double x = kLeft + barWidth * static_cast<double>(i);
        // With maxRecords 200, a bar of 50 host records rises 116 × 50 / 200 = 29 px.
        const double up =
            half * static_cast<double>(bar.records[0]) / static_cast<double>(maxRecords);
        const double down =
            half * static_cast<double>(bar.records[1]) / static_cast<double>(maxRecords);
        // A drawn bar is 0.3 px narrower than its slot, leaving a gap, but never under 0.6 px.
        if (bar.records[0] > 0)
            svg.Rect(x, middle - up, std::max(barWidth - 0.3, 0.6), up, kHostColour);
        if (bar.records[1] > 0)
            svg.Rect(x, middle, std::max(barWidth - 0.3, 0.6), down, kDeviceColour);
    }
    svg.Line(kLeft, middle, kLeft + kPlotWidth, middle, "#444");
    svg.Text(kLeft - 6, countsTop + 10, std::to_string(maxRecords), 9, "end");
    svg.Text(kLeft - 6, middle + 3, "0", 9, "end");
    svg.Text(kLeft - 6, countsTop + countsHeight, std::to_string(maxRecords), 9, "end");
    svg.Text(kLeft - 6, middle - half / 2, "host->device", 9, "end", kHostColour);
    svg.Text(kLeft - 6, middle + half / 2, "device->host", 9, "end", kDeviceColour);

    // Latency per slice: the largest as a dot, the mean as a line.
    svg.Text(kLeft - 8, latencyTop - 10,
             "latency, host record to next device record (dots: largest, line: mean)", 11, "start",
             "#222", true);
    svg.Rect(kLeft, latencyTop, kPlotWidth, latencyHeight, "#f7fafc");
    const auto LatencyY = [&](double ms) {
        return latencyTop + latencyHeight - latencyHeight * ms / static_cast<double>(maxLatency);
    };
    // The mean line is broken where a bar has no latency, so it never bridges a silence.
    std::string mean;
    // Writes the points gathered so far as one polyline and starts afresh; with none gathered it
    // draws nothing.
    const auto EndMean = [&] {
        if (!mean.empty())
            svg.Polyline(mean, "#2d3748", 1);
        mean.clear();
    };
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const Bar& bar = bars[i];
        if (bar.latencyCount == 0) {
            EndMean();
            continue;
        }
        // Each mean dash spans its bar's full width, so neighbouring bars join into one stepped
        // line.
        const double x = kLeft + barWidth * (static_cast<double>(i) + 0.5);
        svg.Circle(x, LatencyY(static_cast<double>(bar.latencyMax)), 1.6, "#c53030");
        const double y =
            LatencyY(static_cast<double>(bar.latencySum) / static_cast<double>(bar.latencyCount));
        // A lone bar still shows its mean as a short dash.
        mean += SvgWriter::Point(x - barWidth / 2, y) + " " +
                SvgWriter::Point(x + barWidth / 2, y) + " ";
    }
    EndMean();
    // Grid lines at a NiceStep: maxLatency 730 gives lines at 0, 200, 400 and 600 ms.
    const double latencyStep = NiceStep(static_cast<double>(maxLatency), 4);
    for (double ms = 0; ms <= static_cast<double>(maxLatency); ms += latencyStep) {
        svg.Line(kLeft, LatencyY(ms), kLeft + kPlotWidth, LatencyY(ms), "#e2e8f0");
        svg.Text(kLeft - 6, LatencyY(ms) + 3, Format("%.0f ms", ms), 9, "end");
    }

    // Anomalies: a row per kind.
    svg.Text(kLeft - 8, anomaliesTop - 10,
             kinds.empty() ? "anomalies: none" : "anomalies (a mark on each bar with any)", 11,
             "start", "#222", true);
    // Each kind gets a y in the map's order of kinds, rowHeight apart, starting half a row down.
    std::map<EventKind, double> rows;
    double row = anomaliesTop + rowHeight / 2;
    for (const auto& [kind, count] : kinds) {
        rows[kind] = row;
        svg.Line(kLeft, row, kLeft + kPlotWidth, row, "#edf2f7");
        svg.Text(kLeft - 6, row + 3,
                 std::string(trace::EventKindName(kind)) + " " + std::to_string(count), 9, "end",
                 KindColour(kind));
        row += rowHeight;
    }
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const double x = kLeft + barWidth * (static_cast<double>(i) + 0.5);
        // One triangle per kind present in the bar, whatever its count.
        for (const auto& [kind, count] : bars[i].anomalies)
            svg.Triangle(x, rows[kind], 4, KindColour(kind));
    }

    // Sessions and the time axis.
    double labelled = -1e9;
    // labelled holds the x of the last labelled start; -1e9 makes the first always labelled.
    for (std::size_t i = 0; i < t.sessionStarts.size(); ++i) {
        const double x = X(t.sessionStarts[i]);
        svg.Line(x, countsTop, x, axisTop, "#a0aec0", 1, true);
        // Labels that would overlap are left out; the line stays.
        if (x - labelled >= 28) {
            char label[24];
            std::snprintf(label, sizeof label, "S%zu", i + 1);
            svg.Text(x + 2, countsTop + 10, label, 9, "start", "#4a5568");
            labelled = x;
        }
    }
    svg.Line(kLeft, axisTop, kLeft + kPlotWidth, axisTop, "#444");
    const double seconds = static_cast<double>(span) / 1000;
    // Ticks in seconds: 7.3 s in 6 parts gives raw 1.22, step 2, ticks at 0, 2, 4 and 6 s.
    const double step = NiceStep(seconds, 6);
    for (double s = 0; s <= seconds; s += step) {
        const double x = kLeft + kPlotWidth * s / seconds;
        svg.Line(x, axisTop, x, axisTop + 5, "#444");
        // Steps below a second need decimals; with 0.2 s steps "%.0f" would print 0 s three times.
        svg.Text(x, axisTop + 17, Format(step < 1 ? "%.2f s" : "%.0f s", s), 9, "middle");
    }
    svg.Text(kLeft + kPlotWidth / 2, axisTop + 36, "time since the first stamp", 10, "middle");
    return svg.Finish();
}

} // namespace tracetool
