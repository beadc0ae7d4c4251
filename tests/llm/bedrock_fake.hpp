#pragma once
// Bedrock's Converse API as a fake provider checks it: each request's SigV4 signature recomputed
// with the same secret.

#include <chrono>
#include <string>

#include "llm/chat_client/sigv4.hpp"
#include "support/fake_cloud.hpp"

namespace tarvex::testing {

// True when the request carries the signature that `secret` gives for it (the key id named in
// its credential, the time of its x-amz-date, the region "us-east-1", the service).
inline bool signed_with(CloudRequest const& request, std::string const& base, std::string const& key_id,
                        std::string const& secret, std::string const& service = "bedrock")
{
    auto stamp = request.header("x-amz-date");
    if (stamp.size() != 16 || request.header("authorization").find("Credential=" + key_id + "/") == std::string::npos)
        return false;
    using namespace std::chrono;
    auto number = [&](std::size_t at, std::size_t length) { return std::stoi(stamp.substr(at, length)); };
    auto time = sys_days(year(number(0, 4)) / month(static_cast<unsigned>(number(4, 2))) /
                         day(static_cast<unsigned>(number(6, 2)))) +
                hours(number(9, 2)) + minutes(number(11, 2)) + seconds(number(13, 2));
    llm::chat_client::HeaderList signed_headers;
    if (!request.body.empty())
        signed_headers.emplace_back("content-type", request.header("content-type"));
    auto token = request.header("x-amz-security-token");
    llm::chat_client::AwsSigningKey key{key_id, secret, token.empty() ? std::nullopt : std::optional<std::string>(token)};
    auto expected = llm::chat_client::sign_sigv4({request.method, base + request.target, signed_headers, request.body},
                                                 key, {"us-east-1", service}, time);
    for (auto const& [name, value] : expected.value_or(llm::chat_client::HeaderList{}))
        if (name == "authorization")
            return value == request.header("authorization");
    return false;
}

} // namespace tarvex::testing
