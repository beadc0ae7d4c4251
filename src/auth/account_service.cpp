#include "auth/account_service.hpp"

#include "auth/account.hpp"
#include "auth/cloud_session.hpp"
#include "auth/remembered_password.hpp"
#include "config/settings.hpp"
#include "config/settings_store.hpp"
#include "core/async.hpp"
#include "core/json_value.hpp"
#include "core/text.hpp"

namespace tarvex::auth {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string device_name_or_default(std::optional<std::string> const& name)
{
    return name ? *name : std::string(default_device_name);
}

std::string service_base(CloudSession& session) { return session.settings().read_app_settings().tarvex_proxy_url; }

// The service address without the trailing slashes that a configured base may carry.
std::string service_path(CloudSession& session, std::string_view path)
{
    return std::string(strip_trailing_slashes(service_base(session))) + std::string(path);
}

// The answer's "detail" when it is a string, else the given text.
std::string detail_or(json const& answer, std::string_view fallback)
{
    if (answer.is_object())
        if (auto found = answer.find("detail"); found != answer.end() && found->is_string())
            return found->get<std::string>();
    return std::string(fallback);
}

void clear_local_session(config::AppSettings& settings)
{
    settings.device_token.reset();
    settings.refresh_token.reset();
    settings.access_token_expires_at.reset();
    settings.auth_session_expires_at.reset();
    settings.user_email.reset();
    settings.user_id.reset();
    settings.display_name.reset();
    settings.display_name_confirmed_at.reset();
}

// The profile of the stored confirmed display name, for when the service cannot be reached.
std::optional<AccountProfile> cached_account_profile(config::AppSettings const& settings)
{
    if (!settings.display_name || !settings.display_name_confirmed_at)
        return std::nullopt;
    auto name = trim_unicode_whitespace(*settings.display_name);
    if (name.empty() || trim_unicode_whitespace(*settings.display_name_confirmed_at).empty())
        return std::nullopt;
    return AccountProfile{settings.user_id.value_or(""), settings.user_email.value_or(""), std::string(name),
                          *settings.display_name_confirmed_at, std::nullopt, "complete"};
}

// A failed request as the command's fault.
template <class T>
AccountOutcome<T> or_fault(std::expected<T, AccountRequestFailure> result, std::string_view operation,
                           DesktopErrorCode code_for_401_403)
{
    if (!result)
        return std::unexpected(account_failure_to_command_error(std::move(result).error(), operation, code_for_401_403));
    return std::move(*result);
}

// A failed storing step as the command's fault.
template <class T>
AccountOutcome<T> or_fault(Result<T> result, std::string_view operation, DesktopErrorCode fallback)
{
    if (!result)
        return std::unexpected(convert_account_app_error(std::move(result).error(), operation, fallback));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

// Stores the sign-in answer and answers its result, or the storing step's fault.
boost::asio::awaitable<AccountReply> complete_sign_in(CloudSession& session, std::int64_t expiry, json answer,
                                                      std::string_view persist_operation)
{
    auto stored = co_await session.persist_login_session(expiry, answer);
    CO_TRY(or_fault(std::move(stored), persist_operation, DesktopErrorCode::Cloud2102));
    co_return build_sign_in_result(answer);
}

// Caches the confirmed display name (or its absence) in the current record: the session may
// have been renewed during the request, so the snapshot taken before it is stale. When another
// user signed in, or nobody is signed in any more, the answer is not theirs to keep.
boost::asio::awaitable<Result<void>> cache_display_name(CloudSession& session, std::optional<std::string> asked_for_user,
                                                        std::optional<ConfirmedDisplayName> confirmed)
{
    auto record = session.settings().read_app_settings();
    if (record.user_id != asked_for_user)
        co_return Result<void>{};
    if (confirmed) {
        record.display_name = confirmed->display_name;
        record.display_name_confirmed_at = confirmed->confirmed_at;
    } else {
        record.display_name.reset();
        record.display_name_confirmed_at.reset();
    }
    auto saved = co_await session.settings().persist_app_settings(std::move(record));
    CO_TRY(saved);
    co_return Result<void>{};
}

} // namespace

// ---- Sign-in, registration, password reset --------------------------------------------------

boost::asio::awaitable<AccountReply> sign_in_with_password(CloudSession& session, PasswordSignIn request)
{
    auto lifetime = request.remember_session ? default_session_seconds : short_session_seconds;
    std::int64_t expiry = unix_seconds_now() + lifetime;
    json body = {{"email", std::move(request.email)},
                 {"password", std::move(request.password)},
                 {"device_name", device_name_or_default(request.device_name)}};
    auto answered = co_await session.post_account_json(service_base(session) + "/auth/login", std::move(body));
    auto answer = CO_TRY(or_fault(std::move(answered), "auth.login", DesktopErrorCode::Auth1008));
    co_return co_await complete_sign_in(session, expiry, std::move(answer), "auth.login.persist");
}

boost::asio::awaitable<AccountReply> register_with_phone(CloudSession& session, PhoneRegistration request)
{
    json body = {{"email", std::move(request.email)},
                 {"password", std::move(request.password)},
                 {"phone", std::move(request.phone)},
                 {"otp_code", std::move(request.otp_code)},
                 {"challenge_token", std::move(request.challenge_token)},
                 {"device_name", device_name_or_default(request.device_name)}};
    auto answered = co_await session.post_account_json(service_base(session) + "/auth/register", std::move(body));
    auto answer = CO_TRY(or_fault(std::move(answered), "auth.register", DesktopErrorCode::Auth1008));
    co_return co_await complete_sign_in(session, default_session_expiry(), std::move(answer), "auth.register.persist");
}

boost::asio::awaitable<AccountReply> start_email_registration(CloudSession& session, PasswordSignIn request)
{
    json body = {{"email", std::move(request.email)},
                 {"password", std::move(request.password)},
                 {"device_name", device_name_or_default(request.device_name)}};
    auto answered = co_await session.post_account_json(service_base(session) + "/auth/register", std::move(body));
    auto answer = CO_TRY(or_fault(std::move(answered), "auth.emailRegistration.start", DesktopErrorCode::Auth1008));
    // The answer is not a session to keep, whatever it carries.
    co_return ordered_json(detail_or(answer, "verification_email_sent"));
}

boost::asio::awaitable<AccountReply> verify_email_code(CloudSession& session, EmailCodeSignIn request)
{
    auto base = service_base(session);
    json check = {{"email", request.email}, {"code", std::move(request.code)}, {"return_to", "/chat"}};
    auto checked = co_await session.post_account_json(base + "/auth/web/verify-code", std::move(check));
    // A failed code check matters only when the sign-in fails too: a password that already
    // signs in means the account is usable.
    json login = {{"email", std::move(request.email)},
                  {"password", std::move(request.password)},
                  {"device_name", device_name_or_default(request.device_name)}};
    auto answer = co_await session.post_account_json(base + "/auth/login", std::move(login));
    if (!answer) {
        auto failure = checked ? std::move(answer).error() : std::move(checked).error();
        co_return std::unexpected(
            account_failure_to_command_error(std::move(failure), "auth.emailRegistration.verify", DesktopErrorCode::Auth1008));
    }
    co_return co_await complete_sign_in(session, default_session_expiry(), std::move(*answer),
                                        "auth.emailRegistration.persist");
}

boost::asio::awaitable<AccountReply> request_password_reset(CloudSession& session, std::string email)
{
    // Bodies are built before the await: g++ 12 miscompiles braced JSON inside co_await.
    json body = {{"email", std::move(email)}};
    auto answered =
        co_await session.post_account_json(service_base(session) + "/auth/password/reset/request", std::move(body));
    auto answer = CO_TRY(or_fault(std::move(answered), "auth.passwordReset.request", DesktopErrorCode::Auth1008));
    co_return ordered_json(detail_or(answer, "password_reset_email_sent"));
}

// ---- One-time codes and phone sign-in --------------------------------------------------------

boost::asio::awaitable<AccountReply> send_phone_code(CloudSession& session, std::string phone, CodePurpose purpose)
{
    bool phone_sign_in = purpose == CodePurpose::PhoneSignIn;
    std::string_view operation = phone_sign_in ? "auth.phone.sendCode" : "auth.otp.send";
    std::string address =
        phone_sign_in ? service_path(session, "/auth/phone/send-code") : service_base(session) + "/auth/send-otp";
    json body = {{"phone", std::move(phone)}};
    if (phone_sign_in)
        body["client"] = "desktop";
    auto answered = co_await session.post_account_json(std::move(address), std::move(body));
    auto answer = CO_TRY(or_fault(std::move(answered), operation, DesktopErrorCode::Auth1008));
    auto challenge = read_otp_challenge(answer);
    if (!challenge)
        co_return std::unexpected(command_fault(DesktopErrorCode::Cloud2102, operation, "responseSchema"));
    co_return std::move(*challenge);
}

boost::asio::awaitable<bool> verify_phone_code(CloudSession& session, PhoneCode request)
{
    json body = {{"phone", std::move(request.phone)},
                 {"otp_code", std::move(request.otp_code)},
                 {"challenge_token", std::move(request.challenge_token)}};
    auto answer = co_await session.post_account_json(service_base(session) + "/auth/verify-otp", std::move(body));
    if (answer && answer->is_object())
        if (auto found = answer->find("ok"); found != answer->end() && found->is_boolean())
            co_return found->get<bool>();
    co_return false;
}

boost::asio::awaitable<AccountReply> sign_in_with_phone(CloudSession& session, PhoneCode request)
{
    json body = {{"phone", std::move(request.phone)},
                 {"code", std::move(request.otp_code)},
                 {"challenge_token", std::move(request.challenge_token)},
                 {"client", "desktop"}};
    auto answered = co_await session.post_account_json(service_path(session, "/auth/phone/login"), std::move(body));
    auto answer = CO_TRY(or_fault(std::move(answered), "auth.phone.login", DesktopErrorCode::Auth1008));
    co_return co_await complete_sign_in(session, default_session_expiry(), std::move(answer), "auth.phone.login.persist");
}

// ---- Profile, status, sign-out ----------------------------------------------------------------

boost::asio::awaitable<AccountReply> read_profile(CloudSession& session)
{
    constexpr std::string_view operation = "auth.profile.read";
    auto snapshot = session.settings().read_app_settings();
    if (!snapshot.device_token)
        co_return std::unexpected(command_fault(DesktopErrorCode::Auth1005, operation, "localSession"));
    auto address = std::string(strip_trailing_slashes(snapshot.tarvex_proxy_url)) + "/me";
    auto answer = co_await session.authorized_request("GET", std::move(address), std::nullopt);
    if (!answer) {
        auto kind = answer.error().kind;
        if (kind == AccountFailureKind::Network || kind == AccountFailureKind::Timeout)
            if (auto cached = cached_account_profile(session.settings().read_app_settings()))
                co_return account_profile_to_json(*cached);
        co_return std::unexpected(
            account_failure_to_command_error(std::move(answer).error(), operation, DesktopErrorCode::Auth1006));
    }
    auto profile = read_account_profile(*answer);
    if (!profile)
        co_return std::unexpected(command_fault(DesktopErrorCode::Cloud2102, operation, "responseSchema"));
    std::optional<ConfirmedDisplayName> confirmed;
    if (profile->profile_status == "complete") {
        confirmed = confirmed_display_name(*profile);
        if (!confirmed)
            co_return std::unexpected(command_fault(DesktopErrorCode::Cloud2102, operation, "confirmedProfileSchema"));
    }
    auto cached = co_await cache_display_name(session, snapshot.user_id, std::move(confirmed));
    CO_TRY(or_fault(std::move(cached), "auth.profile.cache", DesktopErrorCode::Storage4103));
    co_return account_profile_to_json(*profile);
}

boost::asio::awaitable<AccountReply> update_display_name(CloudSession& session, std::string display_name)
{
    constexpr std::string_view operation = "auth.profile.update";
    auto name = normalize_display_name(display_name);
    if (!name)
        co_return std::unexpected(command_fault(DesktopErrorCode::Core9001, operation, "displayNameValidation"));
    auto snapshot = session.settings().read_app_settings();
    if (!snapshot.device_token)
        co_return std::unexpected(command_fault(DesktopErrorCode::Auth1005, operation, "localSession"));
    auto address = std::string(strip_trailing_slashes(snapshot.tarvex_proxy_url)) + "/me/profile";
    json body = {{"display_name", *name}};
    auto answered = co_await session.authorized_request("PUT", std::move(address), std::move(body));
    auto answer = CO_TRY(or_fault(std::move(answered), operation, DesktopErrorCode::Auth1006));
    auto profile = read_account_profile(answer);
    if (!profile)
        co_return std::unexpected(command_fault(DesktopErrorCode::Cloud2102, operation, "responseSchema"));
    auto confirmed = confirmed_display_name(*profile);
    if (!confirmed)
        co_return std::unexpected(command_fault(DesktopErrorCode::Cloud2102, operation, "confirmedProfileSchema"));
    auto cached = co_await cache_display_name(session, snapshot.user_id, std::move(confirmed));
    CO_TRY(or_fault(std::move(cached), "auth.profile.cache", DesktopErrorCode::Storage4103));
    co_return account_profile_to_json(*profile);
}

boost::asio::awaitable<AccountReply> sign_in_status(CloudSession& session)
{
    auto& settings = session.settings();
    auto snapshot = settings.read_app_settings();
    auto now = unix_seconds_now();

    bool expired = snapshot.auth_session_expires_at && *snapshot.auth_session_expires_at <= now;
    if (expired) {
        auto cleared = snapshot;
        clear_local_session(cleared);
        auto saved = co_await settings.persist_app_settings(std::move(cleared));
        CO_TRY(or_fault(std::move(saved), "auth.status.clearExpired", DesktopErrorCode::Storage4103));
    }
    bool authenticated = !expired && snapshot.device_token &&
                         (snapshot.refresh_token ||
                          (snapshot.access_token_expires_at && *snapshot.access_token_expires_at > now - 60));
    if (authenticated && !snapshot.onboarding_completed) {
        auto updated = snapshot;
        updated.onboarding_completed = true;
        auto saved = co_await settings.persist_app_settings(std::move(updated));
        CO_TRY(or_fault(std::move(saved), "auth.status.persistOnboarding", DesktopErrorCode::Storage4103));
    }
    ordered_json status = ordered_json::object();
    status["is_authenticated"] = authenticated;
    status["onboarding_completed"] = snapshot.onboarding_completed || authenticated;
    status["post_signup_onboarding_required"] = snapshot.post_signup_onboarding_required;
    status["post_signup_onboarding_completed"] = snapshot.post_signup_onboarding_completed;
    status["user_email"] = authenticated ? text_or_null<ordered_json>(snapshot.user_email) : nullptr;
    status["user_id"] = authenticated ? text_or_null<ordered_json>(snapshot.user_id) : nullptr;
    status["display_name"] = authenticated ? text_or_null<ordered_json>(snapshot.display_name) : nullptr;
    status["display_name_confirmed_at"] = authenticated ? text_or_null<ordered_json>(snapshot.display_name_confirmed_at) : nullptr;
    bool complete = authenticated && snapshot.display_name && snapshot.display_name_confirmed_at;
    status["profile_status"] = complete ? "complete" : "needs_display_name";
    co_return status;
}

boost::asio::awaitable<AccountOutcome<void>> sign_out(CloudSession& session)
{
    auto& settings = session.settings();
    auto snapshot = settings.read_app_settings();
    if (snapshot.device_token)
        co_await session.send_logout_notice(snapshot.tarvex_proxy_url + "/auth/logout", *snapshot.device_token);
    // Read again: a renewal may have landed while the notice was under way.
    auto cleared = settings.read_app_settings();
    clear_local_session(cleared);
    auto saved = co_await settings.persist_app_settings(std::move(cleared));
    CO_TRY(or_fault(std::move(saved), "auth.logout.persist", DesktopErrorCode::Storage4103));
    co_return AccountOutcome<void>{};
}

boost::asio::awaitable<Result<void>> complete_onboarding(CloudSession& session)
{
    auto& settings = session.settings();
    auto snapshot = settings.read_app_settings();
    if (snapshot.onboarding_completed)
        co_return Result<void>{};
    snapshot.onboarding_completed = true;
    auto saved = co_await settings.persist_app_settings(std::move(snapshot));
    CO_TRY(saved);
    co_return Result<void>{};
}

boost::asio::awaitable<Result<ordered_json>> read_referral_overview(CloudSession& session)
{
    auto snapshot = session.settings().read_app_settings();
    if (!snapshot.device_token)
        co_return std::unexpected(AppError::other("当前未登录，无法读取邀请信息"));
    auto answer = co_await session.authorized_request("GET", snapshot.tarvex_proxy_url + "/referrals/me", std::nullopt);
    if (!answer)
        co_return std::unexpected(std::move(answer).error().error);
    auto overview = read_record(*answer, referral_overview_shape());
    if (!overview)
        co_return std::unexpected(AppError::other("解析邀请信息失败: " + record_failure_text(overview.error())));
    co_return std::move(*overview);
}

// ---- The remembered password of the sign-in form ------------------------------------------------

// The credential-store calls block: they run on the blocking pool. Closures capture the
// caller's locals by reference (g++ 12 destroys by-value captures of a closure built inside
// co_await twice); the locals outlive the await.

boost::asio::awaitable<std::optional<std::string>> remembered_password(CloudSession& session, std::string email)
{
    auto account = remembered_password_account(email);
    if (!account)
        co_return std::nullopt;
    auto& credentials = session.credentials();
    auto password = co_await run_blocking(session.runtime(), [&credentials, &account] {
        return read_remembered_password(credentials, *account);
    });
    co_return password;
}

boost::asio::awaitable<Result<void>> remember_password(CloudSession& session, std::string email, std::string password)
{
    auto account = remembered_password_account(email);
    if (!account)
        co_return Result<void>{};
    auto& credentials = session.credentials();
    auto written = co_await run_blocking(session.runtime(),
                                         [&credentials, &account, &password]() -> Result<void> {
                                             if (password.empty()) {
                                                 delete_remembered_password(credentials, *account);
                                                 return {};
                                             }
                                             return write_remembered_password(credentials, *account, password);
                                         });
    if (!written)
        co_return std::unexpected(AppError::other("保存登录密码失败: " + remembered_password_failure_text(written.error())));
    co_return Result<void>{};
}

boost::asio::awaitable<void> forget_password(CloudSession& session, std::string email)
{
    auto account = remembered_password_account(email);
    if (!account)
        co_return;
    auto& credentials = session.credentials();
    co_await run_blocking(session.runtime(), [&credentials, &account] { delete_remembered_password(credentials, *account); });
}

} // namespace tarvex::auth
