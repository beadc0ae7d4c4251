#pragma once
// User nodes: small pieces of user logic (a script or a rule file) that live only in the user's
// database. The record the front-end sends and the node reader builds, the enumerations of the
// `user_nodes` columns, the reader of one row and the field checks every node passes before it
// is saved or run.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "core/time_text.hpp"

namespace tarvex::storage {
class Connection;
class StorageEngine;
} // namespace tarvex::storage

namespace tarvex::rule {

enum class UserNodeKind { Dsl, Script };
enum class NodeMaturity { Experimental, Beta, Production, MandatoryHuman };
enum class NodeScope { AdHoc, LibraryCandidate, RecurringRare };
enum class NodeRecurrence { Yearly, HalfYearly, Quarterly };
enum class ComplianceStatus { Active, NeedsReview, Invalid };
enum class PromotionDecision { Pending, Accepted, Declined, Blocked };

// The stored and transmitted texts.
[[nodiscard]] std::string_view user_node_kind_text(UserNodeKind kind);
[[nodiscard]] std::string_view node_maturity_text(NodeMaturity maturity);
[[nodiscard]] std::string_view node_scope_text(NodeScope scope);
[[nodiscard]] std::string_view node_recurrence_text(NodeRecurrence recurrence);
[[nodiscard]] std::string_view compliance_status_text(ComplianceStatus status);
[[nodiscard]] std::string_view promotion_decision_text(PromotionDecision decision);
// Exactly "dsl" or "script"; case matters.
[[nodiscard]] std::optional<UserNodeKind> parse_user_node_kind(std::string_view text);

struct UserNodeManifest {
    std::string id;
    std::string name;
    std::string version;
    UserNodeKind kind = UserNodeKind::Script;
    std::string source;
    nlohmann::json inputs_schema;
    nlohmann::json outputs_schema;
    std::string description;
    std::string generated_by;
    bool confirmed_by_user = false;
    bool enabled = false;
    UtcTime created_at;
    UtcTime updated_at;
};

// The largest source a node may carry, in UTF-8 bytes.
inline constexpr std::size_t user_node_max_source_bytes = 10'485'760;

// The field checks, in their order; the first failing check's message.
[[nodiscard]] std::optional<std::string> validate_user_node_manifest(UserNodeManifest const& manifest);

// A stored created_at/updated_at: RFC 3339 with offset, else SQLite's "YYYY-MM-DD HH:MM:SS" as
// UTC, else the current time. Never fails.
[[nodiscard]] UtcTime parse_node_timestamp(std::string_view text);

// One node by id: none when no row has it; a failure is the database's error as it came, "未知节点
// 类型: {kind}" (Other) or the JSON parser's text for a stored schema (Serialization).
using LoadedUserNode = Result<std::optional<UserNodeManifest>>;
[[nodiscard]] LoadedUserNode load_user_node_with(storage::Connection& connection, std::string const& id);
[[nodiscard]] boost::asio::awaitable<LoadedUserNode> load_user_node(storage::StorageEngine const& storage, std::string id);

} // namespace tarvex::rule

namespace tarvex {

// The manifest as the front-end sends it: all thirteen keys required, others ignored. The failure
// is a text: the argument reader quotes it whole in its invalid-args text.
template <>
struct JsonRead<rule::UserNodeManifest> {
    static TextResult<rule::UserNodeManifest> read(json const& value);
};

} // namespace tarvex
