// --report: one JSON object per line for every file of a batch, written as each file ends.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

#include "engine/processor.h"

namespace velmora {

class Console;

// The names the report gives outcomes and roads ("saved", "general_after_fallback", ...).
const char* outcome_name(FileOutcome outcome);
const char* road_name(Road road);  // "" for Road::None

// One file as a JSON object on one line, without the line break. Keys, in this order: index,
// source, outcome, width, height, box, jpegtran_box, road, output, output_bytes, error,
// milliseconds; a value the file never reached is null. A path that is not valid UTF-8 is
// written with each invalid byte replaced by U+FFFD, and its exact bytes follow in
// source_hex / output_hex (lower-case hex, two digits a byte); those keys appear only then.
std::string report_line(const FileReport& report);

// Writes report lines to one stream through the run's console, flushed line by line, so an
// interrupted run leaves whole lines. Safe from several workers at once.
class ReportWriter {
public:
    ReportWriter(Console& console, std::FILE* stream) : _console(console), _stream(stream) {}

    void write(const FileReport& report);
    // True when a line could not be written (a full disk, a closed pipe).
    bool failed() const { return _failed; }

private:
    Console& _console;
    std::FILE* _stream;
    std::atomic<bool> _failed{false};
};

}  // namespace velmora
