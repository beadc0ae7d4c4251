#include "auth/cloud_session.hpp"

// Rules of the stored session:
// (1) Every renewal ("/auth/refresh") runs under refresh_lock_, from the expiry test to the
//     end of storing, so at most one renewal request is in flight and a caller that waited
//     behind a successful renewal finds the new expiry and sends nothing. Storing ends once the
//     renewed pair is in memory: the credential store, and then the row, take it after the lock
//     is left (or at exit), so a store that does not answer holds no signed-in request.
// (2) A renewal never switches the user: an answer naming another user than the stored one is
//     refused. A sign-in replaces whatever was stored.
// (3) The settings are written only as whole records through the settings store's revision
//     check. A renewal that loses that check re-reads and writes again: rotating refresh
//     tokens make the old pair useless once the service has answered.
// (4) Once closing_ is set (the exit handling), a renewal that takes refresh_lock_ sends
//     nothing; the exit handling takes the lock itself, so it returns only after a renewal
//     under way has been stored.
// (5) Every request as the signed-in user goes through send_with_session: renewal before the
//     send, one renewal and one retry after a 401, the owner check before each send.
// (6) A sign-in or a renewal replaces the stored session only once the new one is wholly
//     stored: the row names the new pair only once the credential store holds it (the settings
//     store's rule), and a sign-in stages its pair before its record is saved
//     (SettingsStore::stage_sign_in), so that its row is written at once when the store answers.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <limits>

#include "auth/auth_credential_store.hpp"
#include "bug_report/bug_reporter.hpp"
#include "config/settings_store.hpp"
#include "core/async.hpp"
#include "core/async_mutex.hpp"
#include "core/http_async.hpp"
#include "core/http_client.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace tarvex::auth {

using nlohmann::json;

namespace {

constexpr std::string_view auth_target = "tarvex::commands::auth";
// Attempts to store one renewal answer when other writers keep changing the settings.
constexpr int refresh_store_attempts = 3;

bool is_success(long status) { return status >= 200 && status <= 299; }

std::uint16_t status_of(long status) { return static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535)); }

