// Every input that once made a fuzz target fail, replayed through the same entry. Under the
// sanitizer builds of `make test` these also prove the fixes hold for memory and UB faults.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "fuzz_entries.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

void replay_folder(const std::string& name,
                   const std::function<void(const std::uint8_t*, std::size_t)>& entry) {
    const fs::path folder = fs::path(VELMORA_FUZZ_REGRESSIONS) / name;
    if (!fs::is_directory(folder)) return;
    for (const auto& file : fs::directory_iterator(folder)) {
        if (!file.is_regular_file() || file.path().filename() == ".gitkeep") continue;
        SCOPED_TRACE(file.path().string());
        const auto bytes = test::read_bytes(file.path().string());
        entry(bytes.data(), bytes.size());  // must return: no crash, no hang
    }
}

TEST(FuzzRegressions, DecodeInputsReturn) { replay_folder("decode", fuzz::decode); }
TEST(FuzzRegressions, PipelineInputsReturn) { replay_folder("pipeline", fuzz::pipeline); }
TEST(FuzzRegressions, JpegHeaderInputsReturn) { replay_folder("jpeg_headers", fuzz::jpeg_headers); }
TEST(FuzzRegressions, SettingsInputsReturn) { replay_folder("settings", fuzz::settings); }
TEST(FuzzRegressions, PngWriterInputsReadBackEqual) { replay_folder("png_writer", fuzz::png_writer); }

}  // namespace
}  // namespace velmora
