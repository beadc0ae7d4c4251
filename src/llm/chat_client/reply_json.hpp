#pragma once
// Lenient readers of provider replies: a member's value when it is there with the right type,
// nothing otherwise (providers add, drop and null members freely). Internal to the chat client.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "llm/chat_client/chat_client.hpp"

namespace tarvex::llm::chat_client {

// The member when `object` is an object that holds it; a null json otherwise.
[[nodiscard]] nlohmann::json const& member(nlohmann::json const& object, char const* key);
// The text of a string member, or empty.
[[nodiscard]] std::string text_member(nlohmann::json const& object, char const* key);
// An integer member that fits 32 bits.
[[nodiscard]] std::optional<std::int32_t> count_member(nlohmann::json const& object, char const* key);
// Compact JSON text of a value sent or read as arguments: invalid UTF-8 replaced, not thrown on.
[[nodiscard]] std::string compact(nlohmann::json const& value);

// Appends the reply's reasoning (when any) and its answer text (when not empty), in that order.
// A reply without reasoning of its own has "<think>" moved out of its text when `normalize`.
void append_answer(ChatResponse& response, std::string text, std::string reasoning, bool normalize);

} // namespace tarvex::llm::chat_client
