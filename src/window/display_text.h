// A setting's value as the windows show it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace velmora {

// Strings as they are, anything else as JSON text.
inline std::string display_text(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace velmora
