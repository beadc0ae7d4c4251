#pragma once
// Maturity promotion after a run: every run is counted, the shape of each output (its keys and
// value types, not its data) is tracked over the last five runs, and a node whose shapes keep
// steady qualifies for an offer to move from experimental to beta. The offer is computed for the
// caller; nothing here delivers it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/time_text.hpp"
#include "rule/user_node.hpp"

namespace tarvex::storage {
class Connection;
class StorageEngine;
} // namespace tarvex::storage

namespace tarvex::rule {

// How many output-shape hashes a node keeps.
inline constexpr std::size_t promotion_hash_window = 5;
// A decision on an offer pauses further offers this long.
inline constexpr std::chrono::seconds promotion_cooldown{86'400};

struct PromotionOffer {
    std::string node_id;
    float stability = 1.0F;
    std::uint32_t execution_count = 0;
    NodeScope scope = NodeScope::LibraryCandidate;
    NodeMaturity from_maturity = NodeMaturity::Experimental;
    NodeMaturity to_maturity = NodeMaturity::Beta;
    std::optional<NodeRecurrence> recurrence;
};
struct NotEligible {};
struct PromotionBlocked {};
using PromotionOutcome = std::variant<NotEligible, PromotionBlocked, PromotionOffer>;

// The shape of a value: "null", "bool", "i64", "f64", "string"; arrays by their first element;
// objects key by key.
[[nodiscard]] nlohmann::json infer_value_schema(nlohmann::json const& value);
// SHA-256 hex of the shape's compact JSON text.
[[nodiscard]] std::string compute_output_schema_hash(nlohmann::json const& value);

// The setting as a signed decimal integer ("+4" reads 4); anything else, or no row, the default.
[[nodiscard]] std::int64_t read_promotion_min_runs(storage::Connection& connection, std::string_view key,
                                                   std::int64_t fallback);
// True within 24 hours after the stored RFC 3339 time (or any time before it); text without an
// offset never pauses.
[[nodiscard]] bool promotion_cooldown_active(std::optional<std::string> const& last_offered_at, UtcTime now);

struct HashStability {
    bool stable = false;
    float share = 0;
};
// Whether the last `window` hashes all equal the oldest of them.
[[nodiscard]] HashStability recent_hashes_stable(std::span<std::string const> hashes, std::int64_t window);

// The decision on a node as the database holds it now (the run already counted).
[[nodiscard]] Result<PromotionOutcome> decide_maturity_promotion(storage::Connection& connection,
                                                                 std::string const& node_id, UtcTime now);

// Counts the run (with the output's shape hash when there is an output), then decides.
// Errors: storage, writeActorClosed.
[[nodiscard]] boost::asio::awaitable<Result<PromotionOutcome>>
evaluate_maturity_promotion(storage::StorageEngine const& storage, std::string node_id,
                            std::optional<nlohmann::json> output);

} // namespace tarvex::rule
