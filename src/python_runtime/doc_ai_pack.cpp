/*
 * Decides whether the installed doc-ai pack can write office files. The data directory leads to
 * the pack's checked record, and the record's python_path is where the engines manifest and the
 * writers' package folders are looked for. An unknown data directory is an error, while a missing
 * pack or an unfit manifest is a plain false.
 */
#include "python_runtime/doc_ai_pack.hpp"

#include <system_error>

#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "platform/shell/app_handle.hpp"

namespace tarvex::python_runtime {

namespace fs = std::filesystem;

bool doc_ai_engines_manifest_ready(ResolvedComponent const& component)
{
    auto bytes = read_file_bytes(component.python_path / doc_ai_engines_manifest_name);
    if (!bytes)
        return false;
    auto manifest = parse_json_text(*bytes);
    if (!manifest || !manifest->is_object())
        return false;
    auto writers = manifest->find("officeWriters");
    if (writers == manifest->end() || !writers->is_object())
        return false;
    // An integer as written: nlohmann reads "2.0" as a float and "-2" as a signed integer.
    auto version = manifest->find("schemaVersion");
    // The type test must come before get, which converts: 2.9 would become 2 and -1 a huge number,
    // and both would pass.
    if (version == manifest->end() || !version->is_number_unsigned() || version->get<std::uint64_t>() < 2)
        return false;
    for (auto key : {"docx", "xlsx", "pptx"}) {
        auto writer = writers->find(key);
        // get_ref throws on any other type, so is_string has to stand before it.
        if (writer == writers->end() || !writer->is_string() ||
            trim_unicode_whitespace(writer->get_ref<std::string const&>()).empty())
            return false;
    }
    // The manifest only declares the writers; these are the import folders, and xlsx is served by
    // openpyxl.
    for (auto folder : {"docx", "openpyxl", "pptx"}) {
        std::error_code error;
        if (!fs::is_directory(component.python_path / folder, error))
            return false;
    }
    return true;
}

Result<std::optional<ResolvedComponent>> resolve_doc_ai_sidecar(shell::AppHandle& app)
{
    auto data_dir = app.app_data_dir();
    if (!data_dir)
        return std::unexpected(
            AppError::other("无法获取 Python 组件目录: " + std::string(data_dir_unavailable)));
    return resolve_installed_component(*data_dir, "doc-ai", component_target);
}

Result<bool> check_doc_ai_office_writers(shell::AppHandle& app)
{
    auto component = TRY(resolve_doc_ai_sidecar(app));
    // An empty optional ends the test before it is dereferenced.
    return component && doc_ai_engines_manifest_ready(*component);
}

} // namespace tarvex::python_runtime
