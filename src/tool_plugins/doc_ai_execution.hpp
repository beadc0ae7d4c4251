#pragma once
// What runs when the registry executes a tool plugin: the doc-ai tools as modules of the managed
// Python components (the smart PDF read choosing OCR by text coverage), the office tools through
// the office runtime, the artifact tool through the artifact copy.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "python_runtime/components.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::shell {
class AppHandle;
}
namespace tarvex::project_context {
class LocalProjectPermissionState;
}
namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::tool_plugins {

// The smart read selects OCR below this many visible characters per page.
inline constexpr std::size_t ocr_characters_per_page = 80;

// What the smart read counts in the extractor's document: pages (its `pages` array's length,
// at least 1) and visible characters (scalar values of `text` outside Unicode White_Space).
struct TextCoverage {
    std::size_t characters = 0;
    std::size_t pages = 1;
    [[nodiscard]] bool needs_ocr() const { return characters < ocr_characters_per_page * pages; }
};
[[nodiscard]] TextCoverage measure_text_coverage(nlohmann::json const& document);

// Shared by the handlers of one program: the application, the added projects, and how long a
// component run may take (the bound on a run's output is the tools' own). The application is
// held weakly: its managed state holds the registry that holds these handlers, and a strong
// reference would keep the whole program alive.
struct ToolPluginContext {
    std::weak_ptr<shell::AppHandle> app;
    std::shared_ptr<project_context::LocalProjectPermissionState const> projects;
    python_runtime::ComponentRunOptions run_options;
};

// Reads the request path, authorises it (and the request file of the writing engines), runs the
// engine's module and converts its output. invalidInput "未知 doc-ai 工具: " + engine for an
// engine outside the table, after the path checks. A module whose output passes 4 MiB is ended
// there: markitdown's text keeps its head with a note saying so; any other engine fails with
// other engine + " 输出超过 4 MiB，已停止读取：" and what to do instead.
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>>
execute_doc_ai_tool(ToolPluginContext context, std::string engine, nlohmann::json arguments);

// The handlers: each call copies what it holds into the pending operation.
[[nodiscard]] tools::ToolHandler doc_ai_tool_handler(ToolPluginContext context, std::string engine);
[[nodiscard]] tools::ToolHandler office_tool_handler(ToolPluginContext context, std::string operation);
[[nodiscard]] tools::ToolHandler artifact_tool_handler(std::shared_ptr<storage::StorageEngine const> storage,
                                                std::shared_ptr<project_context::LocalProjectPermissionState const> projects);

} // namespace tarvex::tool_plugins
