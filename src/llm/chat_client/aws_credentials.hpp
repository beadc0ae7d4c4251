#pragma once
// The credentials a Bedrock SigV4 request is signed with. The account's own keys come first, then
// the account's named profile (that profile alone). Without either, the default chain, in the
// order the AWS SDKs document: the environment's keys (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
// AWS_SESSION_TOKEN); web identity from the environment (AWS_WEB_IDENTITY_TOKEN_FILE with
// AWS_ROLE_ARN); the shared files' profile AWS_PROFILE, else "default"; the container endpoint
// (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI); the instance metadata service (IMDSv2)
// unless AWS_EC2_METADATA_DISABLED.
//
// A profile is read from AWS_SHARED_CREDENTIALS_FILE and AWS_CONFIG_FILE, else ~/.aws/credentials
// and ~/.aws/config, a setting of the credentials file winning over the same one of the config
// file; within it, as the SDKs resolve a profile: role_arn (with web_identity_token_file, else
// assumed with the keys of source_profile), then single sign-on (sso_session or the legacy
// sso_start_url), then its keys, then credential_process.
//
// Temporary credentials are shared by every request until five minutes before they expire. STS is
// asked in the request's region at AWS_ENDPOINT_URL_STS when set, the single sign-on portal at
// AWS_ENDPOINT_URL_SSO, the instance metadata service at AWS_EC2_METADATA_SERVICE_ENDPOINT: the
// endpoint overrides the SDKs read. Internal to the chat client.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "llm/chat_client/chat_client.hpp"
#include "llm/chat_client/sigv4.hpp"

namespace tarvex::llm::chat_client {

// Reads one environment variable; tests pass their own.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;
[[nodiscard]] EnvironmentLookup process_environment();

struct AwsChainSettings {
    EnvironmentLookup environment;
    std::string region;    // of the signed request; STS is asked in it
    ClientOptions options; // the request's bounds and cancel, which every fetch stays within
};

// Errors never carry a key or token: a malformed file is named with its line number only; a
// source that fails is named with the reason.
[[nodiscard]] boost::asio::awaitable<Result<AwsSigningKey>>
aws_signing_key(Runtime& runtime, AwsCredentials account, AwsChainSettings settings);

// The container endpoint the environment names, none when it names none: the relative URI
// against 169.254.170.2, or the full URI when it names this machine or the container agents'
// link-local addresses (169.254.170.2, 169.254.170.23, fd00:ec2::23).
[[nodiscard]] Result<std::optional<std::string>> container_endpoint(EnvironmentLookup const& environment);

} // namespace tarvex::llm::chat_client
