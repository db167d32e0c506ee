/*
 * Builds an HTML page from plain data, as strings, and writes it to a stdio stream. drawing() lays
 * boxes on a grid and joins them with arrows as SVG, and table() turns rows of texts into a table;
 * both pass the texts they are given through escape(). page() wraps such markup in a full document
 * with its styles, and it escapes the title but puts the body in as it stands, so whoever builds
 * the body must have escaped it. No state is kept between calls.
 */
#include "html.hpp"

#include <algorithm>
#include <map>

namespace kavu::tool::html {

std::string escape(const std::string &text, bool keep_newlines)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '\n':
                out += keep_newlines ? '\n' : '?';
                break;
            default:
                // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be
                // negative, count as below 0x20 and turn into '?'. With it, bytes from 0x80 up
                // pass unchanged, while tab and carriage return become '?'.
                out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
        }
    }
    return out;
}

namespace {

constexpr int kBoxWidth = 180, kLineHeight = 16, kColumnGap = 70, kRowGap = 28, kMargin = 16;
// A line's width at most, in pixels per character of the drawing's 12 px sans-serif (digits
// and bold letters included), and the box's margin either side of its longest line.
constexpr int kCharWidth = 7, kBoxPadding = 8;

// Three lines need 3 * 16 + 12 = 60 pixels; the 12 are shared between the space above and below
// the text.
int box_height(const Box &b)
{
    return static_cast<int>(b.lines.size()) * kLineHeight + 12;
}

}  // namespace

std::string drawing(const std::vector<Box> &boxes, const std::vector<Arrow> &arrows)
{
    // Every row as tall as the tallest box, so that columns line up.
    // Every box as wide as the longest line needs (an IPv6 address and port takes up to 47
    // characters), and never narrower than kBoxWidth.
    int row_height = kLineHeight + 12;
    int box_width = kBoxWidth;
    int columns = 0, rows = 0;
    for (const Box &b : boxes) {
        row_height = std::max(row_height, box_height(b));
        columns = std::max(columns, b.column + 1);
        rows = std::max(rows, b.row + 1);
        for (const std::string &line : b.lines) {
            // size() counts bytes, so a line with multi-byte characters gets more room than it
            // needs, not less. The 180 pixel minimum gives way at 24 characters: 24 * 7 + 16 =
            // 184.
            box_width = std::max(box_width, static_cast<int>(line.size()) * kCharWidth + 2 * kBoxPadding);
        }
    }
    // Column 1 with boxes 180 wide starts at 16 + 180 + 70 = 266.
    const auto x_of = [box_width](const Box &b) { return kMargin + b.column * (box_width + kColumnGap); };
    const auto y_of = [row_height](const Box &b) { return kMargin + b.row * (row_height + kRowGap); };
    // There is one gap fewer than columns, and max() keeps that from going negative when there are
    // no boxes. Three columns of 180 give 32 + 540 + 140 = 712.
    const int width = 2 * kMargin + columns * box_width + std::max(0, columns - 1) * kColumnGap;
    const int height = 2 * kMargin + rows * row_height + std::max(0, rows - 1) * kRowGap;

    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"path\" width=\"" +
                      std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
                      std::to_string(width) + " " + std::to_string(height) +
                      "\" role=\"img\" aria-label=\"the path\">\n";
    // refX is 10, the x of the arrowhead's tip, so the tip lands exactly on the line's end at the
    // target box's edge.
    svg +=
        "<defs><marker id=\"arrow\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" markerWidth=\"7\" "
        "markerHeight=\"7\" orient=\"auto\"><path d=\"M0,0 L10,5 L0,10 z\" fill=\"#555\"/></marker></defs>\n";
    for (const Arrow &a : arrows) {
        // An arrow naming a box that does not exist is left out, which keeps the two lookups below
        // in range.
        if (a.from >= boxes.size() || a.to >= boxes.size()) {
            continue;
        }
        const Box &from = boxes[a.from], &to = boxes[a.to];
        // The line runs from the middle of one box's right edge to the middle of the other's left
        // edge, which suits a target in a later column.
        const int x1 = x_of(from) + box_width, y1 = y_of(from) + row_height / 2;
        const int x2 = x_of(to), y2 = y_of(to) + row_height / 2;
        svg += "<line x1=\"" + std::to_string(x1) + "\" y1=\"" + std::to_string(y1) + "\" x2=\"" +
               std::to_string(x2) + "\" y2=\"" + std::to_string(y2) +
               "\" stroke=\"#555\" stroke-width=\"1.5\" marker-end=\"url(#arrow)\"/>\n";
        if (!a.label.empty()) {
            svg += "<text x=\"" + std::to_string((x1 + x2) / 2) + "\" y=\"" +
                   std::to_string((y1 + y2) / 2 - 4) + "\" class=\"edge\" text-anchor=\"middle\">" +
                   escape(a.label) + "</text>\n";
        }
    }
    // SVG paints in document order, so boxes written after the arrows cover a line that passes
    // behind them.
    for (const Box &b : boxes) {
        const int x = x_of(b), y = y_of(b);
        // These values are the look of a router; the branches below replace them for the other
        // looks.
        const char *fill = "#eef4ff", *stroke = "#36c", *dash = "";
        if (b.look == Box::Look::plain_hop) {
            fill = "#f6f6f6";
            stroke = "#777";
            dash = " stroke-dasharray=\"5,3\"";
        } else if (b.look == Box::Look::failed) {
            fill = "#fdecec";
            stroke = "#c33";
        } else if (b.look == Box::Look::end) {
            fill = "#ffffff";
            stroke = "#333";
        }
        svg += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
               std::to_string(box_width) + "\" height=\"" + std::to_string(row_height) + "\" rx=\"" +
               (b.look == Box::Look::end ? "14" : "4") + "\" fill=\"" + fill + "\" stroke=\"" + stroke +
               "\"" + dash + "/>\n";
        for (size_t i = 0; i < b.lines.size(); ++i) {
            // y is the text's baseline: the first line sits at y + 6 + 16 - 3 = y + 19, and each
            // further one 16 lower.
            svg += "<text x=\"" + std::to_string(x + box_width / 2) + "\" y=\"" +
                   std::to_string(y + 6 + kLineHeight * static_cast<int>(i + 1) - 3) +
                   "\" text-anchor=\"middle\"" + (i == 0 ? " font-weight=\"bold\"" : "") + ">" +
                   escape(b.lines[i]) + "</text>\n";
        }
    }
    svg += "</svg>\n";
    return svg;
}

