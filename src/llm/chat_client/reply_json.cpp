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

} // namespace tarvex::llm::chat_client
