// Requests through the user's own provider accounts: the non-streamed call with its reply in the
// chat-completions form, the streamed call with its watchdog, the account's breaker and one audit
// row per request.
//
// (1) Errors found before the provider is called (account, target, conversion) leave the breaker
//     and the audit untouched.
// (2) The stream's stall limit starts anew after each delivery, so a slow reader cannot cause it.

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"
#include "core/log.hpp"
#include "llm/api_call_log.hpp"
#include "llm/error_class.hpp"
#include "llm/gateway_state.hpp"
#include "llm/messages.hpp"
#include "llm/provider/service.hpp"
#include "llm/provider/service_target.hpp"
#include "llm/stream_channel.hpp"
#include "llm/usage.hpp"
#include "storage/storage.hpp"

namespace tarvex::llm {

namespace {

using json = nlohmann::json;
namespace cc = chat_client;

constexpr std::string_view client_target = "tarvex::llm::client";
constexpr std::string_view breaker_open_text = "当前 BYOK Provider 账号已熔断，请测试连接后重试";

// The outcome part of an audit row, while ids and latency come from the caller. A success carries
// no category, and a failure here carries no usage.
struct AuditRow {
    std::string status;
    std::optional<std::string> category;
    std::optional<json> usage;
};

// Awaits the insert but returns nothing, so a lost audit row is logged and never changes the
// outcome of the request. With no storage present it does nothing. The state and route are
// references, so the caller must keep both alive until the await ends.
asio::awaitable<void> write_llm_request_audit(GatewayState& state, provider::ModelRoute const& route,
                                              std::uint64_t latency_ms, AuditRow row)
{
    auto storage = state.storage.get();
    if (!storage)
        co_return;
    std::optional<std::string> usage_json;
    // The replace handler matters: with the default one, dump throws on invalid UTF-8, and the
    // exception would leave through the request being audited.
    if (row.usage)
        usage_json = row.usage->dump(-1, ' ', false, json::error_handler_t::replace);
    // Built into a named local first: g++ 12 destroys temporaries of an awaited call twice.
    InsertLlmRequestAudit record{route.provider_id,    route.account_id,         route.model_id,
                                 static_cast<std::int64_t>(latency_ms), std::move(row.status),
                                 std::move(row.category), std::move(usage_json)};
    auto written = co_await storage->writer().submit(std::move(record));
    if (!written)
        log::warn(client_target, "BYOK audit 投递失败", {{"error", log::Formatted{format_app_error(written.error())}}});
}

// The target and the chat client's request: every error here is returned before any traffic (1).
struct PreparedCall {
    provider::ByokServiceTarget target;
    cc::ChatRequest request;
};

// Checks in order of dependency: the account id, the stored account, the target made from that
// account and its secrets, then the message conversion. The first failure is returned as it
// stands, without the "BYOK ... 失败" wording that the callers put around provider errors.
asio::awaitable<Result<PreparedCall>> prepare_call(provider::LlmProviderService const& service,
                                                   provider::ModelRoute const& route,
                                                   std::vector<LlmMessage> const& messages,
                                                   std::optional<std::vector<json>> const& tools, bool strict_tools,
                                                   cc::ChatOptions const& options)
{
    if (!route.account_id)
        co_return std::unexpected(AppError::invalid_input("BYOK 路由缺少账号"));
    auto loaded = co_await provider::get_provider_account(service, *route.account_id);
    auto account = CO_TRY(std::move(loaded));
    auto target = CO_TRY(provider::resolve_byok_service_target(*service.secrets, account, route.model_id));
    auto request = CO_TRY(build_byok_chat_request(messages, tools, strict_tools, options));
    co_return PreparedCall{std::move(target), std::move(request)};
}

// Folds the reply's parts into a single choice. Content and reasoning each take the first part of
// their kind, and the null test marks them as unfilled, so an empty first text still counts.
// Missing content, reasoning, tool calls, stop reason or usage become JSON null, not absent keys.
// The model is the route's id.
json byok_reply(cc::ChatResponse const& response, provider::ModelRoute const& route)
{
    json content = nullptr;
    json reasoning = nullptr;
    auto calls = json::array();
    for (auto const& part : response.parts) {
        if (auto const* text = std::get_if<cc::TextPart>(&part); text && content.is_null())
            content = text->text;
        else if (auto const* thought = std::get_if<cc::ReasoningPart>(&part); thought && reasoning.is_null())
            reasoning = thought->text;
        else if (auto const* call = std::get_if<cc::ToolCallPart>(&part))
            calls.push_back(tool_call_to_json(*call, calls.size()));
    }
    json message{{"role", "assistant"},
                 {"content", content},
                 {"reasoning_content", reasoning},
                 {"tool_calls", calls.empty() ? json(nullptr) : calls}};
    std::optional<Usage> usage;
    if (response.usage)
        usage = usage_from_provider(*response.usage);
    return {{"choices", json::array({{{"message", std::move(message)},
                                      {"finish_reason", response.stop_reason ? json(*response.stop_reason) : json()}}})},
            {"usage", usage ? serialize_usage(*usage) : json(nullptr)},
            {"model", route.model_id}};
}

// Adds the chunk that the event makes.
void add_chunk(cc::StreamEvent& event, StreamBatch& batch)
{
    if (auto* text = std::get_if<cc::StreamText>(&event))
        batch.add_text(StreamBatch::Text::Content, std::move(text->text));
    else if (auto* thought = std::get_if<cc::StreamReasoning>(&event))
        batch.add_text(StreamBatch::Text::Reasoning, std::move(thought->text));
    else if (auto const* call = std::get_if<cc::StreamToolCall>(&event))
        batch.add_chunk().tool_calls = std::vector<json>{tool_call_to_json(call->call, 0)};
    else
        (void)batch.add_chunk();
}

// All that the detached stream needs, owned by value or shared, because the request function that
// started it has returned by the time most of this is used.
struct ByokStreamTask {
    std::shared_ptr<GatewayState> state;
    std::unique_ptr<cc::ChatEventStream> events;
    StreamSender sender;
    std::shared_ptr<CircuitBreaker> breaker;
    std::chrono::steady_clock::time_point start;
    provider::ModelRoute route;
    std::shared_ptr<std::stop_source> stop; // the stream was opened with its token
};

// The events that one piece of the body made go to the caller as one batch.
asio::awaitable<void> run_byok_stream(ByokStreamTask task)
{
    auto& state = *task.state;
    // Shares the stop source whose token the stream was opened with, so the watchdog can break off
    // a pending read.
    StallWatchdog watchdog(co_await asio::this_coro::executor, task.stop, state.options.stall_limit);
    StreamBatch batch;
    while (true) {
        watchdog.restart(); // (2)
        auto events = co_await task.events->next_events();
        // Paused as soon as the read returns, so the audit write and the delivery below do not
        // count as a stall.
        watchdog.pause();
        // Tested before the events are looked at: a read that was stopped by the watchdog must be
        // recorded as stream_timeout, not as an interruption or a provider error.
        if (watchdog.fired()) {
            task.breaker->record_failure();
            AuditRow row{"failed", "stream_timeout", {}};
            co_await write_llm_request_audit(state, task.route, elapsed_ms(task.start), std::move(row));
            batch.add(std::unexpected(AppError::timeout("BYOK 流式响应卡死超过 60 秒")));
            (void)co_await task.sender.send(std::move(batch));
            co_return;
        }
        // No events means the body is over. An end or error event would already have returned from
        // the loop below, so getting here shows that neither came.
        if (events.empty()) {
            batch.add(std::unexpected(AppError::llm_gateway("BYOK 流式响应提前结束，未收到完成事件")));
            (void)co_await task.sender.send(std::move(batch));
            task.breaker->record_failure();
            AuditRow row{"failed", "stream_interrupted", {}};
            co_await write_llm_request_audit(state, task.route, elapsed_ms(task.start), std::move(row));
            co_return;
        }
        // At most one chunk an event, and one more for an end or error: room is made once.
        batch.reserve(events.size() + 1);
        // Chunks made before an end or error in the same piece stay in the batch and go out ahead
        // of it: text, text, end delivers the text and then the done chunk. Events after the end
        // are dropped by the return.
        for (auto& event : events) {
            if (auto const* failed = std::get_if<cc::StreamError>(&event)) {
                task.breaker->record_failure();
                auto category = std::string(classify_llm_http_error(failed->error));
                // The category is copied, not moved, because the message below still needs it.
                AuditRow row{"failed", category, {}};
                co_await write_llm_request_audit(state, task.route, elapsed_ms(task.start), std::move(row));
                batch.add(std::unexpected(AppError::llm_gateway("BYOK " + task.route.provider_id + " 流式读取失败 [" +
                                                                category + "]: " + format_app_error(failed->error))));
                (void)co_await task.sender.send(std::move(batch));
                co_return;
            }
            if (auto const* end = std::get_if<cc::StreamEnd>(&event)) {
                // Taken once, so the breaker and the audit row get the same figure and the time of
                // the audit write is left out.
                auto latency = elapsed_ms(task.start);
                (void)task.breaker->record_success(latency);
                // Without reported usage the audit column stays null and the done chunk has no
                // usage.
                std::optional<json> usage_json;
                if (end->usage)
                    usage_json = serialize_provider_usage(*end->usage);
                AuditRow row{"succeeded", std::nullopt, usage_json};
                co_await write_llm_request_audit(state, task.route, latency, std::move(row));
                LlmStreamChunk done;
                done.done = true;
                if (end->usage)
                    done.usage = usage_from_provider(*end->usage);
                batch.add(std::move(done));
                (void)co_await task.sender.send(std::move(batch));
                co_return;
            }
            if (std::holds_alternative<cc::StreamStart>(event) || std::holds_alternative<cc::StreamThoughtSignature>(event))
                continue;
            add_chunk(event, batch);
        }
        auto delivered = co_await task.sender.send(std::move(batch));
        // The sent batch was moved from, so a fresh one must take its place before the next round
        // adds to it.
        batch = task.sender.fresh_batch();
        if (!delivered)
            co_return;
    }
}

} // namespace

// The caller supplies the breaker here, while the streamed call looks it up itself. Once the
// provider call is attempted, each outcome is reported to the breaker and audited before the reply
// or error is returned.
asio::awaitable<Result<json>> byok_chat_request(std::shared_ptr<GatewayState> state,
                                                std::shared_ptr<provider::LlmProviderService> service,
                                                provider::ModelRoute route, LlmChatRequest request,
                                                std::shared_ptr<CircuitBreaker> breaker)
{
    if (!breaker->admit())
        co_return std::unexpected(AppError::llm_gateway(std::string(breaker_open_text)));
    // The clock starts before the account is loaded, so the recorded latency covers preparation as
    // well as the exchange.
    auto const start = std::chrono::steady_clock::now();
    auto options = build_byok_chat_options({request.temperature, request.max_tokens, request.response_format,
                                            request.tool_choice,
                                            effective_effort(request.reasoning_effort, request.thinking)});
    auto prepared_call = co_await prepare_call(*service, route, request.messages, request.tools, request.strict_tools, options);
    auto prepared = CO_TRY(std::move(prepared_call));
    // The whole exchange has the configured bound, as a managed one has.
    auto client_options = state->options.byok;
    client_options.total_timeout = request_timeout(state->config);
    // Preset to the timeout error: with timeout_secs at 0 the client is not called, and the
    // request goes through the failure branch below like any failed call.
    Result<cc::ChatResponse> answered = std::unexpected(zero_timeout_error());
    if (state->config.timeout_secs > 0)
        answered = co_await cc::chat(state->runtime, prepared.target.client, std::move(prepared.request), client_options);
    auto const latency = elapsed_ms(start);
    if (!answered) {
        breaker->record_failure();
        auto category = std::string(classify_llm_http_error(answered.error()));
        AuditRow row{"failed", category, {}};
        co_await write_llm_request_audit(*state, route, latency, std::move(row));
        co_return std::unexpected(AppError::llm_gateway("BYOK " + route.provider_id + " 调用失败 [" + category +
                                                        "]: " + format_app_error(answered.error())));
    }
    (void)breaker->record_success(latency);
    // Missing usage is audited as a default ProviderUsage, whereas the reply's usage is null in
    // that case.
    auto usage_json = serialize_provider_usage(answered->usage.value_or(cc::ProviderUsage{}));
    AuditRow row{"succeeded", std::nullopt, usage_json};
    co_await write_llm_request_audit(*state, route, latency, std::move(row));
    co_return byok_reply(*answered, route);
}

// Returns the receiver once the stream is open. Errors up to that point are the function's own
// result; later ones arrive through the channel as its last item.
asio::awaitable<Result<LlmStreamReceiver>> byok_stream_request(std::shared_ptr<GatewayState> state,
                                                               std::shared_ptr<provider::LlmProviderService> service,
                                                               provider::ModelRoute route, LlmStreamRequest request)
{
    auto found = co_await get_byok_circuit_breaker(*state->byok_breakers, *service, route);
    auto breaker = CO_TRY(std::move(found));
    if (!breaker->admit())
        co_return std::unexpected(AppError::llm_gateway(std::string(breaker_open_text)));
    auto const start = std::chrono::steady_clock::now();
    auto options = build_byok_chat_options({request.temperature, request.max_tokens, std::nullopt, request.tool_choice,
                                            effective_effort(request.reasoning_effort, request.thinking)});
    auto prepared_call = co_await prepare_call(*service, route, request.messages, request.tools, request.strict_tools, options);
    auto prepared = CO_TRY(std::move(prepared_call));
    auto stop = std::make_shared<std::stop_source>();
    // A copy, so the cancel token belongs to this request alone and the shared options stay
    // unchanged.
    auto client_options = state->options.byok;
    client_options.cancel = stop->get_token();
    auto opened = co_await cc::stream_chat(state->runtime, prepared.target.client, std::move(prepared.request),
                                           client_options);
    if (!opened) {
        breaker->record_failure();
        auto category = std::string(classify_llm_http_error(opened.error()));
        co_return std::unexpected(AppError::llm_gateway("BYOK " + route.provider_id + " 流式调用失败 [" + category +
                                                        "]: " + format_app_error(opened.error())));
    }
    auto [sender, receiver] = make_stream_channel(state->runtime);
    // Bound before state is moved into the task, since the arguments of co_spawn may be evaluated
    // in any order. The reference stays good because the task then holds the state.
    auto& runtime = state->runtime;
    asio::co_spawn(runtime.io(),
                   run_byok_stream(ByokStreamTask{std::move(state), std::move(*opened), std::move(sender),
                                                  std::move(breaker), start, std::move(route), std::move(stop)}),
                   asio::detached);
    co_return std::move(receiver);
}

} // namespace tarvex::llm
