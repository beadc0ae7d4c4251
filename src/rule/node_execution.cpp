/*
 * Records one run of a user node. Without a hash, a single UPDATE raises the counter; with one,
 * the stored list is read, extended, trimmed from the front and written back with the counter and
 * the last hash in one statement.
 */
#include "rule/node_execution.hpp"

#include <algorithm>

#include "core/json_read.hpp"
#include "storage/sqlite.hpp"

namespace tarvex::rule {

using nlohmann::json;

Result<void> RecordNodeExecution::run(storage::Connection& connection) const
{
    std::vector<json> node{node_id};
    if (!output_schema_hash) {
        TRY(connection.execute("UPDATE user_nodes SET execution_count = execution_count + 1 WHERE id = ?", node));
        return {};
    }
    // An id without a row is no error: the list starts empty and the UPDATE changes nothing.
    auto row = TRY(connection.query_row("SELECT recent_schema_hashes FROM user_nodes WHERE id = ?", node));
    json hashes = json::array();
    if (row && row->size() == 1)
        if (auto const* text = std::get_if<std::string>(&row->at(0))) {
            // Text that does not parse becomes null, which then fails the array check.
            auto parsed = parse_json(*text).value_or(json());
            bool strings = parsed.is_array() &&
                           std::all_of(parsed.begin(), parsed.end(), [](json const& v) { return v.is_string(); });
            if (strings)
                hashes = std::move(parsed);
        }
    // Appending before the cut keeps the new hash: seven stored hashes become eight, and with
    // `keep` at 5 the first three go.
    hashes.push_back(*output_schema_hash);
    // The oldest go in one cut, however many the stored list held.
    if (hashes.size() > keep)
        hashes.erase(hashes.begin(), hashes.begin() + static_cast<std::ptrdiff_t>(hashes.size() - keep));
    std::vector<json> params{*output_schema_hash, storage::json_text(hashes), node_id};
    TRY(connection.execute("UPDATE user_nodes SET execution_count = execution_count + 1, last_output_schema_hash = ?, "
                           "recent_schema_hashes = ? WHERE id = ?",
                           params));
    return {};
}

} // namespace tarvex::rule
