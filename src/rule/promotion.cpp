#include "rule/promotion.hpp"

#include <charconv>
#include <limits>
#include <vector>

#include "core/crypto.hpp"
#include "core/json_canonical.hpp"
#include "core/json_read.hpp"
#include "rule/node_execution.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"

namespace tarvex::rule {

namespace {

using nlohmann::json;

struct Threshold {
    std::string_view key;
    std::int64_t fallback = 0;
    bool window_is_one = false; // yearly nodes compare only the latest shape
};

std::vector<std::string> stored_hashes(std::optional<std::string> const& text)
{
    std::vector<std::string> hashes;
    if (!text)
        return hashes;
    auto parsed = parse_json(*text).value_or(json());
    if (!parsed.is_array())
        return hashes;
    for (auto const& entry : parsed) {
        if (!entry.is_string())
            return {};
        hashes.push_back(entry.get<std::string>());
    }
    return hashes;
}

std::optional<NodeRecurrence> recurrence_of(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    for (auto recurrence : {NodeRecurrence::Yearly, NodeRecurrence::HalfYearly, NodeRecurrence::Quarterly})
        if (node_recurrence_text(recurrence) == *text)
            return recurrence;
    return std::nullopt;
}

std::optional<Threshold> threshold_for(NodeScope scope, std::optional<NodeRecurrence> recurrence)
{
    if (scope == NodeScope::LibraryCandidate)
        return Threshold{"MATURITY_PROMOTION_MIN_RUNS_LC", 3};
    if (scope != NodeScope::RecurringRare || !recurrence)
        return std::nullopt;
    switch (*recurrence) {
    case NodeRecurrence::Yearly:
        return Threshold{"MATURITY_PROMOTION_MIN_RUNS_RR_YEARLY", 1, true};
    case NodeRecurrence::HalfYearly:
        return Threshold{"MATURITY_PROMOTION_MIN_RUNS_RR_HALF", 2};
    case NodeRecurrence::Quarterly:
        return Threshold{"MATURITY_PROMOTION_MIN_RUNS_RR_QUARTER", 2};
    }
    return std::nullopt;
}

} // namespace

json infer_value_schema(json const& value)
{
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return "i64";
    case json::value_t::number_float:
        return "f64";
    case json::value_t::string:
        return "string";
    case json::value_t::array:
        return value.empty() ? json::array() : json::array({infer_value_schema(value.front())});
    case json::value_t::object: {
        json shape = json::object();
        for (auto const& [key, member] : value.items())
            shape[key] = infer_value_schema(member);
        return shape;
    }
    default:
        return "null";
    }
}

std::string compute_output_schema_hash(json const& value)
{
    return hex_lower(sha256(write_canonical_json(infer_value_schema(value))));
}

std::int64_t read_promotion_min_runs(storage::Connection& connection, std::string_view key, std::int64_t fallback)
{
    std::vector<json> const params{std::string(key)};
    auto row = connection.query_row("SELECT setting_value FROM budget_settings WHERE setting_key = ?", params);
    if (!row || !*row)
        return fallback;
    auto text = (*row)->text("setting_value");
    if (!text || text->empty())
        return fallback;
    std::string_view digits = *text;
    // from_chars takes a "-" but not a "+"; a lone sign or a second one is no number.
    if (digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+')
        return fallback;
    std::int64_t value = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size())
        return fallback;
    return value;
}

bool promotion_cooldown_active(std::optional<std::string> const& last_offered_at, UtcTime now)
{
    if (!last_offered_at)
        return false;
    auto const offered = parse_rfc3339_utc(*last_offered_at);
    if (!offered)
        return false;
    return now - *offered < promotion_cooldown;
}

HashStability recent_hashes_stable(std::span<std::string const> hashes, std::int64_t window)
{
    auto const n = static_cast<std::int64_t>(hashes.size());
    if (window < 1 || window > n)
        return {};
    auto const last = hashes.subspan(static_cast<std::size_t>(n - window));
    std::int64_t same = 0;
    for (auto const& hash : last)
        same += hash == last.front() ? 1 : 0;
    return {same == window, static_cast<float>(same) / static_cast<float>(window)};
}

Result<PromotionOutcome> decide_maturity_promotion(storage::Connection& connection, std::string const& node_id,
                                                   UtcTime now)
{
    std::vector<json> const params{node_id};
    auto row = TRY(connection.query_row("SELECT maturity, scope, recurrence, execution_count, recent_schema_hashes, "
                                        "promotion_decision, last_promotion_offered_at FROM user_nodes WHERE id = ?",
                                        params));
    if (!row)
        return NotEligible{};
    auto const maturity = TRY(row->text("maturity"));
    auto const scope_text = TRY(row->text("scope"));
    auto const recurrence_text = TRY(row->optional_text("recurrence"));
    auto const count = TRY(row->integer("execution_count"));
    auto const hashes = stored_hashes(TRY(row->optional_text("recent_schema_hashes")));
    auto const decision = TRY(row->optional_text("promotion_decision"));
    auto const offered_at = TRY(row->optional_text("last_promotion_offered_at"));

    if (decision == promotion_decision_text(PromotionDecision::Blocked))
        return PromotionBlocked{};
    if (promotion_cooldown_active(offered_at, now))
        return NotEligible{};
    if (maturity != node_maturity_text(NodeMaturity::Experimental))
        return NotEligible{};
    auto scope = scope_text == node_scope_text(NodeScope::LibraryCandidate) ? NodeScope::LibraryCandidate
                 : scope_text == node_scope_text(NodeScope::RecurringRare)  ? NodeScope::RecurringRare
                                                                            : NodeScope::AdHoc;
    auto const recurrence = recurrence_of(recurrence_text);
    auto const threshold = threshold_for(scope, recurrence);
    if (!threshold)
        return NotEligible{};
    auto const min_runs = read_promotion_min_runs(connection, threshold->key, threshold->fallback);
    if (count < min_runs)
        return NotEligible{};
    auto const stability = recent_hashes_stable(hashes, threshold->window_is_one ? 1 : min_runs);
    if (!stability.stable)
        return NotEligible{};
    auto const counted = std::clamp<std::int64_t>(count, 0, std::numeric_limits<std::uint32_t>::max());
    return PromotionOffer{.node_id = node_id,
                          .stability = stability.share,
                          .execution_count = static_cast<std::uint32_t>(counted),
                          .scope = scope,
                          .recurrence = recurrence};
}

boost::asio::awaitable<Result<PromotionOutcome>>
evaluate_maturity_promotion(storage::StorageEngine const& storage, std::string node_id, std::optional<json> output)
{
    RecordNodeExecution record{.node_id = node_id, .keep = promotion_hash_window};
    if (output)
        record.output_schema_hash = compute_output_schema_hash(*output);
    auto const writer = storage.writer();
    auto recorded = co_await writer.submit(std::move(record));
    if (!recorded)
        co_return std::unexpected(std::move(recorded).error());
    auto const now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    std::function<Result<PromotionOutcome>(storage::Connection&)> decide = [&node_id, now](storage::Connection& c) {
        return decide_maturity_promotion(c, node_id, now);
    };
    auto decided = co_await storage.read<PromotionOutcome>(std::move(decide));
    co_return decided;
}

} // namespace tarvex::rule
