#pragma once
// What a runtime child writes to its standard error, kept in memory only: cut into lines, every
// line that may carry a secret replaced whole, and only the last 32,768 bytes kept.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::agent_runtime {

inline constexpr std::size_t diagnostics_capacity_bytes = 32'768;
// An unfinished line longer than this is dropped: a child must not fill our memory with one.
inline constexpr std::size_t diagnostics_pending_bound = 16'384;
inline constexpr std::string_view redacted_diagnostic_line = "[redacted diagnostic]\n";
inline constexpr std::string_view redacted_oversized_diagnostic_line = "[redacted oversized diagnostic]\n";

// The line as read, or the placeholder when it holds the control token or, in ASCII lower
// case, a secret-looking key.
[[nodiscard]] std::string redact_diagnostic(std::string_view line, std::string_view control_token);

// Keeps the last diagnostics_capacity_bytes bytes appended; one append is never interleaved
// with another.
class DiagnosticsBuffer {
public:
    void push(std::string_view text);
    [[nodiscard]] std::string contents() const;

private:
    mutable std::mutex mutex_;
    std::deque<char> bytes_;
};

// Cuts a standard-error stream into the redacted texts to keep, chunk by chunk.
class DiagnosticLineSplitter {
public:
    explicit DiagnosticLineSplitter(std::string control_token) : control_token_(std::move(control_token)) {}
    [[nodiscard]] std::vector<std::string> feed(std::string_view chunk);
    // At the end of the stream: the last line without a line feed, if any.
    [[nodiscard]] std::vector<std::string> finish();

private:
    std::string control_token_;
    std::string pending_;
};

} // namespace tarvex::agent_runtime
