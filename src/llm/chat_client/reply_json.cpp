/*
 * Reads loosely shaped provider JSON without throwing on absent members, and builds the tool
 * declaration that several wires share.
 */
#include "llm/chat_client/reply_json.hpp"

#include "core/json_read.hpp"
#include "llm/chat_client/wire.hpp"

namespace tarvex::llm::chat_client {

nlohmann::json const& member(nlohmann::json const& object, char const* key)
{
    // A shared null that outlives the call lets a missing member be returned by reference. A found
    // member lives only as long as `object`.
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

nlohmann::json function_tool(ChatTool const& tool)
{
    nlohmann::json function{{"name", tool.name}};
    if (tool.description)
        function["description"] = *tool.description;
    // The schema is held as text and is parsed here so that it nests as JSON instead of going out
    // as a quoted string.
    if (tool.parameters_json)
        function["parameters"] = parsed_or_text(*tool.parameters_json);
    return {{"type", "function"}, {"function", std::move(function)}};
}

Result<std::vector<std::string>> listed_names(std::string const& body, char const* list_key, char const* name_key,
                                              std::vector<std::string> const& secrets,
                                              std::function<bool(nlohmann::json const&)> const& keep)
{
    auto parsed = parse_json(body);
    if (!parsed)
        return std::unexpected(invalid_body(body, secrets));
    auto const& list = parsed->is_array() ? *parsed : member(*parsed, list_key);
    if (!list.is_array())
        return std::unexpected(invalid_body(body, secrets));
    std::vector<std::string> names;
    // The name is tested first, so `keep` sees only entries with a non-empty name; an empty `keep`
    // accepts them all.
    for (auto const& entry : list)
        if (auto name = text_member(entry, name_key); !name.empty() && (!keep || keep(entry)))
            names.push_back(std::move(name));
    return names;
}

} // namespace tarvex::llm::chat_client
