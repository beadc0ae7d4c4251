#pragma once
// The document-AI environment of a runtime launch: where the dedicated Python and its ready
// "doc-ai" component are, as three variables, or nothing when either is missing.

#include "core/result.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tarvex::agent_runtime {

inline constexpr std::string_view doc_ai_component_name = "doc-ai";
inline constexpr std::string_view doc_ai_target_platform = "linux-x86_64";

struct DocAiComponent {
    std::filesystem::path python_path; // the component folder joined with its recorded python_path
    std::string module;
};

// What the Python runtime offers; the managed Python runtime plugs its lookups in here.
struct DocAiSources {
    // The dedicated Python executable; none when not installed; an error when its folder is unknown.
    std::function<Result<std::optional<std::filesystem::path>>()> python_executable;
    std::optional<std::filesystem::path> app_data_dir;
    std::function<std::optional<DocAiComponent>(std::filesystem::path const& app_data_dir, std::string_view name,
                                                std::string_view target)>
        installed_component;
    std::function<bool(DocAiComponent const&)> engines_manifest_ready;
};

// TARVEX_DOC_AI_PYTHON, TARVEX_DOC_AI_PYTHONPATH and TARVEX_DOC_AI_MODULE, or an empty map.
// Without an application data directory: other "无法获取 Python 组件目录: " and the reason.
[[nodiscard]] Result<std::map<std::string, std::string>> build_doc_ai_env(DocAiSources const& sources);

// The sources until the managed Python runtime provides its lookups: no Python installed.
[[nodiscard]] DocAiSources default_doc_ai_sources(std::optional<std::filesystem::path> app_data_dir);

} // namespace tarvex::agent_runtime