json const* member(json const& value, std::string_view key)
{
    if (!value.is_object())
        return nullptr;
    auto found = value.find(std::string(key));
    return found == value.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(json const* value, std::string_view key)
{
    if (value == nullptr)
        return std::nullopt;
    auto const* found = member(*value, key);
    if (found == nullptr || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// What a request's record names: the path of its address, without the service's host or the
// query. An address that does not parse is kept whole (the redaction masks it).
std::string request_path(std::string const& address)
{
    auto parsed = tarvex::url::parse_uri(address);
    if (!parsed)
        return address;
    auto path = parsed->encoded_path();
    return path.empty() ? std::string("/") : std::string(path);
}

bool is_revision_conflict(AppError const& error)
{
    return error.kind() == AppErrorKind::Validation && error.message() == config::settings_revision_conflict_text;
}

} // namespace

struct CloudSession::Impl {
    explicit Impl(Runtime& runtime) : refresh_lock(runtime) {}
    AsyncMutex refresh_lock;   // (1)
    std::atomic<bool> closing{false}; // (4)
};

namespace {

enum class NoSession : std::uint8_t { NotSignedIn };

// The token to send: the stored access token, trimmed; none when it is blank or when the call
// is tied to an owner who is no longer the signed-in user.
std::optional<std::string> session_token(config::AppSettings const& settings,
                                         std::optional<std::optional<std::string>> const& owner)
{
    if (!settings.device_token)
        return std::nullopt;
    auto token = trim_unicode_whitespace(*settings.device_token);
    if (token.empty() || (owner && signed_in_user_id(settings) != *owner))
        return std::nullopt;
    return std::string(token);
}

template <class Outcome>
using SessionSend = std::function<asio::awaitable<Outcome>(config::AppSettings const&, std::string const&)>;

// (5) The one authorized-request path. `send` makes one attempt with the settings it was given
// and the token to send; `refused` tells a 401 answer. The caller's functions outlive the call.
template <class Outcome>
asio::awaitable<std::expected<Outcome, NoSession>>
send_with_session(CloudSession& session, std::optional<std::optional<std::string>> const& owner,
                  SessionSend<Outcome> const& send, std::function<bool(Outcome const&)> const& refused)
{
    auto fresh = co_await session.ensure_fresh_token(call_refresh_margin_seconds);
    // A failed renewal is not this call's failure: the service decides about the current token.
    if (!fresh)
        log::info(auth_target, "调用云端前刷新 access_token 失败，沿用当前令牌",
                  {{"source_kind", app_error_kind_name(fresh.error())}});
    auto settings = session.settings().read_app_settings();
    auto token = session_token(settings, owner);
    if (!token)
        co_return std::unexpected(NoSession::NotSignedIn);

    auto answered = co_await send(settings, *token);
    if (!refused(answered))
        co_return answered;

    // The renewal compares the stored token, not the trimmed one that was sent.
    auto renewed = co_await session.refresh_after_unauthorized(settings.device_token.value_or(std::string()));
    if (!renewed) {
        log::info(auth_target, "云端拒绝 access_token 后刷新失败", {{"source_kind", app_error_kind_name(renewed.error())}});
        co_return answered;
    }
    auto current = session.settings().read_app_settings();
    auto replaced = session_token(current, owner);
    if (!replaced || *replaced == *token)
        co_return answered;
    co_return co_await send(current, *replaced);
}

} // namespace

std::optional<std::string> signed_in_user_id(config::AppSettings const& settings)
{
    if (!settings.user_id || trim_unicode_whitespace(*settings.user_id).empty())
        return std::nullopt;
    return settings.user_id;
}

CloudSession::CloudSession(Runtime& runtime, std::shared_ptr<config::SettingsStore> settings,
                           std::shared_ptr<bug_report::BugReporter> reporter, CloudSessionOptions options)
    : runtime_(runtime), settings_(std::move(settings)), reporter_(std::move(reporter)), options_(options),
      impl_(std::make_unique<Impl>(runtime))
{
}

CloudSession::~CloudSession() = default;

config::TokenStore const& CloudSession::credentials() const { return *settings_->credentials(); }

// ---- Account requests -----------------------------------------------------------------------

asio::awaitable<AccountResult> CloudSession::account_request(std::string method, std::string address,
                                                             std::optional<std::string> token,
                                                             std::optional<json> body)
{
    http::Request request;
    request.method = method;
    request.url = address;
    request.total_timeout = options_.request_timeout;
    if (token)
        request.headers.push_back("Authorization: Bearer " + *token);
    if (body) {
        request.headers.emplace_back("Content-Type: application/json");
        request.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    auto started = std::chrono::steady_clock::now();
    auto sending = http::send(runtime_, request);
    auto sent = co_await std::move(sending);

    auto record = [&](std::chrono::milliseconds elapsed, std::optional<std::string> error_code,
                      std::optional<std::uint16_t> status, bool ok) {
        if (!reporter_)
            return;
        reporter_->report_api_result({static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)), method,
                                      request_path(address), std::move(error_code), status, ok});
    };

    if (!sent) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        record(elapsed, "network_unavailable", std::nullopt, false);
        co_return std::unexpected(classify_send_failure(sent.error()));
    }
    auto status = status_of(sent->status);
    if (sent->body_error) {
        record(sent->head_elapsed, "response_invalid", status, false);
        co_return std::unexpected(response_parse_failure(status, sent->body_error->message()));
    }
    auto parsed = parse_json(sent->body);
    if (!parsed) {
        record(sent->head_elapsed, "response_invalid", status, false);
        co_return std::unexpected(response_parse_failure(status, "answer body is not JSON"));
    }
    if (!is_success(sent->status)) {
        auto detail = account_error_detail(*parsed);
        record(sent->head_elapsed, "http_status_failure", status, false);
        co_return std::unexpected(http_status_failure_of(status, std::move(detail), address));
    }
    record(sent->head_elapsed, std::nullopt, status, true);
    co_return std::move(*parsed);
}

