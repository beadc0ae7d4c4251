#pragma once
// The account operations behind the account commands: which service address each one calls,
// what it sends, how long a local session lasts, what is stored, and which fault each failure
// becomes. Each fails with the fault record its command answers, or, for the few commands that
// answer plain texts, with an error whose display text is that text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/fault.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::auth {

class CloudSession;

template <class T>
using AccountOutcome = std::expected<T, ClientFaultV1>;
using AccountReply = AccountOutcome<nlohmann::ordered_json>;

struct PasswordSignIn {
    std::string email;
    std::string password;
    std::optional<std::string> device_name;
    // A short local session unless the user asked to stay signed in (the default).
    bool remember_session = true;
};
struct PhoneRegistration {
    std::string email;
    std::string password;
    std::string phone;
    std::string otp_code;
    std::string challenge_token;
    std::optional<std::string> device_name;
};
struct EmailCodeSignIn {
    std::string email;
    std::string password;
    std::string code;
    std::optional<std::string> device_name;
};
struct PhoneCode {
    std::string phone;
    std::string otp_code;
    std::string challenge_token;
};

// ---- Sign-in, registration, password reset --------------------------------------------------

[[nodiscard]] boost::asio::awaitable<AccountReply> sign_in_with_password(CloudSession& session, PasswordSignIn request);
[[nodiscard]] boost::asio::awaitable<AccountReply> register_with_phone(CloudSession& session, PhoneRegistration request);
// Sends the verification e-mail; the answer's "detail", never a session.
[[nodiscard]] boost::asio::awaitable<AccountReply> start_email_registration(CloudSession& session,
                                                                            PasswordSignIn request);
[[nodiscard]] boost::asio::awaitable<AccountReply> verify_email_code(CloudSession& session, EmailCodeSignIn request);
[[nodiscard]] boost::asio::awaitable<AccountReply> request_password_reset(CloudSession& session, std::string email);

// ---- One-time codes and phone sign-in --------------------------------------------------------

enum class CodePurpose : std::uint8_t { Registration, PhoneSignIn };
// The challenge of a code sent to the phone.
[[nodiscard]] boost::asio::awaitable<AccountReply> send_phone_code(CloudSession& session, std::string phone,
                                                                   CodePurpose purpose);
// Whether the service accepted the code; every failure counts as not accepted.
[[nodiscard]] boost::asio::awaitable<bool> verify_phone_code(CloudSession& session, PhoneCode request);
[[nodiscard]] boost::asio::awaitable<AccountReply> sign_in_with_phone(CloudSession& session, PhoneCode request);

// ---- Profile, status, sign-out ----------------------------------------------------------------

// The profile; the stored confirmed name when the service cannot be reached.
[[nodiscard]] boost::asio::awaitable<AccountReply> read_profile(CloudSession& session);
[[nodiscard]] boost::asio::awaitable<AccountReply> update_display_name(CloudSession& session, std::string display_name);
// The sign-in status record; an expired local session is cleared first.
[[nodiscard]] boost::asio::awaitable<AccountReply> sign_in_status(CloudSession& session);
// Tells the service, then clears the local session (as it stands after the notice).
[[nodiscard]] boost::asio::awaitable<AccountOutcome<void>> sign_out(CloudSession& session);
// Fails with the storing error's display text.
[[nodiscard]] boost::asio::awaitable<Result<void>> complete_onboarding(CloudSession& session);
// The referral overview; fails with the documented texts.
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::ordered_json>> read_referral_overview(CloudSession& session);

// ---- The remembered password of the sign-in form ------------------------------------------------

// None for a blank address or a missing entry.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> remembered_password(CloudSession& session,
                                                                                   std::string email);
// An empty password forgets the entry; a failed write is "保存登录密码失败: ...".
[[nodiscard]] boost::asio::awaitable<Result<void>> remember_password(CloudSession& session, std::string email,
                                                                     std::string password);
[[nodiscard]] boost::asio::awaitable<void> forget_password(CloudSession& session, std::string email);

} // namespace tarvex::auth
