// The loopback callback of an MCP OAuth sign-in.
// (1) A wait settles once: the first redirect with the expected state, or the deadline. Requests
//     after that are only answered.
// (2) The expected state is known from the wait's start; before it nothing can match.
// (3) The handler runs on the loopback server's strand and the deadline on the runtime: both
//     reach the wait's state under its mutex.

#include "mcp/oauth/mcp_oauth_callback.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/loopback_server.hpp"
#include "core/oneshot.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace tarvex::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view timed_out_text = "OAuth 授权超时，请重试。";
constexpr std::string_view authorized_body = "<h2>授权完成</h2><p>已成功授权 Tarvex，可以关闭此页面回到应用。</p>";
constexpr std::string_view mismatch_body = "<h2>授权校验失败</h2><p>state 不匹配，请回到应用重试。</p>";
constexpr std::string_view cancelled_body =
    "<h2>已取消授权</h2><p>没有保存新的凭证，原有授权保持不变。可以关闭此页面回到应用。</p>";
constexpr std::string_view failed_body = "<h2>授权未完成</h2><p>请回到 Tarvex 查看提示。</p>";

// Calls `each(name, raw value)` for every "&" piece of the query; a piece without "=" has an
// empty value. Stops when `each` answers false.
template <class Each>
void for_each_query_piece(std::string_view query, Each&& each)
{
    while (true) {
        auto const amp = query.find('&');
        auto const piece = query.substr(0, amp);
        auto const equals = piece.find('=');
        auto const name = piece.substr(0, equals);
        auto const value = equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
        if (!each(name, value) || amp == std::string_view::npos)
            return;
        query.remove_prefix(amp + 1);
    }
}

std::string_view reason_of(std::uint16_t status) { return status == 200 ? "OK" : "Bad Request"; }

} // namespace

std::optional<std::string> find_query_parameter(std::string_view url, std::string_view name)
{
    auto const mark = url.find('?');
    if (mark == std::string_view::npos)
        return std::nullopt;
    std::optional<std::string> found;
    for_each_query_piece(url.substr(mark + 1), [&](std::string_view piece_name, std::string_view value) {
        if (piece_name != name)
            return true;
        found = percent_decode_component(value);
        return false;
    });
    return found;
}

McpOAuthCallbackOutcome parse_mcp_oauth_callback(std::string_view request, std::string_view expected_state)
{
    McpOAuthCallbackOutcome ignored;
    auto const line = request.substr(0, request.find('\n'));
    auto const pieces = split_unicode_whitespace(line);
    if (pieces.size() < 2)
        return ignored;
    auto const target = pieces[1];
    auto const mark = target.find('?');
    if (mark == std::string_view::npos)
        return ignored;
    std::optional<std::string> state;
    std::optional<std::string> error;
    std::optional<std::string> code;
    for_each_query_piece(target.substr(mark + 1), [&](std::string_view name, std::string_view value) {
        if (name == "state")
            state = percent_decode_component(value);
        else if (name == "error")
            error = percent_decode_component(value);
        else if (name == "code") {
            auto decoded = percent_decode_component(value);
            // A blank code is dropped and leaves an earlier one in place.
            if (!trim_unicode_whitespace(decoded).empty())
                code = std::move(decoded);
        }
        return true;
    });
    bool const state_matches = state && *state == expected_state;
    if (!error) {
        if (!code)
            return ignored;
        if (!state_matches)
            return {McpOAuthCallbackVerdict::StateMismatch, {}, {}, {}};
        return {McpOAuthCallbackVerdict::Authorized, std::move(*code), std::move(*state), {}};
    }
    if (!state_matches)
        return {McpOAuthCallbackVerdict::StateMismatch, {}, {}, {}};
    if (*error == "access_denied")
        return {McpOAuthCallbackVerdict::Cancelled, {}, {}, {}};
    return {McpOAuthCallbackVerdict::Failed, {}, {}, "授权失败: " + *error};
}

