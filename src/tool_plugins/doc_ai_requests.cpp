#include "tool_plugins/doc_ai_requests.hpp"

#include <optional>
#include <string>

#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/store_files.hpp"
#include "core/text.hpp"
#include "office_runtime/path_policy.hpp"

namespace tarvex::tool_plugins {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The snake_case member when it is a string, else the camelCase one; trimmed, blank is missing.
// A blank snake_case string does not fall back.
std::optional<std::string> path_member(json const& request, char const* snake, char const* camel)
{
    if (!request.is_object())
        return std::nullopt;
    json const* chosen = nullptr;
    if (auto value = request.find(snake); value != request.end() && value->is_string())
        chosen = &*value;
    else if (auto other = request.find(camel); other != request.end() && other->is_string())
        chosen = &*other;
    if (!chosen)
        return std::nullopt;
    auto trimmed = trim_unicode_whitespace(chosen->get_ref<std::string const&>());
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

Result<void> require_absolute(std::string const& path, char const* snake)
{
    if (!fs::path(path).is_absolute())
        return std::unexpected(
            AppError::invalid_input(std::string("doc-ai request 的 ") + snake + " 必须使用绝对路径"));
    return {};
}

Result<void> authorise(project_context::LocalProjectPermissionState const& projects, std::string const& path)
{
    TRY(office_runtime::resolve_path_in_projects(projects, path));
    return {};
}

// The pack writes its outputs itself, beyond core's writes: none may end at one of the program's
// own store files, a folder of the data inside a project included.
Result<void> authorise_output(project_context::LocalProjectPermissionState const& projects, std::string const& path)
{
    auto resolved = TRY(office_runtime::resolve_output_in_projects(projects, path));
    // An output is a file: a folder standing there asks for a file's name, as core's writes do.
    std::error_code error;
    if (fs::is_directory(resolved, error))
        return std::unexpected(file_name_needed(path));
    return refuse_store_file(resolved);
}

} // namespace

Result<json> parse_doc_ai_request_json(fs::path const& path)
{
    auto bytes = TRY(read_regular_file(path, max_doc_ai_request_bytes));
    auto parsed = parse_json_text(bytes);
    if (!parsed)
        return std::unexpected(AppError::invalid_input("doc-ai request 不是合法 JSON: " + json_failure_text(parsed.error())));
    return std::move(*parsed);
}

Result<void> parse_pdf_annotate_paths(json const& item, project_context::LocalProjectPermissionState const& projects)
{
    auto input = path_member(item, "input_path", "inputPath");
    if (!input)
        return std::unexpected(AppError::invalid_input("pdf-annotate request 缺少 input_path"));
    auto output = path_member(item, "output_path", "outputPath");
    if (!output)
        return std::unexpected(AppError::invalid_input("pdf-annotate request 缺少 output_path"));
    TRY(require_absolute(*input, "input_path"));
    TRY(require_absolute(*output, "output_path"));
    TRY(authorise(projects, *input));
    TRY(authorise_output(projects, *output));
    return {};
}

Result<fs::path> validate_xlsx_write_request(std::string_view engine,
                                             project_context::LocalProjectPermissionState const& projects,
                                             std::string_view request_path)
{
    auto authorised = TRY(office_runtime::resolve_path_in_projects(projects, request_path));
    if (engine == "pdf-annotate") {
        auto request = TRY(parse_doc_ai_request_json(authorised));
        auto items = request.is_object() ? request.find("items") : request.end();
        if (request.is_object() && items != request.end() && items->is_array()) {
            for (auto const& item : *items)
                TRY(parse_pdf_annotate_paths(item, projects));
        } else {
            TRY(parse_pdf_annotate_paths(request, projects));
        }
    } else if (engine == "xlsx-write") {
        auto request = TRY(parse_doc_ai_request_json(authorised));
        auto output = path_member(request, "output_path", "outputPath");
        if (!output)
            return std::unexpected(AppError::invalid_input("xlsx-write request 缺少 output_path"));
        TRY(require_absolute(*output, "output_path"));
        TRY(authorise_output(projects, *output));
        if (auto template_path = path_member(request, "template_path", "templatePath")) {
            TRY(require_absolute(*template_path, "template_path"));
            TRY(authorise(projects, *template_path));
        }
    }
    return authorised;
}

} // namespace tarvex::tool_plugins
