/*
 * Answers the rule area's read requests as ordered JSON: user nodes, the review queue, a node's
 * review history, overview figures and adapters. The querying functions run one SELECT each and
 * shape its rows through the helpers above them. A failed query, or a column read through TRY,
 * ends the call with that error. Adapter settings are handled more loosely: they sit as JSON text
 * in one column, and adapter_config and member_of turn unusable parts into null, so the callers
 * can fall back to defaults.
 */
#include "rule/node_queries.hpp"

#include <algorithm>
#include <array>

#include "core/json_read.hpp"
#include "core/json_value.hpp"
#include "rule/node_writes.hpp"
#include "scripts/script_review.hpp"
#include "storage/sqlite.hpp"

namespace tarvex::rule {

namespace {

using nlohmann::json;

// Each column read here must be in the SELECT of list_user_nodes; a new member needs a change in
// both places.
Result<OrderedJson> read_user_node_row(storage::Row const& row)
{
    OrderedJson node = OrderedJson::object();
    constexpr std::array<std::string_view, 7> leading_texts = {"id", "name", "version", "kind", "source",
                                                               "inputs_schema", "outputs_schema"};
    for (auto column : leading_texts)
        node[std::string(column)] = TRY(row.text(column));
    node["description"] = text_or_null<OrderedJson>(TRY(row.optional_text("description")));
    node["generated_by"] = TRY(row.text("generated_by"));
    // SQLite has no boolean type, so the flags are stored as integers and any value but 0 counts
    // as true.
    node["confirmed_by_user"] = TRY(row.integer("confirmed_by_user")) != 0;
    node["enabled"] = TRY(row.integer("enabled")) != 0;
    for (auto column : {"created_at", "updated_at", "maturity", "scope"})
        node[column] = TRY(row.text(column));
    node["recurrence"] = text_or_null<OrderedJson>(TRY(row.optional_text("recurrence")));
    node["execution_count"] = TRY(row.integer("execution_count"));
    // recent_schema_hashes goes out as the stored text, not as a parsed array.
    for (auto column : {"last_output_schema_hash", "recent_schema_hashes", "promoted_at", "promoted_from"})
        node[column] = text_or_null<OrderedJson>(TRY(row.optional_text(column)));
    node["promotion_offered_count"] = TRY(row.integer("promotion_offered_count"));
    for (auto column : {"last_promotion_offered_at", "promotion_decision"})
        node[column] = text_or_null<OrderedJson>(TRY(row.optional_text(column)));
    node["compliance_status"] = TRY(row.text("compliance_status"));
    for (auto column : {"legal_basis", "legal_review_due_at", "expires_at", "deprecated_at"})
        node[column] = text_or_null<OrderedJson>(TRY(row.optional_text(column)));
    // Worked out from the content on each read and not taken from a column. It must come after the
    // four members are set, since get_ref throws on a member that is not a string.
    node["content_sha256"] = user_node_content_sha256(
        node["kind"].get_ref<std::string const&>(), node["source"].get_ref<std::string const&>(),
        node["inputs_schema"].get_ref<std::string const&>(), node["outputs_schema"].get_ref<std::string const&>());
    return node;
}

// Each key must match a member name of the items built in review_get_data. It is written twice, as
// `key` and as `dataIndex`.
OrderedJson review_columns()
{
    struct Column {
        std::string_view key;
        std::string_view title;
        std::string_view render;
        std::uint32_t width;
    };
    constexpr std::array<Column, 7> columns = {{{"time", "时间", "date", 160},
                                                {"node", "节点", "text", 160},
                                                {"type", "类型", "chip", 120},
                                                {"source", "来源", "text", 140},
                                                {"assignee", "处理人", "text", 120},
                                                {"risk", "风险", "chip", 96},
                                                {"state", "状态", "chip", 120}}};
    OrderedJson list = OrderedJson::array();
    for (auto const& column : columns)
        list.push_back(OrderedJson{{"key", column.key},
                                   {"title", column.title},
                                   {"dataIndex", column.key},
                                   {"render", column.render},
                                   {"width", column.width}});
    return list;
}

// An absent status or any text other than the two decisions shows as pending. An empty optional
// compares unequal to both literals.
std::string review_state(std::optional<std::string> const& status)
{
    if (status == "approved" || status == "rejected")
        return *status;
    return "pending_review";
}

// The adapter configuration, JSON null when the text is not JSON.
json adapter_config(storage::Row const& row)
{
    // The fallback to null lets an adapter with unreadable settings still be listed: member_of
    // then finds nothing, so its status shows as "active" and its description as null.
    return parse_json(row.text_or_empty("config")).value_or(json(nullptr));
}

// The member when it has the wanted type, else null.
json const* member_of(json const& config, char const* key, json::value_t type)
{
    // Accepts any JSON value, so callers can pass null settings or a stray array element without
    // checking first. The pointer refers into `config` and is valid only as long as that is.
    if (!config.is_object())
        return nullptr;
    auto found = config.find(key);
    if (found == config.end() || found->type() != type)
        return nullptr;
    return &*found;
}

// The part that adapter_list and adapter_detail share, so both show the same status and
// description for an adapter.
Result<OrderedJson> adapter_head(storage::Row const& row, json const& config)
{
    OrderedJson head = OrderedJson::object();
    head["id"] = TRY(row.text("id"));
    head["name"] = TRY(row.text("name"));
    head["type"] = TRY(row.text("adapter_type"));
    auto const* status = member_of(config, "status", json::value_t::string);
    head["status"] = status ? status->get<std::string>() : std::string("active");
    auto const* description = member_of(config, "description", json::value_t::string);
    head["description"] = description ? OrderedJson(description->get<std::string>()) : OrderedJson(nullptr);
    return head;
}

// An absent or wrongly typed list gives an empty array, and elements that are not strings are left
// out.
OrderedJson string_elements(json const& config, char const* key)
{
    OrderedJson list = OrderedJson::array();
    if (auto const* values = member_of(config, key, json::value_t::array))
        for (auto const& value : *values)
            if (value.is_string())
                list.push_back(value.get<std::string>());
    return list;
}

} // namespace

std::string database_error_text(AppError error) { return error.message(); }

Result<OrderedJson> list_user_nodes(storage::Connection& connection)
{
    // The id comes last in the order to settle rows with equal times, so repeated calls list them
    // alike. One row that cannot be read fails the whole list.
    auto rows = TRY(connection.query(
        "SELECT id, name, version, kind, source, inputs_schema, outputs_schema, description, generated_by, "
        "confirmed_by_user, enabled, created_at, updated_at, maturity, scope, recurrence, execution_count, "
        "last_output_schema_hash, recent_schema_hashes, promoted_at, promoted_from, promotion_offered_count, "
        "last_promotion_offered_at, promotion_decision, compliance_status, legal_basis, legal_review_due_at, "
        "expires_at, deprecated_at FROM user_nodes ORDER BY updated_at DESC, created_at DESC, id ASC"));
    OrderedJson nodes = OrderedJson::array();
    for (auto const& row : rows)
        nodes.push_back(TRY(read_user_node_row(row)));
    return nodes;
}

Result<OrderedJson> review_get_data(storage::Connection& connection, std::optional<std::string> const& node_id)
{
    // The one parameter is bound once and used three times as ?1. Null selects the pending entries
    // of all nodes; an id selects that node's entries in every status. In both cases only the
    // newest 200 come back.
    std::vector<json> const params{node_id ? json(*node_id) : json(nullptr)};
    auto rows = TRY(connection.query(
        "SELECT q.id AS id, q.node_id AS node_id, q.status AS status, q.created_at AS created_at, n.kind AS kind "
        "FROM script_review_queue q LEFT JOIN user_nodes n ON n.id = q.node_id "
        "WHERE (?1 IS NOT NULL OR q.status = 'pending') AND (?1 IS NULL OR q.node_id = ?1) "
        "ORDER BY q.created_at DESC LIMIT 200",
        params));
    std::vector<OrderedJson> items;
    items.reserve(rows.size());
    for (auto const& row : rows) {
        // The LEFT JOIN keeps queue entries whose node no longer exists. Their kind is absent, so
        // they are labelled like any node that is not a script: "deterministic" with risk "med".
        bool const script = row.text_if_present("kind") == "script";
        items.push_back(OrderedJson{{"id", row.text_or_empty("id")},
                                    {"time", row.text_or_empty("created_at")},
                                    {"node", row.text_or_empty("node_id")},
                                    {"type", script ? "LLM" : "deterministic"},
                                    {"source", "script_review_queue"},
                                    {"assignee", "user"},
                                    {"risk", script ? "high" : "med"},
                                    {"state", review_state(row.text_if_present("status"))}});
    }
    // Compares the times as text, newest first, and leaves equal ones in query order. Each item
    // was built with a string `time`, which get_ref requires.
    std::stable_sort(items.begin(), items.end(), [](OrderedJson const& a, OrderedJson const& b) {
        return a["time"].get_ref<std::string const&>() > b["time"].get_ref<std::string const&>();
    });
    OrderedJson data = OrderedJson::object();
    data["items"] = OrderedJson(std::move(items));
    data["columns"] = review_columns();
    return data;
}

Result<OrderedJson> list_script_review_history(storage::Connection& connection, std::string const& node_id,
                                               std::uint32_t limit)
{
    // Every 32-bit unsigned value fits the wider type, so the limit never turns negative, which
    // SQLite would take as no limit. A limit of 0 gives an empty list.
    std::vector<json> const params{node_id, static_cast<std::int64_t>(limit)};
    auto rows = TRY(connection.query("SELECT id, status, reviewed_by, review_notes, created_at, reviewed_at, output_data "
                                     "FROM script_review_queue WHERE node_id = ? "
                                     "ORDER BY created_at DESC, id DESC LIMIT ?",
                                     params));
    OrderedJson entries = OrderedJson::array();
    // A pending entry's NULL columns show as empty texts.
    auto blank_if_absent = [](std::optional<std::string> const& text) { return text.value_or(std::string()); };
    // The loop takes the records by mutable reference because it moves their texts out; they must
    // not be read afterwards.
    for (auto& record : scripts::read_script_review_records(rows))
        entries.push_back(OrderedJson{{"id", std::move(record.id)},
                                      {"status", std::move(record.status)},
                                      {"reviewed_by", blank_if_absent(record.reviewed_by)},
                                      {"review_notes", blank_if_absent(record.review_notes)},
                                      {"created_at", std::move(record.created_at)},
                                      {"reviewed_at", blank_if_absent(record.reviewed_at)},
                                      {"output_data", std::move(record.output_data)}});
    return entries;
}

OrderedJson overview_stats()
{
    auto const zeros = OrderedJson::array({0, 0, 0, 0, 0, 0, 0});
    // A separate list of doubles, so the rate series is written as 0.0 while the counts stay
    // integers.
    auto const float_zeros = OrderedJson::array({0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0});
    return OrderedJson{{"totalProcessed", 0},       {"ruleHitRate", 0.0},     {"openTasks", 0},
                       {"cashOnHand", 0},           {"totalProcessedSpark", zeros}, {"ruleHitSpark", float_zeros},
                       {"openTasksSpark", zeros},   {"cashSpark", zeros}};
}

Result<OrderedJson> adapter_list(storage::Connection& connection)
{
    auto rows = TRY(connection.query("SELECT id, name, adapter_type, config FROM adapters ORDER BY updated_at DESC"));
    OrderedJson list = OrderedJson::array();
    for (auto const& row : rows) {
        // Called only for its error. adapter_config returns none, so without this line a column
        // that cannot be read would pass as empty settings.
        TRY(row.text("config"));
        auto const config = adapter_config(row);
        auto summary = TRY(adapter_head(row, config));
        auto const* mappings = member_of(config, "mappings", json::value_t::array);
        // Null means the settings have no mappings array, while 0 means that it is empty. All
        // stored elements count here, whatever their shape.
        summary["mappingCount"] = mappings ? OrderedJson(mappings->size()) : OrderedJson(nullptr);
        list.push_back(std::move(summary));
    }
    return list;
}

Result<std::optional<OrderedJson>> adapter_detail(storage::Connection& connection, std::string const& adapter_id)
{
    std::vector<json> const params{adapter_id};
    auto row = TRY(connection.query_row("SELECT id, name, adapter_type, config FROM adapters WHERE id = ?", params));
    // An unknown id is a success with an empty optional, so the caller can tell it from a database
    // error.
    if (!row)
        return std::optional<OrderedJson>();
    TRY(row->text("config"));
    auto const config = adapter_config(*row);
    OrderedJson mappings = OrderedJson::array();
    if (auto const* stored = member_of(config, "mappings", json::value_t::array))
        for (auto const& element : *stored) {
            auto const* source = member_of(element, "source", json::value_t::string);
            auto const* target = member_of(element, "target", json::value_t::string);
            // A mapping without both texts is left out. The two optional members are added only
            // when they have the right type, and are otherwise absent rather than null.
            if (!source || !target)
                continue;
            OrderedJson mapping{{"source", source->get<std::string>()}, {"target", target->get<std::string>()}};
            if (auto const* required = member_of(element, "required", json::value_t::boolean))
                mapping["required"] = required->get<bool>();
            if (auto const* transform = member_of(element, "transform", json::value_t::string))
                mapping["transform"] = transform->get<std::string>();
            mappings.push_back(std::move(mapping));
        }
    auto detail = TRY(adapter_head(*row, config));
    // The size must be taken before the next line moves the list away. It counts the mappings that
    // were kept: of three stored with one lacking a target, the count is 2.
    detail["mappingCount"] = mappings.size();
    detail["mappings"] = std::move(mappings);
    detail["sourceFields"] = string_elements(config, "source_fields");
    detail["targetFields"] = string_elements(config, "target_fields");
    OrderedJson samples = OrderedJson::array();
    // The settings use the other JSON type, so each sample is converted by writing it out and
    // parsing it again. A sample may be any JSON value.
    if (auto const* stored = member_of(config, "sample_data", json::value_t::array))
        for (auto const& sample : *stored)
            samples.push_back(OrderedJson::parse(sample.dump()));
    detail["sampleData"] = std::move(samples);
    return std::optional<OrderedJson>(std::move(detail));
}

} // namespace tarvex::rule
