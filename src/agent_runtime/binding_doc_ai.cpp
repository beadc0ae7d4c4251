#include "agent_runtime/binding_doc_ai.hpp"

#include "core/text.hpp"

namespace tarvex::agent_runtime {

Result<std::map<std::string, std::string>> build_doc_ai_env(DocAiSources const& sources)
{
    std::map<std::string, std::string> env;
    if (!sources.python_executable)
        return env;
    auto python = TRY(sources.python_executable());
    if (!python)
        return env;
    if (!sources.app_data_dir)
        return std::unexpected(AppError::other("无法获取 Python 组件目录: application data directory is unavailable"));
    if (!sources.installed_component || !sources.engines_manifest_ready)
        return env;
    auto component = sources.installed_component(*sources.app_data_dir, doc_ai_component_name, doc_ai_target_platform);
    if (!component || !sources.engines_manifest_ready(*component))
        return env;
    env.emplace("TARVEX_DOC_AI_PYTHON", utf8_lossy(python->string()));
    env.emplace("TARVEX_DOC_AI_PYTHONPATH", utf8_lossy(component->python_path.string()));
    env.emplace("TARVEX_DOC_AI_MODULE", component->module);
    return env;
}

DocAiSources default_doc_ai_sources(std::optional<std::filesystem::path> app_data_dir)
{
    return DocAiSources{{}, std::move(app_data_dir), {}, {}};
}

} // namespace tarvex::agent_runtime
