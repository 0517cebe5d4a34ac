// Reading and writing settings.json, and converting stored values where they are used.
#include "engine/settings.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <vector>

#include "engine/platform/files.h"
#include "engine/trim_options.h"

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

// Validation of the newer settings' values.

bool is_output_format(const nlohmann::json& value) {
    return value == "jpeg" || value == "keep";
}

// A whole number of pixels, as a JSON integer or a string holding one. The upper bound keeps
// the arithmetic on boxes far from overflow; no image is that large.
bool is_pixel_count(const nlohmann::json& value) {
    constexpr long long kMaxPixels = 1'000'000;
    long long number = -1;
    if (value.is_number_integer()) number = value.get<long long>();
    else if (!value.is_string() || !parse_whole_number(value.get<std::string>(), number))
        return false;
    return number >= 0 && number <= kMaxPixels;
}

// A pixel count the speck filter takes: each differing pixel a scan meets costs a fill of up
// to this many pixels.
bool is_speck_size(const nlohmann::json& value) {
    if (!is_pixel_count(value)) return false;
    long long number = 0;
    if (value.is_number_integer()) number = value.get<long long>();
    else parse_whole_number(value.get<std::string>(), number);
    return number <= kMaxSpeckSize;
}

bool is_background(const nlohmann::json& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    if (text == "corners") return true;
    return text.size() == 7 && text[0] == '#' &&
           std::all_of(text.begin() + 1, text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// One or more of top, right, bottom and left, each at most once, separated by commas.
bool is_side_list(const nlohmann::json& value) {
    if (!value.is_string()) return false;
    static constexpr std::array<std::string_view, 4> kSides = {"top", "right", "bottom", "left"};
    std::array<bool, 4> seen{};
    std::istringstream items(value.get<std::string>());
    std::string item;
    bool any = false;
    while (std::getline(items, item, ',')) {
        const auto side = std::find(kSides.begin(), kSides.end(), trimmed(item));
        if (side == kSides.end()) return false;
        bool& was_seen = seen[static_cast<std::size_t>(side - kSides.begin())];
        if (was_seen) return false;
        was_seen = any = true;
    }
    // getline drops a trailing empty item; a trailing comma is still a fault.
    return any && value.get_ref<const std::string&>().back() != ',';
}

bool is_boolean(const nlohmann::json& value) { return value.is_boolean(); }

const std::array<ExtraSetting, 6>& extra_setting_table() {
    static const std::array<ExtraSetting, 6> table = {{
        {"output_format", &Settings::output_format, "jpeg", is_output_format, "--format",
         "jpeg|keep",
         "jpeg: every output is a JPEG; keep: JPEG sources stay JPEG,\n"
         "other sources are saved losslessly as PNG",
         "jpeg: 出力はすべて JPEG。keep: JPEG はそのまま JPEG、\n"
         "ほかは PNG にして劣化なしで保存"},
        {"margin", &Settings::margin, 0, is_pixel_count, "--margin", "N",
         "keep N pixels of background around the content",
         "内容の周りに背景を N ピクセル残す"},
        {"speck_size", &Settings::speck_size, 0, is_speck_size, "--speck", "N",
         "ignore specks: groups of at most N differing\n"
         "pixels (0-10000) are no content",
         "ゴミを無視する: N ピクセル以下の差のある点の\n"
         "かたまり（0-10000）は内容とみなさない"},
        {"background", &Settings::background, "corners", is_background, "--background",
         "corners|#RRGGBB", "the corners' average (default), or this colour",
         "四隅の平均（既定）か、この色を背景とする"},
        {"trim_sides", &Settings::trim_sides, "top,right,bottom,left", is_side_list, "--sides",
         "LIST",
         "trim only these: a comma list of top, right,\n"
         "bottom, left; the others keep the image's edge",
         "これらの辺だけを切る: top, right, bottom, left の\n"
         "カンマ区切り。ほかの辺は画像の端のまま"},
        {"same_box", &Settings::same_box, false, is_boolean, "--same-box", nullptr,
         "measure every file first, then cut the files of\n"
         "one size and orientation to their common box",
         "先に全ファイルを測り、同じサイズと向きのファイルを\n"
         "共通の範囲で切り抜く"},
    }};
    return table;
}

// Whether the file must list the newer settings: only while one of them is not its default,
// so that the file of a user who never touches them stays as it always was.
bool any_extra_setting_changed(const Settings& settings) {
    return std::any_of(extra_settings().begin(), extra_settings().end(),
                       [&](const ExtraSetting& row) {
                           return (settings.*row.field).get() != row.default_value;
                       });
}

}  // namespace

std::span<const ExtraSetting> extra_settings() { return extra_setting_table(); }

nlohmann::json extra_setting_from_text(const ExtraSetting& setting, const std::string& text) {
    nlohmann::json value = text;
    long long number = 0;
    if (setting.default_value.is_number_integer() && parse_whole_number(text, number))
        value = number;
    if (!setting.accepts(value))
        throw std::invalid_argument(std::string(setting.key) + " cannot be '" + text + "'");
    return value;
}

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

Settings::Settings() {
    reset_extra_settings();
    load();
}

Settings::Settings(std::string settings_path) : path(std::move(settings_path)) {
    reset_extra_settings();
    load();
}

void Settings::reset_extra_settings() {
    for (const ExtraSetting& row : extra_settings()) this->*row.field = row.default_value;
}

bool Settings::keeps_source_format() const { return output_format.get() == "keep"; }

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
    for (const ExtraSetting& row : extra_settings()) {
        const auto it = doc.find(row.key);
        if (it == doc.end()) continue;
        this->*row.field = row.accepts(*it) ? *it : row.default_value;
    }
}

std::string Settings::serialize() const {
    std::vector<std::pair<const char*, const SettingValue*>> fields;
    for (const auto& keyed : keyed_fields(*this)) fields.emplace_back(keyed);
    if (any_extra_setting_changed(*this)) {
        for (const ExtraSetting& row : extra_settings()) fields.emplace_back(row.key, &(this->*row.field));
    }
    std::string out = "{";
    out += text_line_break();
    const std::size_t count = fields.size();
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

std::string Settings::file_in_use() const {
    std::error_code ec;  // a working directory that is gone: the path as it was given
    const std::filesystem::path absolute = std::filesystem::absolute(utf8_path(path), ec);
    return ec ? path : absolute.lexically_normal().string();
}

void Settings::save() const { write_file_atomically(path, serialize()); }

}  // namespace velmora
