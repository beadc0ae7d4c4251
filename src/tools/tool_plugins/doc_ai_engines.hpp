#pragma once
// Whether the doc-ai component carries the Python office writers, where the installed component
// is, and the status lines of the engines behind the tool plugins.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "office_runtime/office_operations.hpp"
#include "python_runtime/components.hpp"

namespace tarvex::shell {
class AppHandle;
}

namespace tarvex::tools {

// The engines manifest of the doc-ai component, in its Python code folder.
inline constexpr std::string_view doc_ai_engines_manifest_name = "tarvex-doc-ai-engines.json";

// True only when the manifest parses as an object with an integer schemaVersion of at least 2
// (written without fraction or exponent), an object officeWriters whose docx, xlsx and pptx are
// strings that are not blank, and the folders docx, openpyxl and pptx lie beside it. Every
// other case, an unreadable file included, is false; it never fails.
[[nodiscard]] bool doc_ai_engines_manifest_ready(python_runtime::ResolvedComponent const& component);

// The installed "doc-ai" component of this platform, none when it is not installed or its
// record does not fit; other "无法获取 Python 组件目录: ..." when the data directory is unknown.
[[nodiscard]] Result<std::optional<python_runtime::ResolvedComponent>> resolve_doc_ai_sidecar(shell::AppHandle& app);

// Whether the installed doc-ai component declares the Python office writers (false without one).
[[nodiscard]] Result<bool> check_doc_ai_office_writers(shell::AppHandle& app);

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

} // namespace tarvex::tools
