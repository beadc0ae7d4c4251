// The runs of tarvex-invoke: a test's commands in, its answers and events out. A run killed at
// its time limit, or an answer read that the run did not give, fails the calling test with words.
#include <csignal>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "e2e/process_runner.hpp"

namespace tarvex::testing {

namespace fs = std::filesystem;

InvokeRun invoke(fs::path const& data_dir, std::vector<nlohmann::json> const& commands,
                 std::map<std::string, std::string> env, std::optional<ProcessOptions::Signal> signal)
{
    return invoke_program(tarvex_invoke_binary(), data_dir, commands, std::move(env), std::move(signal));
}

namespace {

// The line that asks the tool to keep the events of every wait among the steps' commands: it holds
// no other event.
std::string kept_events_line(std::vector<nlohmann::json> const& commands, std::vector<LaterCommands> const& later)
{
    std::set<std::string> names;
    auto add = [&names](std::vector<nlohmann::json> const& lines) {
        for (auto const& line : lines)
            if (line.is_object() && line.contains("wait_event") && line["wait_event"].is_string())
                names.insert(line["wait_event"].get<std::string>());
    };
    add(commands);
    for (auto const& step : later)
        add(step.commands);
    if (names.empty())
        return {};
    return nlohmann::json{{"keep_events", names}}.dump() + "\n";
}

// The lines of the commands, each wait inside the program stretched as the tests' own nets are.
std::string command_lines(std::vector<nlohmann::json> const& commands)
{
    auto const stretched = [](nlohmann::json const& ms) {
        return ms.is_number() ? nlohmann::json(test::time_net(std::chrono::milliseconds(ms.get<long long>())).count()) : ms;
    };
    std::string lines;
    for (auto command : commands) {
        if (command.is_object() && command.contains("wait_event") && command.contains("timeout_ms"))
            command["timeout_ms"] = stretched(command["timeout_ms"]);
        for (auto const* wait : {"wait_detached", "resident_bytes"})
            if (command.is_object() && command.contains(wait))
                command[wait] = stretched(command[wait]);
        lines += command.dump() + "\n";
    }
    return lines;
}

InvokeRun run_invoke(fs::path const& program, fs::path const& data_dir, std::vector<nlohmann::json> const& commands,
                     std::vector<LaterCommands> later, std::map<std::string, std::string> env,
                     std::optional<ProcessOptions::Signal> signal)
{
    ProcessOptions options;
    options.signal = std::move(signal);
    options.args = {"--data-dir", data_dir.string()};
    options.env = std::move(env);
    options.env.try_emplace("TARVEX_DIAGNOSTIC_LOG_DIR", (data_dir / "logs").string());
    options.env.try_emplace("NO_COLOR", "1");
    options.input = kept_events_line(commands, later) + command_lines(commands);
    for (auto& step : later)
        options.later_input.push_back({std::move(step.when), command_lines(step.commands)});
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

} // namespace

InvokeRun invoke_program(fs::path const& program, fs::path const& data_dir, std::vector<nlohmann::json> const& commands,
                         std::map<std::string, std::string> env, std::optional<ProcessOptions::Signal> signal)
{
    return run_invoke(program, data_dir, commands, {}, std::move(env), std::move(signal));
}

InvokeRun invoke_program_in_steps(fs::path const& program, fs::path const& data_dir,
                                  std::vector<nlohmann::json> const& commands, std::vector<LaterCommands> later,
                                  std::optional<ProcessOptions::Signal> signal)
{
    return run_invoke(program, data_dir, commands, std::move(later), {}, std::move(signal));
}

namespace {

// Where the answer of the first agent_session_bind stands among the run's answers (a sleep
// answers nothing); none without one.
std::optional<std::size_t> first_bind_answer(std::vector<nlohmann::json> const& commands,
                                             std::vector<LaterCommands> const& later)
{
    std::size_t answers = 0;
    auto const find_in = [&answers](std::vector<nlohmann::json> const& lines) -> std::optional<std::size_t> {
        for (auto const& line : lines) {
            if (!line.is_object() || line.contains("sleep_ms") || line.contains("wait_detached"))
                continue;
            if (line.value("cmd", "") == "agent_session_bind")
                return answers;
            ++answers;
        }
        return std::nullopt;
    };
    if (auto found = find_in(commands))
        return found;
    for (auto const& step : later)
        if (auto found = find_in(step.commands))
            return found;
    return std::nullopt;
}

// One answer of a run's output, read as the output grows: each line is looked at once, and only
// the answer asked for is parsed (a run's events can be many megabytes).
class AnswerWatch {
public:
    explicit AnswerWatch(std::size_t index) : index_(index) {}

    // The answer once the output holds it.
    std::optional<nlohmann::json> const& read(std::string const& out)
    {
        while (!answer_) {
            auto const end = out.find('\n', scanned_);
            if (end == std::string::npos)
                break;
            std::string_view const line(out.data() + scanned_, end - scanned_);
            scanned_ = end + 1;
            // The program prints an event as {"event": ..., "payload": ...}, its keys in order.
            if (!line.starts_with("{") || line.starts_with("{\"event\":"))
                continue;
            if (seen_++ == index_)
                answer_ = nlohmann::json::parse(line, nullptr, false);
        }
        return answer_;
    }

private:
    std::size_t index_;
    std::size_t scanned_ = 0;
    std::size_t seen_ = 0;
    std::optional<nlohmann::json> answer_;
};

bool readiness_time_out(nlohmann::json const& answer)
{
    return answer.is_object() && answer.contains("err") && answer["err"].is_object() &&
           answer["err"].value("code", "") == "TVX-AGENT-3104";
}

} // namespace

InvokeRun invoke_binding_program(fs::path const& program, fs::path const& data_dir,
                                 std::vector<nlohmann::json> const& commands, std::vector<LaterCommands> later,
                                 std::optional<ProcessOptions::Signal> signal)
{
    auto const bind_at = first_bind_answer(commands, later);
    for (int attempt = 0;; ++attempt) {
        bool timed_out = false;
        // Without a signal of the test's own, the input closes as usual and the signal only cuts
        // the run short at such a binding.
        auto watched = signal.value_or(ProcessOptions::Signal{SIGTERM, [](std::string const&) { return false; }, true});
        if (bind_at) {
            auto watch = std::make_shared<AnswerWatch>(*bind_at);
            watched.when = [&timed_out, own = std::move(watched.when), watch](std::string const& out) {
                auto const& bound = watch->read(out);
                timed_out = bound && readiness_time_out(*bound);
                return timed_out || own(out);
            };
        }
        auto ran = run_invoke(program, data_dir, commands, later, {}, std::move(watched));
        if (!timed_out || attempt > 0)
            return ran;
        std::cerr << "the binding answered the runtime host's own readiness time-out (TVX-AGENT-3104) on a busy "
                     "machine; the run is tried once more\n";
    }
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
