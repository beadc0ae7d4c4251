// The sign-in flows that leave the program for the system browser (Google through a loopback
// callback, WeChat through polling), and the logout notice. Each sends its own requests; only
// the Google code exchange goes through the recorded account requests.

#include <array>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/cloud_session.hpp"
#include "auth/google_sign_in.hpp"
#include "config/settings_store.hpp"
#include "core/async.hpp"
#include "core/crypto.hpp"
#include "core/http_async.hpp"
#include "core/json_read.hpp"
#include "core/loopback_server.hpp"
#include "core/oneshot.hpp"
#include "core/text.hpp"
#include "platform/opener.hpp"

namespace tarvex::auth {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

inline constexpr std::string_view callback_path = "/oauth/google";

bool is_success(long status) { return status >= 200 && status <= 299; }

std::uint16_t status_of(long status) { return static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535)); }

asio::awaitable<Result<http::Exchange>> get_json_answer(Runtime& runtime, std::string url,
                                                        std::chrono::milliseconds timeout)
{
    http::Request request;
    request.url = std::move(url);
    request.total_timeout = timeout;
    request.headers.emplace_back("Accept: application/json");
    auto sending = http::send(runtime, std::move(request));
    co_return co_await std::move(sending);
}

// The answer's record, or the failure of an unreadable answer.
std::expected<ordered_json, AccountRequestFailure> read_start_answer(http::Exchange const& answer,
                                                                     RecordShape const& shape)
{
    auto status = status_of(answer.status);
    if (answer.body_error)
        return std::unexpected(response_parse_failure(status, answer.body_error->message()));
    auto parsed = parse_json(answer.body);
    if (!parsed)
        return std::unexpected(response_parse_failure(status, "answer body is not JSON"));
    auto record = read_record(*parsed, shape);
    if (!record)
        return std::unexpected(response_parse_failure(status, record_failure_text(record.error())));
    return std::move(*record);
}

DesktopErrorCode start_status_code(long status)
{
    if (status == 401 || status == 403)
        return DesktopErrorCode::Auth1008;
    if (status == 408)
        return DesktopErrorCode::Net2002;
    return DesktopErrorCode::Cloud2101;
}

} // namespace

namespace {

// What the browser's callback decided, handed from the listener's strand to the waiting flow.
using CallbackOutcome = std::variant<CallbackCode, CallbackFailure>;

struct CallbackWait {
    explicit CallbackWait(OneShotSender<CallbackOutcome> settle) : sender(std::move(settle)) {}
    // The flow learns the state after the listener is already up; requests read it under the lock.
    std::mutex mutex;
    std::optional<std::string> state;
    bool settled = false; // the first usable outcome, or the deadline, ends the wait
    OneShotSender<CallbackOutcome> sender;

    void time_out()
    {
        std::lock_guard lock(mutex);
        if (settled)
            return;
        settled = true;
        (void)sender.send(CallbackOutcome(CallbackFailure::TimedOut));
    }

