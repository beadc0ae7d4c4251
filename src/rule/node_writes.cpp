#include "rule/node_writes.hpp"

#include <array>

#include "core/crypto.hpp"
#include "core/ids.hpp"
#include "core/json_canonical.hpp"
#include "core/json_read.hpp"
#include "core/json_value.hpp"
#include "rule/evaluator.hpp"
#include "storage/core_writes.hpp"
#include "storage/sqlite.hpp"

namespace tarvex::rule {

namespace {

using nlohmann::json;
using Params = std::vector<json>;

constexpr std::array<std::string_view, 7> lifecycle_event_texts = {
    "created", "promoted", "demoted", "compliance_marked_review", "compliance_marked_invalid", "broken", "deprecated"};
constexpr std::array<NodeMaturity, 4> maturities = {NodeMaturity::Experimental, NodeMaturity::Beta,
                                                    NodeMaturity::Production, NodeMaturity::MandatoryHuman};
constexpr std::array<PromotionDecision, 4> decisions = {PromotionDecision::Pending, PromotionDecision::Accepted,
                                                        PromotionDecision::Declined, PromotionDecision::Blocked};

AppError node_missing(std::string const& node_id) { return AppError::other("节点 " + node_id + " 不存在"); }

json stored_schema_value(std::string_view text)
{
    auto parsed = parse_json(text);
    return parsed ? std::move(*parsed) : json(std::string(text));
}

struct LifecycleEvent {
    std::string node_id;
    LifecycleEventType type = LifecycleEventType::Created;
    std::optional<NodeMaturity> from;
    std::optional<NodeMaturity> to;
    std::optional<std::string> reason;
};

json maturity_or_null(std::optional<NodeMaturity> maturity)
{
    return maturity ? json(node_maturity_text(*maturity)) : json(nullptr);
}

// The event's time is read here, so each event carries the moment it was written.
Result<void> insert_lifecycle_event(storage::Connection& connection, LifecycleEvent const& event)
{
    Params const params{new_uuid_v4(),
                        event.node_id,
                        lifecycle_event_type_text(event.type),
                        maturity_or_null(event.from),
                        maturity_or_null(event.to),
                        text_or_null(event.reason),
                        "user",
                        rfc3339_utc_now(UtcDesignator::ZeroOffset),
                        nullptr};
    TRY(connection.execute("INSERT INTO node_lifecycle_events (event_id, node_id, event_type, from_maturity, "
                           "to_maturity, reason, actor, occurred_at, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           params));
    return {};
}

Result<void> insert_audit(storage::Connection& connection, std::string action, json detail)
{
    return storage::InsertAuditLog{std::move(action), std::move(detail)}.run(connection);
}

// The stored maturity text of a node; none when there is no row.
Result<std::optional<std::string>> stored_maturity(storage::Connection& connection, std::string const& node_id)
{
    Params const params{node_id};
    auto row = TRY(connection.query_row("SELECT maturity FROM user_nodes WHERE id = ?", params));
    if (!row)
        return std::optional<std::string>();
    return std::optional<std::string>(TRY(row->text("maturity")));
}

std::size_t maturity_rank(NodeMaturity maturity) { return static_cast<std::size_t>(maturity); }

} // namespace

std::string_view lifecycle_event_type_text(LifecycleEventType type)
{
    return lifecycle_event_texts.at(static_cast<std::size_t>(type));
}

std::optional<NodeMaturity> parse_node_maturity(std::string_view text)
{
    for (auto maturity : maturities)
        if (node_maturity_text(maturity) == text)
            return maturity;
    return std::nullopt;
}

std::optional<PromotionDecision> parse_promotion_decision(std::string_view text)
{
    for (auto decision : decisions)
        if (promotion_decision_text(decision) == text)
            return decision;
    return std::nullopt;
}

std::string_view promotion_decision_audit_name(PromotionDecision decision)
{
    constexpr std::array<std::string_view, 4> names = {"Pending", "Accepted", "Declined", "Blocked"};
    return names.at(static_cast<std::size_t>(decision));
}

std::string_view promotion_decision_action(PromotionDecision decision)
{
    constexpr std::array<std::string_view, 4> actions = {"maturity_promotion_offered", "maturity_promotion_accepted",
                                                         "maturity_promotion_declined", "maturity_promotion_blocked"};
    return actions.at(static_cast<std::size_t>(decision));
}

std::string user_node_content_sha256(std::string_view kind, std::string_view source, std::string_view inputs_schema,
                                     std::string_view outputs_schema)
{
    json const content = json::array(
        {std::string(kind), std::string(source), stored_schema_value(inputs_schema), stored_schema_value(outputs_schema)});
    return hex_lower(sha256(write_canonical_json(content)));
}

std::string user_node_content_sha256(UserNodeManifest const& manifest)
{
    json const content = json::array({std::string(user_node_kind_text(manifest.kind)), manifest.source,
                                      manifest.inputs_schema, manifest.outputs_schema});
    return hex_lower(sha256(write_canonical_json(content)));
}

bool manifest_content_differs(UserNodeManifest const& stored, UserNodeManifest const& updated)
{
    return stored.kind != updated.kind || stored.source != updated.source ||
           !json_values_equal(stored.inputs_schema, updated.inputs_schema) ||
           !json_values_equal(stored.outputs_schema, updated.outputs_schema);
}

Result<void> SaveUserNode::run(storage::Connection& connection) const
{
    auto const& m = manifest;
    auto const kind = std::string(user_node_kind_text(m.kind));
    auto loaded = load_user_node_with(connection, m.id);
    if (!loaded)
        return std::unexpected(AppError::other(loaded.error().message())); // shown by its bare text, as always
    // The flags of the user that an overwrite keeps; none: a new row.
    struct Kept {
        bool confirmed = false;
        bool enabled = false;
    };
    std::optional<Kept> overwrite;
    if (auto const& stored = *loaded) {
        if (!allow_overwrite)
            return std::unexpected(AppError::other("节点 ID 已存在；如果你要覆盖保存，请显式确认"));
        overwrite = manifest_content_differs(*stored, m) ? Kept{} : Kept{stored->confirmed_by_user, stored->enabled};
    }
    if (!overwrite) {
        Params const row{m.id,          m.name,
                         m.version,     kind,
                         m.source,      storage::json_text(m.inputs_schema),
                         storage::json_text(m.outputs_schema), m.description,
                         m.generated_by};
        TRY(connection.execute("INSERT INTO user_nodes (id, name, version, kind, source, inputs_schema, outputs_schema, "
                               "description, generated_by, confirmed_by_user, enabled, created_at, updated_at) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, datetime('now'), datetime('now'))",
                               row));
        TRY(insert_lifecycle_event(connection, {.node_id = m.id,
                                                .type = LifecycleEventType::Created,
                                                .reason = std::string("user node saved")}));
    } else {
        Params const row{m.name,
                         m.version,
                         kind,
                         m.source,
                         storage::json_text(m.inputs_schema),
                         storage::json_text(m.outputs_schema),
                         m.description,
                         m.generated_by,
                         overwrite->confirmed ? 1 : 0,
                         overwrite->enabled ? 1 : 0,
                         m.id};
        TRY(connection.execute("UPDATE user_nodes SET name = ?, version = ?, kind = ?, source = ?, inputs_schema = ?, "
                               "outputs_schema = ?, description = ?, generated_by = ?, confirmed_by_user = ?, "
                               "enabled = ?, updated_at = datetime('now') WHERE id = ?",
                               row));
    }
    return insert_audit(connection, "script_node_saved",
                        json{{"created", !overwrite.has_value()}, {"kind", kind}, {"node_id", m.id}});
}

Result<void> ConfirmUserNode::run(storage::Connection& connection) const
{
    Params const id{node_id};
    auto row = TRY(connection.query_row(
        "SELECT kind, source, inputs_schema, outputs_schema FROM user_nodes WHERE id = ?", id));
    if (!row)
        return std::unexpected(node_missing(node_id));
    if (content_sha256) {
        auto const current = user_node_content_sha256(TRY(row->text("kind")), TRY(row->text("source")),
                                                      TRY(row->text("inputs_schema")), TRY(row->text("outputs_schema")));
        if (current != *content_sha256)
            return std::unexpected(AppError::other("节点内容已变更，请重新查看后再确认"));
    }
    TRY(connection.execute("UPDATE user_nodes SET confirmed_by_user = 1, updated_at = datetime('now') WHERE id = ?", id));
    return insert_audit(connection, "script_node_confirmed", json{{"node_id", node_id}});
}

Result<void> SetUserNodeEnabled::run(storage::Connection& connection) const
{
    Params const id{node_id};
    auto const changed = enabled
        ? TRY(connection.execute("UPDATE user_nodes SET enabled = 1, updated_at = datetime('now') "
                                 "WHERE id = ? AND confirmed_by_user <> 0",
                                 id))
        : TRY(connection.execute("UPDATE user_nodes SET enabled = 0, updated_at = datetime('now') WHERE id = ?", id));
    if (changed == 0) {
        auto const exists = TRY(connection.query_integer("SELECT EXISTS(SELECT 1 FROM user_nodes WHERE id = ?)", id));
        if (exists == 0)
            return std::unexpected(node_missing(node_id));
        return std::unexpected(AppError::other("请先确认节点，再启用"));
    }
    return insert_audit(connection, enabled ? "script_node_enabled" : "script_node_disabled",
                        json{{"enabled", enabled}, {"node_id", node_id}});
}

Result<void> DeprecateNode::run(storage::Connection& connection) const
{
    auto const deprecated_at = rfc3339_utc_now(UtcDesignator::ZeroOffset);
    Params const params{deprecated_at, node_id};
    TRY(connection.execute("UPDATE user_nodes SET deprecated_at = ? WHERE id = ?", params));
    TRY(insert_lifecycle_event(connection, {.node_id = node_id,
                                            .type = LifecycleEventType::Deprecated,
                                            .reason = std::string("user-deprecated")}));
    return insert_audit(connection, "node_deprecated", json{{"deprecated_at", deprecated_at}, {"node_id", node_id}});
}

Result<void> MarkNodeBroken::run(storage::Connection& connection) const
{
    Params const params{node_id};
    TRY(connection.execute("UPDATE user_nodes SET compliance_status = 'invalid' WHERE id = ?", params));
    TRY(insert_lifecycle_event(connection,
                               {.node_id = node_id, .type = LifecycleEventType::Broken, .reason = reason}));
    return insert_audit(connection, "node_broken", json{{"node_id", node_id}, {"reason", reason}});
}

Result<void> RecordPromotionDecision::run(storage::Connection& connection) const
{
    auto const maturity = TRY(stored_maturity(connection, node_id));
    if (!maturity)
        return std::unexpected(node_missing(node_id));
    auto const now = rfc3339_utc_now(UtcDesignator::ZeroOffset);
    Params const decided{promotion_decision_text(decision), now, node_id};
    TRY(connection.execute("UPDATE user_nodes SET promotion_decision = ?, last_promotion_offered_at = ?, "
                           "promotion_offered_count = promotion_offered_count + 1 WHERE id = ?",
                           decided));
    TRY(insert_audit(connection, std::string(promotion_decision_action(decision)),
                     json{{"decision", promotion_decision_audit_name(decision)}, {"node_id", node_id}}));
    // Only the one step that is ever offered is taken here: experimental to beta.
    if (decision != PromotionDecision::Accepted || *maturity != node_maturity_text(NodeMaturity::Experimental))
        return {};
    Params const promoted{node_maturity_text(NodeMaturity::Beta), now, *maturity, node_id};
    TRY(connection.execute("UPDATE user_nodes SET maturity = ?, promoted_at = ?, promoted_from = ? WHERE id = ?",
                           promoted));
    return insert_lifecycle_event(connection, {.node_id = node_id,
                                               .type = LifecycleEventType::Promoted,
                                               .from = NodeMaturity::Experimental,
                                               .to = NodeMaturity::Beta,
                                               .reason = std::string("user-accepted promotion offer")});
}

Result<void> SetNodeMaturity::run(storage::Connection& connection) const
{
    auto const stored = TRY(stored_maturity(connection, node_id));
    auto const from = stored ? parse_node_maturity(*stored) : std::nullopt;
    Params const params{node_maturity_text(target), node_id};
    TRY(connection.execute("UPDATE user_nodes SET maturity = ? WHERE id = ?", params));
    bool const raised = from && maturity_rank(target) > maturity_rank(*from);
    TRY(insert_lifecycle_event(connection, {.node_id = node_id,
                                            .type = raised ? LifecycleEventType::Promoted : LifecycleEventType::Demoted,
                                            .from = from,
                                            .to = target,
                                            .reason = reason}));
    return insert_audit(connection, "node_demoted",
                        json{{"from", stored ? json(*stored) : json(nullptr)},
                             {"node_id", node_id},
                             {"reason", reason},
                             {"to", node_maturity_text(target)}});
}

} // namespace tarvex::rule
