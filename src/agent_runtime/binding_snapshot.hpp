#pragma once
// The resource snapshot of one binding: which extension, skill, prompt and theme folders the
// runtime gets, which tool sources the session prefers, and one SHA-256 over everything that
// shapes what the runtime sees. In memory only and computed afresh at every binding.

#include "agent_runtime/binding_availability.hpp"
#include "core/result.hpp"
#include "tools/capability_records.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvex {
class Sha256Stream;
}

namespace tarvex::agent_runtime {

// "snapshot:" and the first 12 digits of the hash: how runs and bindings name a snapshot.
[[nodiscard]] std::string snapshot_id_of(std::string const& snapshot_sha256);

struct ResourceSnapshot {
    std::string snapshot_id; // snapshot_id_of(snapshot_sha256)
    std::string snapshot_sha256;
    std::vector<std::filesystem::path> extension_dirs;
    std::vector<std::filesystem::path> skill_dirs;
    std::vector<std::filesystem::path> prompt_dirs;
    std::vector<std::filesystem::path> theme_dirs;
    PreferredToolSources preferred_tool_sources;
};

// Where the staging looks; each base may be unknown.
struct SnapshotSources {
    std::optional<std::filesystem::path> app_data_dir;
    std::optional<std::filesystem::path> resource_dir;
    std::optional<std::filesystem::path> home_dir;
    std::uint64_t package_generation = 0;
    // The registry's executable tool nodes, in its order; asked after the skills are staged.
    std::function<Result<std::vector<tools::ExecutableToolNodeV1>>()> list_tool_nodes;
    // The skills folder of the session's memory profile, searched last as the user's listing and
    // the agent's skill tools search it; none when the session has no profile row.
    std::optional<std::filesystem::path> profile_skills_dir;
};

// The preferred plugin ids sorted by namespace; the first malformed id fails the staging.
struct PreferredPlugins {
    PreferredToolSources mcp_tool_sources;
    std::vector<std::string> skill_selections;
    std::vector<std::string> bundle_ids;
};
[[nodiscard]] Result<PreferredPlugins> classify_preferred_plugin_ids(std::vector<std::string> const& ids);

// Feeds one tool node: label, ids, schema hash and the compact JSON of its prompt parts and
// availability.
void hash_tool_capability(Sha256Stream& hash, tools::ExecutableToolNodeV1 const& node);

[[nodiscard]] Result<ResourceSnapshot> stage_resource_snapshot(SnapshotSources const& sources,
                                                               std::vector<std::string> const& preferred_plugin_ids);

} // namespace tarvex::agent_runtime
