// Judging file names by their extension, and the names of the program's own temporary files.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <random>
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

// Sixteen hexadecimal digits from the system's random source: 64 bits, so the names of jobs
// and processes working in one folder never meet in practice and nobody can guess the next.
inline std::string random_name_part() {
    std::random_device random;
    const std::uint64_t value = (std::uint64_t{random()} << 32) ^ random();
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string part(16, '0');
    for (int i = 0; i < 16; ++i) part[i] = kDigits[(value >> (60 - 4 * i)) & 0xF];
    return part;
}

// The temporaries have short names of their own, never made from the source's name: any
// output whose name the file system can hold can then also be written, whatever its length.
// A save's temporary lies hidden beside its target until it is renamed into place.
inline std::string temporary_save_name() { return ".velmora-" + random_name_part() + ".part"; }

// jpegtran's output, in the temporary folder.
inline std::string temporary_jpegtran_name() { return "velmora-" + random_name_part() + ".jpg"; }

// True for a name that temporary_jpegtran_name gives: "velmora-", 16 lower-case hexadecimal
// digits, ".jpg".
inline bool is_temporary_jpegtran_name(std::string_view name) {
    constexpr std::string_view kPrefix = "velmora-", kSuffix = ".jpg";
    if (name.size() != kPrefix.size() + 16 + kSuffix.size() || !name.starts_with(kPrefix) ||
        !name.ends_with(kSuffix))
        return false;
    const std::string_view digits = name.substr(kPrefix.size(), 16);
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace velmora
