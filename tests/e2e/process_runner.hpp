#pragma once
// Runs a program to its end with the given input, environment additions and a time limit, and
// collects its output and exit code.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace tarvex::testing {

struct ProcessResult {
    int exit_code = -1; // -1 when killed by a signal or the time limit
    int end_signal = 0; // the signal that ended it, if one did
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::vector<std::string> args;               // without the program
    std::map<std::string, std::string> env;      // set on top of the current environment
    std::vector<std::string> unset_env;
    std::string input;                           // written to standard input, which then closes
    std::chrono::seconds time_limit{60};
    // When set, standard input stays open after the input, and this signal is sent once `when`
    // answers true for the standard output so far (asked every 20 ms).
    struct Signal {
        int number = 0;
        std::function<bool(std::string const& out)> when;
    };
    std::optional<Signal> signal;
};

[[nodiscard]] ProcessResult run_process(std::filesystem::path const& program, ProcessOptions const& options);

// Paths of the built programs (given to the tests by CMake).
[[nodiscard]] std::filesystem::path tarvex_binary();
[[nodiscard]] std::filesystem::path tarvex_invoke_binary();
// A hard link of tarvex-invoke in `dir` with the app's resource folders that exist (agent runtime,
// office skills, platform Node runtime) and the keeper linked beside it, as an installed program
// finds them; gives the program's path.
std::filesystem::path place_invoke_beside_resources(std::filesystem::path const& dir,
                                                    std::filesystem::path const& app_resources);

// A fresh temporary directory removed at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    [[nodiscard]] std::filesystem::path const& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// One tarvex-invoke run: commands in, the parsed output lines out.
struct InvokeRun {
    int exit_code = -1;
    int end_signal = 0;
    std::vector<nlohmann::json> answers; // {"ok": ...} or {"err": ...}, in command order
    std::vector<nlohmann::json> events;  // {"event": ..., "payload": ...}
    std::string err;
};

[[nodiscard]] InvokeRun invoke(std::filesystem::path const& data_dir, std::vector<nlohmann::json> const& commands,
                               std::map<std::string, std::string> env = {},
                               std::optional<ProcessOptions::Signal> signal = std::nullopt);
// The same with another copy of tarvex-invoke: the program looks for its resources beside itself.
[[nodiscard]] InvokeRun invoke_program(std::filesystem::path const& program, std::filesystem::path const& data_dir,
                                       std::vector<nlohmann::json> const& commands,
                                       std::map<std::string, std::string> env = {},
                                       std::optional<ProcessOptions::Signal> signal = std::nullopt);

[[nodiscard]] inline nlohmann::json command(std::string name, nlohmann::json args = nlohmann::json::object())
{
    return {{"cmd", std::move(name)}, {"args", std::move(args)}};
}

} // namespace tarvex::testing
