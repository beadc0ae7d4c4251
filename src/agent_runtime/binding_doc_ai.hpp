#pragma once
// The document-AI environment of a runtime launch: where the dedicated Python and its ready
// "doc-ai" component are, as three variables, or nothing when either is missing.

#include "core/result.hpp"
#include "core/version.hpp"
#include "python_runtime/components.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tarvex::agent_runtime {

inline constexpr std::string_view doc_ai_component_name = "doc-ai";
inline constexpr std::string_view doc_ai_target_platform = platform_text;

// What the Python runtime offers, looked up in the application data directory.
struct DocAiSources {
    std::optional<std::filesystem::path> app_data_dir;
    std::function<std::optional<std::filesystem::path>(std::filesystem::path const& app_data_dir)> python_executable;
    std::function<std::optional<python_runtime::ResolvedComponent>(std::filesystem::path const& app_data_dir,
                                                                   std::string_view name, std::string_view target)>
        installed_component;
    std::function<bool(python_runtime::ResolvedComponent const&)> engines_manifest_ready;
};

// The managed Python runtime's own look-ups.
[[nodiscard]] DocAiSources managed_doc_ai_sources(std::optional<std::filesystem::path> app_data_dir);

// TARVEX_DOC_AI_PYTHON, TARVEX_DOC_AI_PYTHONPATH and TARVEX_DOC_AI_MODULE, or an empty map.
// Without an application data directory: runtimeUnavailable "无法获取运行时目录: " and the reason.
[[nodiscard]] Result<std::map<std::string, std::string>> build_doc_ai_env(DocAiSources const& sources);

} // namespace tarvex::agent_runtime
