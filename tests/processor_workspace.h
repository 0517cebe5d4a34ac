// A processor with its settings, save manager, log and program folder in one temporary folder.
#pragma once

#include <filesystem>

#include "engine/log_sink.h"
#include "engine/processor.h"
#include "engine/save_manager.h"
#include "engine/settings.h"
#include "test_support.h"

namespace velmora::test {

// "local" mode, so outputs land in EDITED beside each source; the program folder has an empty
// bin/ for the jpegtran each test puts there.
struct ProcessorWorkspace {
    TempDir dir;
    Settings settings{dir.file("settings.json")};
    SaveManager save_manager{settings};
    MemoryLogSink log;
    std::filesystem::path program_dir = dir.path() / "program";
    Processor processor{settings, save_manager, log, program_dir.string()};

    ProcessorWorkspace() {
        settings.save_mode = "local";
        std::filesystem::create_directories(program_dir / "bin");
    }
};

}  // namespace velmora::test
