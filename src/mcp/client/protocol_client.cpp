/*
 * Speaks JSON-RPC with one MCP server over a transport that the service owns. The free functions
 * decide which texts count as messages and what can be saved from a refused one. A request
 * registers a one-shot sender in `pending_` under its id, sends through a task on the strand and
 * waits; the read loop finds the sender by the id of the answer and hands the answer over. serve
 * runs that loop until the stream ends or cancel is called, then fails the requests still waiting,
 * gives sends in flight a grace time and closes the transport.
 */
#include "mcp/client/protocol_client.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/scope_guard.hpp"
#include "core/version.hpp"

namespace tarvex::mcp::client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using json = nlohmann::json;

namespace {

constexpr std::string_view log_target = "tarvex::mcp::client";

AppError connection_closed() { return AppError::internal("connection closed"); }

constexpr std::string_view oversized_message_words = "MCP 服务器发来的消息超过 1 MiB";
constexpr std::string_view unreadable_message_words = "MCP 服务器发来的消息无法读取: ";
constexpr std::string_view unencodable_message_words = "MCP 消息无法编码为 JSON 文本（含有不是 UTF-8 的文字）: ";

// A send whose task ended without its outcome: nothing says the server took it.
AppError send_task_lost() { return AppError::io(IoErrorKind::Other, "transport closed"); }

// An error of {"code": -32601, "message": "Method not found"} gives "Mcp error: -32601: Method not
// found". Without a text message the whole error is shown as JSON, so its details are not lost.
std::string describe_error_answer(json const& error)
{
    std::string text = "Mcp error: ";
    if (auto code = error.find("code"); code != error.end() && code->is_number_integer())
        text += std::to_string(code->get<std::int64_t>()) + ": ";
    if (auto message = error.find("message"); message != error.end() && message->is_string())
        text += message->get<std::string>();
    else
        text += error.dump();
    return text;
}

} // namespace

AppError oversized_mcp_message() { return AppError::validation(std::string(oversized_message_words)); }

// The kind alone does not tell this error from other validation errors, so the text is compared as
// well: the words must stay the same constant that builds the error.
bool is_oversized_mcp_message(AppError const& error)
{
    return error.kind() == AppErrorKind::Validation && error.message() == oversized_message_words;
}

AppError unreadable_mcp_message(std::string_view reason)
{
    return AppError::validation(std::string(unreadable_message_words) + std::string(reason));
}

// Compares the start only, because the reason follows the fixed words.
bool is_unreadable_mcp_message(AppError const& error)
{
    return error.kind() == AppErrorKind::Validation && error.message().starts_with(unreadable_message_words);
}

namespace {

// Walks the value with a stack of its own instead of recursion, so deep nesting costs heap and not
// call stack. Iterating an object gives its values, so member names are not compared.
bool holds_marked_number(json const& value)
{
    std::vector<json const*> pending{&value};
    while (!pending.empty()) {
        auto const* at = pending.back();
        pending.pop_back();
        if (at->is_string() && at->get_ref<std::string const&>() == out_of_range_number_marker)
            return true;
        if (at->is_structured())
            for (auto const& element : *at)
                pending.push_back(&element);
    }
    return false;
}

// A message read with its out-of-range numbers marked: a listed tool that holds one is refused
// alone and named in the log, so that one odd schema does not cost the server its other tools.
// True when no marked number is left anywhere else.
bool refuse_tools_with_marked_numbers(json& message, std::string const& reason)
{
    auto result = message.find("result");
    if (result != message.end() && result->is_object()) {
        auto tools = result->find("tools");
        if (tools != result->end() && tools->is_array()) {
            json kept = json::array();
            for (auto& tool : *tools) {
                if (!holds_marked_number(tool)) {
                    kept.push_back(std::move(tool));
                    continue;
                }
                // A marked entry of the list need not be an object; it then has no name and is
                // logged with an empty one.
                auto name = tool.is_object() ? tool.find("name") : tool.end();
                auto const shown = name != tool.end() && name->is_string() ? name->get<std::string>() : std::string();
                log::warn(log_target, "MCP 工具 " + shown + " 的定义含有超出范围的数字，已拒绝这一工具: " + reason,
                          {{"tool", shown}, {"reason", reason}});
            }
            *tools = std::move(kept);
        }
    }
    // Looks at the whole message again after the tools were filtered: a marked number in another
    // member, or in an answer that lists no tools, still refuses the message.
    return !holds_marked_number(message);
}

} // namespace

