// Judging file names by their extension.
#pragma once

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velmora {

// True when `name`, lower-cased, ends with one of `extensions` (given in lower case). Names
// are judged by their text alone, never by the file's content.
inline bool has_extension(std::string_view name, std::initializer_list<std::string_view> extensions) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(extensions.begin(), extensions.end(),
                       [&](std::string_view ext) { return lower.ends_with(ext); });
}

}  // namespace velmora
