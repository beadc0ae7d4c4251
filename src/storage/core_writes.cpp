/*
 * Each run() turns its record into one parameterised statement and hands it to
 * Connection::execute, with JSON fields dumped to text first. Outside an open transaction that
 * statement commits by itself. TRY returns a database error to the caller; the changed-row count
 * is dropped.
 */
#include "storage/core_writes.hpp"

#include <algorithm>
#include <limits>

#include "core/ids.hpp"
#include "storage/sqlite.hpp"

namespace tarvex::storage {

using Params = std::vector<json>;

Result<void> UpsertNodeRule::run(Connection& connection) const
{
    // SQLite integers are signed 64-bit, and bind_json_value would turn a larger unsigned count
    // into a double. With the cap, 9223372036854775808 is stored as the integer
    // 9223372036854775807.
    constexpr auto max_count = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // On a conflict hit_count is replaced, not added to: a stored 5 written again with 3 becomes
    // 3.
    TRY(connection.execute(
        "INSERT INTO node_rules (id, node_category, rule_type, name, match_conditions, action_payload, "
        "\"references\", priority, hit_count, created_by, confirmed_by_user, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'), datetime('now')) "
        "ON CONFLICT(id) DO UPDATE SET node_category = excluded.node_category, "
        "rule_type = excluded.rule_type, name = excluded.name, "
        "match_conditions = excluded.match_conditions, action_payload = excluded.action_payload, "
        "\"references\" = excluded.\"references\", priority = excluded.priority, "
        "hit_count = excluded.hit_count, created_by = excluded.created_by, "
        "confirmed_by_user = excluded.confirmed_by_user, updated_at = datetime('now')",
        Params{id, node_category, rule_type, name, json_text(match_conditions), json_text(action_payload),
               json_text_or_null(references), priority, static_cast<std::int64_t>(std::min(hit_count, max_count)),
               created_by, confirmed_by_user ? 1 : 0}));
    return {};
}

Result<void> InsertAuditLog::run(Connection& connection) const
{
    TRY(connection.execute("INSERT INTO audit_log (id, action, detail, created_at) VALUES (?, ?, ?, datetime('now'))",
                           Params{new_uuid_v4(), action, json_text(detail)}));
    return {};
}

} // namespace tarvex::storage
