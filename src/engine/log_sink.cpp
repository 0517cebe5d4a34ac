// The log sinks kept in memory and written to standard output.
#include "engine/log_sink.h"

#include <cstdio>

namespace velmora {

void MemoryLogSink::append(std::string_view line) {
    std::lock_guard lock(_mutex);
    _lines.emplace_back(line);
}

std::vector<std::string> MemoryLogSink::lines() const {
    std::lock_guard lock(_mutex);
    return _lines;
}

void StdoutLogSink::append(std::string_view line) {
    std::lock_guard lock(_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace velmora
