#pragma once
// The read-only views of user nodes for the front-end: the node list, the review inbox and a
// node's review history, the overview figures and the adapters. Each is one statement on a read
// connection; records keep their documented key order, and stored values pass through as
// stored (times as text, JSON columns as text).

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::storage {
class Connection;
}

namespace tarvex::rule {

using OrderedJson = nlohmann::ordered_json;

// How many entries the review inbox shows at most.
inline constexpr std::int64_t review_inbox_limit = 200;
inline constexpr std::uint32_t review_history_default_limit = 10;

// Every node, newest change first, with all its columns and content_sha256. A column that does
// not read as its type fails the whole list.
[[nodiscard]] Result<OrderedJson> list_user_nodes(storage::Connection& connection);
// {"items", "columns"}: the pending entries of all nodes, or every entry of one node.
[[nodiscard]] Result<OrderedJson> review_get_data(storage::Connection& connection, std::optional<std::string> const& node_id);
[[nodiscard]] Result<OrderedJson> list_script_review_history(storage::Connection& connection, std::string const& node_id,
                                                             std::uint32_t limit);

// The overview figures; nothing feeds them yet, so they are zeros.
[[nodiscard]] OrderedJson overview_stats();
[[nodiscard]] Result<OrderedJson> adapter_list(storage::Connection& connection);
// None when no adapter has the id.
[[nodiscard]] Result<std::optional<OrderedJson>> adapter_detail(storage::Connection& connection, std::string const& adapter_id);

// A database error as the queries answer it: its own text, no prefix.
[[nodiscard]] std::string database_error_text(AppError error);

} // namespace tarvex::rule
