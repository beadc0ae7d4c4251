#include "llm/chat_client/reply_json.hpp"

#include "llm/chat_client/wire.hpp"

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
    return string_at(object, key).value_or("");
}

void append_answer(ChatResponse& response, std::string text, std::string reasoning, bool normalize)
{
    if (!reasoning.empty())
        response.parts.emplace_back(ReasoningPart{std::move(reasoning)});
    if (!text.empty())
        response.parts.emplace_back(TextPart{std::move(text)});
    if (normalize)
        normalize_reasoning(response);
}

} // namespace tarvex::llm::chat_client