    // The outcome of a request on the callback path, or nothing when it does not count.
    std::optional<CallbackOutcome> decide(std::string const& target)
    {
        std::lock_guard lock(mutex);
        if (settled)
            return std::nullopt;
        // Before the state is known nothing can match it, not even an empty one.
        if (!state)
            return CallbackOutcome(CallbackFailure::StateMismatch);
        auto outcome = parse_google_callback("GET " + target + " HTTP/1.1\r\n", *state);
        auto const* failure = std::get_if<CallbackFailure>(&outcome);
        settled = failure == nullptr || (*failure != CallbackFailure::StateMismatch && *failure != CallbackFailure::Unrelated);
        if (settled)
            (void)sender.send(outcome);
        return outcome;
    }
};

http::LoopbackResponse html_answer(unsigned status, std::string page)
{
    return http::LoopbackResponse{status,
                                  {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
                                  std::move(page)};
}

// Only a GET of the callback path counts; the listener has already refused foreign Hosts.
// Anything else (a favicon, a form posted at the port) is turned away and the wait goes on. No
// request needs a body, so each is answered from its head.
http::LoopbackResponse callback_answer(CallbackWait& wait, http::LoopbackRequest const& head)
{
    http::LoopbackResponse not_found{404, {{"Cache-Control", "no-store"}}, {}};
    if (head.method != "GET" || head.path() != callback_path)
        return not_found;
    auto outcome = wait.decide(head.target);
    if (!outcome)
        return not_found;
    if (std::holds_alternative<CallbackCode>(*outcome))
        return html_answer(200, google_success_html());
    auto failure = std::get<CallbackFailure>(*outcome);
    if (failure == CallbackFailure::StateMismatch)
        return html_answer(400, google_mismatch_html());
    if (failure == CallbackFailure::Unrelated)
        return not_found;
    // A declined or broken callback ends the sign-in; the browser gets an empty answer.
    return http::LoopbackResponse{400, {{"Cache-Control", "no-store"}}, {}};
}

asio::awaitable<http::LoopbackResponse> answer_callback(std::shared_ptr<CallbackWait> wait, http::LoopbackRequest request)
{
    co_return callback_answer(*wait, request);
}

// The sign-in page's address comes from the service's answer: only a web address with a host
// may reach the system opener, never a file, a share or another program's scheme.
bool is_web_address(std::string_view url)
{
    auto const lowered = ascii_lowercase(url.substr(0, 8));
    std::string_view rest;
    if (lowered.starts_with("https://"))
        rest = url.substr(8);
    else if (lowered.starts_with("http://"))
        rest = url.substr(7);
    else
        return false;
    return !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#';
}

// The opener waits for its helper program: keep that off the runtime's threads.
asio::awaitable<bool> open_sign_in_page(Runtime& runtime, platform::Opener& opener, std::string url)
{
    if (!is_web_address(url))
        co_return false;
    auto open = [&opener, &url] { return opener.open_url(url).has_value(); };
    co_return co_await run_blocking(runtime, open);
}

} // namespace

asio::awaitable<SignInOutcome> CloudSession::google_login(platform::Opener& opener)
{
    auto executor = co_await asio::this_coro::executor;
    auto [outcome_sender, outcome_receiver] = make_oneshot<CallbackOutcome>();
    auto wait = std::make_shared<CallbackWait>(std::move(outcome_sender));
    http::LoopbackOptions listen_options;
    listen_options.read_timeout = options().callback_read_limit;
    listen_options.check_head = [wait](http::LoopbackRequest const& head) {
        return http::LoopbackHeadCheck{http::LoopbackSender::Refused, callback_answer(*wait, head)};
    };
    http::LoopbackHandler handler = [wait](http::LoopbackRequest request) {
        return answer_callback(wait, std::move(request));
    };
    auto listening = http::LoopbackServer::start(runtime().io(), listen_options, std::move(handler));
    if (!listening)
        co_return std::unexpected(command_fault(DesktopErrorCode::Core9001, "auth.google.callback.bind", "localCallback"));
    auto listener = std::move(*listening);
    std::uint16_t port = listener->port();
    std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port) + std::string(callback_path);
    auto snapshot = settings().read_app_settings();

    std::string verifier = new_pkce_verifier();
    auto challenge = pkce_challenge(verifier);
    if (!challenge)
        co_return std::unexpected(
            convert_account_app_error(std::move(challenge).error(), "auth.google.pkce", DesktopErrorCode::Core9001));

    constexpr std::string_view start_operation = "auth.google.start";
    auto started = co_await get_json_answer(runtime(), google_start_url(snapshot.tarvex_proxy_url, redirect_uri, *challenge),
                                            options().request_timeout);
    if (!started)
        co_return std::unexpected(account_failure_to_command_error(classify_send_failure(started.error()), start_operation,
                                                                   DesktopErrorCode::Auth1008));
    if (!is_success(started->status))
        co_return std::unexpected(command_fault(start_status_code(started->status), start_operation, "httpStatus",
                                                status_of(started->status)));
    auto start = read_start_answer(*started, google_start_response_shape());
    if (!start)
        co_return std::unexpected(
            account_failure_to_command_error(std::move(start).error(), start_operation, DesktopErrorCode::Auth1008));
    std::string authorization_url = (*start)["authorization_url"].get<std::string>();
    std::string state = (*start)["state"].get<std::string>();
    {
        // Set before the browser opens; until then every callback is a mismatch.
        std::lock_guard lock(wait->mutex);
        wait->state = state;
    }

    auto opened = co_await open_sign_in_page(runtime(), opener, authorization_url);
    if (!opened)
        co_return std::unexpected(command_fault(DesktopErrorCode::Core9001, "auth.google.open_browser", "systemBrowser"));

    // Connections are served concurrently by the listener; a usable callback or the deadline
    // settles the wait.
    asio::steady_timer deadline(executor, options().google_callback_wait);
    deadline.async_wait([wait](boost::system::error_code error) {
        if (!error)
            wait->time_out();
    });
    auto arrived = co_await outcome_receiver.receive();
    deadline.cancel();
    // The success page is still written; the listener then closes.
    listener->stop();
    // The wait holds the sender until it is settled, so a value always comes.
    auto outcome = arrived ? std::move(*arrived) : CallbackOutcome(CallbackFailure::TimedOut);
    std::string code;
    if (auto const* found = std::get_if<CallbackCode>(&outcome)) {
        code = found->code;
    } else {
        auto failure = std::get<CallbackFailure>(outcome);
        if (failure == CallbackFailure::AccessDenied)
            co_return ordered_json(nullptr);
        co_return std::unexpected(callback_failure_to_command_error(failure));
    }

