#pragma once
// The fifteen tool plugins and their registration at start-up: eight document-AI tools, six
// office tools and the artifact tool, in a fixed order, each registration awaited before the next.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "tool_plugins/doc_ai_execution.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::tool_plugins {

// The source keys of the three groups: one key hides or shows a whole group.
inline constexpr std::string_view doc_ai_source_key = "tool-plugin:doc-ai";
inline constexpr std::string_view office_source_key = "tarvex.office_runtime";
inline constexpr std::string_view artifact_source_key = "tarvex.artifact_store";
// The pinned version of the office command-line tool.
inline constexpr std::string_view slatework_version = "1.0.141";

// Registers the fifteen tools; the first failed registration ends the pass and is returned
// (the tools registered before it stay).
[[nodiscard]] boost::asio::awaitable<Result<void>>
tool_plugin_definitions(tools::ToolRegistry& registry, ToolPluginContext context,
                        std::shared_ptr<storage::StorageEngine const> storage);

// One doc-ai tool with its engine's handler.
[[nodiscard]] boost::asio::awaitable<Result<void>>
register_doc_ai_tool(tools::ToolRegistry& registry, ToolPluginContext context, std::string tool_id, std::string description,
                     std::string engine);

} // namespace tarvex::tool_plugins
