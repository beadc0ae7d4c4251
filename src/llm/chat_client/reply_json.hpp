#pragma once
// Lenient readers of provider replies beside those of wire.hpp: nested members read without
// checks at every level (providers add, drop and null members freely). Internal to the chat
// client.

#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "llm/chat_client/chat_client.hpp"


namespace tarvex::llm::chat_client {

// The member when `object` is an object that holds it; a null json otherwise.
[[nodiscard]] nlohmann::json const& member(nlohmann::json const& object, char const* key);
// The text of a string member, or empty.
[[nodiscard]] std::string text_member(nlohmann::json const& object, char const* key);

// A tool as the OpenAI-style wires declare it (Cohere and Ollama too):
// {"type": "function", "function": {"name", "description"?, "parameters"?}}.
[[nodiscard]] nlohmann::json function_tool(ChatTool const& tool);

// The names a model listing holds: the `name_key` text of each entry of the array at `list_key`
// (or of the body itself when it is an array), in the provider's order, leaving out entries that
// `keep` refuses; an answer without that array is an invalid body.
[[nodiscard]] Result<std::vector<std::string>>
listed_names(std::string const& body, char const* list_key, char const* name_key,
             std::vector<std::string> const& secrets, std::function<bool(nlohmann::json const&)> const& keep = {});

} // namespace tarvex::llm::chat_client
