// The managed gateway: the non-streamed completion with its attempts, the streamed request with
// its stall watchdog, the log of each response in api_call_log, the renewal of the device token
// around a refusal, and the replay of the degraded-request queue.
//
// (1) The gateway's breaker is fed by every managed path; only the chat request asks it first.
// (2) A success that closes the half-open breaker wakes the replay task (one pending wake-up).
// (3) Nothing here holds a lock across a wait: slots are copied out, the breaker is atomic.

#include <algorithm>
#include <cmath>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "auth/cloud_session.hpp"
#include "core/async.hpp"
#include "core/http_async.hpp"
#include "core/ids.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "llm/api_call_log.hpp"
#include "llm/gateway_state.hpp"
#include "llm/usage.hpp"
#include "storage/storage.hpp"

namespace tarvex::llm {

namespace {

using json = nlohmann::json;

constexpr std::string_view client_target = "tarvex::llm::client";
constexpr std::size_t completion_excerpt_chars = 500;
constexpr std::size_t stream_error_excerpt_chars = 200;
// A streamed body is read piece by piece and never held whole.
constexpr std::uint64_t unbounded_stream_bytes = std::numeric_limits<std::int64_t>::max();

std::string endpoint_of(LlmClientConfig const& config) { return config.base_url + "/v1/chat/completions"; }

std::vector<std::string> managed_headers(LlmClientConfig const& config)
{
    return {"Authorization: Bearer " + config.device_token, "Content-Type: application/json"};
}

std::string lossy_text(std::string const& bytes) { return is_valid_utf8(bytes) ? bytes : utf8_lossy(bytes); }

asio::awaitable<void> sleep_for(std::chrono::milliseconds length)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

void note_recovery(GatewayState& state, bool closed, std::string_view message)
{
    if (!closed)
        return;
    log::info(client_target, message);
    state.raise_replay_signal(); // (2)
}

// ---- one completion ----------------------------------------------------------------------------

asio::awaitable<Result<http::Exchange>> send_completion(Runtime& runtime, LlmClientConfig const& config,
                                                        std::string const& body)
{
    if (config.timeout_secs == 0)
        co_return std::unexpected(zero_timeout_error());
    http::Request request;
    request.method = "POST";
    request.url = endpoint_of(config);
    request.headers = managed_headers(config);
    request.body = body;
    request.total_timeout = request_timeout(config);
    co_return co_await http::send(runtime, std::move(request));
}

// ---- the streamed answer -------------------------------------------------------------------------

std::string reason_text(long status)
{
    auto phrase = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    return std::to_string(status) + " " + std::string(phrase);
}

// The parts of an event that a chunk carries; the rest of the event is never built.
JsonPath const delta_paths[] = {
    {"choices", 0, "delta", "reasoning_content"},
    {"choices", 0, "delta", "content"},
    {"choices", 0, "delta", "tool_calls"},
    {"usage"},
};
enum DeltaPath : std::size_t { ReasoningAt, ContentAt, ToolCallsAt, UsageAt, DeltaPathCount };
JsonPathSet const delta_path_set{delta_paths};

class ManagedStreamReader {
public:
    ManagedStreamReader(GatewayState& state, StreamSender& sender) : state_(state), sender_(sender) {}

    // Reads the body to its end; every outcome is delivered on the channel (or the receiver is gone).
    // The chunks of one piece of the body (a slice of a large one) go to the caller together.
    asio::awaitable<void> read(http::ResponseStream& stream, std::shared_ptr<std::stop_source> stop)
    {
        // The limit counts from the last activity: arriving data, or a line that carried an answer.
        StallWatchdog watchdog(co_await asio::this_coro::executor, std::move(stop), state_.options.stall_limit);
        while (true) {
            auto piece = co_await stream.next_view();
            if (watchdog.fired())
                co_return co_await fail("流式响应卡死超过 60 秒");
            if (!piece)
                co_return co_await fail("流式读取错误: " + format_app_error(piece.error()));
            if (!*piece)
                co_return co_await fail("流式响应提前结束，未收到完成标记");
            watchdog.restart();
            auto const outcome = lines_of(**piece);
            auto const made = batch_.size();
            // The lines of one piece are read at once: one restart stands for all that carried
            // an answer.
            if (answered_)
                watchdog.restart();
            answered_ = false;
            auto delivered = co_await sender_.send(std::move(batch_));
            // The next piece likely makes as many chunks: room for them is made once.
            batch_ = sender_.fresh_batch();
            batch_.reserve(made);
            if (outcome == Outcome::Done)
                // Recorded whether or not the caller still listened.
                note_recovery(state_, state_.gateway_breaker.record_success(0), "LLM 流式网关已恢复 Ok，触发降级队列重放");
            if (outcome != Outcome::Going || !delivered)
                co_return;
        }
    }

private:
    enum class Outcome { Going, Done };

