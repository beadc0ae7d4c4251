/*
 * Turns failure text into fixed category names through ordered substring tests, where the first
 * match decides and a general category catches the rest.
 */
#include "agent_runtime/run_classify.hpp"

#include <initializer_list>
#include <string>

#include "agent_runtime/run_json.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace tarvex::agent_runtime {
namespace {

// The search is case-sensitive, so callers lower-case the text first and needles must be written
// in lower case.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles)
{
    for (auto needle : needles) {
        if (text.find(needle) != std::string_view::npos)
            return true;
    }
    return false;
}

} // namespace

std::string_view classify_provider_error(std::string_view error_message)
{
    auto const lowered = ascii_lowercase(error_message);
    // Views the local copy, which must outlive the tests; the returned views point at string
    // literals and stay valid after it is gone.
    std::string_view const text = lowered;
    if (contains_any(text, {"401", "403", "unauthorized", "authentication", "api key"}))
        return "authentication";
    if (contains_any(text, {"429", "rate limit", "too many requests"}))
        return "rate_limited";
    // Needs a word from both groups: "context length exceeded" matches, while "context canceled"
    // falls through to "provider_error".
    if (contains_any(text, {"context"}) && contains_any(text, {"length", "window", "token"}))
        return "context_length";
    // Tested before the network rule, so "connection timed out" gives "timeout" although it also
    // contains "connection".
    if (contains_any(text, {"timeout", "timed out"}))
        return "timeout";
    if (contains_any(text, {"model"}) && contains_any(text, {"not found", "unknown", "unsupported"}))
        return "model_unavailable";
    if (contains_any(text, {"network", "connection", "dns", "fetch failed", "econnrefused", "enotfound", "socket"}))
        return "network";
    return "provider_error";
}

std::optional<std::string_view> classify_tool_error(nlohmann::json const& event)
{
    if (!event.is_object())
        return std::nullopt;
    auto flag = event.find("isError");
    // The type check comes before get<bool>(), which throws on a non-boolean value.
    if (flag == event.end() || !flag->is_boolean() || !flag->get<bool>())
        return std::nullopt;

    std::string first_text;
    if (auto const* content = json_at(event, {"result", "content"}); content && content->is_array()) {
        for (auto const& part : *content) {
            auto const* text = json_at(part, {"text"});
            if (string_is(part, "type", "text") && text && text->is_string()) {
                first_text = text->get<std::string>();
                break;
            }
        }
    }
    // Without a text part the string is still empty, matches no needle and ends as
    // "execution_failed".
    auto const lowered = ascii_lowercase(first_text);
    if (contains_any(lowered, {"validation failed", "invalid argument", "invalid input"}))
        return "invalid_arguments";
    if (contains_any(lowered, {"cancelled", "canceled"}))
        return "cancelled";
    return "execution_failed";
}

} // namespace tarvex::agent_runtime
