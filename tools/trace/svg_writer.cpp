/*
 * Builds an SVG document as text: the constructor writes the header and a white background, each
 * shape call appends one element, and Finish closes the root and hands the text over. Coordinates
 * print with one decimal through Num; only text contents pass through XmlEscape.
 */
#include "svg_writer.h"

#include <cstdio>

namespace tracetool {

namespace {

// Rounds to a tenth of a pixel: 12.345 becomes "12.3".
std::string Num(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

} // namespace

std::string XmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Single quotes pass unescaped, as every attribute is written in double quotes.
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        // A two-byte UTF-8 character thus shows as two "?".
        default:
            // Trace texts are not known to be UTF-8: anything but printable ASCII becomes '?'.
            out += (u < 0x20 || u >= 0x7F) ? '?' : c;
        }
    }
    return out;
}

// The page width 794 gives 794 × 25.4 / 96 = 210.1 mm.
SvgWriter::SvgWriter(double width, double height) {
    // Width in millimetres of A4 paper at 96 pixels per inch; the view box keeps pixels.
    m_out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
            Num(width * 25.4 / 96) + "mm\" height=\"" + Num(height * 25.4 / 96) +
            "mm\" viewBox=\"0 0 " + Num(width) + " " + Num(height) +
            "\" font-family=\"sans-serif\">\n";
    // Drawn first, so every later shape lies over it; SVG paints in document order.
    Rect(0, 0, width, height, "#ffffff");
}

void SvgWriter::Rect(double x, double y, double w, double h, const std::string& fill) {
    m_out += "<rect x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" + Num(w) + "\" height=\"" +
             Num(h) + "\" fill=\"" + fill + "\"/>\n";
}

void SvgWriter::Line(double x1, double y1, double x2, double y2, const std::string& stroke,
                     double width, bool dashed) {
    // dashed adds a pattern of 4 units drawn, 3 left out.
    m_out += "<line x1=\"" + Num(x1) + "\" y1=\"" + Num(y1) + "\" x2=\"" + Num(x2) + "\" y2=\"" +
             Num(y2) + "\" stroke=\"" + stroke + "\" stroke-width=\"" + Num(width) + "\"" +
             (dashed ? " stroke-dasharray=\"4 3\"" : "") + "/>\n";
}

void SvgWriter::Polyline(const std::string& points, const std::string& stroke, double width) {
    // fill none keeps the points a line rather than a filled shape.
    m_out += "<polyline points=\"" + points + "\" fill=\"none\" stroke=\"" + stroke +
             "\" stroke-width=\"" + Num(width) + "\"/>\n";
}

void SvgWriter::Circle(double x, double y, double r, const std::string& fill) {
    m_out += "<circle cx=\"" + Num(x) + "\" cy=\"" + Num(y) + "\" r=\"" + Num(r) + "\" fill=\"" +
             fill + "\"/>\n";
}

void SvgWriter::Triangle(double x, double y, double size, const std::string& fill) {
    // Points up: apex size above y, base size below, 2 × size wide.
    m_out += "<polygon points=\"" + Point(x, y - size) + " " + Point(x - size, y + size) + " " +
             Point(x + size, y + size) + "\" fill=\"" + fill + "\"/>\n";
}

void SvgWriter::Text(double x, double y, const std::string& text, double size,
                     const std::string& anchor, const std::string& fill, bool bold) {
    // anchor and fill are written as given; only the text is escaped.
    m_out += "<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" font-size=\"" + Num(size) +
             "\" text-anchor=\"" + anchor + "\" fill=\"" + fill + "\"" +
             (bold ? " font-weight=\"bold\"" : "") + ">" + XmlEscape(text) + "</text>\n";
}

// Must be the last call: the text is moved out, leaving the writer's buffer in a moved-from state.
std::string SvgWriter::Finish() {
    m_out += "</svg>\n";
    return std::move(m_out);
}

// "x,y" with one decimal each, joined by spaces for Polyline.
std::string SvgWriter::Point(double x, double y) {
    return Num(x) + "," + Num(y);
}

} // namespace tracetool
