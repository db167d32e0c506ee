/*
 * Ties each output format's name to the function that writes it and looks a format up by that
 * name, giving null when none matches.
 */
#include "render.hpp"

#include "named.hpp"

namespace kavu::tool {

std::span<const Renderer> renderers()
{
    static const Renderer list[] = {
        {"table", render_table}, {"json", render_json}, {"jsonl", render_jsonl}, {"csv", render_csv},
        {"text", render_text},   {"dot", render_dot},   {"html", render_html},
    };
    return list;
}

const Renderer *renderer(std::string_view name)
{
    return find_named(renderers(), name);
}

}  // namespace kavu::tool
