#pragma once
// The status lines of the engines behind the tool plugins.

#include <string>

#include "office_runtime/office_readiness.hpp"

namespace tarvex::tool_plugins {

// One line of the tool plugin status.
struct ToolPluginStatusEntry {
    std::string id;
    std::string status_kind; // "ready", "preparing", "degraded", "needsAction"
    std::string version;     // "-" when none is known
    std::string message;
    bool operator==(ToolPluginStatusEntry const&) const = default;
};

// A doc-ai engine: "ready" "doc-ai 组件已安装", else "needsAction" with the install sentence.
[[nodiscard]] ToolPluginStatusEntry doc_ai_engine_status(std::string id, bool ready, std::string version);

// A readiness state as a status kind: "unavailable" reads "needsAction", the others as they are.
[[nodiscard]] std::string_view office_status_kind(office_runtime::OfficeFormatState state);

// An engine the office runtime assesses: the row's status kind, version (or "-") and its error
// code as the message, else its engine followed by " 已就绪"; without a row "needsAction", "-",
// "能力状态不可用".
[[nodiscard]] ToolPluginStatusEntry
office_capability_engine_status(std::string id, office_runtime::OfficeFormatStatus const* row);

} // namespace tarvex::tool_plugins