// Reads strictly first. Only when a number was out of range is the text read again with such
// numbers marked, which lets a tool list through without the tools concerned. Whatever else fails
// comes back as a refusal with its reason and, where it can be found, the id of the request it
// answers.
std::expected<json, McpRefusedMessage> read_mcp_message(std::string_view text)
{
    auto parsed = parse_json_text(text, peer_message_options);
    if (parsed && is_jsonrpc_message(*parsed))
        return std::move(*parsed);
    if (!parsed && parsed.error().kind == JsonParseFailureKind::NumberOutOfRange) {
        auto options = peer_message_options;
        options.out_of_range_numbers = OutOfRangeNumbers::Mark;
        auto marked = parse_json_text(text, options);
        if (marked && is_jsonrpc_message(*marked) &&
            refuse_tools_with_marked_numbers(*marked, json_failure_text(parsed.error())))
            return std::move(*marked);
    }
    McpRefusedMessage refused{parsed ? std::string("not a JSON-RPC message") : json_failure_text(parsed.error()),
                              std::nullopt};
    // Only an answer names one of our requests: a request of the server numbers its own ids.
    std::string_view const keys[] = {"id", "method"};
    // The lookup works on the raw text because there may be no parsed value to ask. A text with id
    // 7 and no method is taken as the answer to request 7, which can then be failed with the
    // reason instead of waiting on.
    std::optional<json> found[2];
    find_members_leniently(text, keys, found);
    if (found[0] && !found[1])
        refused.answers = std::move(found[0]);
    return std::unexpected(std::move(refused));
}

std::string refused_answer_text(McpRefusedMessage const& refused)
{
    return refused.answers ? refused.answers->dump() : std::string();
}

std::optional<McpUnreadableAnswer> unreadable_answer(McpRefusedMessage const& refused)
{
    if (!refused.answers)
        return std::nullopt;
    return McpUnreadableAnswer{*refused.answers, unreadable_mcp_message(refused.reason)};
}

std::expected<std::string, McpSendFailure> encode_mcp_message(json const& message)
{
    // nlohmann's writer refuses a text that is not UTF-8; replacing its bytes would send the
    // server arguments nobody wrote.
    try {
        return message.dump();
    } catch (json::exception const& failure) {
        return std::unexpected(McpSendFailure{
            McpSendRefusal::Unencodable,
            AppError::io(IoErrorKind::Other, std::string(unencodable_message_words) + failure.what())});
    }
}

// Accepts a request, a notification or an answer. An id, where present, must be a text or an
// integer, so a null id is refused. `params` may be left out but must otherwise be an object or an
// array, so null is refused there too.
bool is_jsonrpc_message(json const& value)
{
    if (!value.is_object())
        return false;
    auto version = value.find("jsonrpc");
    if (version == value.end() || *version != "2.0")
        return false;
    auto id = value.find("id");
    bool has_id = id != value.end();
    if (has_id && !id->is_string() && !id->is_number_integer())
        return false;
    if (auto method = value.find("method"); method != value.end()) {
        if (!method->is_string())
            return false;
        auto params = value.find("params");
        return params == value.end() || params->is_object() || params->is_array();
    }
    if (!has_id)
        return false;
    auto result = value.find("result");
    auto error = value.find("error");
    // Both sides are equal when both members are missing or both are there. So {"jsonrpc": "2.0",
    // "id": 3} is refused, and so is an answer that carries a result and an error together.
    if ((result == value.end()) == (error == value.end()))
        return false;
    return result != value.end() || (error->is_object() && error->contains("code"));
}

// Members are initialised in the order of their declaration, so `transport_` has to be declared
// before the two members read from it, and `strand_` before the timer. The name is taken now
// because serve releases the transport at its end, while transport_error can still need it.
McpClientService::McpClientService(asio::any_io_executor strand, std::unique_ptr<McpClientTransport> transport,
                                   ServiceGrace grace)
    : strand_(std::move(strand)),
      transport_(std::move(transport)),
      transport_name_(transport_->name()),
      lost_way_words_(transport_->lost_way_words()),
      grace_(grace),
      drain_timer_(strand_)
{
}

