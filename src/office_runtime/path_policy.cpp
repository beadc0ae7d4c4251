/*
 * Turns the text of a path into a canonical path and refuses it unless the project permissions
 * cover the place it leads to. The output check and the document check both go through
 * resolve_path_in_projects first and then add a rule of their own, so a change there reaches both.
 * The answers hold for the disk as it is at the call, since nothing is locked or kept open between
 * a check and a later write.
 */
#include "office_runtime/path_policy.hpp"

#include <iterator>
#include <system_error>

#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/path_inside.hpp"
#include "core/text.hpp"
#include "project_context/project_permissions.hpp"

namespace tarvex::office_runtime {

namespace fs = std::filesystem;

namespace {

AppError outside_projects() { return AppError::security_violation("路径不在已添加的本地项目内"); }

} // namespace

Result<fs::path> resolve_path_in_projects(project_context::LocalProjectPermissionState const& projects,
                                          std::string_view path)
{
    TRY(outside_path(path));
    // A relative path would name a place in the program's own working folder, no project's.
    fs::path const absolute(path);
    if (!absolute.is_absolute())
        return std::unexpected(outside_projects());
    // Not there yet (an output file): the folder it would be written into decides, and only when
    // the name is plainly absent, since a dangling link there would carry the write elsewhere.
    auto resolved = canonical_with_missing_tail(absolute);
    // At most one component may be missing: with /p/a present, /p/a/new.docx leaves one and goes
    // on to the project check, while /p/a/b/new.docx without b leaves two and is refused.
    if (!resolved || std::distance(resolved->missing.begin(), resolved->missing.end()) > 1 ||
        !projects.covers(resolved->existing))
        return std::unexpected(outside_projects());
    return resolved->whole();
}

Result<fs::path> resolve_output_in_projects(project_context::LocalProjectPermissionState const& projects,
                                            std::string_view path)
{
    auto resolved = resolve_path_in_projects(projects, path);
    if (resolved || !names_folder(path))
        return resolved;
    // The folder's own place decides, so that a place outside the projects is still called so.
    auto folder = path;
    // A lone "/" stays as it is and so fails the size test below; "/p/new//" becomes "/p/new" and
    // is resolved again.
    while (folder.size() > 1 && folder.ends_with('/'))
        folder.remove_suffix(1);
    if (folder.size() < path.size() && resolve_path_in_projects(projects, folder))
        return std::unexpected(file_name_needed(fs::path(path)));
    return resolved;
}

Result<fs::path> check_office_document_format(project_context::LocalProjectPermissionState const& projects,
                                              std::string_view path)
{
    auto canonical = TRY(resolve_path_in_projects(projects, path));
    // Read from the canonical path, so a link report.docx that ends at data.bin is judged as bin.
    auto extension = lowercase_extension(canonical);
    if (extension == "doc" || extension == "xls" || extension == "ppt")
        return std::unexpected(AppError::invalid_input("legacy_office_format_unsupported"));
    if (extension != "docx" && extension != "xlsx" && extension != "pptx")
        return std::unexpected(AppError::invalid_input("office_format_unsupported"));
    return canonical;
}

Result<void> ensure_new_output_copy(fs::path const& input, fs::path const& output)
{
    std::error_code error;
    bool const taken = fs::exists(output, error);
    // The normal form is worked out on the text alone: /p/a/../x.docx equals /p/x.docx, even while
    // nothing exists there.
    if (taken || input == output || input.lexically_normal() == output.lexically_normal())
        return std::unexpected(AppError::invalid_input("office_output_must_be_new_copy"));
    return {};
}

std::string lowercase_extension(fs::path const& path)
{
    auto name = path.filename().string();
    auto dot = name.rfind('.');
    // report.tar.gz gives gz, while a leading dot belongs to the name: .docx alone has no
    // extension.
    if (dot == std::string::npos || dot == 0 || !is_valid_utf8(name))
        return {};
    return ascii_lowercase(std::string_view(name).substr(dot + 1));
}

Result<std::string> require_input_text(nlohmann::json const& input, std::string_view key)
{
    // An input that is not an object ends in the same failure as a missing key.
    if (input.is_object())
        if (auto value = input.find(std::string(key)); value != input.end() && value->is_string())
            if (auto trimmed = trim_unicode_whitespace(value->get_ref<std::string const&>()); !trimmed.empty())
                return std::string(trimmed);
    return std::unexpected(AppError::invalid_input("缺少 " + std::string(key)));
}

} // namespace tarvex::office_runtime
