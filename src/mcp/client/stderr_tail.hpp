#pragma once
// What a stdio MCP server last wrote to its standard error, cleaned and bounded, and the
// reading of a missing dependency out of it when the server fails to start. Nothing of it is
// logged or shown; only the classification leaves this file.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tarvex::child {
class Child;
}

namespace tarvex::mcp::client {

// Bounds of the tail: its newest lines, and the bytes of one line that are looked at. A line
// longer than that is cut while it arrives, so an endless line costs no more memory.
inline constexpr std::size_t stderr_tail_max_lines = 200;
inline constexpr std::uint64_t stderr_tail_max_bytes = 65536;
inline constexpr std::size_t stderr_line_max_bytes = 4096;
inline constexpr std::size_t stderr_read_buffer_bytes = 8192;

struct StderrTail {
    mutable std::mutex mutex;
    std::deque<std::string> lines; // oldest first; under `mutex`
    std::uint64_t total_bytes = 0; // bytes of `lines`; under `mutex`
};

struct StdioStartupFailure {
    std::string code; // "dependency_missing"
    std::optional<std::string> module;
};

// Cleans one line (its first 4096 bytes as UTF-8, each redaction value replaced by
// "[REDACTED]", escape sequences and control characters dropped, trimmed) and appends it unless
// nothing is left, then trims the tail back to its bounds.
void record_stderr_line(StderrTail& tail, std::string_view raw, std::vector<std::string> const& redaction_values);

// The newest line that names a missing Python or Node module, or says a command was not found.
[[nodiscard]] std::optional<StdioStartupFailure> classify_stdio_startup_failure(StderrTail const& tail);

// Reads the child's standard error to its end, recording each line. Read errors end it quietly.
[[nodiscard]] boost::asio::awaitable<void> read_mcp_stderr(std::vector<std::string> redaction_values,
                                                           std::shared_ptr<child::Child> child,
                                                           std::shared_ptr<StderrTail> tail);

} // namespace tarvex::mcp::client
