#include "rule/user_node.hpp"

#include <array>

#include "core/text.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"

namespace tarvex::rule {

namespace {

using namespace std::chrono;

UtcTime now_utc()
{
    return time_point_cast<nanoseconds>(system_clock::now());
}

bool blank(std::string_view text)
{
    return trim_unicode_whitespace(text).empty();
}

constexpr std::string_view select_node_sql =
    "SELECT id, name, version, kind, source, inputs_schema, outputs_schema, description, generated_by, "
    "confirmed_by_user, enabled, created_at, updated_at FROM user_nodes WHERE id = ?";

Result<UserNodeManifest> read_node_row(storage::Row const& row)
{
    auto failure = [](AppError error) { return std::unexpected(std::move(error)); };
    auto kind_text = row.text("kind");
    if (!kind_text)
        return failure(kind_text.error());
    auto kind = parse_user_node_kind(*kind_text);
    if (!kind)
        return std::unexpected(AppError::other("未知节点类型: " + *kind_text));
    UserNodeManifest node;
    node.kind = *kind;
    auto inputs_text = row.text("inputs_schema");
    if (!inputs_text)
        return failure(inputs_text.error());
    auto outputs_text = row.text("outputs_schema");
    if (!outputs_text)
        return failure(outputs_text.error());
    for (auto [column, field] : {std::pair{"id", &node.id}, std::pair{"name", &node.name},
                                 std::pair{"version", &node.version}, std::pair{"source", &node.source}}) {
        auto text = row.text(column);
        if (!text)
            return failure(text.error());
        *field = std::move(*text);
    }
    for (auto [text, schema] : {std::pair{&*inputs_text, &node.inputs_schema}, std::pair{&*outputs_text, &node.outputs_schema}}) {
        auto parsed = parse_json_text(*text);
        if (!parsed)
            return std::unexpected(AppError::serialization(std::move(parsed).error().message));
        *schema = std::move(*parsed);
    }
    auto description = row.optional_text("description");
    if (!description)
        return failure(description.error());
    node.description = description->value_or(std::string());
    auto generated_by = row.text("generated_by");
    if (!generated_by)
        return failure(generated_by.error());
    node.generated_by = std::move(*generated_by);
    auto confirmed = row.integer("confirmed_by_user");
    if (!confirmed)
        return failure(confirmed.error());
    node.confirmed_by_user = *confirmed != 0;
    auto enabled = row.integer("enabled");
    if (!enabled)
        return failure(enabled.error());
    node.enabled = *enabled != 0;
    auto created_at = row.text("created_at");
    if (!created_at)
        return failure(created_at.error());
    node.created_at = parse_node_timestamp(*created_at);
    auto updated_at = row.text("updated_at");
    if (!updated_at)
        return failure(updated_at.error());
    node.updated_at = parse_node_timestamp(*updated_at);
    return node;
}

} // namespace

std::string_view user_node_kind_text(UserNodeKind kind)
{
    return kind == UserNodeKind::Dsl ? "dsl" : "script";
}

std::string_view node_maturity_text(NodeMaturity maturity)
{
    static constexpr std::array<std::string_view, 4> texts{"experimental", "beta", "production", "mandatory_human"};
    return texts[static_cast<std::size_t>(maturity)];
}

std::string_view node_scope_text(NodeScope scope)
{
    static constexpr std::array<std::string_view, 3> texts{"ad-hoc", "library-candidate", "recurring-rare"};
    return texts[static_cast<std::size_t>(scope)];
}

std::string_view node_recurrence_text(NodeRecurrence recurrence)
{
    static constexpr std::array<std::string_view, 3> texts{"yearly", "half-yearly", "quarterly"};
    return texts[static_cast<std::size_t>(recurrence)];
}

std::string_view compliance_status_text(ComplianceStatus status)
{
    static constexpr std::array<std::string_view, 3> texts{"active", "needs_review", "invalid"};
    return texts[static_cast<std::size_t>(status)];
}

std::string_view promotion_decision_text(PromotionDecision decision)
{
    static constexpr std::array<std::string_view, 4> texts{"pending", "accepted", "declined", "blocked"};
    return texts[static_cast<std::size_t>(decision)];
}

std::optional<UserNodeKind> parse_user_node_kind(std::string_view text)
{
    if (text == "dsl")
        return UserNodeKind::Dsl;
    if (text == "script")
        return UserNodeKind::Script;
    return std::nullopt;
}

std::optional<std::string> validate_user_node_manifest(UserNodeManifest const& manifest)
{
    if (blank(manifest.id))
        return "id 不能为空";
    if (blank(manifest.name))
        return "name 不能为空";
    if (blank(manifest.source))
        return "source 不能为空";
    if (!manifest.inputs_schema.is_object())
        return "inputs_schema 必须是 JSON object";
    if (!manifest.outputs_schema.is_object())
        return "outputs_schema 必须是 JSON object";
    if (blank(manifest.description))
        return "description 必须是大白话——给用户确认时展示";
    if (blank(manifest.generated_by))
        return "generated_by 必须记 LLM 模型名 + 时间戳";
    // Last on purpose: an oversized source with a blank description reports the description.
    if (manifest.source.size() > user_node_max_source_bytes)
        return "source 超过 10MB 硬上限";
    return std::nullopt;
}

UtcTime parse_node_timestamp(std::string_view text)
{
    if (auto with_offset = parse_rfc3339_utc(text))
        return *with_offset;
    if (auto plain = parse_sqlite_datetime_utc(text))
        return *plain;
    return now_utc();
}

LoadedUserNode load_user_node_with(storage::Connection& connection, std::string const& id)
{
    json const params[] = {id};
    auto row = connection.query_row(select_node_sql, params);
    if (!row)
        return std::unexpected(std::move(row).error());
    if (!*row)
        return std::optional<UserNodeManifest>();
    auto node = read_node_row(**row);
    if (!node)
        return std::unexpected(std::move(node).error());
    return std::optional<UserNodeManifest>(std::move(*node));
}

boost::asio::awaitable<LoadedUserNode> load_user_node(storage::StorageEngine const& storage, std::string id)
{
    auto loaded = co_await storage.read<std::optional<UserNodeManifest>>(
        [&id](storage::Connection& connection) { return load_user_node_with(connection, id); });
    co_return loaded;
}

} // namespace tarvex::rule

