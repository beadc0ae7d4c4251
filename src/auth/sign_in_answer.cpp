// The sign-in answer as the front-end is given it.
#include "auth/account.hpp"

#include <chrono>

#include "auth/answer_members.hpp"
#include "core/json_value.hpp"
#include "core/text.hpp"

namespace tarvex::auth {

using nlohmann::json;
using nlohmann::ordered_json;
using answer_json::member;
using answer_json::string_member;

namespace {

std::optional<std::string> non_blank_trimmed(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    auto trimmed = trim_unicode_whitespace(*text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

} // namespace

std::optional<std::string> answer_token(json const& answer, std::string_view key)
{
    if (auto const* tokens = member(answer, "tokens"))
        if (auto nested = string_member(*tokens, key))
            return nested;
    return string_member(answer, key);
}

ordered_json build_sign_in_result(json const& answer)
{
    static json const empty = json::object();
    json const* user = member(answer, "user");
    if (user == nullptr)
        user = &empty;
    std::optional<std::string> access_token;
    if (auto const* tokens = member(answer, "tokens"))
        access_token = string_member(*tokens, "access_token");

    auto user_id = string_member(*user, "id");
    if (!user_id && access_token)
        user_id = jwt_subject_claim(*access_token);
    auto display_name = non_blank_trimmed(string_member(*user, "display_name"));
    auto confirmed_at = string_member(*user, "display_name_confirmed_at");
    bool complete = display_name && non_blank_trimmed(confirmed_at);

    ordered_json result = ordered_json::object();
    result["user_id"] = user_id.value_or("");
    result["user_email"] = string_member(*user, "email").value_or("");
    result["access_token_expires_at"] = access_token ? jwt_expiry_claim(*access_token).value_or(0) : 0;
    result["display_name"] = complete ? ordered_json(*display_name) : ordered_json(nullptr);
    result["display_name_confirmed_at"] = complete ? ordered_json(*confirmed_at) : ordered_json(nullptr);
    result["profile_status"] = complete ? "complete" : "needs_display_name";
    result["display_name_suggestion"] = text_or_null<ordered_json>(non_blank_trimmed(string_member(*user, "display_name_suggestion")));
    return result;
}

} // namespace tarvex::auth
