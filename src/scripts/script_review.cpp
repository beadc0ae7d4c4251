#include "scripts/script_review.hpp"

#include <algorithm>
#include <limits>

#include "core/json_value.hpp"
#include "storage/sqlite.hpp"

namespace tarvex::scripts {

using nlohmann::json;

std::vector<ScriptReviewRecord> read_script_review_records(std::span<storage::Row const> rows)
{
    return storage::map_rows_leniently(rows, [](storage::Row const& row) {
        ScriptReviewRecord record;
        record.id = row.text_or_empty("id");
        record.status = row.text_or_empty("status");
        record.reviewed_by = row.text_if_present("reviewed_by");
        record.review_notes = row.text_if_present("review_notes");
        record.created_at = row.text_or_empty("created_at");
        record.reviewed_at = row.text_if_present("reviewed_at");
        record.output_data = row.text_or_empty("output_data");
        return record;
    });
}

namespace {

std::int64_t stored_count(std::uint64_t value)
{
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

} // namespace

Result<void> RecordScriptRun::run(storage::Connection& connection) const
{
    std::vector<json> const audit{audit_id,
                                  node_id,
                                  input_hash,
                                  stored_count(duration_ms),
                                  stored_count(fuel_used),
                                  stored_count(mem_peak_kb),
                                  output_hash,
                                  "review_queue",
                                  text_or_null(error)};
    TRY(connection.execute("INSERT INTO script_audit (id, node_id, input_hash, duration_ms, fuel_used, mem_peak_kb, "
                           "output_hash, routed_to, error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           audit));
    std::vector<json> const review{review_id, audit_id, node_id, output_data};
    TRY(connection.execute("INSERT INTO script_review_queue (id, audit_id, node_id, output_data, status) "
                           "VALUES (?, ?, ?, ?, 'pending')",
                           review));
    return {};
}

} // namespace tarvex::scripts
