// The output formats: one renderer each, chosen by --format. A new format is one function
// and one line in renderers() (render.cpp).
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trace.hpp"

namespace kavu::tool {

// The version of the JSON document's shape (kavu-pathtrace.schema.json describes it).
constexpr int kJsonVersion = 2;

using Render = void (*)(const Trace &trace, std::FILE *out);

struct Renderer {
    const char *name;  // the --format value
    Render render;
};

std::span<const Renderer> renderers();
// The renderer of a format name, or null.
const Renderer *renderer(std::string_view name);

void render_table(const Trace &trace, std::FILE *out);
// The table's cells: a header per column (right-aligned or not), a row per hop, and a NOTE
// column when a hop has a note; texts as the element gave them.
struct TableView {
    struct Header {
        std::string text;
        bool right;
    };
    std::vector<Header> headers;
    std::vector<std::vector<std::string>> rows;
};
TableView table_view(const Trace &trace);
// One self-contained HTML page: the path drawn, the table, the route's fate.
void render_html(const Trace &trace, std::FILE *out);
void render_json(const Trace &trace, std::FILE *out);
// JSON lines: a "hop" document per hop, then a "summary" document (the request, the route
// and the number of hops); a streamed trace prints each hop's line as it comes.
void render_jsonl(const Trace &trace, std::FILE *out);
void render_jsonl_hop(const Trace &trace, const Hop &hop, std::FILE *out);
void render_jsonl_summary(const Trace &trace, std::FILE *out);
void render_csv(const Trace &trace, std::FILE *out);
void render_text(const Trace &trace, std::FILE *out);
void render_dot(const Trace &trace, std::FILE *out);

}  // namespace kavu::tool
