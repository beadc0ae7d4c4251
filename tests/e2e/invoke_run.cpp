// The runs of tarvex-invoke: a test's commands in, its answers and events out. A run killed at
// its time limit, or an answer read that the run did not give, fails the calling test with words.
#include <algorithm>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "e2e/process_runner.hpp"

namespace tarvex::testing {

namespace fs = std::filesystem;

InvokeRun invoke(fs::path const& data_dir, std::vector<nlohmann::json> const& commands,
                 std::map<std::string, std::string> env, std::optional<ProcessOptions::Signal> signal)
{
    return invoke_program(tarvex_invoke_binary(), data_dir, commands, std::move(env), std::move(signal));
}

InvokeRun invoke_program(fs::path const& program, fs::path const& data_dir, std::vector<nlohmann::json> const& commands,
                         std::map<std::string, std::string> env, std::optional<ProcessOptions::Signal> signal)
{
    ProcessOptions options;
    options.signal = std::move(signal);
    options.args = {"--data-dir", data_dir.string()};
    options.env = std::move(env);
    options.env.try_emplace("TARVEX_DIAGNOSTIC_LOG_DIR", (data_dir / "logs").string());
    options.env.try_emplace("NO_COLOR", "1");
    // The waits inside the program are nets too.
    auto const stretched = [](nlohmann::json const& ms) {
        return ms.is_number() ? nlohmann::json(test::time_net(std::chrono::milliseconds(ms.get<long long>())).count()) : ms;
    };
    for (auto command : commands) {
        if (command.is_object() && command.contains("wait_event") && command.contains("timeout_ms"))
            command["timeout_ms"] = stretched(command["timeout_ms"]);
        for (auto const* wait : {"wait_detached", "resident_bytes"})
            if (command.is_object() && command.contains(wait))
                command[wait] = stretched(command[wait]);
        options.input += command.dump() + "\n";
    }
    auto ran = run_process(program, options);
    InvokeRun run;
    run.exit_code = ran.exit_code;
    run.end_signal = ran.end_signal;
    run.timed_out = ran.timed_out;
    run.err = ran.err;
    EXPECT_FALSE(ran.timed_out) << program.filename().string() << " was killed at its time limit of "
                                << test::time_net(options.time_limit).count() / 1000
                                << " s (TARVEX_TEST_TIME_SCALE stretches it); its errors:\n"
                                << ran.err.substr(ran.err.size() - std::min<std::size_t>(ran.err.size(), 4000));
    run.answers.ending = ran.timed_out ? "killed at its time limit"
                         : ran.end_signal != 0 ? "ended by signal " + std::to_string(ran.end_signal)
                                               : "exit code " + std::to_string(ran.exit_code);
    auto read = read_invoke_output(ran.out);
    run.answers.insert(run.answers.end(), std::make_move_iterator(read.answers.begin()),
                       std::make_move_iterator(read.answers.end()));
    run.events = std::move(read.events);
    return run;
}

InvokeRun read_invoke_output(std::string const& out)
{
    InvokeRun read;
    std::size_t start = 0;
    for (auto end = out.find('\n'); end != std::string::npos; start = end + 1, end = out.find('\n', start)) {
        auto line = nlohmann::json::parse(out.substr(start, end - start), nullptr, false);
        if (line.is_discarded())
            continue;
        if (line.contains("event"))
            read.events.push_back(std::move(line));
        else
            read.answers.push_back(std::move(line));
    }
    return read;
}

nlohmann::json& Answers::checked(std::size_t index) const
{
    if (index < size())
        return const_cast<nlohmann::json&>(std::vector<nlohmann::json>::operator[](index));
    ADD_FAILURE() << "answer " << index << " is missing: the run gave " << size() << " answers (" << ending << ")";
    missing_ = nullptr;
    return missing_;
}

} // namespace tarvex::testing