McpClientService::~McpClientService() = default;

std::shared_ptr<McpClientService> McpClientService::start(asio::any_io_executor strand,
                                                          std::unique_ptr<McpClientTransport> transport, ServiceGrace grace)
{
    std::shared_ptr<McpClientService> service(new McpClientService(strand, std::move(transport), grace));
    auto [stop_sender, stop_receiver] = make_oneshot<void>(AppError::internal("service dropped"));
    auto [done_sender, done_receiver] = make_oneshot<void>(AppError::internal("the MCP service task ended abnormally"));
    // The handles must be in place before serve is spawned, since serve, cancel and finished use
    // them. The spawned task holds a share of the service, so dropping the returned pointer does
    // not end it; cancel does.
    service->stop_ = std::move(stop_sender);
    service->done_ = std::move(done_sender);
    service->done_receiver_.emplace(std::move(done_receiver));
    // A task that throws reports it to the one who waits for its end (finished()).
    asio::co_spawn(strand, serve(service, std::move(stop_receiver)), [service](std::exception_ptr failure) {
        if (failure)
            (void)service->done_.send(std::unexpected(AppError::internal("the MCP service task ended abnormally")));
    });
    return service;
}

void McpClientService::cancel()
{
    // May be called repeatedly and from several threads: only the first call sends the stop. It
    // does not wait for the end; finished() does.
    std::call_once(cancel_once_, [this] { (void)stop_.send(Result<void>{}); });
}

asio::awaitable<Result<void>> McpClientService::finished()
{
    if (!done_receiver_)
        co_return std::unexpected(AppError::internal("the MCP service task is awaited already"));
    // The receiver moves into this frame and the member is emptied before the wait, so a second
    // caller gets an error instead of waiting on the same receiver.
    auto receiver = std::move(*done_receiver_);
    done_receiver_.reset();
    co_return co_await receiver.receive();
}