namespace tarvex {

namespace {

// Member readers: their texts go into the manifest's failure text.
TextResult<rule::UserNodeKind> read_kind(json const& value)
{
    if (!value.is_string())
        return std::unexpected(invalid_type_text(value, "variant identifier"));
    auto const& text = value.get_ref<std::string const&>();
    if (auto kind = rule::parse_user_node_kind(text))
        return *kind;
    return std::unexpected("unknown variant `" + text + "`, expected `dsl` or `script`");
}

TextResult<UtcTime> read_time(json const& value)
{
    if (!value.is_string())
        return std::unexpected(invalid_type_text(value, "an RFC 3339 formatted date and time string"));
    if (auto time = parse_rfc3339_utc(value.get_ref<std::string const&>()))
        return *time;
    return std::unexpected(invalid_value_text(value, "an RFC 3339 formatted date and time string"));
}

} // namespace

TextResult<rule::UserNodeManifest> JsonRead<rule::UserNodeManifest>::read(json const& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct UserNodeManifest"));
    JsonRecordReader reader(value, {.record = "UserNodeManifest"});
    rule::UserNodeManifest manifest;
    auto text = json_member_reader<std::string>();
    auto any = json_member_reader<json>();
    auto flag = json_member_reader<bool>();
    manifest.id = reader.required<std::string>("id", text);
    manifest.name = reader.required<std::string>("name", text);
    manifest.version = reader.required<std::string>("version", text);
    manifest.kind = reader.required<rule::UserNodeKind>("kind", [](json const& v, auto const&, auto const&) { return read_kind(v); });
    manifest.source = reader.required<std::string>("source", text);
    manifest.inputs_schema = reader.required<json>("inputs_schema", any);
    manifest.outputs_schema = reader.required<json>("outputs_schema", any);
    manifest.description = reader.required<std::string>("description", text);
    manifest.generated_by = reader.required<std::string>("generated_by", text);
    manifest.confirmed_by_user = reader.required<bool>("confirmed_by_user", flag);
    manifest.enabled = reader.required<bool>("enabled", flag);
    auto time = [](json const& v, auto const&, auto const&) { return read_time(v); };
    manifest.created_at = reader.required<UtcTime>("created_at", time);
    manifest.updated_at = reader.required<UtcTime>("updated_at", time);
    return reader.finish(std::move(manifest));
}

} // namespace tarvex
