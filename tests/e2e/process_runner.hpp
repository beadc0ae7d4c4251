#pragma once
// Runs a program to its end with the given input, environment additions and a time limit, and
// collects its output and exit code.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/time_net.hpp"

namespace tarvex::testing {

struct ProcessResult {
    int exit_code = -1; // -1 when killed by a signal or the time limit
    int end_signal = 0; // the signal that ended it, if one did
    bool timed_out = false; // killed at the time limit
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::vector<std::string> args;               // without the program
    std::map<std::string, std::string> env;      // set on top of the current environment
    std::vector<std::string> unset_env;
    std::string input;                           // written to standard input, which then closes
    // A net far above the work, stretched by the suite's time scale when the run starts: a run
    // killed at it failed, whatever it printed.
    std::chrono::seconds time_limit{300};
    // When set, standard input stays open after the input, and this signal is sent once `when`
    // answers true for the standard output so far (asked every 20 ms). With `input_closes`, the
    // input closes after it was written, as without a signal, and the signal only cuts the run short.
    // `after`, when set, is told the standard error so far whenever output arrives once the signal
    // was sent, so that a test can answer what the program does on it.
    struct Signal {
        int number = 0;
        std::function<bool(std::string const& out)> when;
        bool input_closes = false;
        std::function<void(std::string const& err)> after;
    };
    std::optional<Signal> signal;
    // Input written later, each once its `when` answers true for the standard output so far (asked
    // every 20 ms), in order: a step that waits for what only the test sees (a process of the data
    // directory, a disk it freed). Standard input stays open until the last one was written.
    struct LaterInput {
        std::function<bool(std::string const& out)> when;
        std::string input;
    };
    std::vector<LaterInput> later_input;
};

[[nodiscard]] ProcessResult run_process(std::filesystem::path const& program, ProcessOptions const& options);

// Paths of the built programs (given to the tests by CMake).
[[nodiscard]] std::filesystem::path tarvex_binary();
[[nodiscard]] std::filesystem::path tarvex_invoke_binary();
// Lays the built program `from` at `to`, where it finds the resources beside its own file: a hard
// link, or a copy where the two lie on different file systems (a temporary folder on a tmpfs).
void place_program(std::filesystem::path const& from, std::filesystem::path const& to);
// tarvex-invoke placed in `dir` (place_program) with the app's resource folders that exist
// (agent runtime, office skills, platform Node runtime) and the keeper linked beside it, as an
// installed program finds them; gives the program's path.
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

// The answers of a run, in command order. A run cut short has fewer than its commands: reading
// one it lacks fails the test with words (how the run ended) and gives a null answer, never the
// vector's exception.
class Answers : public std::vector<nlohmann::json> {
public:
    [[nodiscard]] nlohmann::json& operator[](std::size_t index) { return checked(index); }
    [[nodiscard]] nlohmann::json const& operator[](std::size_t index) const { return checked(index); }
    [[nodiscard]] nlohmann::json& at(std::size_t index) { return checked(index); }
    [[nodiscard]] nlohmann::json const& at(std::size_t index) const { return checked(index); }
    [[nodiscard]] nlohmann::json& front() { return checked(0); }
    [[nodiscard]] nlohmann::json const& front() const { return checked(0); }
    [[nodiscard]] nlohmann::json& back() { return checked(size() - 1); }
    [[nodiscard]] nlohmann::json const& back() const { return checked(size() - 1); }

    std::string ending; // how the run ended, for the failure

private:
    nlohmann::json& checked(std::size_t index) const;
    mutable nlohmann::json missing_;
};

// One tarvex-invoke run: commands in, the parsed output lines out.
struct InvokeRun {
    int exit_code = -1;
    int end_signal = 0;
    bool timed_out = false;
    Answers answers; // {"ok": ...} or {"err": ...}, in command order
    std::vector<nlohmann::json> events;  // {"event": ..., "payload": ...}
    std::string err;
};

// The answers and events of tarvex-invoke's output, also of a run still under way (a line it has
// not ended yet is not read).
[[nodiscard]] InvokeRun read_invoke_output(std::string const& out);

[[nodiscard]] InvokeRun invoke(std::filesystem::path const& data_dir, std::vector<nlohmann::json> const& commands,
                               std::map<std::string, std::string> env = {},
                               std::optional<ProcessOptions::Signal> signal = std::nullopt);
// The same with another copy of tarvex-invoke: the program looks for its resources beside itself.
[[nodiscard]] InvokeRun invoke_program(std::filesystem::path const& program, std::filesystem::path const& data_dir,
                                       std::vector<nlohmann::json> const& commands,
                                       std::map<std::string, std::string> env = {},
                                       std::optional<ProcessOptions::Signal> signal = std::nullopt);

// Commands a run writes once `when` answers true for its output so far.
struct LaterCommands {
    std::function<bool(std::string const& out)> when;
    std::vector<nlohmann::json> commands;
};
// invoke_program with commands written in steps: `commands` at once, then each of `later` in turn.
[[nodiscard]] InvokeRun invoke_program_in_steps(std::filesystem::path const& program,
                                                std::filesystem::path const& data_dir,
                                                std::vector<nlohmann::json> const& commands,
                                                std::vector<LaterCommands> later,
                                                std::optional<ProcessOptions::Signal> signal = std::nullopt);
// invoke_program_in_steps for a run that binds a session to the real runtime host. The program
// gives a host its own 20 seconds to get ready, which no test can set and a busy machine can pass:
// a run whose first binding answers that time-out (TVX-AGENT-3104) is ended there and run once
// more, which says so on standard error. A second such answer stays the run's.
[[nodiscard]] InvokeRun invoke_binding_program(std::filesystem::path const& program,
                                               std::filesystem::path const& data_dir,
                                               std::vector<nlohmann::json> const& commands,
                                               std::vector<LaterCommands> later = {},
                                               std::optional<ProcessOptions::Signal> signal = std::nullopt);

[[nodiscard]] inline nlohmann::json command(std::string name, nlohmann::json args = nlohmann::json::object())
{
    return {{"cmd", std::move(name)}, {"args", std::move(args)}};
}

} // namespace tarvex::testing
