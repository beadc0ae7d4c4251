#pragma once
// The status lines of the engines behind the tool plugins.

#include <string>

#include "office_runtime/office_operations.hpp"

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

// The record's message, else its display name followed by " 已就绪".
[[nodiscard]] std::string office_skill_message(office_runtime::OfficeSkillStatus const& skill);

// An engine the office runtime assesses: the record's readiness, version (or "-") and message;
// without a record "needsAction", "-", "能力状态不可用".
[[nodiscard]] ToolPluginStatusEntry
office_capability_engine_status(std::string id, office_runtime::OfficeSkillStatus const* skill);

} // namespace tarvex::tool_plugins
