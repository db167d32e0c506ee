// Self-contained HTML pages of the tool (--format html): no script, no style sheet or font
// fetched, the path drawn as inline SVG with the routers of one depth in one column.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kavu::tool::html {

// Text for an HTML page: &, <, >, " and ' as entities, control characters as '?' (newlines
// kept when keep_newlines, for a <pre> block).
std::string escape(const std::string &text, bool keep_newlines = false);

// A box of the drawing: its column (depth), its row among the boxes of that column, its lines
// (the first in bold), and how it is drawn.
struct Box {
    int column = 0, row = 0;
    std::vector<std::string> lines;
    enum class Look { router, plain_hop, failed, end } look = Look::router;
};
struct Arrow {
    size_t from = 0, to = 0;  // indexes of boxes
    std::string label;
};
// The drawing as an <svg> element.
std::string drawing(const std::vector<Box> &boxes, const std::vector<Arrow> &arrows);

// A table with its header row; right[i]: column i is right-aligned.
std::string table(const std::vector<std::string> &headers, const std::vector<bool> &right,
                  const std::vector<std::vector<std::string>> &rows);

// Writes the page: its title and body (HTML already escaped).
void page(std::FILE *out, const std::string &title, const std::string &body);

}  // namespace kavu::tool::html
