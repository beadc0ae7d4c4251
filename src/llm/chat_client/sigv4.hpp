#pragma once
// AWS Signature Version 4 for one HTTP request: the canonical request, the string to sign, the
// derived key and the headers that carry the result. Pure: the caller supplies the time.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tarvex::llm::chat_client {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct AwsSigningKey {
    std::string access_key_id;
    std::string secret_access_key;
    std::optional<std::string> session_token;
};

struct SigV4Request {
    std::string method;
    std::string url;      // absolute, its path and query already percent-encoded as sent
    HeaderList headers;   // headers that are signed besides host and x-amz-date
    std::string_view body;
};

struct SigV4Scope {
    std::string region;
    std::string service;
};

// How the path's segments enter the canonical request: every service but S3 encodes the sent
// (already encoded) segments once more.
enum class PathEncoding { Twice, AsSent };

// The headers to add to the request: x-amz-date, x-amz-security-token (with a session token)
// and authorization. Fails only on a URL that does not parse.
[[nodiscard]] Result<HeaderList> sign_sigv4(SigV4Request const& request, AwsSigningKey const& key,
                                            SigV4Scope const& scope, std::chrono::system_clock::time_point at,
                                            PathEncoding encoding = PathEncoding::Twice);

} // namespace tarvex::llm::chat_client
