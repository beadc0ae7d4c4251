#include "bug_report/submit/cloud_requests.hpp"

#include "bug_report/redaction.hpp"
#include "config/settings.hpp"
#include "core/http_async.hpp"
#include "core/json_read.hpp"
#include "core/json_value.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/version.hpp"

namespace tarvex::bug_report {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

struct HistoryItem {
    std::string id;
    std::optional<std::string> title;
    std::string source;
    std::string trigger_kind;
    std::string status;
    std::string created_at;
    std::string updated_at;
};

// Member readers: their texts go whole into the history reader's failure.
TextResult<HistoryItem> read_item(json const& value, json::json_pointer const& where,
                                  JsonDocument const& document)
{
    JsonStructReader reader(value, where, document, 7, {.map = {.record = "BugReportHistoryItem"}});
    HistoryItem item;
    item.id = reader.required<std::string>("id", exact_member<std::string>);
    item.title = reader.optional<std::string>("title", exact_member<std::string>);
    item.source = reader.required<std::string>("source", exact_member<std::string>);
    item.trigger_kind = reader.required<std::string>("trigger_kind", exact_member<std::string>);
    item.status = reader.required<std::string>("status", exact_member<std::string>);
    item.created_at = reader.required<std::string>("created_at", exact_member<std::string>);
    item.updated_at = reader.required<std::string>("updated_at", exact_member<std::string>);
    return reader.finish(std::move(item));
}

TextResult<std::vector<HistoryItem>> read_items(json const& value, json::json_pointer const& where,
                                                JsonDocument const& document)
{
    if (!value.is_array())
        return std::unexpected(invalid_type_text(value, "a sequence"));
    std::vector<HistoryItem> items;
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto item = read_item(value[i], where / i, document);
        if (!item)
            return std::unexpected(std::move(item).error());
        items.push_back(std::move(*item));
    }
    return items;
}

std::optional<std::string> authorization(config::AppSettings const& settings)
{
    if (!settings.device_token)
        return std::nullopt;
    return "Authorization: Bearer " + *settings.device_token;
}

} // namespace

TextResult<SupportMessageRequest> read_support_message_request(json const& value)
{
    JsonStructReader reader(value, 4, {.map = {.record = "SupportMessageRequest"}});
    SupportMessageRequest request;
    request.title = reader.required<std::string>("title", exact_member<std::string>);
    request.description = reader.required<std::string>("description", exact_member<std::string>);
    request.current_page = reader.required<std::string>("current_page", exact_member<std::string>);
    request.locale = reader.optional<std::string>("locale", exact_member<std::string>);
    return reader.finish(std::move(request));
}

TextResult<nlohmann::ordered_json> read_bug_report_history(std::string_view body)
{
    auto parsed = parse_json_document(body);
    if (!parsed)
        return std::unexpected(parsed.error().message);
    JsonStructReader reader(parsed->root, json::json_pointer(), *parsed, 1,
                            {.map = {.record = "BugReportHistoryResponse"}});
    auto items = reader.required<std::vector<HistoryItem>>("items", read_items);
    auto read = reader.finish(std::move(items));
    if (!read)
        return std::unexpected(std::move(read).error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto const& item : *read) {
        nlohmann::ordered_json entry;
        entry["id"] = item.id;
        entry["title"] = text_or_null<nlohmann::ordered_json>(item.title);
        entry["source"] = item.source;
        entry["trigger_kind"] = item.trigger_kind;
        entry["status"] = item.status;
        entry["created_at"] = item.created_at;
        entry["updated_at"] = item.updated_at;
        out.push_back(std::move(entry));
    }
    return out;
}

asio::awaitable<Result<nlohmann::ordered_json>> list_bug_report_history(Runtime& runtime, config::AppSettings settings)
{
    http::Request request;
    request.url = settings.tarvex_proxy_url + "/bug-reports?install_id=" + percent_encode(settings.install_id) +
                  "&limit=50";
    request.total_timeout = history_timeout;
    if (auto header = authorization(settings))
        request.headers.push_back(*header);
    auto sending = http::send(runtime, std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent)
        co_return std::unexpected(AppError::other("错误报告历史加载失败: " + format_app_error(sent.error())));
    if (sent->status < 200 || sent->status > 299) {
        auto text = sent->body_error ? std::string("读取失败") : sent->body;
        co_return std::unexpected(AppError::other("错误报告历史接口返回 " + http::status_line(sent->status) + ": " +
                                                  redact_text(text)));
    }
    if (sent->body_error)
        co_return std::unexpected(AppError::other("错误报告历史响应解析失败: " + format_app_error(*sent->body_error)));
    auto items = read_bug_report_history(sent->body);
    if (!items)
        co_return std::unexpected(AppError::other("错误报告历史响应解析失败: " + items.error()));
    co_return std::move(*items);
}

json build_support_message_body(SupportMessageRequest const& request, config::AppSettings const& settings)
{
    auto email = text_or_null(settings.user_email);
    return {{"source", "desktop"},
            {"sender_email", email},
            {"user_email", email},
            {"recipient", support_recipient_address},
            {"subject", trim_unicode_whitespace(request.title)},
            {"message", trim_unicode_whitespace(request.description)},
            {"page_url", request.current_page},
            {"app_version", app_version},
            {"platform", platform_text},
            {"locale", request.locale ? *request.locale : settings.locale},
            {"metadata", {{"install_id", settings.install_id}, {"has_device_token", settings.device_token.has_value()}}}};
}

asio::awaitable<Result<BugReportResponse>>
submit_support_message(Runtime& runtime, SupportMessageRequest message, config::AppSettings settings)
{
    http::Request request;
    request.method = "POST";
    request.url = settings.tarvex_proxy_url + "/support/messages";
    request.total_timeout = support_timeout;
    request.headers.push_back("Content-Type: application/json");
    if (auto header = authorization(settings))
        request.headers.push_back(*header);
    request.body = build_support_message_body(message, settings).dump(-1, ' ', false, json::error_handler_t::replace);
    auto sending = http::send(runtime, std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent)
        co_return std::unexpected(AppError::cloud_api("客服反馈提交失败: " + format_app_error(sent.error())));
    if (sent->status < 200 || sent->status > 299) {
        // Sent as the cloud answered it: the message is the user's own words.
        auto text = sent->body_error ? std::string("读取失败") : std::string(utf8_prefix(sent->body, support_error_body_chars));
        co_return std::unexpected(AppError::cloud_api("客服反馈接口返回 " + http::status_line(sent->status) + ": " + text));
    }
    if (sent->body_error)
        co_return std::unexpected(AppError::cloud_api("客服反馈响应解析失败: " + format_app_error(*sent->body_error)));
    auto response = read_bug_report_response(sent->body);
    if (!response)
        co_return std::unexpected(AppError::cloud_api("客服反馈响应解析失败: " + response.error()));
    co_return std::move(*response);
}

} // namespace tarvex::bug_report
