// What a renderer of the tool writes for a trace, as text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "render.hpp"

namespace kavu::tool {

inline std::string rendered(void (*render)(const Trace &, std::FILE *), const Trace &t)
{
    char *text = nullptr;
    size_t size = 0;
    std::FILE *out = open_memstream(&text, &size);
    render(t, out);
    std::fclose(out);
    std::string s(text, size);
    std::free(text);
    return s;
}

}  // namespace kavu::tool
