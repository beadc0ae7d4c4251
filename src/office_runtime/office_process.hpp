#pragma once
// Every run of the office command-line tool: one child with the tool's fixed environment, an
// optional input on its standard input, a time-out that ends its whole tree, and its output as
// text, whole up to a bound. The runner does not read the output; its callers do.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/child_process.hpp"
#include "core/result.hpp"

namespace tarvex::office_runtime {

// Each wait of a run is bounded by this unless the caller gives its own.
inline constexpr std::chrono::seconds default_office_timeout{60};
// Ending a tree that outran its time-out waits this long for each process.
inline constexpr std::chrono::milliseconds office_tree_end_bound{2000};
// The tool's answers (a JSON report, a slide's SVG with its pictures inline) are held whole and
// parsed or written out; past this the run is ended rather than held.
inline constexpr std::size_t max_office_output_bytes = 16 << 20;
// Standard error goes into the run's error text: its head is enough, the rest is drained.
inline constexpr std::size_t max_office_error_bytes = 1 << 20;

struct OfficeProcessRequest {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    std::optional<std::filesystem::path> working_directory; // none: ours
    std::optional<std::string> input;                       // none: standard input is /dev/null
    std::optional<std::chrono::milliseconds> timeout;       // none: default_office_timeout
    // What becomes of standard output: held for the caller up to max_office_output_bytes (Held),
    // written as it comes into `stdout_file`, which the run makes and nothing may stand at
    // (ToFile), or drained (Drained). stdout_text is empty but for Held.
    child::OutputUse stdout_use = child::OutputUse::Held;
    std::optional<std::filesystem::path> stdout_file;
};

struct OfficeProcessOutput {
    std::string stdout_text; // UTF-8, invalid sequences replaced by U+FFFD, not trimmed
    std::string stderr_text;
    std::optional<std::int32_t> exit_code;
    std::uint64_t elapsed_ms = 0;
    bool success = false; // exit code 0
};

// The exporter the office tool starts for PDF output: TARVEX_OFFICE_PDF_EXPORTER_BIN when set and
// not empty (that file, or none), else this program's own executable when its stem is "tarvex"
// in any ASCII case. Never fails.
[[nodiscard]] std::optional<std::filesystem::path> resolve_office_pdf_exporter();

// The child's environment: the core allow-list, "SLATEWORK_SKIP_UPDATE" and "NO_COLOR" "1"; with
// an exporter also "SLATEWORK_PLUGIN_EXPORTER_PDF", "TARVEX_OFFICE_PDF_PLUGIN" "1",
// "TARVEX_SLATEWORK_BIN" and the remembered browser as "TARVEX_OFFICE_BROWSER_BIN"; with a
// remembered browser folder, PATH with that folder first. other "office_browser_path_invalid"
// when the folder holds ":", which a PATH list cannot carry.
[[nodiscard]] Result<std::vector<std::string>> office_child_environment(std::filesystem::path const& executable);

// INFO "Office runtime stage timing" with event "office_runtime.stage_timing", the stage, its
// elapsed milliseconds and whether a cache answered.
void trace_office_stage_timing(std::string_view stage, std::uint64_t elapsed_ms, bool cache_hit);

// Whole milliseconds since `start`.
[[nodiscard]] std::uint64_t office_elapsed_ms(std::chrono::steady_clock::time_point start);

// What a child wrote on both streams, read to their end under the bounds above, and how it exited.
struct CollectedChild {
    bool output_over = false; // standard output passed its bound and the tree was ended there
    std::string output;
    std::string error;
    int exit_code = -1;                     // -1 when a signal ended it
    std::optional<AppError> read_failure;   // a stream could not be read to its end
    std::optional<AppError> wait_failure;   // the exit could not be awaited
};

// Reads both piped streams to their end and waits for the exit; none once `time` has passed, the
// tree then ended. Standard output past its bound ends the tree too: output_over, nothing else.
[[nodiscard]] boost::asio::awaitable<std::optional<CollectedChild>>
collect_child_within(child::Child& process, std::chrono::milliseconds time);
// The same with standard output going to `file` (ToFile) or nowhere (Drained) instead of held.
[[nodiscard]] boost::asio::awaitable<std::optional<CollectedChild>>
collect_child_within(child::Child& process, std::chrono::milliseconds time, child::OutputUse use, int file);

// One run. Start failures are io; a failed input write is other "office_runtime_stdin_write_failed:
// <error>; 子进程输出: <trimmed stderr or （无 stderr）>"; past the time-out the tree is ended and
// the run fails with other "office_runtime_timeout"; past the output bound likewise, with other
// "office_runtime_output_too_large: " and what to do instead. The time-out bounds the input write, then the
// wait for the exit afresh. A non-zero exit is a result, not a failure.
[[nodiscard]] boost::asio::awaitable<Result<OfficeProcessOutput>> run_office_process(OfficeProcessRequest request);

// The same after refusing an empty argument list (invalidInput "office_runtime_command_empty");
// traces the stage "command" after a finished run.
[[nodiscard]] boost::asio::awaitable<Result<OfficeProcessOutput>> run_office_command(OfficeProcessRequest request);

// The arguments alone: no working folder, no input, the default time-out.
[[nodiscard]] boost::asio::awaitable<Result<OfficeProcessOutput>>
run_office_args(std::filesystem::path executable, std::vector<std::string> arguments);

// "validate", the path (lossy UTF-8), "--json"; traces the stage "validate" after a finished run.
[[nodiscard]] boost::asio::awaitable<Result<OfficeProcessOutput>> validate_office_file(std::filesystem::path executable,
                                                                                      std::filesystem::path document);

} // namespace tarvex::office_runtime
