// The JSON Lines report.
#include "cli/report.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "cli/console.h"

namespace velmora {
namespace {

using Json = nlohmann::ordered_json;

// Valid exactly when the JSON library can write it as it is.
bool is_valid_utf8(const std::string& text) {
    try {
        (void)Json(text).dump();
        return true;
    } catch (const Json::type_error&) {
        return false;
    }
}

std::string hex_bytes(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 0x0F];
    }
    return hex;
}

Json box_json(const std::optional<TrimBox>& box) {
    if (!box) return nullptr;
    return Json::array({box->left, box->top, box->right, box->bottom});
}

Json text_or_null(const std::string& text) { return text.empty() ? Json() : Json(text); }

// A path, followed by its exact bytes under `key`_hex when it is not valid UTF-8.
void put_path(Json& object, const std::string& key, const std::string& path) {
    object[key] = text_or_null(path);
    if (!path.empty() && !is_valid_utf8(path)) object[key + "_hex"] = hex_bytes(path);
}

}  // namespace

const char* outcome_name(FileOutcome outcome) {
    switch (outcome) {
        case FileOutcome::Saved: return "saved";
        case FileOutcome::ReadFailed: return "read_failed";
        case FileOutcome::Failed: return "failed";
        case FileOutcome::NotRun: return "not_run";
        case FileOutcome::Measured: return "measured";
    }
    return "failed";
}

const char* road_name(Road road) {
    switch (road) {
        case Road::None: return "";
        case Road::Lossless: return "lossless";
        case Road::General: return "general";
        case Road::GeneralAfterFallback: return "general_after_fallback";
    }
    return "";
}

std::string report_line(const FileReport& report) {
    const bool decoded = report.width > 0;
    Json line;
    line["index"] = report.index;
    put_path(line, "source", report.path);
    line["outcome"] = outcome_name(report.outcome);
    line["width"] = decoded ? Json(report.width) : Json();
    line["height"] = decoded ? Json(report.height) : Json();
    line["box"] = box_json(report.box);
    line["jpegtran_box"] = box_json(report.jpegtran_box);
    line["road"] = text_or_null(road_name(report.road));
    put_path(line, "output", report.output_path);
    line["output_bytes"] = report.output_size ? Json(*report.output_size) : Json();
    line["overwrote"] = report.output_path.empty() ? Json() : Json(report.overwrote);
    line["error"] = text_or_null(report.error);
    line["milliseconds"] = std::round(report.milliseconds * 1000) / 1000;
    // The error text is for people: a path inside it that is not UTF-8 is only shown with
    // replacement characters. The paths keep their bytes in the _hex keys.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void ReportWriter::write(const FileReport& report) {
    if (!_console.write_line(_stream, report_line(report))) _failed = true;
}

}  // namespace velmora
