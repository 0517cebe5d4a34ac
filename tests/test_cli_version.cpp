// velmora-trim --version: the name and the project's version, and nothing else happens.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(CliVersion, VersionNeedsNoPathAndStopsParsingLikeHelp) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"a.jpg", "--version", "--bogus"}, {"--threads", "2", "--version"}}) {
        const CliOptions o = parse_cli_options(args);
        EXPECT_TRUE(o.version) << args.front();
        EXPECT_FALSE(o.help);
    }
    EXPECT_FALSE(parse_cli_options({"a.jpg"}).version);
    EXPECT_EQ(parse_cli_options({"--", "--version"}).paths, std::vector<std::string>{"--version"});
    EXPECT_THROW(parse_cli_options({"--version=1"}), UsageError);
    EXPECT_NE(cli_usage().find("--version"), std::string::npos);
}

TEST(CliVersion, PrintsTheNameAndTheProjectVersionAndTouchesNothing) {
    test::TempDir work;
    const auto run = test::run_command("cd '" + work.str() + "' && '" VELMORA_BUILD_DIR
                                       "/velmora-trim' --version 2>&1");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "velmora-trim " VELMORA_VERSION "\n");
    EXPECT_TRUE(fs::is_empty(work.path()));  // no settings.json, no temp folder
}

}  // namespace
}  // namespace velmora
