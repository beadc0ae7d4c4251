#include "goal/confirmations.hpp"

#include <functional>

#include "core/ids.hpp"
#include "core/json_read.hpp"
#include "core/json_value.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "goal/reviews.hpp"
#include "storage/core_writes.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"

// (1) A request is resolved once: the update is guarded by its pending status and counted, and
//     the audit row commits with it in one job, so a racing second resolve writes nothing.
// (2) A creation's insert and its audit row commit together.

namespace tarvex::goal {

namespace {

using json = nlohmann::json;

constexpr std::string_view confirmation_log_target = "tarvex::goal";
constexpr std::string_view damaged_payload_text = "确认请求的 payload JSON 已损坏";
constexpr std::string_view script_prefix = "script:";
constexpr std::string_view already_resolved = "确认请求已处理，不能重复处理";
constexpr std::string_view select_requests =
    "SELECT id, source_type, source_id, kind, title, summary, payload_json, status, reason, created_at, resolved_at "
    "FROM confirmation_requests ";

std::string_view decision_word(ConfirmationResolveDecision decision)
{
    switch (decision) {
    case ConfirmationResolveDecision::Approved: return "approved";
    case ConfirmationResolveDecision::Rejected: return "rejected";
    case ConfirmationResolveDecision::Cancelled: return "cancelled";
    }
    return "approved";
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

template <class T>
DisplayTextResult<T> text_of(Result<T> result)
{
    if (!result)
        return std::unexpected(database_error_text(result.error()));
    return std::move(*result);
}

boost::asio::awaitable<DisplayTextResult<ConfirmationRequest>> load_confirmation(storage::StorageEngine const& storage,
                                                                                 std::string id)
{
    std::function<Result<DisplayTextResult<ConfirmationRequest>>(storage::Connection&)> query =
        [id = std::move(id)](storage::Connection& connection) -> Result<DisplayTextResult<ConfirmationRequest>> {
        std::vector<json> params{id};
        auto row = TRY(connection.query_row(std::string(select_requests) + "WHERE id = ?", params));
        if (!row)
            return DisplayTextResult<ConfirmationRequest>(std::unexpected(std::string("确认请求不存在")));
        return confirmation_from_row(*row);
    };
    auto read = co_await storage.read<DisplayTextResult<ConfirmationRequest>>(std::move(query));
    if (!read)
        co_return std::unexpected(database_error_text(read.error()));
    co_return std::move(*read);
}

ConfirmationRequest script_review_record(std::string id, ConfirmationResolveDecision decision,
                                         std::optional<std::string> reason)
{
    auto review_id = id.substr(script_prefix.size());
    ConfirmationRequest record;
    record.id = std::move(id);
    record.source_type = "workflow";
    record.source_id = review_id;
    record.kind = "workflow_review";
    record.title = "工作流确认已处理";
    record.payload_json = json{{"reviewId", review_id}};
    record.status = decision_word(decision);
    record.reason = std::move(reason);
    record.resolved_at = std::string();
    return record;
}

} // namespace

nlohmann::ordered_json to_ordered_json(ConfirmationRequest const& request)
{
    nlohmann::ordered_json value;
    value["id"] = request.id;
    value["sourceType"] = request.source_type;
    value["sourceId"] = request.source_id;
    value["kind"] = request.kind;
    value["title"] = request.title;
    value["summary"] = request.summary;
    value["payloadJson"] = nlohmann::ordered_json(request.payload_json);
    value["status"] = request.status;
    value["reason"] = text_or_null<nlohmann::ordered_json>(request.reason);
    value["createdAt"] = request.created_at;
    value["resolvedAt"] = text_or_null<nlohmann::ordered_json>(request.resolved_at);
    return value;
}

TextResult<ConfirmationCreateInput> read_confirmation_input(json const& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct ConfirmationCreateInput"));
    // The first field that is missing or wrong ends the reading, with the reader's bare text.
    JsonRecordReader reader(value, {.record = "ConfirmationCreateInput",
                                    .order = JsonRecordRules::Order::FirstFaultInFieldOrder,
                                    .member_text = member_reason_only});
    ConfirmationCreateInput input;
    input.source_type = reader.required<std::string>("sourceType", exact_member<std::string>);
    input.source_id = reader.required<std::string>("sourceId", exact_member<std::string>);
    input.kind = reader.required<std::string>("kind", exact_member<std::string>);
    input.title = reader.required<std::string>("title", exact_member<std::string>);
    input.summary = reader.required<std::string>("summary", exact_member<std::string>);
    input.payload_json = reader.required<json>("payloadJson", exact_member<json>);
    return reader.finish(std::move(input));
}

TextResult<ConfirmationResolveDecision> read_resolve_decision(json const& value)
{
    if (!value.is_string())
        return std::unexpected(invalid_type_text(value, "a ConfirmationResolveDecision"));
    auto const& word = value.get_ref<std::string const&>();
    for (auto decision : {ConfirmationResolveDecision::Approved, ConfirmationResolveDecision::Rejected,
                          ConfirmationResolveDecision::Cancelled})
        if (word == decision_word(decision))
            return decision;
    return std::unexpected("unknown variant `" + word + "`, expected one of `approved`, `rejected`, `cancelled`");
}

std::optional<std::string> validate_confirmation_input(ConfirmationCreateInput const& input)
{
    if (trimmed(input.source_type).empty())
        return "确认来源类型不能为空";
    if (trimmed(input.source_id).empty())
        return "确认来源 ID 不能为空";
    if (trimmed(input.kind).empty())
        return "确认类型不能为空";
    if (trimmed(input.title).empty())
        return "确认标题不能为空";
    return std::nullopt;
}

DisplayTextResult<ConfirmationRequest> confirmation_from_row(storage::Row const& row)
{
    ConfirmationRequest request;
    auto payload = text_of(row.text("payload_json"));
    if (!payload)
        return std::unexpected(payload.error());
    std::pair<char const*, std::string*> const texts[] = {{"id", &request.id},       {"source_type", &request.source_type},
                                                          {"source_id", &request.source_id}, {"kind", &request.kind},
                                                          {"title", &request.title}, {"summary", &request.summary}};
    for (auto const& [column, target] : texts) {
        auto text = text_of(row.text(column));
        if (!text)
            return std::unexpected(text.error());
        *target = std::move(*text);
    }
    auto parsed = parse_json_text(*payload);
    if (!parsed) {
        // The parser's own words go to the log; the answer names the damage in the program's words.
        log::warn(confirmation_log_target, damaged_payload_text,
                  {{"id", request.id}, {"error", log::Formatted{parsed.error().message}}});
        return std::unexpected(std::string(damaged_payload_text));
    }
    request.payload_json = std::move(*parsed);
    auto status = text_of(row.text("status"));
    auto reason = text_of(row.optional_text("reason"));
    auto created = text_of(row.text("created_at"));
    auto resolved = text_of(row.optional_text("resolved_at"));
    if (!status)
        return std::unexpected(status.error());
    if (!reason)
        return std::unexpected(reason.error());
    if (!created)
        return std::unexpected(created.error());
    if (!resolved)
        return std::unexpected(resolved.error());
    request.status = std::move(*status);
    request.reason = std::move(*reason);
    request.created_at = std::move(*created);
    request.resolved_at = std::move(*resolved);
    return request;
}

boost::asio::awaitable<DisplayTextResult<ConfirmationRequest>>
create_confirmation(storage::StorageEngine const& storage, ConfirmationCreateInput input)
{
    if (auto refused = validate_confirmation_input(input))
        co_return std::unexpected(std::move(*refused));
    auto id = new_uuid_v4();
    std::vector<json> params{id,
                             trimmed(input.source_type),
                             trimmed(input.source_id),
                             trimmed(input.kind),
                             trimmed(input.title),
                             trimmed(input.summary),
                             input.payload_json.dump()};
    // The audit detail keeps the texts as they were sent.
    json detail{{"id", id}, {"source_type", input.source_type}, {"source_id", input.source_id}, {"kind", input.kind}};
    std::function<Result<bool>(storage::Connection&)> body = [params = std::move(params),
                                                             detail = std::move(detail)](storage::Connection& connection)
        -> Result<bool> {
        TRY(connection.execute("INSERT INTO confirmation_requests (id, source_type, source_id, kind, title, summary, "
                               "payload_json, status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'pending', datetime('now'))",
                               params));
        TRY((storage::InsertAuditLog{"confirmation.created", detail}.run(connection))); // (2)
        return true;
    };
    auto ran = co_await storage.writer().run_job<bool>(storage::JobTransaction::Immediate, std::move(body));
    if (!ran)
        co_return std::unexpected(format_app_error(ran.error()));
    co_return co_await load_confirmation(storage, std::move(id));
}

boost::asio::awaitable<DisplayTextResult<std::vector<ConfirmationRequest>>>
list_pending_confirmations(storage::StorageEngine const& storage)
{
    using Requests = DisplayTextResult<std::vector<ConfirmationRequest>>;
    std::function<Result<Requests>(storage::Connection&)> query = [](storage::Connection& connection) -> Result<Requests> {
        auto rows = TRY(connection.query(std::string(select_requests) +
                                         "WHERE status = 'pending' ORDER BY created_at ASC, id ASC"));
        // A request whose row does not read is left out: the others stay answerable.
        return Requests(storage::map_rows_leaving_out_damaged(
            rows, confirmation_from_row, {.target = confirmation_log_target, .list = "pending confirmations"}));
    };
    auto read = co_await storage.read<Requests>(std::move(query));
    if (!read)
        co_return std::unexpected(database_error_text(read.error()));
    co_return std::move(*read);
}

boost::asio::awaitable<DisplayTextResult<ConfirmationRequest>>
resolve_confirmation(storage::StorageEngine const& storage, std::string id, ConfirmationResolveDecision decision,
                     std::optional<std::string> reason)
{
    if (id.starts_with(script_prefix)) {
        std::vector<std::string> review_ids{id.substr(script_prefix.size())};
        // A cancelled workflow confirmation is a dismissed dialog: the item stays pending.
        if (decision == ConfirmationResolveDecision::Approved) {
            auto decided = co_await approve_review_items(storage, std::move(review_ids));
            if (!decided)
                co_return std::unexpected(std::move(decided).error());
        } else if (decision == ConfirmationResolveDecision::Rejected) {
            auto notes = reason;
            auto decided = co_await reject_review_items(storage, std::move(review_ids), std::move(notes));
            if (!decided)
                co_return std::unexpected(std::move(decided).error());
        }
        co_return script_review_record(std::move(id), decision, std::move(reason));
    }
    auto loaded = co_await load_confirmation(storage, id);
    if (!loaded)
        co_return std::unexpected(std::move(loaded).error());
    if (loaded->status != "pending")
        co_return std::unexpected(std::string(already_resolved));
    std::vector<json> params{std::string(decision_word(decision)), reason ? json(*reason) : json(nullptr), id};
    json detail{{"id", id}, {"status", decision_word(decision)}};
    std::function<Result<bool>(storage::Connection&)> body = [params = std::move(params),
                                                             detail = std::move(detail)](storage::Connection& connection)
        -> Result<bool> {
        auto changed = TRY(connection.execute("UPDATE confirmation_requests SET status = ?, reason = ?, "
                                              "resolved_at = datetime('now') WHERE id = ? AND status = 'pending'",
                                              params));
        if (changed == 0) // (1)
            return std::unexpected(AppError::other(std::string(already_resolved)));
        TRY((storage::InsertAuditLog{"confirmation.resolved", detail}.run(connection)));
        return true;
    };
    auto ran = co_await storage.writer().run_job<bool>(storage::JobTransaction::Immediate, std::move(body));
    if (!ran)
        co_return std::unexpected(format_app_error(ran.error()));
    co_return co_await load_confirmation(storage, std::move(id));
}

} // namespace tarvex::goal