std::string mcp_oauth_callback_page(std::string_view body)
{
    std::string page =
        "<!doctype html><html lang=\"zh\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>Tarvex</title></head>"
        "<body style=\"font-family:-apple-system,system-ui,sans-serif;text-align:center;padding:48px\">";
    page += body;
    page += "</body></html>";
    return page;
}

std::string mcp_oauth_callback_response(std::uint16_t status, std::string_view body)
{
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " ";
    answer += reason_of(status);
    answer += "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    answer += mcp_oauth_callback_page(body);
    return answer;
}

struct McpOAuthCallbackListener::Impl {
    std::mutex mutex; // (3)
    std::optional<std::string> expected_state; // (2)
    bool settled = false;                      // (1)
    OneShotSender<McpOAuthCallbackResult> sender;
    std::optional<OneShotReceiver<McpOAuthCallbackResult>> receiver; // armed, not yet waited on
    std::unique_ptr<http::LoopbackServer> server;

    void expect_locked(std::string state)
    {
        auto [armed_sender, armed_receiver] = make_oneshot<McpOAuthCallbackResult>();
        expected_state = std::move(state);
        sender = std::move(armed_sender);
        receiver.emplace(std::move(armed_receiver));
    }

    // Ends the wait with `result` unless it has ended already.
    void settle_locked(McpOAuthCallbackResult result)
    {
        if (settled)
            return;
        settled = true;
        (void)sender.send(std::move(result));
    }

    McpOAuthCallbackOutcome decide(std::string const& request_line)
    {
        std::lock_guard lock(mutex);
        if (settled)
            return {};
        if (!expected_state) {
            // Nothing can carry the right state before the wait has one.
            auto early = parse_mcp_oauth_callback(request_line, "");
            if (early.verdict != McpOAuthCallbackVerdict::Ignored)
                early = {McpOAuthCallbackVerdict::StateMismatch, {}, {}, {}};
            return early;
        }
        auto outcome = parse_mcp_oauth_callback(request_line, *expected_state);
        switch (outcome.verdict) {
        case McpOAuthCallbackVerdict::Authorized:
            settle_locked({McpOAuthCallbackEnd::Code, outcome.code, outcome.state, {}});
            break;
        case McpOAuthCallbackVerdict::Cancelled:
            settle_locked({McpOAuthCallbackEnd::Cancelled, {}, {}, {}});
            break;
        case McpOAuthCallbackVerdict::Failed:
            settle_locked({McpOAuthCallbackEnd::Failed, {}, {}, outcome.message});
            break;
        case McpOAuthCallbackVerdict::StateMismatch:
        case McpOAuthCallbackVerdict::Ignored:
            break;
        }
        return outcome;
    }
};

namespace {

http::LoopbackResponse page_answer(unsigned status, std::string_view body)
{
    return http::LoopbackResponse{status,
                                  {{"Content-Type", "text/html; charset=utf-8"},
                                   {"Cache-Control", "no-store"},
                                   {"Connection", "close"}},
                                  mcp_oauth_callback_page(body)};
}

// Decided by the request line alone: every request is answered from its head, its body unread.
http::LoopbackResponse callback_answer(std::weak_ptr<McpOAuthCallbackListener::Impl> const& weak,
                                       http::LoopbackRequest const& head)
{
    McpOAuthCallbackOutcome outcome;
    // The parser reads a request line; the server has already taken the request apart.
    if (auto impl = weak.lock())
        outcome = impl->decide(head.method + " " + head.target + " HTTP/1.1\r\n");
    switch (outcome.verdict) {
    case McpOAuthCallbackVerdict::Authorized:
        return page_answer(200, authorized_body);
    case McpOAuthCallbackVerdict::StateMismatch:
        return page_answer(400, mismatch_body);
    case McpOAuthCallbackVerdict::Cancelled:
        return page_answer(200, cancelled_body);
    case McpOAuthCallbackVerdict::Failed:
        return page_answer(400, failed_body);
    case McpOAuthCallbackVerdict::Ignored:
        break;
    }
    return http::LoopbackResponse{204, {{"Connection", "close"}}, {}};
}

asio::awaitable<http::LoopbackResponse> answer_request(std::weak_ptr<McpOAuthCallbackListener::Impl> weak,
                                                        http::LoopbackRequest request)
{
    co_return callback_answer(weak, request);
}

} // namespace

