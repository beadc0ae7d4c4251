// One-time code challenges.
#include "auth/account.hpp"

#include "auth/answer_members.hpp"
#include "core/json_read.hpp"

namespace tarvex::auth {

using nlohmann::json;
using nlohmann::ordered_json;
using answer_json::member;
using answer_json::string_member;

std::optional<ordered_json> read_otp_challenge(json const& answer)
{
    auto token = string_member(answer, "challenge_token");
    if (!token)
        return std::nullopt;
    std::int64_t expires_in = default_otp_expires_in;
    if (auto const* found = member(answer, "expires_in"))
        if (auto number = read_json<std::int64_t>(*found))
            expires_in = *number;
    ordered_json challenge = ordered_json::object();
    challenge["challenge_token"] = std::move(*token);
    challenge["expires_in"] = expires_in;
    return challenge;
}

} // namespace tarvex::auth
