#include "scripts/script_review.hpp"

#include "storage/sqlite.hpp"

namespace tarvex::scripts {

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

} // namespace tarvex::scripts
