// Lookup by name in a table of entries that have a `name` member.
#pragma once

#include <span>
#include <string_view>

namespace kavu::tool {

template <class T>
const T *find_named(std::span<const T> list, std::string_view name)
{
    for (const T &entry : list) {
        if (name == entry.name) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace kavu::tool
