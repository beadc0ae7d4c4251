#pragma once
// Providers that speak the OpenAI chat-completions wire at their own published endpoints:
// DeepSeek, Groq, xAI, Together, Fireworks and OpenRouter. Their reply quirks ride on the OpenAI
// family's readers (DeepSeek's and xAI's "reasoning_content", OpenRouter's and Groq's
// "reasoning", "<think>" in the answers of open reasoning models); their model lists come as
// {"data": [...]} or, from Together, as a bare array. Internal to the chat client.

#include <string>
#include <string_view>
#include <vector>

#include "llm/chat_client/family.hpp"

namespace tarvex::llm::chat_client {

// The family of one of those adapters; nothing for any other.
[[nodiscard]] Family const* openai_compatible_family(ChatAdapter adapter);
// The provider's published endpoint ("/" at the end).
[[nodiscard]] std::string_view openai_compatible_endpoint(ChatAdapter adapter);

} // namespace tarvex::llm::chat_client
