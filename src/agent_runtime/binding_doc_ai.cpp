/*
 * Collects the document-AI variables by running the look-ups held in DocAiSources one after
 * another, each needing the result before it. The look-ups are plain callables, so
 * build_doc_ai_env works with any set of them.
 */
#include "agent_runtime/binding_doc_ai.hpp"

#include "core/text.hpp"
#include "python_runtime/doc_ai_pack.hpp"

namespace tarvex::agent_runtime {

DocAiSources managed_doc_ai_sources(std::optional<std::filesystem::path> app_data_dir)
{
    return DocAiSources{std::move(app_data_dir), &python_runtime::managed_python_executable,
                        &python_runtime::resolve_installed_component, &python_runtime::doc_ai_engines_manifest_ready};
}

Result<std::map<std::string, std::string>> build_doc_ai_env(DocAiSources const& sources)
{
    // The interpreter and the component both live under the one application data directory.
    if (!sources.app_data_dir)
        return std::unexpected(
            AppError::runtime_unavailable("无法获取运行时目录: application data directory is unavailable"));
    std::map<std::string, std::string> env;
    auto python = sources.python_executable(*sources.app_data_dir);
    // Still a success: the binding flow launches with an empty map, whereas the error above ends
    // the bind.
    if (!python)
        return env;
    auto component = sources.installed_component(*sources.app_data_dir, doc_ai_component_name, doc_ai_target_platform);
    // The test for a component must come first, since the manifest check dereferences it. Nothing
    // is added before this point, so the map holds all three variables or none.
    if (!component || !sources.engines_manifest_ready(*component))
        return env;
    env.emplace("TARVEX_DOC_AI_PYTHON", utf8_lossy(python->string()));
    env.emplace("TARVEX_DOC_AI_PYTHONPATH", utf8_lossy(component->python_path.string()));
    env.emplace("TARVEX_DOC_AI_MODULE", component->module);
    return env;
}

} // namespace tarvex::agent_runtime
