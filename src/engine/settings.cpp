// Reading and writing settings.json, and converting stored values where they are used.
#include "engine/settings.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include "engine/platform/files.h"

namespace velmora {
namespace {

std::string describe(const nlohmann::json& value) { return value.dump(-1, ' ', true); }

// Whole decimal number in a string, with optional sign and surrounding white space.
bool parse_whole_number(const std::string& text, long long& out) {
    std::size_t pos = 0;
    try {
        out = std::stoll(text, &pos, 10);
    } catch (const std::exception&) {
        return false;
    }
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    return pos == text.size();
}

// A value as one line of the file: nested arrays and objects are indented one level deeper.
std::string format_value(const nlohmann::json& value) {
    std::string text = value.dump(4, ' ', true);
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += text_line_break();
            out += "    ";
        } else {
            out += c;
        }
    }
    return out;
}

// The six fields with their keys, in the order the file lists them.
template <class S>
auto keyed_fields(S& s) {
    using Field = std::conditional_t<std::is_const_v<S>, const SettingValue, SettingValue>;
    return std::array<std::pair<const char*, Field*>, 6>{{
        {"jpeg_quality", &s.jpeg_quality},
        {"bg_threshold", &s.bg_threshold},
        {"save_mode", &s.save_mode},
        {"remove_metadata", &s.remove_metadata},
        {"use_lossless", &s.use_lossless},
        {"thread_count", &s.thread_count},
    }};
}

}  // namespace

SettingValue& SettingValue::operator=(nlohmann::json value) {
    std::lock_guard lock(_mutex);
    _value = std::move(value);
    return *this;
}

nlohmann::json SettingValue::get() const {
    std::lock_guard lock(_mutex);
    return _value;
}

long long SettingValue::to_integer(const char* key) const {
    const nlohmann::json value = get();
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<long long>(std::trunc(d));
    }
    long long parsed = 0;
    if (value.is_string() && parse_whole_number(value.get<std::string>(), parsed)) return parsed;
    throw std::invalid_argument(std::string(key) + " が整数ではありません: " + describe(value));
}

double SettingValue::to_number(const char* key) const {
    const nlohmann::json value = get();
    if (value.is_number()) return value.get<double>();
    throw std::invalid_argument(std::string(key) + " が数値ではありません: " + describe(value));
}

bool SettingValue::is_true() const {
    const nlohmann::json value = get();
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string()) return !value.get<std::string>().empty();
    if (value.is_array() || value.is_object()) return !value.empty();
    return false;
}

std::string SettingValue::text() const {
    const nlohmann::json value = get();
    return value.is_string() ? value.get<std::string>() : std::string();
}

Settings::Settings() { load(); }

Settings::Settings(std::string settings_path) : path(std::move(settings_path)) { load(); }

void Settings::load() {
    // A missing file is the normal first start; anything else is worth telling the user.
    std::error_code ec;
    const auto status = std::filesystem::status(utf8_path(path), ec);
    if (!std::filesystem::exists(status)) return;
    const auto cannot_read = [&](const std::string& why) {
        _load_problem = path + " を読み込めません。既定値を使います: " + why;
    };
    if (std::filesystem::is_directory(status)) return cannot_read(std::strerror(EISDIR));
    std::ifstream in(utf8_path(path), std::ios::binary);
    if (!in) return cannot_read(std::strerror(errno));
    // Six small values; anything far larger is not a settings file.
    constexpr std::size_t kMaxFileSize = 1 << 20;
    std::string text(kMaxFileSize + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return cannot_read(std::strerror(errno));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxFileSize) return cannot_read("1 MiB を超えています");
    apply_file_text(text);
}

void Settings::apply_file_text(const std::string& text) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        _load_problem = path + " はJSONとして読めません。既定値を使います: " + e.what();
        return;
    }
    if (!doc.is_object()) {
        _load_problem = path + " の内容がJSONオブジェクトではありません。既定値を使います";
        return;
    }
    for (const auto& [key, field] : keyed_fields(*this)) {
        if (auto it = doc.find(key); it != doc.end()) *field = *it;
    }
}

std::string Settings::serialize() const {
    const auto fields = keyed_fields(*this);
    std::string out = "{";
    out += text_line_break();
    const std::size_t count = std::size(fields);
    for (std::size_t i = 0; i < count; ++i) {
        out += "    \"";
        out += fields[i].first;
        out += "\": ";
        out += format_value(fields[i].second->get());
        if (i + 1 < count) out += ",";
        out += text_line_break();
    }
    out += "}";
    return out;
}

void Settings::save() const { write_file_atomically(path, serialize()); }

}  // namespace velmora
