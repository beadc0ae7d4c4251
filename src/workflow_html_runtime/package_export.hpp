#pragma once
// Export: a list of user-named Python steps becomes a package folder under the data directory
// (workflow.py, manifest.json, workflow.html) and an entry of the registry. Each export draws its
// own package token: the page carries it, the manifest only its hash, so a leaked page runs its
// own package and no other.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/fault.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "workflow_html_runtime/package_format.hpp"

namespace tarvex::workflow_html_runtime {

class WorkflowHtmlRuntime;

inline constexpr std::string_view default_package_version = "0.1.0";
inline constexpr std::string_view default_page_summary = "打开这个页面后，按步骤执行已归档的文档工作流。";

struct WorkflowHtmlPackageExportRequest {
    std::string name;
    std::optional<std::string> version;
    std::optional<std::string> summary;
    std::string python_source;
    std::vector<WorkflowHtmlStep> steps;
};

// Exact types, unknown keys ignored; the reader's text on failure, quoted whole in the command's
// invalid-argument answer.
[[nodiscard]] TextResult<WorkflowHtmlPackageExportRequest>
read_export_request(nlohmann::json const& value);

struct WorkflowHtmlPackageExportResult {
    std::string workflow_id;
    std::string package_dir;
    std::string html_path;
    std::string manifest_path;
};

[[nodiscard]] nlohmann::ordered_json export_result_value(WorkflowHtmlPackageExportResult const& result);

// ASCII letters lower-cased; digits, "-" and "_" kept; anything else one "-"; outer "-" trimmed;
// the first 48 characters; "workflow" when nothing is left.
[[nodiscard]] std::string workflow_html_slug(std::string_view name);

[[nodiscard]] std::string escape_html(std::string_view text);
// For JSON text inside a script element: "<", ">", "&", U+2028 and U+2029 as \u escapes.
[[nodiscard]] std::string escape_json_for_script(std::string_view json_text);

[[nodiscard]] std::string render_workflow_html_page(WorkflowHtmlManifest const& manifest, std::string_view package_dir,
                                                    std::string_view package_token, std::string_view runtime_base_url);

// 32 random bytes as 64 hexadecimal digits.
[[nodiscard]] std::string new_package_token();

// The fault code of a failed export: invalidInput and validation 4003; securityViolation and an
// io error of permission 4001; an io error of a missing path 4002; everything else 4004.
[[nodiscard]] DesktopErrorCode export_fault_code(AppError const& error);

// Writes the package and registers it under the runtime's registry lock. Nothing written before
// a failure is undone.
[[nodiscard]] boost::asio::awaitable<Result<WorkflowHtmlPackageExportResult>>
export_workflow_html_package(WorkflowHtmlRuntime& runtime, WorkflowHtmlPackageExportRequest request);

} // namespace tarvex::workflow_html_runtime