asio::awaitable<AccountResult> CloudSession::post_account_json(std::string address, json body)
{
    // A refused sign-in attempt leaves whoever is signed in signed in: the request carried no
    // session, so its refusal says nothing about the stored one.
    co_return co_await account_request("POST", std::move(address), std::nullopt, std::move(body));
}

asio::awaitable<AccountResult> CloudSession::get_account_authorized(std::string address, std::string token)
{
    co_return co_await account_request("GET", std::move(address), std::move(token), std::nullopt);
}

asio::awaitable<AccountResult> CloudSession::send_account_request(std::string address, std::string token,
                                                                  std::string method, json body)
{
    co_return co_await account_request(std::move(method), std::move(address), std::move(token), std::move(body));
}

asio::awaitable<AccountResult> CloudSession::authorized_request(std::string method, std::string address,
                                                                std::optional<json> body)
{
    SessionSend<AccountResult> send = [this, &method, &address, &body](config::AppSettings const&,
                                                                        std::string const& token) {
        return account_request(method, address, token, body);
    };
    std::function<bool(AccountResult const&)> refused = [](AccountResult const& answer) {
        return !answer && answer.error().status == 401;
    };
    auto outcome = co_await send_with_session<AccountResult>(*this, std::nullopt, send, refused);
    if (!outcome) // without a token it fails as a 401 answer would, without sending
        co_return std::unexpected(http_status_failure_of(401, "not_signed_in", address));
    co_return std::move(*outcome);
}

asio::awaitable<AuthorizedExchange> CloudSession::authorized_exchange(AuthorizedCall call)
{
    using Sent = Result<http::Exchange>;
    SessionSend<Sent> send = [this, &call](config::AppSettings const& settings, std::string const& token) {
        http::Request request;
        request.method = call.method;
        request.url = std::string(strip_trailing_slashes(settings.tarvex_proxy_url)) + call.path;
        request.total_timeout = call.timeout;
        request.headers.push_back("Authorization: Bearer " + token);
        if (call.body) {
            request.headers.emplace_back("Content-Type: application/json");
            request.body = *call.body;
        }
        return http::send(runtime_, std::move(request));
    };
    std::function<bool(Sent const&)> refused = [](Sent const& sent) { return sent && sent->status == 401; };
    auto outcome = co_await send_with_session<Sent>(*this, call.owner, send, refused);
    if (!outcome)
        co_return std::unexpected(AuthorizedRefusal::NotSignedIn);
    if (!*outcome)
        co_return std::unexpected(std::move(*outcome).error());
    co_return std::move(**outcome);
}

// ---- The stored session -----------------------------------------------------------------------

