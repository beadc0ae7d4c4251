#pragma once
// Lenient readers of provider replies beside those of wire.hpp: nested members read without
// checks at every level (providers add, drop and null members freely). Internal to the chat
// client.

#include <string>

#include <nlohmann/json.hpp>


namespace tarvex::llm::chat_client {

// The member when `object` is an object that holds it; a null json otherwise.
[[nodiscard]] nlohmann::json const& member(nlohmann::json const& object, char const* key);
// The text of a string member, or empty.
[[nodiscard]] std::string text_member(nlohmann::json const& object, char const* key);

} // namespace tarvex::llm::chat_client
