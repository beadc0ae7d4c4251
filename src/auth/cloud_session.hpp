#pragma once
// CloudSession: the signed-in user's session with the maker's cloud. It sends the account
// requests, stores sign-in answers, and keeps the access token fresh: every cloud call first
// renews a token that expires within 120 seconds, and an unauthorized answer is followed by one
// renewal and one retry. Other areas that call the cloud use authorized_request (or
// ensure_fresh_token and then read device_token from the settings).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "auth/account.hpp"
#include "core/fault.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex {
class Runtime;
}
namespace tarvex::config {
class SettingsStore;
struct AppSettings;
}
namespace tarvex::bug_report {
class BugReporter;
}
namespace tarvex::platform {
class Opener;
}
namespace tarvex::shell {
class AppHandle;
}

namespace tarvex::config {
class TokenStore;
}

namespace tarvex::auth {

struct CloudSessionOptions {
    std::chrono::milliseconds request_timeout{30'000};
    std::chrono::milliseconds logout_timeout{10'000};
    std::chrono::milliseconds google_callback_wait{180'000};
    // A connection to the loopback listener that sends nothing for this long is turned away.
    std::chrono::milliseconds callback_read_limit{10'000};
    std::chrono::milliseconds wechat_poll_interval{2'000};
    std::uint32_t wechat_poll_attempts = 90;
    std::chrono::milliseconds loop_interval{60'000};
    std::chrono::milliseconds loop_long_interval{600'000};
};

// The margin that cloud calls ask for, and the one the background loop keeps.
inline constexpr std::int64_t call_refresh_margin_seconds = 120;
inline constexpr std::int64_t loop_refresh_margin_seconds = 1800;
// How long the exit handling waits for a renewal under way to be stored: the service has
// already rotated the refresh token, so an answer dropped at exit ends the session.
inline constexpr std::chrono::milliseconds exit_renewal_wait{5'000};

// A request of another area as the signed-in user, sent to the stored proxy address plus path.
struct AuthorizedCall {
    std::string method;
    std::string path;
    std::optional<std::string> body; // JSON text
    std::chrono::milliseconds timeout{30'000};
    // When set, the call goes out only while this user (none: nobody) is the signed-in one:
    // the body holds that user's rows.
    std::optional<std::optional<std::string>> owner;
};
enum class AuthorizedRefusal : std::uint8_t { NotSignedIn };
// The last answer, whatever its status; or no token (or another owner) to send with; or no
// answer at all.
using AuthorizedExchange = std::expected<http::Exchange, std::variant<AuthorizedRefusal, AppError>>;

// The signed-in user's id as stored, when it is not blank.
[[nodiscard]] std::optional<std::string> signed_in_user_id(config::AppSettings const& settings);

using AccountResult = std::expected<nlohmann::json, AccountRequestFailure>;
// A sign-in flow's reply (null when the user declined) or its fault.
using SignInOutcome = std::expected<nlohmann::ordered_json, ClientFaultV1>;

class CloudSession : public std::enable_shared_from_this<CloudSession> {
public:
    // The credential store is the settings store's: the program has one.
    CloudSession(Runtime& runtime, std::shared_ptr<config::SettingsStore> settings,
                 std::shared_ptr<bug_report::BugReporter> reporter, CloudSessionOptions options = {});
    ~CloudSession();
    CloudSession(CloudSession const&) = delete;
    CloudSession& operator=(CloudSession const&) = delete;

    [[nodiscard]] Runtime& runtime() const { return runtime_; }
    [[nodiscard]] config::SettingsStore& settings() const { return *settings_; }
    [[nodiscard]] config::TokenStore const& credentials() const;
    [[nodiscard]] CloudSessionOptions const& options() const { return options_; }

    // ---- Account requests; each one is recorded with the bug reporter -------------------------

    // POST of a JSON body without credentials (sign-in, registration, codes, password reset).
    [[nodiscard]] boost::asio::awaitable<AccountResult> post_account_json(std::string address, nlohmann::json body);
    // GET with the given bearer token, sent as given.
    [[nodiscard]] boost::asio::awaitable<AccountResult> get_account_authorized(std::string address, std::string token);
    // Any method with the bearer token and a JSON body.
    [[nodiscard]] boost::asio::awaitable<AccountResult>
    send_account_request(std::string address, std::string token, std::string method, nlohmann::json body);

    // The cloud call of a signed-in user: renews a token that expires within 120 seconds, sends
    // with the stored token, and after an unauthorized answer renews once and sends once more.
    // A renewal that fails before the first send is not a failure of the call (the service
    // decides). Without a stored token it fails as a 401 answer would, without sending.
    [[nodiscard]] boost::asio::awaitable<AccountResult>
    authorized_request(std::string method, std::string address, std::optional<nlohmann::json> body);

    // The same path for another area's request (the chat sync), answered as the raw exchange.
    // The trimmed stored token is sent; with an owner given, nothing is sent once another user
    // (or nobody) is signed in, the retry included.
    [[nodiscard]] boost::asio::awaitable<AuthorizedExchange> authorized_exchange(AuthorizedCall call);

    // ---- The stored session ---------------------------------------------------------------------

    // Stores a sign-in answer (expiry given: the local session end) or a refresh answer (none).
    // renewed_from: for a renewal, the refresh token it sent; when the stored session no longer
    // holds it (signed out or signed in again meanwhile), the answer is dropped.
    [[nodiscard]] boost::asio::awaitable<Result<void>> persist_login_session(
        std::optional<std::int64_t> expiry, nlohmann::json answer, std::optional<std::string> renewed_from);
    // The same with renewed_from at its default: a coroutine takes no defaulted argument.
    [[nodiscard]] boost::asio::awaitable<Result<void>>
    persist_login_session(std::optional<std::int64_t> expiry, nlohmann::json answer)
    {
        return persist_login_session(std::move(expiry), std::move(answer), std::nullopt);
    }

    // Renews the session through "/auth/refresh" unless the access token outlasts the margin.
    // All renewals take one lock, so concurrent callers cause one request.
    [[nodiscard]] boost::asio::awaitable<Result<void>> ensure_fresh_token(std::int64_t margin_seconds);

    // Renews after the service refused this token, unless another renewal already replaced it.
    [[nodiscard]] boost::asio::awaitable<Result<void>> refresh_after_unauthorized(std::string rejected_token);

    // Starts the background renewal (every minute, 1800-second margin, back-off on failures).
    void start_refresh_loop();

    // For the exit handling, before storage closes: no renewal starts from now on, and one under
    // way is waited for until it is stored, at most `limit`. Blocks the calling thread, which
    // must not be one of the runtime's. True when no renewal was left unfinished.
    bool drain_for_exit(std::chrono::milliseconds limit = exit_renewal_wait);

    // ---- Flows with their own requests ----------------------------------------------------------

    [[nodiscard]] boost::asio::awaitable<SignInOutcome> google_login(platform::Opener& opener);
    [[nodiscard]] boost::asio::awaitable<SignInOutcome> wechat_login(platform::Opener& opener);
    // Tells the service the session ends; every outcome is ignored.
    [[nodiscard]] boost::asio::awaitable<void> send_logout_notice(std::string address, std::string token);

private:
    struct Impl;
    [[nodiscard]] boost::asio::awaitable<Result<void>> refresh(std::int64_t margin_seconds,
                                                               std::optional<std::string> rejected_token);
    [[nodiscard]] boost::asio::awaitable<Result<void>> send_refresh_request();
    [[nodiscard]] boost::asio::awaitable<void> run_session_refresh_loop();
    [[nodiscard]] boost::asio::awaitable<AccountResult> account_request(std::string method, std::string address,
                                                                        std::optional<std::string> token,
                                                                        std::optional<nlohmann::json> body);

    Runtime& runtime_;
    std::shared_ptr<config::SettingsStore> settings_;
    std::shared_ptr<bug_report::BugReporter> reporter_;
    CloudSessionOptions options_;
    std::unique_ptr<Impl> impl_;
};

// The program's one session, registered as managed state on first use (its background
// renewal starts then); null until the settings store is registered. Start-up calls it once
// so the renewal runs from the start; every command and area that calls the cloud reaches the
// session through it.
[[nodiscard]] std::shared_ptr<CloudSession> cloud_session_for(shell::AppHandle& app);

} // namespace tarvex::auth