    json body = {{"client", "desktop"},
                 {"code", code},
                 {"state", state},
                 {"redirect_uri", redirect_uri},
                 {"code_verifier", verifier}};
    auto exchanged = co_await post_account_json(snapshot.tarvex_proxy_url + "/auth/google/exchange", std::move(body));
    if (!exchanged)
        co_return std::unexpected(account_failure_to_command_error(std::move(exchanged).error(), "auth.google.exchange",
                                                                   DesktopErrorCode::Auth1008));
    auto stored = co_await persist_login_session(default_session_expiry(), *exchanged);
    if (!stored)
        co_return std::unexpected(
            convert_account_app_error(std::move(stored).error(), "auth.google.persist", DesktopErrorCode::Cloud2102));
    co_return build_sign_in_result(*exchanged);
}

asio::awaitable<SignInOutcome> CloudSession::wechat_login(platform::Opener& opener)
{
    auto snapshot = settings().read_app_settings();
    auto fail = [](AccountRequestFailure failure, std::string_view operation) {
        return std::unexpected(account_failure_to_command_error(std::move(failure), operation, DesktopErrorCode::Auth1008));
    };

    constexpr std::string_view start_operation = "auth.wechat.start";
    auto started = co_await get_json_answer(runtime(), wechat_start_url(snapshot.tarvex_proxy_url), options().request_timeout);
    if (!started)
        co_return fail(classify_send_failure(started.error()), start_operation);
    if (!is_success(started->status))
        co_return fail(http_status_only_failure(status_of(started->status), "微信登录入口"), start_operation);
    auto start = read_start_answer(*started, wechat_start_response_shape());
    if (!start)
        co_return fail(std::move(start).error(), start_operation);
    std::string authorization_url = (*start)["authorization_url"].get<std::string>();
    auto opened = co_await open_sign_in_page(runtime(), opener, std::move(authorization_url));
    if (!opened)
        co_return std::unexpected(command_fault(DesktopErrorCode::Core9001, "auth.wechat.open_browser", "systemBrowser"));

    constexpr std::string_view poll_operation = "auth.wechat.poll";
    std::string poll_url = wechat_poll_url(snapshot.tarvex_proxy_url, (*start)["session"].get<std::string>(),
                                           (*start)["poll_token"].get<std::string>());
    asio::steady_timer timer(runtime().io());
    std::optional<json> confirmed;
    for (std::uint32_t attempt = 0; attempt < options().wechat_poll_attempts && !confirmed; ++attempt) {
        timer.expires_after(options().wechat_poll_interval);
        co_await timer.async_wait(asio::use_awaitable);
        auto polled = co_await get_json_answer(runtime(), poll_url, options().request_timeout);
        if (!polled)
            co_return fail(classify_send_failure(polled.error()), poll_operation);
        auto status = status_of(polled->status);
        if (polled->status == 410)
            co_return fail(account_timeout_failure(status, "微信登录会话已失效"), poll_operation);
        if (!is_success(polled->status))
            co_return fail(http_status_only_failure(status, "微信登录轮询"), poll_operation);
        if (polled->body_error)
            co_return fail(response_parse_failure(status, polled->body_error->message()), poll_operation);
        auto answer = parse_json(polled->body);
        if (!answer)
            co_return fail(response_parse_failure(status, "answer body is not JSON"), poll_operation);
        auto found = answer->is_object() ? answer->find("status") : answer->end();
        if (answer->is_object() && found != answer->end() && found->is_string()) {
            if (*found == "confirmed")
                confirmed = std::move(*answer);
            else if (*found == "expired")
                co_return fail(account_timeout_failure(std::nullopt, "微信登录轮询超时"), poll_operation);
        }
    }
    if (!confirmed)
        co_return fail(account_timeout_failure(std::nullopt, "微信登录轮询超时"), poll_operation);

    auto stored = co_await persist_login_session(default_session_expiry(), *confirmed);
    if (!stored)
        co_return std::unexpected(
            convert_account_app_error(std::move(stored).error(), "auth.wechat.persist", DesktopErrorCode::Cloud2102));
    co_return build_sign_in_result(*confirmed);
}

asio::awaitable<void> CloudSession::send_logout_notice(std::string address, std::string token)
{
    http::Request request;
    request.method = "POST";
    request.url = std::move(address);
    request.total_timeout = options().logout_timeout;
    request.headers.push_back("Authorization: Bearer " + token);
    auto sending = http::send(runtime(), std::move(request));
    (void)co_await std::move(sending);
}

} // namespace tarvex::auth
