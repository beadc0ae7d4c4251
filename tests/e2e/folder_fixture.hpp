#pragma once
// A data directory, a project folder "F" and private XDG homes in one temporary root, for the
// end-to-end cases whose commands work on a folder of the user's.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "e2e/process_runner.hpp"

namespace tarvex::testing {

class FolderEndToEnd : public ::testing::Test {
protected:
    FolderEndToEnd()
    {
        root = std::filesystem::canonical(dir.path());
        data = root / "data";
        folder = root / "F";
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(root / "home");
        env = {{"HOME", (root / "home").string()},
               {"XDG_DATA_HOME", (root / "home" / "data").string()},
               {"XDG_STATE_HOME", (root / "home" / "state").string()},
               {"XDG_CONFIG_HOME", (root / "home" / "config").string()}};
    }

    // One run of tarvex-invoke that must answer every command.
    std::vector<nlohmann::json> answers(std::vector<nlohmann::json> const& commands)
    {
        auto run = invoke(data, commands, env);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.answers.size(), commands.size()) << run.err;
        run.answers.resize(commands.size());
        return run.answers;
    }

    TempDir dir;
    std::filesystem::path root;
    std::filesystem::path data;
    std::filesystem::path folder;
    std::map<std::string, std::string> env;
};

} // namespace tarvex::testing
