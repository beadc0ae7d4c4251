#pragma once
// The managed Python runtime as the document tools use it: the dedicated interpreter named by the
// runtime pointer, the installed component packs, and the one runner that starts a pack's module.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/child_process.hpp"
#include "core/result.hpp"
#include "python_runtime/runtime_probe.hpp"

namespace tarvex::shell {
class AppHandle;
}

namespace tarvex::python_runtime {

// The cause shown when the application shell cannot name the data directory.
inline constexpr std::string_view data_dir_unavailable = "application data directory unavailable";

// The platform key of the component packs this build installs and runs.
inline constexpr std::string_view component_target = python_target;

// The tool call's `path`, or `requestPath` only when `path` is absent, trimmed of Unicode white
// space; invalidInput "缺少授权文件路径" when it is not a string or nothing is left.
[[nodiscard]] Result<std::string> read_doc_ai_request_path(nlohmann::json const& arguments);

// A pointer or metadata path: not empty, not absolute, every component ("/" and "\" both
// separate) a plain name: no drive prefix, no "." and no "..".
[[nodiscard]] bool is_plain_relative_path(std::string_view text);

// The dedicated interpreter: the pointer files name the installation (an interrupted switch is
// settled first); the answer only when its executable is an existing regular file. Every
// failure is none.
[[nodiscard]] std::optional<std::filesystem::path> managed_python_executable(std::filesystem::path const& data_dir);

// Not blank; every "."-separated part non-empty, starting with an ASCII letter or "_" and
// holding only ASCII letters, digits and "_".
[[nodiscard]] bool is_safe_module_name(std::string_view name);

// An installed component pack ready to run: what its component.json says, with the absolute
// folder of its Python code.
struct ResolvedComponent {
    std::string component;
    std::string version;
    std::string target;
    std::filesystem::path python_path;
    std::string module;
};

// Data directory/runtimes/python/components/<id>/<target>/component.json, checked: it must read
// as the seven-text record, name this id and target, a plain relative python_path that exists
// and a safe module. Every failure is none.
[[nodiscard]] std::optional<ResolvedComponent>
resolve_installed_component(std::filesystem::path const& data_dir, std::string_view component_id,
                            std::string_view target);

// What a finished module run wrote, byte for byte, and whether it exited with code 0.
struct ComponentOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool success = false;
    // Standard output went past its bound: the run was ended there, stdout_bytes holds its first
    // max_stdout_bytes, and success is false (the run has no exit of its own to judge).
    bool stdout_over_limit = false;
};

// A module's environment: the core allow-list of ours, then PYTHONNOUSERSITE, HF_HUB_OFFLINE,
// TRANSFORMERS_OFFLINE, PYTHONPATH (the pack's code folder alone), DOCLING_ARTIFACTS_PATH and
// PADDLE_PDX_CACHE_HOME (its models). Third-party modules see no other variable of ours.
[[nodiscard]] std::vector<std::string> python_component_environment(std::filesystem::path const& code_folder);

// A run's bounds when its caller names none. Whatever reads a module's answer holds it whole
// and parses it, so no run reads without a bound; a caller that parses more than a status names
// its own, with its reason and its words for a run past it.
inline constexpr std::size_t default_component_stdout_bytes = 16 << 20;
// Standard error is a traceback or a log: past this its head is kept and the rest drained.
inline constexpr std::size_t default_component_stderr_bytes = 4 << 20;

struct ComponentRunOptions {
    // Counted from the child's start, for the exit and both outputs together.
    std::chrono::milliseconds timeout = std::chrono::seconds(120);
    // Bytes of each output held in memory. Past the standard output's bound the run's tree is
    // ended and the run comes back with stdout_over_limit.
    std::size_t max_stdout_bytes = default_component_stdout_bytes;
    std::size_t max_stderr_bytes = default_component_stderr_bytes;
};

// Starts the pack's module with the dedicated interpreter: "-S", "-m", module, command,
// argument; the core allow-list of our environment plus the pack's six variables. Fails (other)
// before anything starts when the interpreter, the data directory, the pack or a safe module
// name is missing; then with command + " 启动失败: ", " 执行失败: " or " 转换超时" (the process
// tree ended). A non-zero exit is no failure: it comes back as success false, and so does a run
// ended at its output bound, with stdout_over_limit.
[[nodiscard]] boost::asio::awaitable<Result<ComponentOutput>>
run_python_component(shell::AppHandle& app, std::string component, std::string label, std::string command,
                     std::string argument, ComponentRunOptions options);
// The same with options at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<Result<ComponentOutput>>
run_python_component(shell::AppHandle& app, std::string component, std::string label, std::string command,
                     std::string argument)
{
    return run_python_component(app, std::move(component), std::move(label), std::move(command), std::move(argument),
                                {});
}

// The "pdf-text" command of the "doc-ai" pack.
[[nodiscard]] boost::asio::awaitable<Result<ComponentOutput>>
run_doc_ai_pdf_text(shell::AppHandle& app, std::string argument, ComponentRunOptions options);
// The same with options at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<Result<ComponentOutput>>
run_doc_ai_pdf_text(shell::AppHandle& app, std::string argument)
{
    return run_doc_ai_pdf_text(app, std::move(argument), {});
}

// The tool result of a run: a failed run is other with its standard error (lossy UTF-8, whole);
// "markitdown" gives {"format": "markdown", "text"}; every other engine the JSON its module
// printed, else other engine + " 输出不是 JSON: " + the parser's message.
[[nodiscard]] Result<nlohmann::json> parse_component_output(std::string_view engine, ComponentOutput const& output);

// The stage timing "model" of a document run.
void trace_model_stage_timing(std::uint64_t elapsed_ms);

} // namespace tarvex::python_runtime