    // Reads the lines the piece completes, where they stand in it: only the start of a line that
    // the piece cuts is kept, for the next piece. A line is whole once its LF has come, and so is
    // every character in it; one that is not UTF-8 has its invalid bytes replaced.
    Outcome lines_of(std::string_view piece)
    {
        auto outcome = Outcome::Going;
        std::size_t start = 0;
        if (!text_.empty()) {
            auto const end = piece.find('\n');
            text_.append(piece.substr(0, end));
            if (end == std::string_view::npos)
                return outcome;
            start = end + 1;
            outcome = whole_line(text_);
            text_.clear();
        }
        while (outcome == Outcome::Going && start < piece.size()) {
            auto const end = piece.find('\n', start);
            if (end == std::string_view::npos) {
                text_.assign(piece.substr(start));
                break;
            }
            outcome = whole_line(piece.substr(start, end - start));
            start = end + 1;
        }
        return outcome;
    }

    Outcome whole_line(std::string_view line)
    {
        if (is_valid_utf8(line))
            return line_of(trim_unicode_whitespace(line));
        auto const replaced = utf8_lossy(line);
        return line_of(trim_unicode_whitespace(replaced));
    }

    asio::awaitable<void> fail(std::string text)
    {
        state_.gateway_breaker.record_failure();
        Result<LlmStreamChunk> failure = std::unexpected(AppError::llm_gateway(std::move(text)));
        (void)co_await sender_.send(std::move(failure));
    }

    Outcome line_of(std::string_view line)
    {
        if (line.empty() || line.starts_with(':'))
            return Outcome::Going;
        if (line == "data: [DONE]") {
            batch_.add(LlmStreamChunk{.done = true});
            return Outcome::Done;
        }
        if (line.size() < 6 || !line.starts_with("data: "))
            return Outcome::Going;
        if (!finder_.find(line.substr(6), found_))
            return Outcome::Going;
        bool const reasoning = json_string_into(found_[ReasoningAt], reasoning_);
        bool const content = json_string_into(found_[ContentAt], content_);
        bool const calls = found_[ToolCallsAt].starts_with('[');
        // Nearly every line carries one text alone: the batch packs it (copied when short, its
        // string keeping its room for the next line; moved when long).
        if (reasoning != content && !calls && found_[UsageAt].empty()) {
            batch_.add_text(content ? StreamBatch::Text::Content : StreamBatch::Text::Reasoning,
                            std::move(content ? content_ : reasoning_));
            answered_ = true;
            return Outcome::Going;
        }
        auto& chunk = batch_.add_chunk();
        if (reasoning)
            chunk.reasoning_content = std::move(reasoning_);
        if (content)
            chunk.content = std::move(content_);
        if (calls) {
            auto parsed = json_value_of(found_[ToolCallsAt]);
            chunk.tool_calls = std::move(parsed.get_ref<json::array_t&>());
        }
        answered_ = answered_ || chunk.reasoning_content || chunk.content || chunk.tool_calls;
        if (!found_[UsageAt].empty())
            if (auto read = read_usage(json_value_of(found_[UsageAt])))
                chunk.usage = *read;
        return Outcome::Going;
    }

