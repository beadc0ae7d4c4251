#pragma once
// The credentials a Bedrock SigV4 request is signed with, in this order: the account's own keys;
// the account's named profile in the shared files; the environment (AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN); the shared credentials and config files under
// AWS_PROFILE, else "default". The files are AWS_SHARED_CREDENTIALS_FILE and AWS_CONFIG_FILE,
// else ~/.aws/credentials and ~/.aws/config; a profile in the credentials file wins over the same
// profile in the config file. Single sign-on, web identity and the metadata servers are not
// sources here.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "llm/chat_client/chat_client.hpp"
#include "llm/chat_client/sigv4.hpp"

namespace tarvex::llm::chat_client {

// Reads one environment variable; tests pass their own.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;
[[nodiscard]] EnvironmentLookup process_environment();

// Errors never carry a key: a malformed file is named with its line number only.
[[nodiscard]] Result<AwsSigningKey> resolve_aws_credentials(AwsCredentials const& account,
                                                            EnvironmentLookup const& environment);

} // namespace tarvex::llm::chat_client