asio::awaitable<Result<void>> CloudSession::persist_login_session(std::optional<std::int64_t> expiry, json answer,
                                                                  std::optional<std::string> renewed_from)
{
    auto access_token = answer_token(answer, "access_token");
    if (!access_token)
        co_return std::unexpected(AppError::cloud_api("响应缺少 access_token"));
    auto refresh_token = answer_token(answer, "refresh_token");
    if (!refresh_token)
        co_return std::unexpected(AppError::cloud_api("响应缺少 refresh_token"));
    auto expires_at = jwt_expiry_claim(*access_token);
    if (!expires_at)
        co_return std::unexpected(AppError::cloud_api("无法解析 access_token exp 字段"));
    json const* user = member(answer, "user");
    auto user_id = string_member(user, "id");
    if (!user_id)
        user_id = jwt_subject_claim(*access_token);
    bool sign_in = expiry.has_value();
    if (sign_in && (!user_id || user_id->empty()))
        co_return std::unexpected(AppError::cloud_api("登录响应缺少用户 ID，已拒绝写入本地登录状态"));
    auto email = string_member(user, "email");
    auto display_name = string_member(user, "display_name");
    auto confirmed_at = string_member(user, "display_name_confirmed_at");
    std::optional<std::pair<std::string, std::string>> display_pair;
    if (display_name && confirmed_at) {
        auto name = trim_unicode_whitespace(*display_name);
        auto time = trim_unicode_whitespace(*confirmed_at);
        if (!name.empty() && !time.empty())
            display_pair.emplace(std::string(name), std::string(time));
    }

    // (6) A sign-in's pair is in the credential store before its row is written: a kill at any
    // point of the storing leaves the sign-in the user had, or the new one.
    if (sign_in)
        co_await settings_->stage_sign_in(*access_token, *refresh_token);
    for (int attempt = 1;; ++attempt) {
        auto record = settings_->read_app_settings();
        // A renewal answers for the session that asked: after a sign-out or another sign-in it
        // must not bring the old tokens back.
        if (renewed_from && (!record.refresh_token || trim_unicode_whitespace(*record.refresh_token) != *renewed_from)) {
            log::info(auth_target, "登录状态已在刷新期间变更，丢弃本次刷新结果");
            co_return Result<void>{};
        }
        if (!sign_in && record.user_id && user_id && *record.user_id != *user_id) // (2)
            co_return std::unexpected(AppError::cloud_api("刷新后的用户 ID 与当前登录用户不一致"));
        record.device_token = *access_token;
        record.refresh_token = *refresh_token;
        record.access_token_expires_at = *expires_at;
        if (sign_in) {
            record.auth_session_expires_at = *expiry;
            record.display_name.reset();
            record.display_name_confirmed_at.reset();
        }
        if (email)
            record.user_email = *email;
        if (user_id)
            record.user_id = *user_id;
        if (display_pair) {
            record.display_name = display_pair->first;
            record.display_name_confirmed_at = display_pair->second;
        }
        // (1) A sign-in waits for its own tokens; a renewal, which holds refresh_lock, does not.
        auto const tokens = renewed_from ? config::TokenWrite::deferred : config::TokenWrite::awaited;
        auto saved = co_await settings_->persist_app_settings(std::move(record), tokens);
        if (saved)
            co_return Result<void>{};
        if (sign_in || !is_revision_conflict(saved.error()) || attempt >= refresh_store_attempts) // (3)
            co_return std::unexpected(std::move(saved).error());
    }
}

asio::awaitable<Result<void>> CloudSession::ensure_fresh_token(std::int64_t margin_seconds)
{
    co_return co_await refresh(margin_seconds, std::nullopt);
}

asio::awaitable<Result<void>> CloudSession::refresh_after_unauthorized(std::string rejected_token)
{
    co_return co_await refresh(0, std::move(rejected_token));
}

asio::awaitable<Result<void>> CloudSession::refresh(std::int64_t margin_seconds, std::optional<std::string> rejected_token)
{
    auto locked = co_await impl_->refresh_lock.lock(); // (1)
    if (!locked)
        co_return std::unexpected(std::move(locked).error());
    if (impl_->closing) // (4)
        co_return std::unexpected(AppError::runtime_unavailable("the program is closing: no renewal starts"));

    auto snapshot = settings_->read_app_settings();
    if (rejected_token) {
        // Another caller renewed while this one waited: its token is the answer.
        if (snapshot.device_token != rejected_token)
            co_return Result<void>{};
    } else if (snapshot.access_token_expires_at && *snapshot.access_token_expires_at - unix_seconds_now() > margin_seconds) {
        co_return Result<void>{};
    }
    co_return co_await send_refresh_request();
}

