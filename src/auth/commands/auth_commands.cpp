#include "auth/commands/auth_commands.hpp"

#include "auth/account.hpp"
#include "auth/account_service.hpp"
#include "auth/cloud_session.hpp"
#include "core/async.hpp"

namespace tarvex::auth::commands {

namespace {

namespace asio = boost::asio;
using dispatch::CommandContext;
using dispatch::CommandError;
using dispatch::Outcome;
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
constexpr RecordShape login_request{"LoginRequest", login_fields, 2};

constexpr FieldSpec register_fields[] = {{"email", FieldType::Text},    {"password", FieldType::Text},
                                         {"phone", FieldType::Text},    {"otp_code", FieldType::Text},
                                         {"challenge_token", FieldType::Text}, {"device_name", FieldType::OptionalText}};
constexpr RecordShape register_request{"RegisterRequest", register_fields, 5};

constexpr FieldSpec send_otp_fields[] = {{"phone", FieldType::Text}};
constexpr RecordShape send_otp_request{"SendOtpRequest", send_otp_fields, 1};

constexpr FieldSpec verify_otp_fields[] = {
    {"phone", FieldType::Text}, {"otp_code", FieldType::Text}, {"challenge_token", FieldType::Text}};
constexpr RecordShape verify_otp_request{"VerifyOtpRequest", verify_otp_fields, 3};

constexpr FieldSpec email_register_fields[] = {
    {"email", FieldType::Text}, {"password", FieldType::Text}, {"device_name", FieldType::OptionalText}};
constexpr RecordShape email_register_request{"EmailRegisterRequest", email_register_fields, 2};

constexpr FieldSpec email_verify_fields[] = {{"email", FieldType::Text},
                                             {"password", FieldType::Text},
                                             {"code", FieldType::Text},
                                             {"device_name", FieldType::OptionalText}};
constexpr RecordShape email_verify_request{"EmailVerifyCodeRequest", email_verify_fields, 3};

constexpr FieldSpec email_fields[] = {{"email", FieldType::Text}};
constexpr RecordShape password_reset_request{"PasswordResetRequest", email_fields, 1};
constexpr RecordShape remembered_request{"RememberedLoginPasswordRequest", email_fields, 1};

constexpr FieldSpec save_remembered_fields[] = {{"email", FieldType::Text}, {"password", FieldType::Text}};
constexpr RecordShape save_remembered_request{"SaveRememberedLoginPasswordRequest", save_remembered_fields, 2};

constexpr FieldSpec display_name_fields[] = {{"display_name", FieldType::Text}};
constexpr RecordShape display_name_request{"UpdateDisplayNameRequest", display_name_fields, 1};

dispatch::CommandResult<ordered_json> read_req(CommandContext& context, RecordShape const& shape)
{
    auto value = TRY(context.arg<json>("req"));
    auto record = auth::read_record(value, shape);
    if (!record)
        return std::unexpected(context.invalid_arg("req", auth::record_failure_text(record.error())));
    return std::move(*record);
}

std::string text_of(ordered_json const& record, char const* key) { return record.at(key).get<std::string>(); }

std::optional<std::string> optional_text_of(ordered_json const& record, char const* key)
{
    auto const& value = record.at(key);
    return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

auth::PasswordSignIn password_sign_in(ordered_json const& req)
{
    auto const& remember = req.contains("remember_session") ? req.at("remember_session") : ordered_json();
    return {text_of(req, "email"), text_of(req, "password"), optional_text_of(req, "device_name"),
            !remember.is_boolean() || remember.get<bool>()};
}

auth::PhoneCode phone_code(ordered_json const& req)
{
    return {text_of(req, "phone"), text_of(req, "otp_code"), text_of(req, "challenge_token")};
}

dispatch::CommandResult<std::shared_ptr<auth::CloudSession>> session_of(CommandContext& context)
{
    auto session = auth::cloud_session_for(context.app());
    if (!session)
        return std::unexpected(context.unregistered("cfg"));
    return session;
}

// ---- Sign-in, registration, password reset -------------------------------------------------------

asio::awaitable<Outcome> handle_auth_login(CommandContext& context)
{
    auto req = CO_TRY(read_req(context, login_request));
    auto session = CO_TRY(session_of(context));
    auto reply = co_await auth::sign_in_with_password(*session, password_sign_in(req));
    co_return CO_TRY(std::move(reply));
}

asio::awaitable<Outcome> handle_auth_register(CommandContext& context)
{
    auto req = CO_TRY(read_req(context, register_request));
    auto session = CO_TRY(session_of(context));
    auth::PhoneRegistration request{text_of(req, "email"),    text_of(req, "password"),
                                    text_of(req, "phone"),    text_of(req, "otp_code"),
                                    text_of(req, "challenge_token"), optional_text_of(req, "device_name")};
    auto reply = co_await auth::register_with_phone(*session, std::move(request));
    co_return CO_TRY(std::move(reply));
}

asio::awaitable<Outcome> handle_auth_start_email_registration(CommandContext& context)
{
    auto req = CO_TRY(read_req(context, email_register_request));
    auto session = CO_TRY(session_of(context));
    auto reply = co_await auth::start_email_registration(*session, password_sign_in(req));
    co_return CO_TRY(std::move(reply));
}

asio::awaitable<Outcome> handle_auth_verify_email_code(CommandContext& context)
{
    auto req = CO_TRY(read_req(context, email_verify_request));
    auto session = CO_TRY(session_of(context));
    auth::EmailCodeSignIn request{text_of(req, "email"), text_of(req, "password"), text_of(req, "code"),
                                  optional_text_of(req, "device_name")};
    auto reply = co_await auth::verify_email_code(*session, std::move(request));
    co_return CO_TRY(std::move(reply));
}

asio::awaitable<Outcome> handle_auth_request_password_reset(CommandContext& context)
{
    auto req = CO_TRY(read_req(context, password_reset_request));
    auto session = CO_TRY(session_of(context));
    auto reply = co_await auth::request_password_reset(*session, text_of(req, "email"));
    co_return CO_TRY(std::move(reply));
}

// ---- One-time codes and phone sign-in -------------------------------------------------------------

asio::awaitable<Outcome> send_code(CommandContext& context, auth::CodePurpose purpose)
{
    auto req = CO_TRY(read_req(context, send_otp_request));
    auto session = CO_TRY(session_of(context));
    auto reply = co_await auth::send_phone_code(*session, text_of(req, "phone"), purpose);
    co_return CO_TRY(std::move(reply));
}

asio::awaitable<Outcome> handle_auth_send_otp(CommandContext& context)
{
    co_return co_await send_code(context, auth::CodePurpose::Registration);
}

asio::awaitable<Outcome> handle_auth_phone_send_code(CommandContext& context)
{
    co_return co_await send_code(context, auth::CodePurpose::PhoneSignIn);
}

asio::awaitable<Outcome> handle_auth_verify_otp(CommandContext& context)
{
    auto req = CO_TRY(read_req(context, verify_otp_request));
    auto session = CO_TRY(session_of(context));
    auto accepted = co_await auth::verify_phone_code(*session, phone_code(req));
    co_return ordered_json(accepted);
}

asio::awaitable<Outcome> handle_auth_phone_login(CommandContext& context)
{
    auto req = CO_TRY(read_req(context, verify_otp_request));
    auto session = CO_TRY(session_of(context));
    auto reply = co_await auth::sign_in_with_phone(*session, phone_code(req));
    co_return CO_TRY(std::move(reply));
}

// ---- Browser sign-in ------------------------------------------------------------------------------

asio::awaitable<Outcome> handle_auth_google_login(CommandContext& context)
{
    auto session = CO_TRY(session_of(context));
    auto outcome = co_await session->google_login(context.app().opener());
    co_return CO_TRY(std::move(outcome));
}

asio::awaitable<Outcome> handle_auth_wechat_login(CommandContext& context)
{
    auto session = CO_TRY(session_of(context));
    auto outcome = co_await session->wechat_login(context.app().opener());
    co_return CO_TRY(std::move(outcome));
}

// ---- Profile, status, logout, onboarding, referrals -------------------------------------------------

asio::awaitable<Outcome> handle_auth_get_profile(CommandContext& context)
{
    auto session = CO_TRY(session_of(context));
    auto reply = co_await auth::read_profile(*session);
    co_return CO_TRY(std::move(reply));
}

asio::awaitable<Outcome> handle_auth_update_profile(CommandContext& context)
{
    auto req = CO_TRY(read_req(context, display_name_request));
    auto session = CO_TRY(session_of(context));
    auto reply = co_await auth::update_display_name(*session, text_of(req, "display_name"));
    co_return CO_TRY(std::move(reply));
}

asio::awaitable<Outcome> handle_check_auth_status(CommandContext& context)
{
    auto session = CO_TRY(session_of(context));
    auto reply = co_await auth::sign_in_status(*session);
    co_return CO_TRY(std::move(reply));
}

asio::awaitable<Outcome> handle_auth_logout(CommandContext& context)
{
    auto session = CO_TRY(session_of(context));
    auto done = co_await auth::sign_out(*session);
    CO_TRY(std::move(done));
    co_return nullptr;
}

asio::awaitable<Outcome> handle_mark_onboarding_completed(CommandContext& context)
{
    auto session = CO_TRY(session_of(context));
    auto done = co_await auth::complete_onboarding(*session);
    CO_TRY(std::move(done));
    co_return nullptr;
}

asio::awaitable<Outcome> handle_referrals_get_me(CommandContext& context)
{
    auto session = CO_TRY(session_of(context));
    auto overview = co_await auth::read_referral_overview(*session);
    co_return CO_TRY(std::move(overview));
}

// ---- Remembered password ------------------------------------------------------------------------

asio::awaitable<Outcome> handle_auth_get_remembered_login_password(CommandContext& context)
{
    auto req = CO_TRY(read_req(context, remembered_request));
    auto session = CO_TRY(session_of(context));
    auto password = co_await auth::remembered_password(*session, text_of(req, "email"));
    co_return password ? ordered_json(*password) : ordered_json(nullptr);
}

asio::awaitable<Outcome> handle_auth_save_remembered_login_password(CommandContext& context)
{
    auto req = CO_TRY(read_req(context, save_remembered_request));
    auto session = CO_TRY(session_of(context));
    auto saved = co_await auth::remember_password(*session, text_of(req, "email"), text_of(req, "password"));
    CO_TRY(std::move(saved));
    co_return nullptr;
}

asio::awaitable<Outcome> handle_auth_clear_remembered_login_password(CommandContext& context)
{
    auto req = CO_TRY(read_req(context, remembered_request));
    auto session = CO_TRY(session_of(context));
    co_await auth::forget_password(*session, text_of(req, "email"));
    co_return nullptr;
}

using dispatch::display_text;
using dispatch::TaskHandler;

// Every fault record of these commands is chosen by the account operations; the commands below
// with display_text() answer their failures as plain texts instead.
constexpr dispatch::CommandEntry entries[] = {
    {"auth_clear_remembered_login_password", TaskHandler{&handle_auth_clear_remembered_login_password}, {}},
    {"auth_get_profile", TaskHandler{&handle_auth_get_profile}, {}},
    {"auth_get_remembered_login_password", TaskHandler{&handle_auth_get_remembered_login_password}, {}},
    {"auth_google_login", TaskHandler{&handle_auth_google_login}, {}},
    {"auth_login", TaskHandler{&handle_auth_login}, {}},
    {"auth_logout", TaskHandler{&handle_auth_logout}, {}},
    {"auth_phone_login", TaskHandler{&handle_auth_phone_login}, {}},
    {"auth_phone_send_code", TaskHandler{&handle_auth_phone_send_code}, {}},
    {"auth_register", TaskHandler{&handle_auth_register}, {}},
    {"auth_request_password_reset", TaskHandler{&handle_auth_request_password_reset}, {}},
    {"auth_save_remembered_login_password", TaskHandler{&handle_auth_save_remembered_login_password}, display_text()},
    {"auth_send_otp", TaskHandler{&handle_auth_send_otp}, {}},
    {"auth_start_email_registration", TaskHandler{&handle_auth_start_email_registration}, {}},
    {"auth_update_profile", TaskHandler{&handle_auth_update_profile}, {}},
    {"auth_verify_email_code", TaskHandler{&handle_auth_verify_email_code}, {}},
    {"auth_verify_otp", TaskHandler{&handle_auth_verify_otp}, {}},
    {"auth_wechat_login", TaskHandler{&handle_auth_wechat_login}, {}},
    {"check_auth_status", TaskHandler{&handle_check_auth_status}, {}},
    {"mark_onboarding_completed", TaskHandler{&handle_mark_onboarding_completed}, display_text()},
    {"referrals_get_me", TaskHandler{&handle_referrals_get_me}, display_text()},
};

} // namespace

std::span<dispatch::CommandEntry const> auth_commands() { return entries; }

} // namespace tarvex::auth::commands
