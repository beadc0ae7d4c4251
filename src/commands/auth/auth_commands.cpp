/*
 * Answers the account commands: sign-in, registration, one-time codes, profile, status, logout,
 * referrals and the remembered password. A typical handler checks its "req" argument against a
 * record shape, looks up the cloud session, takes the service address from the settings, sends the
 * request and turns the answer into JSON or a client fault. Password, registration and phone
 * sign-ins end in one shared step that stores the session before answering. The settings are
 * shared state that may change during an await, so code that writes them afterwards reads them
 * afresh. The table at the end ties command names to handlers.
 */
#include "commands/auth/auth_commands.hpp"

#include <array>

#include "auth/account.hpp"
#include "auth/cloud_session.hpp"
#include "auth/remembered_password.hpp"
#include "config/settings.hpp"
#include "config/settings_store.hpp"
#include "core/fault.hpp"
#include "core/async.hpp"
#include "core/text.hpp"

namespace tarvex::commands {

namespace {

namespace asio = boost::asio;
using app::CommandContext;
using app::CommandOutcome;
using auth::FieldSpec;
using auth::FieldType;
using auth::RecordShape;
using nlohmann::json;
using nlohmann::ordered_json;

// ---- Argument records ------------------------------------------------------------------------

constexpr FieldSpec login_fields[] = {{"email", FieldType::Text},
                                      {"password", FieldType::Text},
                                      {"device_name", FieldType::OptionalText},
                                      {"remember_session", FieldType::OptionalBoolean}};
// In each request shape here the last number equals the count of fields that are not optional, and
// those stand first in the list: 2 for email and password, ahead of device_name and
// remember_session. Keep order and number in step when a field is added.
constexpr RecordShape login_request{"LoginRequest", login_fields, 2};

constexpr FieldSpec register_fields[] = {{"email", FieldType::Text},    {"password", FieldType::Text},
                                         {"phone", FieldType::Text},    {"otp_code", FieldType::Text},
                                         {"challenge_token", FieldType::Text}, {"device_name", FieldType::OptionalText}};
constexpr RecordShape register_request{"RegisterRequest", register_fields, 5};

constexpr FieldSpec send_otp_fields[] = {{"phone", FieldType::Text}};
constexpr RecordShape send_otp_request{"SendOtpRequest", send_otp_fields, 1};

constexpr FieldSpec verify_otp_fields[] = {
    {"phone", FieldType::Text}, {"otp_code", FieldType::Text}, {"challenge_token", FieldType::Text}};
// Used by two commands, the code check and the phone sign-in, so a change to these fields reaches
// both.
constexpr RecordShape verify_otp_request{"VerifyOtpRequest", verify_otp_fields, 3};

constexpr FieldSpec email_register_fields[] = {
    {"email", FieldType::Text}, {"password", FieldType::Text}, {"device_name", FieldType::OptionalText}};
constexpr RecordShape email_register_request{"EmailRegisterRequest", email_register_fields, 2};

constexpr FieldSpec email_verify_fields[] = {{"email", FieldType::Text},
                                             {"password", FieldType::Text},
                                             {"code", FieldType::Text},
                                             {"device_name", FieldType::OptionalText}};
constexpr RecordShape email_verify_request{"EmailVerifyCodeRequest", email_verify_fields, 3};

// One field list behind two shapes: a field added here would be asked for by the password reset
// and also by reading and clearing a remembered password.
constexpr FieldSpec email_fields[] = {{"email", FieldType::Text}};
constexpr RecordShape password_reset_request{"PasswordResetRequest", email_fields, 1};
constexpr RecordShape remembered_request{"RememberedLoginPasswordRequest", email_fields, 1};

constexpr FieldSpec save_remembered_fields[] = {{"email", FieldType::Text}, {"password", FieldType::Text}};
constexpr RecordShape save_remembered_request{"SaveRememberedLoginPasswordRequest", save_remembered_fields, 2};

constexpr FieldSpec display_name_fields[] = {{"display_name", FieldType::Text}};
constexpr RecordShape display_name_request{"UpdateDisplayNameRequest", display_name_fields, 1};

// Two failures are possible: the argument cannot be had as JSON, whose error is passed on as it
// is, or the record does not fit the shape, which is worded with the argument's and the command's
// name. Both leave in the type a handler returns as its own error, so handlers forward them
// unchanged.
std::expected<ordered_json, ordered_json> read_req(CommandContext& context, RecordShape const& shape)
{
    auto value = context.arg<json>("req");
    if (!value)
        return std::unexpected(std::move(value).error());
    auto record = auth::read_record(*value, shape);
    if (!record)
        return std::unexpected(ordered_json(app::invalid_args_text("req", context.command(), auth::record_failure_text(record.error()))));
    return std::move(*record);
}

// at() throws on a missing key and get() on a value that is not a string, so call this only for
// fields the shape lists as Text. Optional fields need their own handling, as in device_name_of.
std::string text_of(ordered_json const& record, char const* key) { return record.at(key).get<std::string>(); }

// at() throws on a missing key, so the shape must list device_name and the record must hold the
// key even when the caller gave no name. Any value that is not a string yields the default name;
// an empty string is sent on as it is.
std::string device_name_of(ordered_json const& record)
{
    auto const& name = record.at("device_name");
    return name.is_string() ? name.get<std::string>() : std::string(auth::default_device_name);
}

// A failed look-up becomes an error text here, so a handler that got a value can dereference it
// without another test. The handler keeps the shared pointer in its frame, which keeps the session
// alive across its awaits.
std::expected<std::shared_ptr<auth::CloudSession>, ordered_json> session_of(CommandContext& context)
{
    auto session = auth::cloud_session_for(context.app());
    if (!session)
        return std::unexpected(ordered_json(app::unregistered_state_text("cfg", context.command())));
    return session;
}

// The answer's "detail" when it is a string, else the given text.
std::string detail_or(json const& answer, std::string_view fallback)
{
    // The answer may be any JSON: an array, or an object such as {"detail": 5}, gives the
    // fallback. An empty "detail" string counts as a string and is returned.
    if (answer.is_object())
        if (auto found = answer.find("detail"); found != answer.end() && found->is_string())
            return found->get<std::string>();
    return std::string(fallback);
}

// Drops the tokens, their expiry times and the user's identity, and leaves the service address and
// the onboarding flags alone. It changes only the record it is given; the caller has to persist
// it. Logout and the expiry path of the status check both use it, so a new setting that belongs to
// the signed-in user has to be reset here.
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
std::optional<auth::AccountProfile> cached_account_profile(config::AppSettings const& settings)
{
    // Name and confirmation time count only as a pair, and a blank one counts as missing.
    if (!settings.display_name || !settings.display_name_confirmed_at)
        return std::nullopt;
    auto name = trim_unicode_whitespace(*settings.display_name);
    if (name.empty() || trim_unicode_whitespace(*settings.display_name_confirmed_at).empty())
        return std::nullopt;
    // The name goes out trimmed, the time as stored. A missing user id or e-mail becomes empty
    // text and does not stop the profile. The status can be fixed as "complete" because a
    // confirmed name was required above.
    return auth::AccountProfile{settings.user_id.value_or(""), settings.user_email.value_or(""), std::string(name),
                                *settings.display_name_confirmed_at, std::nullopt, "complete"};
}

CommandOutcome fault(ClientFaultV1 const& value) { return app::fault_outcome(value); }

// Stores the sign-in answer and answers its result, or the storing step's fault.
asio::awaitable<CommandOutcome> complete_sign_in(auth::CloudSession& session, std::int64_t expiry, json answer,
                                                 std::string_view persist_operation)
{
    // Storing comes before answering, so that a caller told of a sign-in finds the session in the
    // settings; if storing fails the command fails, although the service accepted the sign-in. The
    // answer is not moved, since the result is built from it afterwards. The session is only a
    // reference here: the awaiting handler holds the shared pointer.
    auto stored = co_await session.persist_login_session(expiry, answer);
    if (!stored)
        co_return fault(convert_account_app_error(std::move(stored).error(), persist_operation, DesktopErrorCode::Cloud2102));
    co_return auth::build_sign_in_result(answer);
}

// ---- Sign-in with e-mail and password ---------------------------------------------------------

asio::awaitable<CommandOutcome> handle_auth_login(CommandContext& context)
{
    auto req = read_req(context, login_request);
    if (!req)
        co_return std::unexpected(std::move(req).error());
    auto session = session_of(context);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    auto snapshot = (*session)->settings().read_app_settings();
    // Only an explicit false asks for the short session; a missing, null or otherwise typed value
    // counts as true. On this non-const record operator[] adds a null for a missing key and does
    // not throw.
    bool remember = !(*req)["remember_session"].is_boolean() || (*req)["remember_session"].get<bool>();
    // The expiry is worked out before the request is sent, so the time the service takes to answer
    // is already part of the session's length.
    std::int64_t expiry = auth::unix_now() + (remember ? auth::default_session_seconds : auth::short_session_seconds);
    json body = {{"email", text_of(*req, "email")}, {"password", text_of(*req, "password")}, {"device_name", device_name_of(*req)}};
    auto answer = co_await (*session)->post_account_json(snapshot.tarvex_proxy_url + "/auth/login", std::move(body));
    if (!answer)
        co_return fault(auth::account_failure_to_command_error(std::move(answer).error(), "auth.login", DesktopErrorCode::Auth1008));
    co_return co_await complete_sign_in(**session, expiry, std::move(*answer), "auth.login.persist");
}

asio::awaitable<CommandOutcome> handle_auth_register(CommandContext& context)
{
    auto req = read_req(context, register_request);
    if (!req)
        co_return std::unexpected(std::move(req).error());
    auto session = session_of(context);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    auto snapshot = (*session)->settings().read_app_settings();
    // All six fields go out, with the default name standing in for a missing device name. The
    // e-mail registration below posts to the same path without phone, code and challenge.
    json body = {{"email", text_of(*req, "email")},       {"password", text_of(*req, "password")},
                 {"phone", text_of(*req, "phone")},       {"otp_code", text_of(*req, "otp_code")},
                 {"challenge_token", text_of(*req, "challenge_token")}, {"device_name", device_name_of(*req)}};
    auto answer = co_await (*session)->post_account_json(snapshot.tarvex_proxy_url + "/auth/register", std::move(body));
    if (!answer)
        co_return fault(auth::account_failure_to_command_error(std::move(answer).error(), "auth.register", DesktopErrorCode::Auth1008));
    // This request has no remember_session choice, so the default length applies, counted from
    // after the answer, as in the other sign-ins without that choice.
    co_return co_await complete_sign_in(**session, auth::default_session_expiry(), std::move(*answer), "auth.register.persist");
}

// ---- E-mail registration and password reset ---------------------------------------------------

asio::awaitable<CommandOutcome> handle_auth_start_email_registration(CommandContext& context)
{
    auto req = read_req(context, email_register_request);
    if (!req)
        co_return std::unexpected(std::move(req).error());
    auto session = session_of(context);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    auto snapshot = (*session)->settings().read_app_settings();
    // The password is sent here and not kept by this handler. The verify command therefore asks
    // for it again, since it needs it to sign in.
    json body = {{"email", text_of(*req, "email")}, {"password", text_of(*req, "password")}, {"device_name", device_name_of(*req)}};
    auto answer = co_await (*session)->post_account_json(snapshot.tarvex_proxy_url + "/auth/register", std::move(body));
    if (!answer)
        co_return fault(auth::account_failure_to_command_error(std::move(answer).error(), "auth.emailRegistration.start",
                                                               DesktopErrorCode::Auth1008));
    // The answer is not a session to keep, whatever it carries.
    co_return ordered_json(detail_or(*answer, "verification_email_sent"));
}

asio::awaitable<CommandOutcome> handle_auth_verify_email_code(CommandContext& context)
{
    auto req = read_req(context, email_verify_request);
    if (!req)
        co_return std::unexpected(std::move(req).error());
    auto session = session_of(context);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    auto snapshot = (*session)->settings().read_app_settings();
    // Two requests follow, the code check and then an ordinary sign-in. The second is sent
    // whatever the first gave, but only after it has finished, so that a code accepted by the
    // first can count for the second.
    json check = {{"email", text_of(*req, "email")}, {"code", text_of(*req, "code")}, {"return_to", "/chat"}};
    auto checked = co_await (*session)->post_account_json(snapshot.tarvex_proxy_url + "/auth/web/verify-code", std::move(check));
    // A failed code check matters only when the sign-in fails too: a password that already
    // signs in means the account is usable.
    json login = {{"email", text_of(*req, "email")}, {"password", text_of(*req, "password")}, {"device_name", device_name_of(*req)}};
    auto answer = co_await (*session)->post_account_json(snapshot.tarvex_proxy_url + "/auth/login", std::move(login));
    if (!answer) {
        // If both requests failed, the code check's error is reported, as it came first; if only
        // the sign-in failed, its own is. error() on checked is reached only when checked holds no
        // value, as std::expected requires.
        auto failure = checked ? std::move(answer).error() : std::move(checked).error();
        co_return fault(auth::account_failure_to_command_error(std::move(failure), "auth.emailRegistration.verify",
                                                               DesktopErrorCode::Auth1008));
    }
    co_return co_await complete_sign_in(**session, auth::default_session_expiry(), std::move(*answer),
                                        "auth.emailRegistration.persist");
}

asio::awaitable<CommandOutcome> handle_auth_request_password_reset(CommandContext& context)
{
    auto req = read_req(context, password_reset_request);
    if (!req)
        co_return std::unexpected(std::move(req).error());
    auto session = session_of(context);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    // Only the service address is used from the settings. The handler asks for no token and
    // changes nothing stored, so it works the same signed in or out.
    auto snapshot = (*session)->settings().read_app_settings();
    // Bodies are built before the await: g++ 12 miscompiles braced JSON inside co_await.
    json body = {{"email", text_of(*req, "email")}};
    auto answer = co_await (*session)->post_account_json(snapshot.tarvex_proxy_url + "/auth/password/reset/request",
                                                         std::move(body));
    if (!answer)
        co_return fault(auth::account_failure_to_command_error(std::move(answer).error(), "auth.passwordReset.request",
                                                               DesktopErrorCode::Auth1008));
    co_return ordered_json(detail_or(*answer, "password_reset_email_sent"));
}

// ---- One-time codes and phone sign-in -----------------------------------------------------------

asio::awaitable<CommandOutcome> send_code(CommandContext& context, std::string_view operation, bool phone_sign_in)
{
    // Serves both code commands. The flag picks the address and the extra body field, and the
    // operation names the command in faults. The operation is a view held across awaits, so it
    // must point to text that outlives the call, as the wrappers' literals do.
    auto req = read_req(context, send_otp_request);
    if (!req)
        co_return std::unexpected(std::move(req).error());
    auto session = session_of(context);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    auto base = (*session)->settings().read_app_settings().tarvex_proxy_url;
    // The phone sign-in address is built from a base without trailing slashes, so a stored base
    // that ends in "/" still gives a single slash before "auth".
    std::string address = phone_sign_in ? std::string(auth::strip_trailing_slashes(base)) + "/auth/phone/send-code"
                                        : base + "/auth/send-otp";
    json body = {{"phone", text_of(*req, "phone")}};
    if (phone_sign_in)
        body["client"] = "desktop";
    auto answer = co_await (*session)->post_account_json(std::move(address), std::move(body));
    if (!answer)
        co_return fault(auth::account_failure_to_command_error(std::move(answer).error(), operation, DesktopErrorCode::Auth1008));
    // An accepted request whose answer holds no readable challenge is still a fault: the commands
    // that use the code require a challenge_token, so the user could not go on.
    auto challenge = auth::read_otp_challenge(*answer);
    if (!challenge)
        co_return fault(command_fault(DesktopErrorCode::Cloud2102, operation, "responseSchema"));
    co_return std::move(*challenge);
}

// With false the body is the phone number alone; the phone sign-in variant below adds the "client"
// field and uses its own path.
asio::awaitable<CommandOutcome> handle_auth_send_otp(CommandContext& context)
{
    co_return co_await send_code(context, "auth.otp.send", false);
}

asio::awaitable<CommandOutcome> handle_auth_phone_send_code(CommandContext& context)
{
    co_return co_await send_code(context, "auth.phone.sendCode", true);
}

asio::awaitable<CommandOutcome> handle_auth_verify_otp(CommandContext& context)
{
    auto req = read_req(context, verify_otp_request);
    if (!req)
        co_return std::unexpected(std::move(req).error());
    auto session = session_of(context);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    auto snapshot = (*session)->settings().read_app_settings();
    json body = {{"phone", text_of(*req, "phone")},
                 {"otp_code", text_of(*req, "otp_code")},
                 {"challenge_token", text_of(*req, "challenge_token")}};
    auto answer = co_await (*session)->post_account_json(snapshot.tarvex_proxy_url + "/auth/verify-otp", std::move(body));
    // Starts as false and turns true only on a boolean "ok" of true. A network failure, a refusal
    // and an answer of another form are all answered with false and not with a fault, so false
    // means "not confirmed" and not necessarily "wrong code". Bad arguments and a missing session
    // still end in an error above.
    bool ok = false;
    if (answer && answer->is_object())
        if (auto found = answer->find("ok"); found != answer->end() && found->is_boolean())
            ok = found->get<bool>();
    co_return ordered_json(ok);
}

asio::awaitable<CommandOutcome> handle_auth_phone_login(CommandContext& context)
{
    auto req = read_req(context, verify_otp_request);
    if (!req)
        co_return std::unexpected(std::move(req).error());
    auto session = session_of(context);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    auto base = (*session)->settings().read_app_settings().tarvex_proxy_url;
    // The argument otp_code goes out as "code" here, while the code check sends it as "otp_code".
    // "client" has the same value as in the request that sent the code.
    json body = {{"phone", text_of(*req, "phone")},
                 {"code", text_of(*req, "otp_code")},
                 {"challenge_token", text_of(*req, "challenge_token")},
                 {"client", "desktop"}};
    auto answer = co_await (*session)->post_account_json(std::string(auth::strip_trailing_slashes(base)) + "/auth/phone/login",
                                                         std::move(body));
    if (!answer)
        co_return fault(auth::account_failure_to_command_error(std::move(answer).error(), "auth.phone.login", DesktopErrorCode::Auth1008));
    co_return co_await complete_sign_in(**session, auth::default_session_expiry(), std::move(*answer), "auth.phone.login.persist");
}

// ---- Browser sign-in ------------------------------------------------------------------------------

asio::awaitable<CommandOutcome> handle_auth_google_login(CommandContext& context)
{
    auto session = session_of(context);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    // The browser flow runs inside the session object, which gets the application's opener. Its
    // error is already a client fault, so it skips the mapping that account failures need, and its
    // outcome is answered as it comes, without complete_sign_in.
    auto outcome = co_await (*session)->google_login(context.app().opener());
    if (!outcome)
        co_return fault(outcome.error());
    co_return std::move(*outcome);
}

asio::awaitable<CommandOutcome> handle_auth_wechat_login(CommandContext& context)
{
    auto session = session_of(context);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    // Handled as the Google sign-in is: no arguments are read, and the outcome or the fault is
    // passed on unchanged.
    auto outcome = co_await (*session)->wechat_login(context.app().opener());
    if (!outcome)
        co_return fault(outcome.error());
    co_return std::move(*outcome);
}

// ---- Profile ------------------------------------------------------------------------------------

// Caches the confirmed display name (or its absence) in the current record: the session may
// have been renewed during the request, so the snapshot taken before it is stale. When another
// user signed in, or nobody is signed in any more, the answer is not theirs to keep.
asio::awaitable<Result<void>> cache_display_name(auth::CloudSession& session, std::optional<std::string> asked_for_user,
                                                 std::optional<auth::ConfirmedDisplayName> confirmed)
{
    auto record = session.settings().read_app_settings();
    // The ids are compared as optionals, so two missing ids count as equal. Skipping the write is
    // reported as success, because the caller's profile answer is still valid.
    if (record.user_id != asked_for_user)
        co_return Result<void>{};
    if (confirmed) {
        // Name and time are set or reset together: the cached profile and the status check both
        // require the pair.
        record.display_name = confirmed->display_name;
        record.display_name_confirmed_at = confirmed->confirmed_at;
    } else {
        record.display_name.reset();
        record.display_name_confirmed_at.reset();
    }
    // The whole record is written, not just the two fields. No await lies between reading it above
    // and handing it over here; one placed there could let a renewal slip in and be overwritten
    // with older tokens.
    auto saved = co_await session.settings().persist_app_settings(std::move(record));
    if (!saved)
        co_return std::unexpected(std::move(saved).error());
    co_return Result<void>{};
}

asio::awaitable<CommandOutcome> handle_auth_get_profile(CommandContext& context)
{
    constexpr std::string_view operation = "auth.profile.read";
    auto session = session_of(context);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    // This snapshot gives the token test and the address, and its user_id later tells
    // cache_display_name whom the request was made for.
    auto snapshot = (*session)->settings().read_app_settings();
    // Without a token no request is made. The fault names the local session as its source, which
    // sets it apart from a refusal by the service.
    if (!snapshot.device_token)
        co_return fault(command_fault(DesktopErrorCode::Auth1005, operation, "localSession"));
    auto address = std::string(auth::strip_trailing_slashes(snapshot.tarvex_proxy_url)) + "/me";
    auto answer = co_await (*session)->authorized_request("GET", std::move(address), std::nullopt);
    if (!answer) {
        // The kind is read first, because the error is moved into the fault further down.
        auto kind = answer.error().kind;
        // The cached name stands in only when the service could not be reached. Other failures,
        // such as a rejected sign-in, must reach the caller and not be covered by old data. The
        // settings are read again because the request may have outlived the snapshot.
        if (kind == auth::AccountFailureKind::Network || kind == auth::AccountFailureKind::Timeout)
            if (auto cached = cached_account_profile((*session)->settings().read_app_settings()))
                co_return auth::account_profile_to_json(*cached);
        co_return fault(auth::account_failure_to_command_error(std::move(answer).error(), operation, DesktopErrorCode::Auth1006));
    }
    auto profile = auth::read_account_profile(*answer);
    if (!profile)
        co_return fault(command_fault(DesktopErrorCode::Cloud2102, operation, "responseSchema"));
    // Left empty for a profile that is not complete, which makes cache_display_name delete a name
    // cached earlier. A profile that calls itself complete but yields no confirmed name is refused
    // as a schema fault, so such an answer cannot wipe the cached name.
    std::optional<auth::ConfirmedDisplayName> confirmed;
    if (profile->profile_status == "complete") {
        confirmed = auth::confirmed_display_name(*profile);
        if (!confirmed)
            co_return fault(command_fault(DesktopErrorCode::Cloud2102, operation, "confirmedProfileSchema"));
    }
    // Runs before the answer, so a failure to store fails the command even though the profile was
    // read. The mismatch case inside returns success, and the profile is then answered without
    // being cached.
    auto cached = co_await cache_display_name(**session, snapshot.user_id, std::move(confirmed));
    if (!cached)
        co_return fault(convert_account_app_error(std::move(cached).error(), "auth.profile.cache", DesktopErrorCode::Storage4103));
    co_return auth::account_profile_to_json(*profile);
}

asio::awaitable<CommandOutcome> handle_auth_update_profile(CommandContext& context)
{
    constexpr std::string_view operation = "auth.profile.update";
    auto req = read_req(context, display_name_request);
    if (!req)
        co_return std::unexpected(std::move(req).error());
    // The name is checked before the session and the token, so an unusable name is reported as
    // such even when nobody is signed in, and no request is spent on it.
    auto name = auth::normalize_display_name(text_of(*req, "display_name"));
    if (!name)
        co_return fault(command_fault(DesktopErrorCode::Core9001, operation, "displayNameValidation"));
    auto session = session_of(context);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    auto snapshot = (*session)->settings().read_app_settings();
    if (!snapshot.device_token)
        co_return fault(command_fault(DesktopErrorCode::Auth1005, operation, "localSession"));
    auto address = std::string(auth::strip_trailing_slashes(snapshot.tarvex_proxy_url)) + "/me/profile";
    // The normalized name is sent, not the text as typed.
    json body = {{"display_name", *name}};
    auto answer = co_await (*session)->authorized_request("PUT", std::move(address), std::move(body));
    if (!answer)
        co_return fault(auth::account_failure_to_command_error(std::move(answer).error(), operation, DesktopErrorCode::Auth1006));
    auto profile = auth::read_account_profile(*answer);
    if (!profile)
        co_return fault(command_fault(DesktopErrorCode::Cloud2102, operation, "responseSchema"));
    // Unlike the profile read, this asks for a confirmed name whatever profile_status says: after
    // an accepted update the service has to return one, and an answer without it is a schema
    // fault.
    auto confirmed = auth::confirmed_display_name(*profile);
    if (!confirmed)
        co_return fault(command_fault(DesktopErrorCode::Cloud2102, operation, "confirmedProfileSchema"));
    auto cached = co_await cache_display_name(**session, snapshot.user_id, std::move(confirmed));
    if (!cached)
        co_return fault(convert_account_app_error(std::move(cached).error(), "auth.profile.cache", DesktopErrorCode::Storage4103));
    // Answers the profile as the service returned it, not the name that was sent, so the caller
    // sees what the service holds.
    co_return auth::account_profile_to_json(*profile);
}

// ---- Status, logout and onboarding --------------------------------------------------------------

ordered_json text_or_null(std::optional<std::string> const& value)
{
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Decides from the local record alone, without asking the service. The answer comes from the first
// snapshot, while the two possible writes work on copies of it. At most one of them runs, because
// an expired session is never authenticated.
asio::awaitable<CommandOutcome> handle_check_auth_status(CommandContext& context)
{
    auto session = session_of(context);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    auto& settings = (*session)->settings();
    auto snapshot = settings.read_app_settings();
    auto now = auth::unix_now();

    ordered_json status = ordered_json::object();
    // A session that ends exactly now counts as expired. A record without an end time is never
    // expired by this test.
    bool expired = snapshot.auth_session_expires_at && *snapshot.auth_session_expires_at <= now;
    if (expired) {
        // The copy is cleared and stored while the snapshot keeps the old values, which the lines
        // below still read for the onboarding flags.
        auto cleared = snapshot;
        clear_local_session(cleared);
        auto saved = co_await settings.persist_app_settings(std::move(cleared));
        if (!saved)
            co_return fault(convert_account_app_error(std::move(saved).error(), "auth.status.clearExpired",
                                                      DesktopErrorCode::Storage4103));
    }
    // The device token alone is not enough. With a refresh token the access token may be out of
    // date; without one it may have run out less than 60 seconds ago: with now at 1000, an expiry
    // of 941 passes and 940 does not. Neither a refresh token nor an expiry time means not signed
    // in.
    bool authenticated = !expired && snapshot.device_token &&
                         (snapshot.refresh_token ||
                          (snapshot.access_token_expires_at && *snapshot.access_token_expires_at > now - 60));
    // Being signed in counts as having finished onboarding. Storing the flag keeps it true after a
    // later logout, and the test on the snapshot avoids a write on each status check.
    if (authenticated && !snapshot.onboarding_completed) {
        auto updated = snapshot;
        updated.onboarding_completed = true;
        auto saved = co_await settings.persist_app_settings(std::move(updated));
        if (!saved)
            co_return fault(convert_account_app_error(std::move(saved).error(), "auth.status.persistOnboarding",
                                                      DesktopErrorCode::Storage4103));
    }
    status["is_authenticated"] = authenticated;
    // The snapshot predates the write above, so authenticated is added here to give the value just
    // stored.
    status["onboarding_completed"] = snapshot.onboarding_completed || authenticated;
    status["post_signup_onboarding_required"] = snapshot.post_signup_onboarding_required;
    status["post_signup_onboarding_completed"] = snapshot.post_signup_onboarding_completed;
    // After an expiry the snapshot still holds the former user's data, so each of these four
    // fields depends on authenticated and is null otherwise.
    status["user_email"] = authenticated ? text_or_null(snapshot.user_email) : nullptr;
    status["user_id"] = authenticated ? text_or_null(snapshot.user_id) : nullptr;
    status["display_name"] = authenticated ? text_or_null(snapshot.display_name) : nullptr;
    status["display_name_confirmed_at"] = authenticated ? text_or_null(snapshot.display_name_confirmed_at) : nullptr;
    // "needs_display_name" is also the answer when nobody is signed in, so read it together with
    // is_authenticated.
    bool complete = authenticated && snapshot.display_name && snapshot.display_name_confirmed_at;
    status["profile_status"] = complete ? "complete" : "needs_display_name";
    co_return status;
}

asio::awaitable<CommandOutcome> handle_auth_logout(CommandContext& context)
{
    auto session = session_of(context);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    auto& settings = (*session)->settings();
    auto snapshot = settings.read_app_settings();
    // Only a stored token can be announced as ended; without one the local record is cleared all
    // the same. Nothing the notice might report is used, so signing out locally does not depend on
    // the service's reply.
    if (snapshot.device_token)
        co_await (*session)->send_logout_notice(snapshot.tarvex_proxy_url + "/auth/logout", *snapshot.device_token);
    // Read again: a renewal may have landed while the notice was under way.
    auto cleared = settings.read_app_settings();
    // The onboarding flags survive, so they keep their values for the next sign-in.
    clear_local_session(cleared);
    auto saved = co_await settings.persist_app_settings(std::move(cleared));
    if (!saved)
        co_return fault(convert_account_app_error(std::move(saved).error(), "auth.logout.persist", DesktopErrorCode::Storage4103));
    co_return ordered_json(nullptr);
}

asio::awaitable<CommandOutcome> handle_mark_onboarding_completed(CommandContext& context)
{
    auto session = session_of(context);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    auto& settings = (*session)->settings();
    auto snapshot = settings.read_app_settings();
    // A flag that is already set is answered without a write, so repeated calls cost only a read.
    if (snapshot.onboarding_completed)
        co_return ordered_json(nullptr);
    snapshot.onboarding_completed = true;
    auto saved = co_await settings.persist_app_settings(std::move(snapshot));
    // This command reports a failure as plain text, not as a client fault like the sign-in and
    // profile commands; the caller has to expect that form.
    if (!saved)
        co_return app::text_outcome(format_app_error(saved.error()));
    co_return ordered_json(nullptr);
}

// ---- Referrals ----------------------------------------------------------------------------------

asio::awaitable<CommandOutcome> handle_referrals_get_me(CommandContext& context)
{
    auto session = session_of(context);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    auto snapshot = (*session)->settings().read_app_settings();
    // Failures in this handler are answered as texts to show, from the missing sign-in to an
    // answer that cannot be read.
    if (!snapshot.device_token)
        co_return app::text_outcome("当前未登录，无法读取邀请信息");
    auto answer = co_await (*session)->authorized_request("GET", snapshot.tarvex_proxy_url + "/referrals/me", std::nullopt);
    if (!answer)
        co_return app::text_outcome(format_app_error(answer.error().error));
    // The same record reader that checks command arguments checks the service's answer here,
    // against the shape of the referral overview. What goes out is the record it returns, not the
    // raw answer.
    auto overview = auth::read_record(*answer, auth::referral_overview_shape());
    if (!overview)
        co_return app::text_outcome("解析邀请信息失败: " + auth::record_failure_text(overview.error()));
    co_return std::move(*overview);
}

// ---- Remembered password ------------------------------------------------------------------------

asio::awaitable<CommandOutcome> handle_auth_get_remembered_login_password(CommandContext& context)
{
    auto req = read_req(context, remembered_request);
    if (!req)
        co_return std::unexpected(std::move(req).error());
    auto session = session_of(context);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    // The e-mail is turned into the account under which the password is kept. When it yields none
    // there is nothing to look up, and the answer is null, the same as for an account without a
    // stored password.
    auto account = auth::remembered_password_account(text_of(*req, "email"));
    if (!account)
        co_return ordered_json(nullptr);
    // Captures by reference: the locals live in this frame across the await (g++ 12 destroys
    // by-value captures of a closure built inside co_await twice).
    auto& credentials = (*session)->credentials();
    auto password = co_await run_blocking((*session)->runtime(), [&credentials, &account] {
        return auth::read_remembered_password(credentials, *account);
    });
    co_return password ? ordered_json(*password) : ordered_json(nullptr);
}

asio::awaitable<CommandOutcome> handle_auth_save_remembered_login_password(CommandContext& context)
{
    auto req = read_req(context, save_remembered_request);
    if (!req)
        co_return std::unexpected(std::move(req).error());
    auto session = session_of(context);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    // Must derive the account the same way as the read and clear commands, or a saved password
    // would not be found again.
    auto account = auth::remembered_password_account(text_of(*req, "email"));
    if (!account)
        co_return ordered_json(nullptr);
    auto& credentials = (*session)->credentials();
    // Held as a local because the closure refers to it: it has to live until the await below is
    // over.
    std::string password = text_of(*req, "password");
    auto written = co_await run_blocking((*session)->runtime(),
                                         [&credentials, &account, &password]() -> Result<void> {
                                             // An empty password means "forget": the entry is
                                             // deleted, so a later read answers null and not an
                                             // empty password. The result of the deletion is not
                                             // looked at, and this branch reports success.
                                             if (password.empty()) {
                                                 auth::delete_remembered_password(credentials, *account);
                                                 return {};
                                             }
                                             return auth::write_remembered_password(credentials, *account, password);
                                         });
    // Only the writing branch can end up here. The text carries the reason, as this command also
    // answers failures as text and not as a client fault.
    if (!written)
        co_return app::text_outcome("保存登录密码失败: " + auth::remembered_password_failure_text(written.error()));
    co_return ordered_json(nullptr);
}

asio::awaitable<CommandOutcome> handle_auth_clear_remembered_login_password(CommandContext& context)
{
    auto req = read_req(context, remembered_request);
    if (!req)
        co_return std::unexpected(std::move(req).error());
    auto session = session_of(context);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    auto account = auth::remembered_password_account(text_of(*req, "email"));
    // The answer is null whether or not the e-mail yields an account, so a caller can clear
    // without knowing if anything was stored.
    if (account) {
        auto& credentials = (*session)->credentials();
        co_await run_blocking((*session)->runtime(),
                              [&credentials, &account] { auth::delete_remembered_password(credentials, *account); });
    }
    co_return ordered_json(nullptr);
}

} // namespace

// Returns a view of the table, not a copy. The table is static so that the view stays valid after
// the call; with an ordinary local it would dangle at once.
std::span<app::CommandEntry const> auth_commands()
{
    // The handlers have internal linkage, so a command is reachable only through its entry here. A
    // new one needs a line, kept in name order within its group, and a larger array size: with
    // more than 20 entries the code does not compile.
    static std::array<app::CommandEntry, 20> const table = {{
        {"auth_clear_remembered_login_password", app::TaskHandler{&handle_auth_clear_remembered_login_password}},
        {"auth_get_profile", app::TaskHandler{&handle_auth_get_profile}},
        {"auth_get_remembered_login_password", app::TaskHandler{&handle_auth_get_remembered_login_password}},
        {"auth_google_login", app::TaskHandler{&handle_auth_google_login}},
        {"auth_login", app::TaskHandler{&handle_auth_login}},
        {"auth_logout", app::TaskHandler{&handle_auth_logout}},
        {"auth_phone_login", app::TaskHandler{&handle_auth_phone_login}},
        {"auth_phone_send_code", app::TaskHandler{&handle_auth_phone_send_code}},
        {"auth_register", app::TaskHandler{&handle_auth_register}},
        {"auth_request_password_reset", app::TaskHandler{&handle_auth_request_password_reset}},
        {"auth_save_remembered_login_password", app::TaskHandler{&handle_auth_save_remembered_login_password}},
        {"auth_send_otp", app::TaskHandler{&handle_auth_send_otp}},
        {"auth_start_email_registration", app::TaskHandler{&handle_auth_start_email_registration}},
        {"auth_update_profile", app::TaskHandler{&handle_auth_update_profile}},
        {"auth_verify_email_code", app::TaskHandler{&handle_auth_verify_email_code}},
        {"auth_verify_otp", app::TaskHandler{&handle_auth_verify_otp}},
        {"auth_wechat_login", app::TaskHandler{&handle_auth_wechat_login}},
        {"check_auth_status", app::TaskHandler{&handle_check_auth_status}},
        {"mark_onboarding_completed", app::TaskHandler{&handle_mark_onboarding_completed}},
        {"referrals_get_me", app::TaskHandler{&handle_referrals_get_me}},
    }};
    return table;
}

} // namespace tarvex::commands
