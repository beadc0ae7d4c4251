#pragma once
// Google Cloud access tokens for the chat client: from a key file named by the account, else from
// application-default credentials (GOOGLE_APPLICATION_CREDENTIALS, then the gcloud well-known
// file, then, when neither names a file that exists, the metadata server of a Google Cloud
// machine at GCE_METADATA_HOST, else metadata.google.internal). A "service_account" file signs an
// RS256 JWT that its token_uri exchanges for a token; an "authorized_user" file exchanges its
// refresh token; an "external_account" file exchanges a subject token (from a file, a URL, or a
// program when GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES=1) at the STS token_url it names, then
// impersonates a service account when it names one; an "impersonated_service_account" file
// exchanges its source credential's token at the IAM Credentials URL it names. A token is shared
// by every request until five minutes before it expires, one fetch at a time per file (its path
// and contents) or metadata server. Internal to the chat client.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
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
// Where an external account's subject token comes from: its text, or one member of its JSON.
struct SubjectFormat {
    bool json = false;
    std::string field; // subject_token_field_name
};
struct SubjectFromFile {
    std::filesystem::path path;
    SubjectFormat format;
};
struct SubjectFromUrl {
    std::string url;
    std::vector<std::string> headers; // "Name: value"
    SubjectFormat format;
};
struct SubjectFromProgram {
    std::string command;
    std::chrono::milliseconds timeout{30'000};
};
struct ExternalAccount {
    std::string audience;
    std::string subject_token_type;
    std::string token_url;
    std::optional<std::string> impersonation_url;
    std::optional<std::string> client_id;
    std::optional<std::string> client_secret;
    std::optional<std::string> workforce_pool_user_project;
    std::vector<std::string> scopes;
    std::variant<SubjectFromFile, SubjectFromUrl, SubjectFromProgram> subject;
};
struct ImpersonatedServiceAccount;
using KeyFile = std::variant<ServiceAccountKey, AuthorizedUser, ExternalAccount,
                             std::shared_ptr<ImpersonatedServiceAccount const>>;
struct ImpersonatedServiceAccount {
    std::string url; // service_account_impersonation_url
    std::vector<std::string> delegates;
    KeyFile source;  // a service account or an authorised user
};

// The application-default file: GOOGLE_APPLICATION_CREDENTIALS when set, else
// application_default_credentials.json in CLOUDSDK_CONFIG or $HOME/.config/gcloud.
using Environment = std::function<std::optional<std::string>(char const* name)>;
[[nodiscard]] Environment process_environment();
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
access_token(Runtime& runtime, std::optional<std::string> key_file, ClientOptions options,
             Environment environment);
// The same with environment at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<Result<std::string>>
access_token(Runtime& runtime, std::optional<std::string> key_file, ClientOptions options)
{
    return access_token(runtime, std::move(key_file), std::move(options), process_environment());
}

} // namespace tarvex::llm::chat_client::google_auth
