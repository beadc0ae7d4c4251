#pragma once
// The Vertex family: Gemini models through Vertex's generateContent, "claude-" models through its
// Anthropic publisher (rawPredict and streamRawPredict). Authenticated with an API key, else a
// bearer token from a service-account file or application-default credentials. The endpoint is
// the account's project and location, ending in "/". Internal to the chat client.

#include <string_view>

#include "llm/chat_client/family.hpp"

namespace tarvex::llm::chat_client {

[[nodiscard]] Family const& vertex_family();

namespace vertex {

enum class Publisher { Google, Anthropic };
[[nodiscard]] Publisher publisher_of(std::string_view model);

} // namespace vertex
} // namespace tarvex::llm::chat_client