asio::awaitable<Result<void>> CloudSession::send_refresh_request()
{
    auto snapshot = settings_->read_app_settings();
    std::string refresh_token(snapshot.refresh_token ? trim_unicode_whitespace(*snapshot.refresh_token) : "");
    if (refresh_token.empty())
        co_return std::unexpected(AppError::config("缺少 refresh_token，无法刷新登录状态"));
    auto base = trim_unicode_whitespace(snapshot.tarvex_proxy_url);
    if (base.empty())
        co_return std::unexpected(AppError::config("缺少 Tarvex 云端代理地址，无法刷新登录状态"));

    http::Request request;
    request.method = "POST";
    request.url = std::string(strip_trailing_slashes(base)) + "/auth/refresh";
    request.total_timeout = options_.request_timeout;
    request.headers.emplace_back("Content-Type: application/json");
    request.body = json{{"refresh_token", refresh_token}}.dump();
    auto sending = http::send(runtime_, request);
    auto sent = co_await std::move(sending);
    if (!sent)
        co_return std::unexpected(AppError::cloud_api("refresh /auth/refresh 请求失败: " + sent.error().message()));
    if (sent->body_error)
        co_return std::unexpected(AppError::cloud_api("refresh 响应解析失败: " + sent->body_error->message()));
    auto answer = parse_json(sent->body);
    if (!answer)
        co_return std::unexpected(AppError::cloud_api("refresh 响应解析失败: answer body is not JSON"));
    if (!is_success(sent->status)) {
        if (sent->status == 401 || sent->status == 403)
            co_return std::unexpected(AppError::auth_session_expired());
        auto detail = string_member(&*answer, "detail").value_or("auth_refresh_failed");
        co_return std::unexpected(
            AppError::cloud_api(fmt::format("refresh /auth/refresh 失败({}): {}", sent->status, detail)));
    }
    co_return co_await persist_login_session(std::nullopt, std::move(*answer), std::move(refresh_token));
}

bool CloudSession::drain_for_exit(std::chrono::milliseconds limit)
{
    impl_->closing = true; // (4)
    auto drained = asio::co_spawn(
        runtime_.io(),
        [](Impl& impl, std::chrono::milliseconds wait) -> asio::awaitable<bool> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer deadline(co_await asio::this_coro::executor, wait);
            auto winner = co_await serialized(impl.refresh_lock.lock() || deadline.async_wait(asio::use_awaitable));
            co_return winner.index() == 0 && std::get<0>(winner).has_value();
        }(*impl_, limit),
        asio::use_future);
    // The timer ends the wait; the margin only covers a runtime too busy to run it on time.
    if (drained.wait_for(limit + std::chrono::seconds(1)) != std::future_status::ready || !drained.get()) {
        log::warn(auth_target, "a session renewal was still under way at exit and may be lost");
        return false;
    }
    return true;
}

// ---- Background renewal -----------------------------------------------------------------------

void CloudSession::start_refresh_loop()
{
    // A capture-less coroutine: the session travels as a parameter, which lives in the frame.
    spawn_reported(runtime_, "session-refresh-loop",
                   [](std::shared_ptr<CloudSession> session) -> asio::awaitable<Result<void>> {
                       co_await session->run_session_refresh_loop();
                       co_return Result<void>{};
                   }(shared_from_this()));
}

asio::awaitable<void> CloudSession::run_session_refresh_loop()
{
    std::uint32_t failures = 0;
    bool refused = false;
    asio::steady_timer timer(runtime_.io());
    while (true) {
        auto snapshot = settings_->read_app_settings();
        bool due = snapshot.refresh_token && snapshot.access_token_expires_at &&
                   *snapshot.access_token_expires_at - unix_seconds_now() <= loop_refresh_margin_seconds;
        if (due) {
            auto renewed = co_await ensure_fresh_token(loop_refresh_margin_seconds);
            if (renewed) {
                failures = 0;
                log::info(auth_target, "access_token refresh 成功");
            } else if (renewed.error().kind() == AppErrorKind::AuthSessionExpired) {
                refused = true;
                log::warn(auth_target, "refresh_token 已失效，需要重新登录；停止紧凑重试",
                          {{"error", log::Formatted{format_app_error(renewed.error())}}});
            } else {
                if (failures < std::numeric_limits<std::uint32_t>::max())
                    ++failures;
                log::warn(auth_target, "refresh /auth/refresh 调用失败（临时故障，将退避重试）",
                          {{"error", log::Formatted{format_app_error(renewed.error())}}, {"attempts", failures}});
            }
        }
        auto wait = options_.loop_interval;
        if (refused) {
            refused = false;
            wait = options_.loop_long_interval;
        } else if (failures > 0) {
            wait = std::min(options_.loop_interval * (1 << std::min<std::uint32_t>(failures, 4)), options_.loop_long_interval);
        }
        timer.expires_after(wait);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

} // namespace tarvex::auth
