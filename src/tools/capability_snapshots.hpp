#pragma once
// Tool-capability snapshots: each capability's descriptor and projected node kept in
// `tool_capability_snapshots`, keyed by capability id, version and schema hash, so that the
// catalogue still shows after a restart the capabilities whose tools have not registered again.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "storage/job_transaction.hpp"
#include "tools/capability_records.hpp"

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::tools {

class CapabilityCatalog;

// The reason a stored capability carries until its tool registers again.
inline constexpr std::string_view restored_capability_reason = "runtime_not_registered_after_restart";

// The write of one snapshot, run on the write actor as a job: the capability's older current
// snapshot loses its mark and this one is inserted, or refreshed when its version and hash are
// known, as the current one; both or neither.
struct SaveToolCapabilitySnapshot {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::Immediate;
    std::string capability_id;
    std::string capability_version;
    std::string schema_hash;
    std::string llm_alias;
    std::optional<std::string> source_tag;
    std::string availability;
    std::string descriptor_json;
    std::string node_json;
    [[nodiscard]] Result<void> run(storage::Connection& connection) const;
};

// The writes of several snapshots as one job, in their order: all of them or none.
struct SaveToolCapabilitySnapshots {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::Immediate;
    std::vector<SaveToolCapabilitySnapshot> snapshots;
    [[nodiscard]] Result<void> run(storage::Connection& connection) const;
};

struct LoadedCapabilitySnapshot {
    ToolCapabilityDescriptorV1 descriptor;
    ExecutableToolNodeV1 node;
};

// Checks that descriptor and node belong together (identity, schema hash, projection) and gives
// the write that makes them the capability's current snapshot.
[[nodiscard]] Result<SaveToolCapabilitySnapshot> checked_snapshot_write(ToolCapabilityDescriptorV1 const& descriptor,
                                                                       ExecutableToolNodeV1 const& node);

// Checks that descriptor and node belong together (identity, schema hash, projection), then
// writes them through the write actor as the capability's current snapshot. Nothing is written
// when a check fails.
[[nodiscard]] boost::asio::awaitable<Result<void>>
save_tool_capability_snapshot(storage::StorageEngine const& engine, ToolCapabilityDescriptorV1 const& descriptor,
                              ExecutableToolNodeV1 const& node);

// The current snapshot of every capability, in ascending capability id. A row that does not
// read back or fails the same checks as a save is skipped with a WARN naming its capability id;
// a failed query, or a column that is missing or not text, fails the whole load.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<LoadedCapabilitySnapshot>>>
load_tool_capability_snapshots(storage::StorageEngine const& engine);

// Run once at start-up, before tools register: attaches the engine to the catalogue, enters
// every stored capability that the catalogue lacks as unavailable ("restored" reason) and saves
// every capability of the catalogue through it (held, when the catalogue holds its writes).
// Gives the number entered as unavailable, or the first error.
[[nodiscard]] boost::asio::awaitable<Result<std::uint32_t>>
restore_capability_snapshots(CapabilityCatalog& catalog, std::shared_ptr<storage::StorageEngine> engine);

} // namespace tarvex::tools
