// The log: where the engine's lines go, one whole line per append.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Where the engine's log lines go. append() takes one whole line without its line break
// and may be called from any thread; an implementation never splits or interleaves a line.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void append(std::string_view line) = 0;
};

// Keeps lines in memory, in order of arrival.
class MemoryLogSink : public LogSink {
public:
    void append(std::string_view line) override;
    std::vector<std::string> lines() const;

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _lines;
};

// Writes each line to standard output and flushes it, so scripts see progress as it happens.
class StdoutLogSink : public LogSink {
public:
    void append(std::string_view line) override;

private:
    std::mutex _mutex;
};

}  // namespace velmora
