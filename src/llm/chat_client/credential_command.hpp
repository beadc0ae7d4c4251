#pragma once
// Credential programs that a user's configuration names (an AWS profile's credential_process, a
// Google external account's executable): the command line is split into words here and the
// program started directly, never through a shell; its standard output is read under a size and
// a time bound and its standard error is dropped unread, since such programs print secrets and
// prompts there. Internal to the chat client.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace tarvex::llm::chat_client {

// The words of a command line: blanks separate them, single quotes keep everything literally,
// double quotes keep blanks and take backslash escapes of '"' and '\', a backslash outside quotes
// keeps the next character. An unclosed quote is an error.
[[nodiscard]] Result<std::vector<std::string>> command_words(std::string_view line);

struct CommandRun {
    std::string command;                  // the configured command line
    std::vector<std::string> environment; // added to the allow-listed variables of ours
    std::chrono::milliseconds time;
    std::size_t max_output_bytes;
};
struct CommandOutput {
    int exit_code = 0;
    std::string output;
};

// Errors name the program (the first word) only, never its arguments, which may carry secrets.
[[nodiscard]] boost::asio::awaitable<Result<CommandOutput>> run_credential_command(CommandRun run);

} // namespace tarvex::llm::chat_client
