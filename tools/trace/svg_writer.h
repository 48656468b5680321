// A small SVG writer: just the shapes the plot draws, text escaped, numbers with one decimal.
// Texts use the generic sans-serif family, so no font is fetched.
#pragma once

#include <string>

namespace tracetool {

class SvgWriter {
public:
    SvgWriter(double width, double height);

    void Rect(double x, double y, double w, double h, const std::string& fill);
    void Line(double x1, double y1, double x2, double y2, const std::string& stroke,
              double width = 1, bool dashed = false);
    // Points "x,y x,y ..." built with Point.
    void Polyline(const std::string& points, const std::string& stroke, double width = 1);
    void Circle(double x, double y, double r, const std::string& fill);
    void Triangle(double x, double y, double size, const std::string& fill);
    // anchor: "start", "middle" or "end"
    void Text(double x, double y, const std::string& text, double size = 10,
              const std::string& anchor = "start", const std::string& fill = "#222",
              bool bold = false);
    // Closes the document and returns it.
    std::string Finish();

    static std::string Point(double x, double y);

private:
    std::string m_out;
};

std::string XmlEscape(const std::string& text);

} // namespace tracetool
