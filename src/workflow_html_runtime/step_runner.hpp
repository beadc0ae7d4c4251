#pragma once
// One step of an exported package, run for a page: the package is resolved afresh (folder,
// manifest, token hash, registry entry, Python file), then the step's function runs in a fresh
// process of the dedicated Python runtime, its input as JSON on standard input and its result
// as JSON on standard output.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "workflow_html_runtime/package_format.hpp"

namespace tarvex::workflow_html_runtime {

// The refusal of a token that is not the package's; the server answers it as a 403.
inline constexpr std::string_view token_mismatch_text = "工作流包 token 不匹配";
inline constexpr std::string_view unregistered_text = "工作流包未登记，不能从外部 HTML 执行";

// A step's output is held in memory: past these the tree is ended (standard output) or only the
// tail is kept (standard error, which is only ever shown).
inline constexpr std::size_t step_output_cap = 8 << 20;
inline constexpr std::size_t step_error_cap = 1 << 20;

// What a step reads of its package, through the bounded reader: a FIFO, a device or a giant in a
// package file's place is refused at once. A manifest is a few kilobytes; every step's head reads
// those of all registered packages.
inline constexpr std::size_t manifest_read_limit = 1 << 20;
inline constexpr std::size_t python_read_limit = 16 << 20;

struct WorkflowHtmlExecuteRequest {
    std::string package_dir;
    std::string package_token; // required, but the header token takes its place
    std::string step_id;
    nlohmann::json input;      // null when absent
};

// The step body: one JSON object, nothing after it; the reader's message on failure, quoted whole
// after "请求 JSON 不合法: " in the 400 answer.
[[nodiscard]] TextResult<WorkflowHtmlExecuteRequest> read_execute_request(std::string_view body);

struct WorkflowHtmlStepResult {
    std::string workflow_id;
    std::string step_id;
    std::string user_name;
    nlohmann::json output;
    std::string executed_at;
};

// The 200 body: every object's keys in ascending byte order.
[[nodiscard]] nlohmann::json step_result_value(WorkflowHtmlStepResult const& result);

struct ResolvedWorkflowHtmlStep {
    WorkflowHtmlManifest manifest;
    WorkflowHtmlStep step;
    std::filesystem::path package_dir; // canonical; every read goes through it
    std::filesystem::path python_path; // package_dir joined with python_file
    std::string python_sha256;         // what the registry entry recorded
};

// The package folder named by a page, checked and resolved: it must be a direct child of the
// canonical workflow-html-packages folder whose manifest reads and holds the token's hash (any
// failure so far is the token's refusal); then the manifest valid; a registry entry matching id,
// directory key and digest; a step of that id (the first one).
[[nodiscard]] Result<ResolvedWorkflowHtmlStep> resolve_workflow_html_step(std::string_view package_dir,
                                                                          std::string_view package_token,
                                                                          std::string_view step_id,
                                                                          std::filesystem::path const& data_dir);

// Whether the token is that of a package the registry lists (its manifest holds the token's
// hash and matches the entry's digest): what a request's head can show before its body names
// the folder. It reads the registry and the listed manifests, each within its bound.
[[nodiscard]] bool workflow_html_token_registered(std::filesystem::path const& data_dir, std::string_view package_token);

struct StepRunOptions {
    // Writing the input, waiting for the exit and reading both outputs together.
    std::chrono::milliseconds timeout = std::chrono::seconds(120);
};

[[nodiscard]] boost::asio::awaitable<Result<WorkflowHtmlStepResult>>
run_workflow_html_step(std::filesystem::path data_dir, WorkflowHtmlExecuteRequest request, std::string header_token,
                       StepRunOptions options);
// The same with options at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<Result<WorkflowHtmlStepResult>>
run_workflow_html_step(std::filesystem::path data_dir, WorkflowHtmlExecuteRequest request, std::string header_token)
{
    return run_workflow_html_step(std::move(data_dir), std::move(request), std::move(header_token), {});
}

} // namespace tarvex::workflow_html_runtime