McpOAuthCallbackListener::McpOAuthCallbackListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

McpOAuthCallbackListener::~McpOAuthCallbackListener() { close(); }

Result<std::unique_ptr<McpOAuthCallbackListener>> McpOAuthCallbackListener::open(Runtime& runtime)
{
    auto impl = std::make_shared<Impl>();
    http::LoopbackOptions options;
    options.families = http::LoopbackFamilies::Ipv4;
    options.header_limit = mcp_oauth_callback_header_limit;
    options.check_head = [weak = std::weak_ptr<Impl>(impl)](http::LoopbackRequest const& head) {
        return http::LoopbackHeadCheck{http::LoopbackSender::Refused, callback_answer(weak, head)};
    };
    // A request still being served after the listener closed finds no wait and is turned away.
    http::LoopbackHandler handler = [weak = std::weak_ptr<Impl>(impl)](http::LoopbackRequest request) {
        return answer_request(weak, std::move(request));
    };
    auto started = http::LoopbackServer::start(runtime.io(), options, std::move(handler));
    if (!started)
        return std::unexpected(std::move(started).error());
    impl->server = std::move(*started);
    return std::unique_ptr<McpOAuthCallbackListener>(new McpOAuthCallbackListener(std::move(impl)));
}

std::uint16_t McpOAuthCallbackListener::port() const { return impl_->server ? impl_->server->port() : 0; }

std::string McpOAuthCallbackListener::redirect_uri() const
{
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(mcp_oauth_redirect_path);
}

void McpOAuthCallbackListener::expect(std::string expected_state)
{
    std::lock_guard lock(impl_->mutex);
    impl_->expect_locked(std::move(expected_state));
}

void McpOAuthCallbackListener::close()
{
    if (impl_ && impl_->server)
        impl_->server->stop();
}

asio::awaitable<McpOAuthCallbackResult> wait_for_mcp_oauth_callback(McpOAuthCallbackListener& listener,
                                                                   std::string expected_state,
                                                                   std::chrono::milliseconds limit)
{
    auto& impl = *listener.impl_;
    std::optional<OneShotReceiver<McpOAuthCallbackResult>> taken;
    {
        std::lock_guard lock(impl.mutex);
        // Armed for this state already: what came since is kept in its channel.
        if (!impl.receiver || impl.expected_state != expected_state)
            impl.expect_locked(std::move(expected_state));
        taken = std::move(impl.receiver);
        impl.receiver.reset();
    }
    auto receiver = std::move(*taken);
    auto executor = co_await asio::this_coro::executor;
    // A shared timer: its handler may run after this frame is gone.
    auto deadline = std::make_shared<asio::steady_timer>(executor, limit);
    deadline->async_wait([weak = std::weak_ptr<McpOAuthCallbackListener::Impl>(listener.impl_),
                          deadline](boost::system::error_code error) {
        auto impl = weak.lock();
        if (error || !impl)
            return;
        std::lock_guard lock(impl->mutex);
        impl->settle_locked({McpOAuthCallbackEnd::Failed, {}, {}, std::string(timed_out_text)});
    });
    auto arrived = co_await receiver.receive();
    deadline->cancel();
    if (!arrived)
        co_return McpOAuthCallbackResult{McpOAuthCallbackEnd::Failed, {}, {}, std::string(timed_out_text)};
    co_return std::move(*arrived);
}

} // namespace tarvex::mcp
