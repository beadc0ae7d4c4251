#include "tools/capability_snapshots.hpp"

#include <algorithm>

#include "core/json_value.hpp"
#include "core/log.hpp"
#include "storage/storage.hpp"
#include "tools/capability_catalog.hpp"
#include "tools/capability_projection.hpp"

namespace tarvex::tools {

namespace {

// The snapshot events belong to the storage core, whatever library runs them.
constexpr std::string_view log_target = "tarvex::storage";

constexpr char const* load_sql = "SELECT capability_id, capability_version, schema_hash, descriptor_json, node_json\n"
                                 "FROM tool_capability_snapshots\n"
                                 "WHERE is_current = 1\n"
                                 "ORDER BY capability_id ASC";

bool same_identity(ToolCapabilityDescriptorV1 const& descriptor, ExecutableToolNodeV1 const& node)
{
    return descriptor.capability_id == node.capability_id &&
           descriptor.capability_version == node.capability_version && descriptor.schema_hash == node.schema_hash;
}

bool hash_matches(ToolCapabilityDescriptorV1 const& descriptor)
{
    return capability_schema_hash(descriptor.input_schema, descriptor.output_schema) == descriptor.schema_hash;
}

struct SnapshotRow {
    std::string capability_id;
    std::string capability_version;
    std::string schema_hash;
    std::string descriptor_json;
    std::string node_json;
};

// The row's five columns as text; a missing or non-text column fails the whole load.
Result<std::vector<SnapshotRow>> read_rows(storage::Connection& connection)
{
    auto rows = TRY(connection.query(load_sql));
    return storage::map_rows(rows, [](storage::Row const& row) -> Result<SnapshotRow> {
        return SnapshotRow{TRY(row.text("capability_id")), TRY(row.text("capability_version")),
                           TRY(row.text("schema_hash")), TRY(row.text("descriptor_json")), TRY(row.text("node_json"))};
    });
}

// The loaded pair, or none (with its warning) when the row does not hold a valid snapshot.
std::optional<LoadedCapabilitySnapshot> check_row(SnapshotRow const& row)
{
    auto descriptor = parse_tool_capability_descriptor(row.descriptor_json);
    auto node = descriptor ? parse_executable_tool_node(row.node_json) : Result<ExecutableToolNodeV1>{};
    if (!descriptor || !node) {
        log::warn(log_target, "跳过损坏的工具能力快照", {{"capability_id", row.capability_id}});
        return std::nullopt;
    }
    auto matches_row = [&](auto const& record) {
        return record.capability_id == row.capability_id && record.capability_version == row.capability_version &&
               record.schema_hash == row.schema_hash;
    };
    bool consistent = matches_row(*descriptor) && matches_row(*node) &&
                      capability_schema_hash(descriptor->input_schema, descriptor->output_schema) == row.schema_hash &&
                      !capability_node_ne(project_capability_node(*descriptor), *node);
    if (!consistent) {
        log::warn(log_target, "跳过身份或 schema 不匹配的工具能力快照", {{"capability_id", row.capability_id}});
        return std::nullopt;
    }
    return LoadedCapabilitySnapshot{std::move(*descriptor), std::move(*node)};
}

} // namespace

Result<void> SaveToolCapabilitySnapshot::run(storage::Connection& connection) const
{
    std::vector<nlohmann::json> demoted{capability_id};
    TRY(connection.execute(
        "UPDATE tool_capability_snapshots SET is_current = 0 WHERE capability_id = ? AND is_current = 1", demoted));
    std::vector<nlohmann::json> row{capability_id, capability_version, schema_hash,   llm_alias,
                                    text_or_null(source_tag), availability, descriptor_json, node_json};
    TRY(connection.execute(
        "INSERT INTO tool_capability_snapshots (capability_id, capability_version, schema_hash, "
        "llm_alias, source_tag, availability, descriptor_json, node_json, is_current, first_seen_at, "
        "last_seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, datetime('now'), datetime('now')) "
        "ON CONFLICT(capability_id, capability_version, schema_hash) DO UPDATE SET "
        "llm_alias = excluded.llm_alias, source_tag = excluded.source_tag, "
        "availability = excluded.availability, descriptor_json = excluded.descriptor_json, "
        "node_json = excluded.node_json, is_current = 1, last_seen_at = datetime('now')",
        row));
    return {};
}

Result<void> SaveToolCapabilitySnapshots::run(storage::Connection& connection) const
{
    for (auto const& snapshot : snapshots)
        TRY(snapshot.run(connection));
    return {};
}

Result<SaveToolCapabilitySnapshot> checked_snapshot_write(ToolCapabilityDescriptorV1 const& descriptor,
                                                          ExecutableToolNodeV1 const& node)
{
    if (!same_identity(descriptor, node))
        return std::unexpected(AppError::validation("capability descriptor/node identity mismatch"));
    if (!hash_matches(descriptor))
        return std::unexpected(AppError::validation("capability schema hash mismatch"));
    if (capability_node_ne(project_capability_node(descriptor), node))
        return std::unexpected(AppError::validation("capability node is not the generated descriptor projection"));

    SaveToolCapabilitySnapshot command;
    command.capability_id = descriptor.capability_id;
    command.capability_version = descriptor.capability_version;
    command.schema_hash = descriptor.schema_hash;
    command.llm_alias = descriptor.llm_alias;
    command.source_tag = descriptor.source.provider_id;
    command.availability = std::string(capability_availability_text(descriptor.availability.kind));
    command.descriptor_json = TRY(serialize_tool_capability_descriptor(descriptor));
    command.node_json = TRY(serialize_executable_tool_node(node));
    return command;
}

boost::asio::awaitable<Result<void>> save_tool_capability_snapshot(storage::StorageEngine const& engine,
                                                                   ToolCapabilityDescriptorV1 const& descriptor,
                                                                   ExecutableToolNodeV1 const& node)
{
    auto checked = checked_snapshot_write(descriptor, node);
    auto command = CO_TRY(checked);
    auto saved = co_await engine.writer().submit(std::move(command));
    co_return saved;
}

boost::asio::awaitable<Result<std::vector<LoadedCapabilitySnapshot>>>
load_tool_capability_snapshots(storage::StorageEngine const& engine)
{
    auto fetched = co_await engine.read<std::vector<SnapshotRow>>(read_rows);
    auto rows = CO_TRY(fetched);
    std::vector<LoadedCapabilitySnapshot> snapshots;
    snapshots.reserve(rows.size());
    for (auto const& row : rows)
        if (auto snapshot = check_row(row))
            snapshots.push_back(std::move(*snapshot));
    co_return snapshots;
}

boost::asio::awaitable<Result<std::uint32_t>> restore_capability_snapshots(CapabilityCatalog& catalog,
                                                                           std::shared_ptr<storage::StorageEngine> engine)
{
    auto loaded = co_await load_tool_capability_snapshots(*engine);
    auto snapshots = CO_TRY(loaded);
    catalog.attach_storage(engine);

    std::uint32_t restored = 0;
    for (auto& snapshot : snapshots) {
        // A capability registered in this run keeps its entry.
        if (catalog.get_tool_capability(snapshot.descriptor.capability_id))
            continue;
        snapshot.descriptor.availability = CapabilityAvailabilityV1::unavailable(std::string(restored_capability_reason));
        auto node = catalog.register_tool_capability(snapshot.descriptor);
        auto saved = co_await catalog.persist_tool_capability_snapshot(snapshot.descriptor, std::move(node));
        CO_TRY(saved);
        ++restored;
    }

    // Capabilities registered before the slot was filled were not persisted: save them all now.
    auto descriptors = catalog.list_capability_descriptors();
    std::ranges::sort(descriptors, {}, &ToolCapabilityDescriptorV1::capability_id);
    for (auto const& descriptor : descriptors) {
        auto node = catalog.get_tool_capability(descriptor.capability_id);
        if (!node)
            continue;
        auto saved = co_await catalog.persist_tool_capability_snapshot(descriptor, std::move(*node));
        CO_TRY(saved);
    }
    co_return restored;
}

} // namespace tarvex::tools
