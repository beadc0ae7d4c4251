#pragma once
// An HTML workflow package: a folder holding manifest.json, the Python file its steps name and
// workflow.html. This is the manifest record, its two JSON forms, its digest, the directory key
// of a package folder and the rules a manifest passes before a package is written or run.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::workflow_html_runtime {

inline constexpr std::string_view default_python_file = "workflow.py";

struct WorkflowHtmlStep {
    std::string id;
    std::string user_name;
    std::optional<std::string> description;
    std::string action_label;
    std::string python_entry;
    // Carried unchanged; an explicit null stays null.
    nlohmann::json input_schema = {{"type", "object"}};
};

struct WorkflowHtmlManifest {
    std::string id;
    std::string name;
    std::string version;
    std::optional<std::string> summary;
    std::string python_file = std::string(default_python_file);
    std::string package_token_sha256;
    std::vector<WorkflowHtmlStep> steps;
};

// The step record of an already parsed value (the export request's steps): exact types, a
// missing required key named, unknown keys dropped. The failure is the reader's text, quoted whole
// in the export request's failure.
[[nodiscard]] TextResult<WorkflowHtmlStep> read_workflow_html_step(nlohmann::json const& value);
[[nodiscard]] TextResult<std::vector<WorkflowHtmlStep>>
read_workflow_html_steps(nlohmann::json const& value);

// The bytes of manifest.json: one JSON object, nothing but white space after it, a repeated
// key refused. serialization with the reader's message.
[[nodiscard]] Result<WorkflowHtmlManifest> read_workflow_html_manifest(std::string_view bytes);

// Checks in the documented order, stopping at the first failure: invalidInput with the rule's
// text, securityViolation "Python 文件路径不安全" for the path rule.
[[nodiscard]] Result<void> validate_workflow_html_manifest(WorkflowHtmlManifest const& manifest);

// The path rule of python_file: "/" and "\" both separate; no root, drive or share prefix, no
// "..", no "." first; ends in ".py".
[[nodiscard]] bool is_safe_workflow_python_path(std::string_view text);

// 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// Keys in declaration order, null for an absent summary or description, the members of every
// object inside input_schema in ascending byte order. Compact: no white space; it is what the
// digest covers and what the page carries. File form: the same walk, two spaces per level.
[[nodiscard]] std::string serialize_workflow_html_manifest_compact(WorkflowHtmlManifest const& manifest);
[[nodiscard]] std::string serialize_workflow_html_manifest_file(WorkflowHtmlManifest const& manifest);

// SHA-256 of the compact form.
[[nodiscard]] std::string workflow_html_manifest_sha256(WorkflowHtmlManifest const& manifest);

// The canonical path of the folder (links and relative parts resolved), or the path unchanged
// when that fails; as text, invalid sequences replaced.
[[nodiscard]] std::string workflow_html_package_dir_key(std::filesystem::path const& directory);

} // namespace tarvex::workflow_html_runtime