    GatewayState& state_;
    StreamSender& sender_;
    bool answered_ = false; // a line of the piece being read carried an answer
    std::string text_; // bytes of a line not yet whole
    StreamBatch batch_; // the chunks of the piece being read
    std::string reasoning_; // the texts of the line being read
    std::string content_;
    std::string_view found_[DeltaPathCount]; // views into the line being read
    JsonPathFinder finder_{delta_path_set};
};

asio::awaitable<Result<http::ResponseStream>> open_managed_stream(Runtime& runtime, LlmClientConfig const& config,
                                                                  std::string const& body, std::stop_token cancel)
{
    if (config.timeout_secs == 0)
        co_return std::unexpected(zero_timeout_error());
    http::StreamRequest request;
    request.method = "POST";
    request.url = endpoint_of(config);
    request.headers = managed_headers(config);
    request.body = body;
    request.connect_timeout = std::chrono::milliseconds{0};
    request.idle_timeout = std::chrono::milliseconds{0};
    request.total_timeout = request_timeout(config);
    request.max_body_bytes = unbounded_stream_bytes;
    request.cancel = std::move(cancel);
    co_return co_await http::open(runtime, std::move(request));
}

} // namespace

// ---- the cloud session -------------------------------------------------------------------------

asio::awaitable<void> ensure_fresh_managed_token(GatewayState& state)
{
    auto access = state.settings.get();
    if (!access || !access->session)
        co_return;
    // A renewal that fails here is no failure of the request: the gateway decides.
    (void)co_await access->session->ensure_fresh_token(auth::call_refresh_margin_seconds);
}

asio::awaitable<bool> refresh_after_rejection(GatewayState& state, std::string sent_token)
{
    auto access = state.settings.get();
    if (!access || !access->session)
        co_return false;
    auto renewed = co_await access->session->refresh_after_unauthorized(std::move(sent_token));
    if (!renewed) {
        log::warn(client_target, "LLM token 刷新失败，跳过认证重试",
                  {{"error", log::Formatted{format_app_error(renewed.error())}}});
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> log_api_call(GatewayState& state, std::string endpoint, long status, std::uint64_t latency_ms)
{
    auto storage = state.storage.get();
    if (!storage)
        co_return;
    // Records and results are built into named locals before a co_await: g++ 12 destroys
    // temporaries of an awaited call twice.
    InsertApiCallLog row{std::move(endpoint), static_cast<std::int32_t>(status), static_cast<std::int64_t>(latency_ms)};
    auto written = co_await storage->writer().submit(std::move(row));
    if (!written)
        log::warn(client_target, "api_call_log 投递失败", {{"error", log::Formatted{format_app_error(written.error())}}});
}

// ---- the completion with its attempts ------------------------------------------------------------

asio::awaitable<Result<json>> chat_completion(std::shared_ptr<GatewayState> state, json body, LlmClientConfig config)
{
    auto& breaker = state->gateway_breaker;
    auto const endpoint = endpoint_of(config);
    auto const text = body.dump(-1, ' ', false, json::error_handler_t::replace);
    std::optional<AppError> last_failure;
    for (std::uint32_t attempt = 0;; ++attempt) {
        if (attempt > 0) {
            auto seconds = std::uint64_t{1} << std::min<std::uint32_t>(attempt - 1, 62);
            log::warn(client_target, fmt::format("LLM 请求重试，等待 {}s", seconds),
                      {{"attempt", std::uint64_t{attempt}},
                       {"max", std::uint64_t{config.max_retries}},
                       {"last_error", log::Formatted{format_app_error(*last_failure)}}});
            co_await sleep_for(state->options.retry_unit * static_cast<std::int64_t>(seconds));
        }
        auto sent = co_await send_completion(state->runtime, config, text);
        if (!sent) {
            last_failure = AppError::llm_gateway("请求发送失败: " + format_app_error(sent.error()));
        } else {
            auto const status = sent->status;
            auto const latency = static_cast<std::uint64_t>(sent->head_elapsed.count());
            if (sent->body_error) {
                breaker.record_failure();
                co_return std::unexpected(AppError::llm_gateway(
                    fmt::format("HTTP {} 响应读取失败: {}", status, format_app_error(*sent->body_error))));
            }
            auto const answer = lossy_text(sent->body);
            auto const excerpt = std::string(utf8_prefix(answer, completion_excerpt_chars));
            co_await log_api_call(*state, endpoint, status, latency);
            if (status >= 500) {
                last_failure = AppError::llm_gateway(fmt::format("HTTP {} 服务端错误: {}", status, excerpt));
            } else if (status < 200 || status >= 300) {
                if (status == 401 || status == 403 || status == 408 || status == 429)
                    breaker.record_failure();
                auto parsed = parse_json(answer);
                auto message = parsed ? parsed->dump(-1, ' ', false, json::error_handler_t::replace) : excerpt;
                co_return std::unexpected(AppError::llm_gateway(fmt::format("HTTP {} 客户端错误: {}", status, message)));
            } else {
                auto parsed = parse_json_text(answer);
                if (!parsed) {
                    breaker.record_failure();
                    co_return std::unexpected(AppError::llm_gateway(
                        fmt::format("HTTP {} 响应解析失败: {}; 原始响应: {}", status, parsed.error().message, excerpt)));
                }
                if (parsed->is_object())
                    if (auto error = parsed->find("error"); error != parsed->end()) {
                        breaker.record_failure();
                        co_return std::unexpected(AppError::llm_gateway(
                            "DeepSeek API 错误: " + error->dump(-1, ' ', false, json::error_handler_t::replace)));
                    }
                note_recovery(*state, breaker.record_success(latency), "LLM 网关已恢复 Ok，触发降级队列重放");
                co_return std::move(*parsed);
            }
        }
        if (attempt >= config.max_retries)
            break;
    }
    breaker.record_failure();
    co_return std::unexpected(std::move(*last_failure));
}

// ---- the streamed request ------------------------------------------------------------------------

asio::awaitable<void> run_managed_stream(std::shared_ptr<GatewayState> state, json body, StreamSender sender,
                                         LlmClientConfig config)
{
    auto const start = std::chrono::steady_clock::now();
    auto& breaker = state->gateway_breaker;
    auto const text = body.dump(-1, ' ', false, json::error_handler_t::replace);
    co_await ensure_fresh_managed_token(*state);
    config = state->current_llm_config();
    // The stall watchdog stops the transfer through this source.
    auto stop = std::make_shared<std::stop_source>();
    auto opened = co_await open_managed_stream(state->runtime, config, text, stop->get_token());
    if (opened && (opened->status() == 401 || opened->status() == 403) &&
        co_await refresh_after_rejection(*state, config.device_token)) {
        config = state->current_llm_config();
        opened = co_await open_managed_stream(state->runtime, config, text, stop->get_token());
    }
    if (!opened) {
        breaker.record_failure();
        Result<LlmStreamChunk> failure =
            std::unexpected(AppError::llm_gateway("流式请求失败: " + format_app_error(opened.error())));
        (void)co_await sender.send(std::move(failure));
        co_return;
    }
    auto stream = std::move(*opened);
    auto const status = stream.status();
    co_await log_api_call(*state, endpoint_of(config), status, elapsed_ms(start));
    if (status < 200 || status >= 300) {
        if (status >= 500)
            breaker.record_failure();
        std::string answer;
        while (true) {
            auto piece = co_await stream.next();
            if (!piece) {
                answer.clear();
                break;
            }
            if (!*piece)
                break;
            answer += **piece;
        }
        auto excerpt = std::string(utf8_prefix(lossy_text(answer), stream_error_excerpt_chars));
        Result<LlmStreamChunk> failure =
            std::unexpected(AppError::llm_gateway(fmt::format("流式请求返回 HTTP {}: {}", reason_text(status), excerpt)));
        (void)co_await sender.send(std::move(failure));
        co_return;
    }
    note_recovery(*state, breaker.record_success(0), "LLM 流式网关初始响应已恢复 Ok，触发降级队列重放");
    ManagedStreamReader reader(*state, sender);
    co_await reader.read(stream, std::move(stop));
}

// ---- the replay of the degraded queue ------------------------------------------------------------

asio::awaitable<void> replay_degraded_queue(std::weak_ptr<GatewayState> weak, std::shared_ptr<ReplaySignal> signal)
{
    while (true) {
        auto raised = co_await signal->wait();
        if (!raised)
            co_return;
        auto state = weak.lock();
        if (!state)
            co_return;
        auto& queue = state->degraded_queue;
        auto const length = queue.len();
        if (length == 0)
            continue;
        log::info(client_target, "降级队列重放开始", {{"queue_len", std::uint64_t{length}}});
        while (auto entry = queue.pop()) {
            if (queued_request_expired(*entry, std::chrono::system_clock::now())) {
                log::warn(client_target, "降级队列请求已过期（超过 TTL），丢弃不重放",
                          {{"id", entry->id},
                           {"queued_at", format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(entry->queued_at))},
                           {"ttl_secs", std::uint64_t{degraded_queue_ttl.count()}}});
                continue;
            }
            co_await sleep_for(state->options.replay_pause);
            auto replayed = co_await chat_completion(state, entry->body, state->current_llm_config());
            if (replayed) {
                log::info(client_target, "降级队列请求重放成功", {{"id", entry->id}});
                continue;
            }
            if (entry->attempts < 255)
                ++entry->attempts;
            auto const error = format_app_error(replayed.error());
            if (entry->attempts >= max_replay_attempts) {
                log::error(client_target, "降级队列请求达到重放上限，停止重试",
                           {{"id", entry->id}, {"attempts", std::uint64_t{entry->attempts}}, {"error", log::Formatted{error}}});
                continue;
            }
            log::warn(client_target, "降级队列请求重放失败，退避后重试",
                      {{"id", entry->id}, {"attempts", std::uint64_t{entry->attempts}}, {"error", log::Formatted{error}}});
            auto const backoff = state->options.replay_backoff_unit * (std::int64_t{1} << (entry->attempts - 1));
            queue.push(std::move(*entry));
            co_await sleep_for(backoff);
            state->raise_replay_signal();
            break;
        }
    }
}

} // namespace tarvex::llm
