#pragma once
// The script sandbox as the program sees it: checks before a run, the forbidden-identifier scan,
// and the run itself in a fresh tarvex-script-runner process (script_engine.hpp is its inside).
// The worker holds memory, time, output size and log volume, so a script cannot take down, hang
// or fill the program.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::scripts {

inline constexpr std::array<std::string_view, 11> FORBIDDEN_SCRIPT_IDENTIFIERS = {
    "Function", "eval", "globalThis", "import", "require", "fs", "net", "process", "child_process", "Worker", "WebAssembly"};

// The entries of FORBIDDEN_SCRIPT_IDENTIFIERS that stand in `source` as whole words (Unicode word
// boundaries: "éfs" is no hit on fs), in table order. Comments and strings count as code.
[[nodiscard]] std::vector<std::string> find_forbidden_identifiers(std::string_view source);
// "脚本含禁用标识符: [\"eval\", \"fs\"]".
[[nodiscard]] std::string forbidden_identifiers_message(std::vector<std::string> const& found);

// The executor's name in results and audit details.
inline constexpr std::string_view script_executor_name = "quickjs";
// The worker program, shipped beside every program that hosts the app.
inline constexpr std::string_view script_runner_program_name = "tarvex-script-runner";

struct ScriptLimits {
    std::uint64_t fuel_ms = 100;
    std::uint64_t memory_mb = 32;
    std::uint64_t max_payload_mb = 10;
};

struct ScriptRunOutcome {
    std::string input_hash;
    std::string output_hash;
    std::vector<std::string> logs;
    nlohmann::json output;
    std::uint64_t duration_ms = 0;
    std::uint64_t fuel_used = 0;
    std::uint64_t mem_peak_kb = 0; // not measured
};

// Extra time a runner gets past its fuel before it is killed: process start and result writing.
inline constexpr std::uint64_t script_runner_grace_ms = 500;
// The longest line read from a runner.
inline constexpr std::size_t script_runner_max_line_bytes = 16 << 20;

class QuickJsExecutor {
public:
    // The runner beside this program's own executable.
    QuickJsExecutor();
    explicit QuickJsExecutor(std::filesystem::path runner) : runner_(std::move(runner)) {}

    // The payload bound and the identifier scan, then one run of `source` (lent to the run) in a
    // fresh worker. Errors: invalidInput, serialization, securityViolation, timeout, internal,
    // other. A user node's kind and field checks come first, in rule::run_quickjs_script_node.
    [[nodiscard]] boost::asio::awaitable<Result<ScriptRunOutcome>>
    run_quickjs_script(std::string const& source, nlohmann::json input, ScriptLimits limits) const;

    [[nodiscard]] std::filesystem::path const& runner() const { return runner_; }

private:
    std::filesystem::path runner_;
};

} // namespace tarvex::scripts
