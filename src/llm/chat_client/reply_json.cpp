#include "llm/chat_client/reply_json.hpp"

#include <limits>

namespace tarvex::llm::chat_client {

nlohmann::json const& member(nlohmann::json const& object, char const* key)
{
    static nlohmann::json const none;
    if (!object.is_object())
        return none;
    auto found = object.find(key);
    return found == object.end() ? none : *found;
}

std::string text_member(nlohmann::json const& object, char const* key)
{
    auto const& value = member(object, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::optional<std::int32_t> count_member(nlohmann::json const& object, char const* key)
{
    auto const& value = member(object, key);
    if (!value.is_number_integer())
        return std::nullopt;
    auto number = value.get<std::int64_t>();
    if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(number);
}

std::string compact(nlohmann::json const& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_answer(ChatResponse& response, std::string text, std::string reasoning, bool normalize)
{
    std::optional<std::string> found;
    if (!reasoning.empty())
        found = std::move(reasoning);
    if (normalize && !found) {
        auto split = split_think_tags(text);
        text = std::move(split.answer);
        found = std::move(split.reasoning);
    }
    if (found)
        response.parts.emplace_back(ReasoningPart{std::move(*found)});
    if (!text.empty())
        response.parts.emplace_back(TextPart{std::move(text)});
}

} // namespace tarvex::llm::chat_client