asio::awaitable<void> McpClientService::serve(std::shared_ptr<McpClientService> self, OneShotReceiver<void> stop)
{
    // Index 0 means that the read loop ended first, index 1 that the stop came first. This picks
    // the grace time, and only a stream that ended by itself is asked for its cause; after a
    // cancel the waiting requests hear "connection closed".
    auto outcome = co_await serialized(self->read_loop() || stop.receive());
    std::chrono::milliseconds grace;
    if (outcome.index() == 0) {
        log::info(log_target, "input stream terminated");
        grace = self->grace_.after_end_of_stream;
    } else {
        log::info(log_target, "task cancelled");
        grace = self->grace_.after_cancel;
    }
    self->stopping_ = true;
    std::optional<AppError> cause;
    if (outcome.index() == 0)
        cause = self->transport_->end_cause();
    std::map<std::int64_t, OneShotSender<json>> waiting;
    {
        // `ended_` is set and the map emptied under one lock, the one request() registers under. A
        // request is therefore either in the map and failed below, or it sees `ended_` and never
        // registers. The senders are used after the lock is released.
        std::lock_guard lock(self->pending_mutex_);
        self->ended_ = true;
        self->end_cause_ = cause;
        waiting.swap(self->pending_);
    }
    // Nobody can answer the requests still waiting any more; they hear why, when the transport
    // knows it.
    for (auto& [id, waiter] : waiting)
        (void)waiter.send(std::unexpected(cause ? *cause : connection_closed()));
    waiting.clear();
    // The last send in flight cancels this timer, so the grace time is an upper bound and not a
    // fixed pause. `stopping_` had to be set before, because run_send cancels the timer only when
    // it is.
    if (self->sends_in_flight_ > 0) {
        self->drain_timer_.expires_after(grace);
        (void)co_await self->drain_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto closed = co_await self->transport_->close();
    if (!closed)
        log::error(log_target, "fail to close sink", {{"error", closed.error().message()}});
    // From here on run_send finds no transport and refuses the message as never sent.
    self->transport_.reset();
    log::info(log_target, "serve finished");
    (void)self->done_.send(Result<void>{});
}

// Ends when receive gives nothing, which is the end of the stream. An answer that could not be
// read fails its own request only, and the loop goes on.
asio::awaitable<void> McpClientService::read_loop()
{
    while (true) {
        auto message = co_await transport_->receive();
        if (!message)
            co_return;
        if (auto* unreadable = std::get_if<McpUnreadableAnswer>(&*message))
            fail_request(unreadable->id, std::move(unreadable->cause));
        else
            handle_message(std::move(std::get<json>(*message)));
        // When the stop has won the race in serve, a message already received is still handled,
        // but no further receive is begun.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            co_return;
    }
}

void McpClientService::handle_message(json message)
{
    if (auto method = message.find("method"); method != message.end()) {
        auto id = message.find("id");
        if (id == message.end())
            return; // the server's notifications change nothing here
        // The server's own requests must be answered under their id, or it would wait. A ping with
        // id 4 gets an empty result under id 4; every other method gets the error -32601, as this
        // client offers none.
        json answer = {{"jsonrpc", "2.0"}, {"id", *id}};
        if (*method == "ping")
            answer["result"] = json::object();
        else
            answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
        // Sent from a task of its own, so the read loop keeps receiving while the answer is
        // written.
        spawn_send(std::move(answer));
        return;
    }
    auto id = message.find("id");
    if (id == message.end())
        return;
    // The whole message is handed over, error answers included; request() tells an error from a
    // result.
    if (auto waiter = take_waiter(*id))
        (void)waiter->send(std::move(message));
}

void McpClientService::fail_request(json const& id, AppError cause)
{
    if (auto waiter = take_waiter(id))
        (void)waiter->send(std::unexpected(std::move(cause)));
}

// Takes the entry out of the map, so a second answer with the same id finds nothing and is
// dropped. An id of "5" does not match request 5, because a text is not an integer.
std::optional<OneShotSender<json>> McpClientService::take_waiter(json const& id)
{
    if (!id.is_number_integer())
        return std::nullopt; // we never send other ids
    std::lock_guard lock(pending_mutex_);
    auto entry = pending_.find(id.get<std::int64_t>());
    if (entry == pending_.end())
        return std::nullopt; // given up already
    auto waiter = std::move(entry->second);
    pending_.erase(entry);
    return waiter;
}

// For messages whose outcome nobody waits for. It does not suspend, so a scope guard can call it
// while a frame unwinds.
void McpClientService::spawn_send(json message)
{
    auto [sender, receiver] = make_oneshot<McpSendResult>();
    (void)receiver;
    asio::co_spawn(strand_, run_send(shared_from_this(), std::move(message), std::move(sender)), asio::detached);
}

// Runs on the strand, where serve runs too, so the transport pointer and the count of sends need
// no lock.
asio::awaitable<void> McpClientService::run_send(std::shared_ptr<McpClientService> self, json message,
                                                 OneShotSender<McpSendResult> done)
{
    if (!self->transport_) {
        // The service ended: the way to the server is gone, and the message never went out.
        (void)done.send(refused_send(McpSendRefusal::WayGone, send_task_lost()));
        co_return;
    }
    ++self->sends_in_flight_;
    auto sending = self->transport_->send(std::move(message));
    auto sent = co_await std::move(sending);
    // Only the last send wakes serve, and only while it drains; otherwise nobody waits on the
    // timer.
    if (--self->sends_in_flight_ == 0 && self->stopping_)
        self->drain_timer_.cancel();
    (void)done.send(std::move(sent));
}

asio::awaitable<McpSendResult> McpClientService::send_raw(json message)
{
    // The send runs as its own task, not tied to the caller's cancellation: a caller that gives up
    // stops waiting, but the message is not cut off midway. The error given here is what the
    // caller gets if that task ends without reporting.
    auto [sender, receiver] = make_oneshot<McpSendResult>(send_task_lost());
    asio::co_spawn(strand_, run_send(shared_from_this(), std::move(message), std::move(sender)), asio::detached);
    auto outcome = co_await receiver.receive();
    // Two layers: the outer result says whether an outcome arrived at all, the inner one whether
    // the transport took the message.
    if (!outcome)
        co_return refused_send(McpSendRefusal::Other, std::move(outcome).error());
    co_return std::move(*outcome);
}

asio::awaitable<Result<void>> McpClientService::send_message(json message, std::optional<McpTransportFailure>* failure)
{
    auto sent = co_await send_raw(std::move(message));
    if (!sent) {
        auto refused = std::move(sent).error();
        // The returned error is mostly text. A caller that must decide by the kind of refusal
        // passes `failure` and gets the refusal and the unwrapped error there; it is left
        // untouched when the send succeeds.
        if (failure != nullptr)
            *failure = McpTransportFailure{transport_name_, refused.refusal, refused.error};
        // A message without a JSON text is no failure of the transport: its words say what it is.
        if (refused.refusal == McpSendRefusal::Unencodable)
            co_return std::unexpected(std::move(refused.error));
        co_return std::unexpected(transport_error(refused.error));
    }
    co_return Result<void>{};
}

// A refused send returns at once, because no answer can be expected. The receiver is a reference
// into the frame of request(), which outlives this coroutine.
asio::awaitable<Result<json>> McpClientService::exchange(json message, OneShotReceiver<json>& answer,
                                                         std::optional<McpTransportFailure>* failure)
{
    auto sent = co_await send_message(std::move(message), failure);
    CO_TRY(sent);
    co_return co_await answer.receive();
}

AppError McpClientService::transport_error(AppError const& error) const
{
    return AppError::internal("Transport [" + transport_name_ + "] error: " + error.message());
}

bool McpClientService::ended()
{
    std::lock_guard lock(pending_mutex_);
    return ended_;
}

// Registers before it sends, so that even an answer arriving before the send has finished finds
// its waiter. Without a limit it waits until an answer, a failed send, the end of the service or
// the caller's cancellation.
asio::awaitable<Result<json>> McpClientService::request(std::string method, json params,
                                                        std::optional<std::chrono::milliseconds> limit,
                                                        std::optional<McpTransportFailure>* failure)
{
    auto id = next_id_.fetch_add(1);
    auto [sender, receiver] = make_oneshot<json>(connection_closed());
    {
        std::lock_guard lock(pending_mutex_);
        if (ended_)
            co_return std::unexpected(end_cause_ ? *end_cause_ : connection_closed());
        pending_.emplace(id, std::move(sender)); // (2)
    }
    // Removes the entry on every way out; when the answer or serve has taken it already, the erase
    // does nothing. Guards run in reverse order, so the server is told first and the entry goes
    // after that.
    ScopeGuard forget([this, id] {
        std::lock_guard lock(pending_mutex_);
        pending_.erase(id);
    });
    // (4) Given up before its answer came, by its caller or by its limit: the server is told, so
    // that it can stop the work. The guard covers a frame that unwinds from a cancelled wait.
    // The protocol forbids cancelling initialize.
    std::string_view abandoned_for = "request cancelled";
    // Holds the reason by reference, so the time-out below can still change it. The text must be
    // declared before the guard to be alive when the guard runs.
    ScopeGuard tell_server([this, id, &abandoned_for] {
        spawn_send({{"jsonrpc", "2.0"},
                    {"method", "notifications/cancelled"},
                    {"params", {{"requestId", id}, {"reason", std::string(abandoned_for)}}}});
    });
    // Has to stand before the message is built, which moves `method` away.
    if (method == "initialize")
        tell_server.release();
    json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
    Result<json> answer = std::unexpected(connection_closed());
    if (limit) {
        // A remote transport's send lasts until its answer is in, so the limit covers it too.
        asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
        auto exchanging = exchange(std::move(message), receiver, failure);
        // Index 0 is the finished exchange and index 1 the timer; the losing side is cancelled.
        auto outcome =
            co_await serialized(std::move(exchanging) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        // A timer that ended early was cancelled with its caller: no time-out.
        if (outcome.index() == 1 && !std::get<0>(std::get<1>(outcome))) {
            // Leaves with the guard still armed. With a limit of 120000 the caller reads "request
            // timed out after 120000 ms", and the server gets a cancellation for this id with the
            // reason "request timeout".
            abandoned_for = "request timeout";
            co_return std::unexpected(AppError::timeout("request timed out after " +
                                                        std::to_string(limit->count()) + " ms"));
        }
        if (outcome.index() == 0)
            answer = std::get<0>(std::move(outcome));
    } else {
        auto exchanging = exchange(std::move(message), receiver, failure);
        answer = co_await std::move(exchanging);
    }
    bool const cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    // The server is told only when the caller was cancelled and no answer came. With an answer
    // there is no work left to stop, and a failure without cancellation, such as a refused send,
    // is not a request given up.
    if (answer || !cancelled)
        tell_server.release();
    auto response = CO_TRY(std::move(answer));
    if (auto error = response.find("error"); error != response.end())
        co_return std::unexpected(AppError::internal(describe_error_answer(*error)));
    // May be any JSON value, null included, so callers check its shape themselves.
    co_return std::move(response["result"]);
}

asio::awaitable<Result<void>> McpClientService::notify(std::string method, std::optional<json> params,
                                                       std::optional<McpTransportFailure>* failure)
{
    json message = {{"jsonrpc", "2.0"}, {"method", std::move(method)}};
    // Left out when there are none: a null would be neither an object nor an array.
    if (params)
        message["params"] = std::move(*params);
    co_return co_await send_message(std::move(message), failure);
}

asio::awaitable<Result<void>> McpClientService::initialize(std::optional<McpTransportFailure>* failure)
{
    json params = {{"protocolVersion", mcp_protocol_version},
                   {"capabilities", json::object()},
                   {"clientInfo", {{"name", mcp_client_name}, {"version", app_version}}}};
    // No limit is set here, so the caller has to bound the handshake.
    auto answered = co_await request("initialize", std::move(params), std::nullopt, failure);
    auto result = CO_TRY(std::move(answered));
    if (!result.is_object())
        co_return std::unexpected(AppError::internal("the initialize result is not an object"));
    // The server may answer with another version than the one offered, so it is checked against
    // the accepted list. A missing version is reported as "none", any other as its JSON text, so
    // the number 3 reads "3" and a text keeps its quotes.
    auto version = result.find("protocolVersion");
    if (version == result.end() || !version->is_string() ||
        std::ranges::find(mcp_accepted_protocol_versions, version->get<std::string>()) ==
            std::end(mcp_accepted_protocol_versions))
        co_return std::unexpected(AppError::internal(
            "unsupported protocol version: " + (version == result.end() ? std::string("none") : version->dump())));
    // Stored before the notification goes out, so it is kept even when that send fails.
    initialize_result_ = std::move(result);
    auto notified = co_await notify("notifications/initialized", std::nullopt, failure);
    CO_TRY(notified);
    co_return Result<void>{};
}

// Follows the cursor from page to page. A first page with tools a and b and the cursor "p2" leads
// to a second request with that cursor; if it brings c and no cursor, the result is a, b, c. A
// failure on a later page fails the whole list, and the tools gathered so far are dropped. The
// time for all pages together is the caller's to bound.
asio::awaitable<Result<std::vector<json>>> McpClientService::list_all_tools(std::optional<McpTransportFailure>* failure)
{
    std::vector<json> tools;
    std::optional<std::string> cursor;
    while (true) {
        json params = json::object();
        if (cursor)
            params["cursor"] = *cursor;
        auto answered = co_await request("tools/list", std::move(params), std::nullopt, failure);
        auto page = CO_TRY(std::move(answered));
        auto listed = page.is_object() ? page.find("tools") : page.end();
        if (!page.is_object() || listed == page.end() || !listed->is_array())
            co_return std::unexpected(AppError::internal("the tools/list result holds no tool list"));
        for (auto& tool : *listed)
            tools.push_back(std::move(tool));
        auto next = page.find("nextCursor");
        // A null cursor means the same as none: this was the last page.
        if (next == page.end() || next->is_null())
            co_return tools;
        if (!next->is_string())
            co_return std::unexpected(AppError::internal("the tools/list cursor is not a text"));
        cursor = next->get<std::string>();
    }
}

} // namespace tarvex::mcp::client