std::string table(const std::vector<std::string> &headers, const std::vector<bool> &right,
                  const std::vector<std::vector<std::string>> &rows)
{
    std::string out = "<table>\n<thead><tr>";
    for (size_t i = 0; i < headers.size(); ++i) {
        // right may be shorter than headers; columns past its end stay left-aligned.
        out += std::string("<th") + (i < right.size() && right[i] ? " class=\"n\"" : "") + ">" +
               escape(headers[i]) + "</th>";
    }
    out += "</tr></thead>\n<tbody>\n";
    for (const auto &row : rows) {
        out += "<tr>";
        for (size_t i = 0; i < row.size(); ++i) {
            out += std::string("<td") + (i < right.size() && right[i] ? " class=\"n\"" : "") + ">" +
                   escape(row[i]) + "</td>";
        }
        out += "</tr>\n";
    }
    out += "</tbody>\n</table>\n";
    return out;
}

void page(std::FILE *out, const std::string &title, const std::string &body)
{
    // The text is a printf format, so the literal percent sign in the style is doubled. The body
    // goes in as an argument, so percent signs of its own are printed as they are.
    std::fprintf(
        out,
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>%s</title>\n<style>\n"
        "body{font-family:sans-serif;margin:1.5em;color:#222}\n"
        "h1{font-size:1.3em} h2{font-size:1.1em;margin-top:1.5em}\n"
        "svg.path{max-width:100%%;height:auto}\n"
        "svg text{font-size:12px;font-family:sans-serif} svg text.edge{font-size:11px;fill:#555}\n"
        "table{border-collapse:collapse;font-size:0.9em} th,td{border:1px solid #ccc;padding:3px 8px}\n"
        "th{background:#f0f0f0;text-align:left} .n{text-align:right}\n"
        ".fate{font-weight:bold}\n"
        "</style>\n</head>\n<body>\n%s</body>\n</html>\n",
        escape(title).c_str(), body.c_str());
}

}  // namespace kavu::tool::html
