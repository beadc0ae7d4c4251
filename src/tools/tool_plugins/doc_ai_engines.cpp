/*
 * Decides whether an installed doc-ai component can write Office files, and builds status entries
 * for the tool plugins. The readiness check reads a JSON manifest from the component's Python
 * folder and then looks for the package folders beside it. check_doc_ai_office_writers chains the
 * component lookup with that check, while the status builders only turn the results handed to them
 * into entries.
 */
#include "tools/tool_plugins/doc_ai_engines.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "core/file_io.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "platform/shell/app_handle.hpp"

namespace tarvex::tools {

namespace fs = std::filesystem;
using nlohmann::json;

bool doc_ai_engines_manifest_ready(python_runtime::ResolvedComponent const& component)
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
    // The type test comes before get, so the comparison only sees an unsigned integer: 1 fails it,
    // 2 and 3 pass, and a quoted "2" already stops at the type test.
    if (version == manifest->end() || !version->is_number_unsigned() || version->get<std::uint64_t>() < 2)
        return false;
    for (auto key : {"docx", "xlsx", "pptx"}) {
        auto writer = writers->find(key);
        if (writer == writers->end() || !writer->is_string() ||
            trim_unicode_whitespace(writer->get_ref<std::string const&>()).empty())
            return false;
    }
    // These are folder names, not the manifest keys above: the xlsx writer is looked for as
    // openpyxl.
    for (auto folder : {"docx", "openpyxl", "pptx"}) {
        std::error_code error;
        // The error_code overload turns a filesystem error into false instead of an exception.
        if (!fs::is_directory(component.python_path / folder, error))
            return false;
    }
    return true;
}

Result<std::optional<python_runtime::ResolvedComponent>> resolve_doc_ai_sidecar(shell::AppHandle& app)
{
    auto data_dir = app.app_data_dir();
    if (!data_dir)
        return std::unexpected(
            AppError::other("无法获取 Python 组件目录: " + std::string(python_runtime::data_dir_unavailable)));
    return python_runtime::resolve_installed_component(*data_dir, "doc-ai", python_runtime::component_target);
}

Result<bool> check_doc_ai_office_writers(shell::AppHandle& app)
{
    auto component = TRY(resolve_doc_ai_sidecar(app));
    // A failed lookup has already left through TRY as an error; an empty component stops the &&
    // before it is dereferenced and gives false.
    return component && doc_ai_engines_manifest_ready(*component);
}

ToolPluginStatusEntry doc_ai_engine_status(std::string id, bool ready, std::string version)
{
    if (ready)
        return {std::move(id), "ready", std::move(version), "doc-ai 组件已安装"};
    return {std::move(id), "needsAction", std::move(version), "需要安装 Tarvex 专用 Python Runtime 和 doc-ai 组件"};
}

std::string office_skill_message(office_runtime::OfficeSkillStatus const& skill)
{
    if (skill.message)
        return *skill.message;
    return skill.display_name + " 已就绪";
}

ToolPluginStatusEntry office_capability_engine_status(std::string id, office_runtime::OfficeSkillStatus const* skill)
{
    if (!skill)
        return {std::move(id), "needsAction", "-", "能力状态不可用"};
    return {std::move(id), std::string(office_runtime::office_skill_readiness_text(skill->readiness)),
            skill->version.value_or("-"), office_skill_message(*skill)};
}

} // namespace tarvex::tools
