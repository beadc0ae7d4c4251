#include "llm/chat_client/credential_command.hpp"

#include <cstdlib>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/async.hpp"
#include "core/child_process.hpp"
#include "platform/child_process.hpp"

namespace tarvex::llm::chat_client {

namespace {

// Ending the tree of a program that outran its time.
constexpr std::chrono::milliseconds end_bound{5000};
// What the child's standard error may hold before the rest is dropped; it is never read.
constexpr std::size_t error_cap = 64 << 10;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

} // namespace

Result<std::vector<std::string>> command_words(std::string_view line)
{
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t at = 0; at < line.size(); ++at) {
        char c = line[at];
        if (blank(c)) {
            if (in_word)
                words.push_back(std::exchange(word, {}));
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\\' && at + 1 < line.size()) {
            word += line[++at];
        } else if (c == '\'' || c == '"') {
            auto close = line.find(c, at + 1);
            if (c == '"') {
                for (close = at + 1; close < line.size() && line[close] != '"'; ++close) {
                    if (line[close] == '\\' && close + 1 < line.size() &&
                        (line[close + 1] == '"' || line[close + 1] == '\\'))
                        ++close;
                    word += line[close];
                }
                if (close >= line.size())
                    return std::unexpected(AppError::invalid_input("the command line has an unclosed quote"));
            } else {
                if (close == std::string_view::npos)
                    return std::unexpected(AppError::invalid_input("the command line has an unclosed quote"));
                word += line.substr(at + 1, close - at - 1);
            }
            at = close;
        } else {
            word += c;
        }
    }
    if (in_word)
        words.push_back(std::move(word));
    return words;
}

asio::awaitable<Result<CommandOutput>> run_credential_command(CommandRun run)
{
    auto parsed = command_words(run.command);
    auto words = CO_TRY(std::move(parsed));
    if (words.empty())
        co_return std::unexpected(AppError::invalid_input("the command line is empty"));
    auto const& name = words.front();
    std::optional<std::filesystem::path> program;
    if (name.find('/') != std::string::npos) {
        program = std::filesystem::absolute(name);
    } else {
        char const* search_path = std::getenv("PATH");
        program = child::find_program(name, search_path ? search_path : "");
    }
    if (!program)
        co_return std::unexpected(AppError::invalid_input(fmt::format("program \"{}\" not found", name)));
    child::ChildSpec launch;
    launch.program = *program;
    launch.arguments.assign(words.begin() + 1, words.end());
    launch.environment = child::allow_listed_environment(child::runtime_environment_allow_list);
    for (auto& entry : run.environment)
        launch.environment.push_back(std::move(entry));
    launch.standard_output = child::StreamMode::Pipe;
    launch.standard_error = child::StreamMode::Pipe;
    auto executor = co_await asio::this_coro::executor;
    auto started = platform::start_child(executor, launch);
    if (!started)
        co_return std::unexpected(
            AppError::other(fmt::format("program \"{}\" did not start: {}", name, started.error().message())));
    child::CollectLimits const limits{
        .time = run.time, .output_cap = run.max_output_bytes, .error_cap = error_cap, .end_bound = end_bound};
    auto collected = co_await child::collect_to_end(**started, limits);
    if (collected.timed_out)
        co_return std::unexpected(AppError::timeout(
            fmt::format("program \"{}\" did not finish within {} ms (timeout)", name, run.time.count())));
    if (collected.output_stopped || (collected.output && collected.output->over_limit))
        co_return std::unexpected(AppError::other(
            fmt::format("program \"{}\" wrote more than {} bytes", name, run.max_output_bytes)));
    if (!collected.output)
        co_return std::unexpected(collected.output.error());
    if (!collected.status)
        co_return std::unexpected(collected.status.error());
    co_return CommandOutput{collected.status->exit_code(), std::move(collected.output->bytes)};
}

} // namespace tarvex::llm::chat_client
