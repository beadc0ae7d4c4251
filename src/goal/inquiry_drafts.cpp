#include "goal/inquiry_drafts.hpp"

#include <functional>

#include "core/json_read.hpp"
#include "core/text.hpp"
#include "storage/storage.hpp"

namespace tarvex::goal {

namespace {

using json = nlohmann::json;

constexpr std::string_view blank_session = "会话 ID 不能为空";

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

std::optional<std::string> id_of(json const& value)
{
    if (!value.is_string())
        return std::nullopt;
    return normalize_execution_id(value.get<std::string>());
}

} // namespace

nlohmann::ordered_json to_ordered_json(InquiryDraft const& draft)
{
    nlohmann::ordered_json value;
    value["sessionId"] = draft.session_id;
    value["executionId"] = draft.execution_id ? nlohmann::ordered_json(*draft.execution_id) : nlohmann::ordered_json(nullptr);
    value["request"] = nlohmann::ordered_json(draft.request);
    value["answers"] = nlohmann::ordered_json(draft.answers);
    value["currentIndex"] = draft.current_index;
    value["collapsed"] = draft.collapsed;
    value["updatedAt"] = draft.updated_at;
    return value;
}

TextResult<InquiryDraftInput> read_inquiry_draft_input(json const& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct InquiryDraftInput"));
    // The first field that is missing or wrong ends the reading, with the reader's bare text.
    JsonRecordReader reader(value, {.record = "InquiryDraftInput",
                                    .order = JsonRecordRules::Order::FirstFaultInFieldOrder,
                                    .member_text = member_reason_only});
    InquiryDraftInput input;
    input.session_id = reader.required<std::string>("sessionId", exact_member<std::string>);
    input.request = reader.required<json>("request", exact_member<json>);
    input.answers = reader.defaulted<json>("answers", exact_member<json>);
    input.execution_id = reader.optional<std::string>("executionId", exact_member<std::string>);
    input.current_index = reader.defaulted<std::int64_t>("currentIndex", exact_member<std::int64_t>, input.current_index);
    input.collapsed = reader.defaulted<bool>("collapsed", exact_member<bool>, input.collapsed);
    return reader.finish(std::move(input));
}

std::optional<std::string> normalize_execution_id(std::optional<std::string> const& id)
{
    if (!id)
        return std::nullopt;
    auto text = trimmed(*id);
    if (text.empty())
        return std::nullopt;
    return text;
}

std::optional<std::string> execution_id_from_request(json const& request)
{
    if (!request.is_object())
        return std::nullopt;
    auto const payload = request.find("payload");
    if (payload == request.end() || !payload->is_object())
        return std::nullopt;
    // A present executionId decides, even when it gives no id.
    if (auto const camel = payload->find("executionId"); camel != payload->end())
        return id_of(*camel);
    if (auto const snake = payload->find("execution_id"); snake != payload->end())
        return id_of(*snake);
    return std::nullopt;
}

std::optional<std::string> resolve_draft_execution_id(InquiryDraftInput const& input)
{
    if (auto given = normalize_execution_id(input.execution_id))
        return given;
    return execution_id_from_request(input.request);
}

bool draft_matches_execution(InquiryDraft const& draft, std::optional<std::string> const& requested)
{
    if (!draft.execution_id)
        return true;
    return requested && *requested == *draft.execution_id;
}

DisplayTextResult<InquiryDraft> draft_from_row(storage::Row const& row)
{
    InquiryDraft draft;
    auto fail = [](AppError const& error) { return std::unexpected(database_error_text(error)); };
    auto session = row.text("session_id");
    if (!session)
        return fail(session.error());
    auto request_text = row.text("request_json");
    if (!request_text)
        return fail(request_text.error());
    auto answers_text = row.text("answers_json");
    if (!answers_text)
        return fail(answers_text.error());
    auto updated = row.text("updated_at");
    if (!updated)
        return fail(updated.error());
    auto index = row.integer("current_index");
    if (!index)
        return fail(index.error());
    auto collapsed = row.integer("collapsed");
    if (!collapsed)
        return fail(collapsed.error());
    for (auto [text, value] : {std::pair{&*request_text, &draft.request}, std::pair{&*answers_text, &draft.answers}}) {
        auto parsed = parse_json_text(*text);
        if (!parsed)
            return std::unexpected(std::move(parsed).error().message);
        *value = std::move(*parsed);
    }
    // A column that cannot be read counts as NULL: rows from before the column carry none.
    auto column = row.optional_text("execution_id");
    std::optional<std::string> stored = column ? normalize_execution_id(*column) : std::nullopt;
    draft.session_id = std::move(*session);
    draft.execution_id = stored ? stored : execution_id_from_request(draft.request);
    draft.current_index = *index;
    draft.collapsed = *collapsed != 0;
    draft.updated_at = std::move(*updated);
    return draft;
}

boost::asio::awaitable<DisplayTextResult<InquiryDraft>> save_inquiry_draft(storage::StorageEngine const& storage,
                                                                           InquiryDraftInput input)
{
    auto session = trimmed(input.session_id);
    if (session.empty())
        co_return std::unexpected(std::string(blank_session));
    if (!input.request.is_object())
        co_return std::unexpected(std::string("询问请求必须是 JSON Object"));
    if (!input.answers.is_object())
        co_return std::unexpected(std::string("询问答案必须是 JSON Object"));
    if (input.current_index < 0)
        co_return std::unexpected(std::string("当前询问序号不能小于 0"));
    auto execution = resolve_draft_execution_id(input);
    std::string sql =
        "INSERT INTO inquiry_drafts (session_id, execution_id, request_json, answers_json, current_index, collapsed, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, datetime('now'), datetime('now')) ON CONFLICT(session_id) DO "
        "UPDATE SET execution_id = excluded.execution_id, request_json = excluded.request_json, answers_json = "
        "excluded.answers_json, current_index = excluded.current_index, collapsed = excluded.collapsed, updated_at = "
        "datetime('now')";
    std::vector<json> params{session,
                             execution ? json(*execution) : json(nullptr),
                             input.request.dump(),
                             input.answers.dump(),
                             input.current_index,
                             input.collapsed ? 1 : 0};
    auto written = co_await storage.writer().exec_raw_with_params(std::move(sql), std::move(params));
    if (!written)
        co_return std::unexpected(format_app_error(written.error()));
    auto loaded = co_await load_inquiry_draft(storage, std::move(input.session_id), std::move(execution));
    if (!loaded)
        co_return std::unexpected(std::move(loaded).error());
    if (!*loaded)
        co_return std::unexpected(std::string("询问草稿保存失败"));
    co_return std::move(**loaded);
}

boost::asio::awaitable<DisplayTextResult<std::optional<InquiryDraft>>>
load_inquiry_draft(storage::StorageEngine const& storage, std::string session_id,
                   std::optional<std::string> execution_id)
{
    using Found = DisplayTextResult<std::optional<InquiryDraft>>;
    auto session = trimmed(session_id);
    if (session.empty())
        co_return std::unexpected(std::string(blank_session));
    std::function<Result<Found>(storage::Connection&)> query =
        [session = std::move(session)](storage::Connection& connection) -> Result<Found> {
        std::vector<json> params{session};
        auto row = TRY(connection.query_row("SELECT session_id, execution_id, request_json, answers_json, "
                                            "current_index, collapsed, updated_at FROM inquiry_drafts WHERE session_id = ?",
                                            params));
        if (!row)
            return Found(std::nullopt);
        auto draft = draft_from_row(*row);
        if (!draft)
            return Found(std::unexpected(std::move(draft).error()));
        return Found(std::move(*draft));
    };
    auto read = co_await storage.read<Found>(std::move(query));
    if (!read)
        co_return std::unexpected(database_error_text(read.error()));
    auto found = std::move(*read);
    if (!found || !*found)
        co_return found;
    if (!draft_matches_execution(**found, normalize_execution_id(execution_id)))
        co_return std::optional<InquiryDraft>();
    co_return found;
}

boost::asio::awaitable<DisplayTextResult<void>> delete_inquiry_draft(storage::StorageEngine const& storage,
                                                                     std::string session_id,
                                                                     std::optional<std::string> execution_id)
{
    auto session = trimmed(session_id);
    if (session.empty())
        co_return std::unexpected(std::string(blank_session));
    auto execution = normalize_execution_id(execution_id);
    std::string sql = "DELETE FROM inquiry_drafts WHERE session_id = ?";
    std::vector<json> params{session};
    if (execution) {
        sql += " AND (execution_id IS NULL OR execution_id = ?)";
        params.push_back(*execution);
    }
    auto written = co_await storage.writer().exec_raw_with_params(std::move(sql), std::move(params));
    if (!written)
        co_return std::unexpected(format_app_error(written.error()));
    co_return DisplayTextResult<void>{};
}

} // namespace tarvex::goal
