#pragma once
// Google Cloud access tokens for the chat client: from a key file named by the account, else from
// application-default credentials (GOOGLE_APPLICATION_CREDENTIALS, then the gcloud well-known
// file). A "service_account" file signs an RS256 JWT that its token_uri exchanges for a token;
// an "authorized_user" file exchanges its refresh token. Nothing is cached: every call reads the
// file and asks for a fresh token. Internal to the chat client.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "llm/chat_client/chat_client.hpp"

namespace tarvex::llm::chat_client::google_auth {

inline constexpr std::string_view cloud_platform_scope = "https://www.googleapis.com/auth/cloud-platform";
inline constexpr std::string_view default_token_uri = "https://oauth2.googleapis.com/token";

struct ServiceAccountKey {
    std::string client_email;
    std::string private_key; // PEM
    std::string private_key_id;
    std::string token_uri;
};
struct AuthorizedUser {
    std::string client_id;
    std::string client_secret;
    std::string refresh_token;
    std::string token_uri;
};
using KeyFile = std::variant<ServiceAccountKey, AuthorizedUser>;

// The application-default file: GOOGLE_APPLICATION_CREDENTIALS when set, else
// application_default_credentials.json in CLOUDSDK_CONFIG or $HOME/.config/gcloud.
using Environment = std::function<std::optional<std::string>(char const* name)>;
[[nodiscard]] Result<std::filesystem::path> default_credentials_path(Environment const& environment);

[[nodiscard]] Result<KeyFile> parse_key_file(std::string const& text);
// header.claims.signature, base64url, for the cloud-platform scope, valid one hour from now.
[[nodiscard]] Result<std::string> signed_assertion(ServiceAccountKey const& key,
                                                   std::chrono::system_clock::time_point now);
// Texts of the key file that must never reach an error text.
[[nodiscard]] std::vector<std::string> secrets_of(KeyFile const& key);

// A bearer token from the file at `key_file`, or from application-default credentials when
// none is given. Failures say "authentication" (a missed bound says "timeout") and carry no
// credential.
[[nodiscard]] boost::asio::awaitable<Result<std::string>>
access_token(Runtime& runtime, std::optional<std::string> key_file, ClientOptions options);

} // namespace tarvex::llm::chat_client::google_auth
