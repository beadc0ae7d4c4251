#pragma once
// The runtime package records the front-end sees, read out of the package bridge's results; the
// check of a package id it sends back; and the "agent:package-event" of every change.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_runtime/package_bridge.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::shell {
class AppHandle;
}

namespace tarvex::agent_runtime {

inline constexpr std::string_view package_event_name = "agent:package-event";
inline constexpr std::string_view package_event_version = "agent.package_event.v1";
inline constexpr std::size_t package_source_max_bytes = 4096;

struct AgentPackageRecord {
    std::string package_id; // scope, ':', source
    std::string source;
    PackageScope scope = PackageScope::User;
    bool enabled = true;
    bool filtered = false;
    std::optional<std::string> installed_path;
    std::string compatibility = "unchecked";
};

// Keys in the order packageId, source, scope, enabled, filtered, installedPath, compatibility.
[[nodiscard]] nlohmann::ordered_json agent_package_record_json(AgentPackageRecord const& record);

// runtimeUnavailable "Pi package record has no source" / "... has an invalid scope".
[[nodiscard]] Result<AgentPackageRecord> validate_package_record(nlohmann::json const& value);
// The "packages" array in the bridge's order; one bad element fails the whole list.
[[nodiscard]] Result<std::vector<AgentPackageRecord>> read_package_list(nlohmann::json const& result);
// The "package" member.
[[nodiscard]] Result<AgentPackageRecord> read_bridge_package(nlohmann::json const& result);
// Split at the first ':'; invalidInput "invalid Pi package identifier" / "... scope" / "... source".
[[nodiscard]] Result<std::pair<PackageScope, std::string>> validate_package_mutation(std::string_view package_id);
// invalidInput when a project-scoped operation has no chat session to give it a workspace.
[[nodiscard]] Result<void> require_project_scope_session(PackageScope scope, std::optional<std::string> const& session_id);

// The event's payload, keys in byte order.
[[nodiscard]] nlohmann::json package_event_payload(std::string_view operation, AgentPackageRecord const* record,
                                                   std::optional<std::string> const& fallback_package_id);
// A failed emit changes nothing.
void emit_package_event(shell::AppHandle& app, std::string_view operation, AgentPackageRecord const* record,
                        std::optional<std::string> const& fallback_package_id);

} // namespace tarvex::agent_runtime
