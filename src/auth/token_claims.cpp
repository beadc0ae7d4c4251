// Claims read from an access token's payload; the signature is the service's to check.
#include "auth/account.hpp"

#include "core/crypto.hpp"
#include "core/json_read.hpp"

namespace tarvex::auth {

using nlohmann::json;

namespace {

std::optional<json> jwt_payload(std::string_view token)
{
    auto first = token.find('.');
    if (first == std::string_view::npos)
        return std::nullopt;
    auto second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return std::nullopt;
    auto decoded = base64url_decode(token.substr(first + 1, second - first - 1));
    if (!decoded)
        return std::nullopt;
    auto payload = parse_json(*decoded);
    if (!payload || !payload->is_object())
        return std::nullopt;
    return payload;
}

} // namespace

std::optional<std::int64_t> jwt_claim_i64(std::string_view token, std::string_view claim)
{
    auto payload = jwt_payload(token);
    if (!payload)
        return std::nullopt;
    auto found = payload->find(std::string(claim));
    if (found == payload->end())
        return std::nullopt;
    auto value = read_json<std::int64_t>(*found);
    if (!value)
        return std::nullopt;
    return *value;
}

std::optional<std::string> jwt_claim_string(std::string_view token, std::string_view claim)
{
    auto payload = jwt_payload(token);
    if (!payload)
        return std::nullopt;
    auto found = payload->find(std::string(claim));
    if (found == payload->end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

} // namespace tarvex::auth
