#pragma once
// The OpenAI chat-completions family: its wire forms, kept apart from the family object so that
// the providers that speak the same wire (with their own endpoints and quirks) reuse them.
// Internal to the chat client.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "llm/chat_client/family.hpp"
#include "llm/chat_client/wire.hpp"

namespace tarvex::llm::chat_client {

inline constexpr std::string_view openai_endpoint = "https://api.openai.com/v1/";

[[nodiscard]] Family const& openai_family();

// The exchange for a path under the endpoint ("chat/completions", "models"): a bearer key, or
// the request override's URL and headers (chat only).
[[nodiscard]] Result<Exchange> openai_exchange(ServiceTarget const& target, std::string_view default_endpoint,
                                               std::string_view path, std::optional<std::string> body);
// The chat-completions body; a streamed one asks for the usage in its last event.
[[nodiscard]] std::string openai_chat_body(std::string const& model, ChatRequest const& request, bool stream);
[[nodiscard]] Result<ChatResponse> openai_chat_response(std::string const& body, bool normalize,
                                                        std::vector<std::string> const& secrets);
// The "usage" member of a reply or of a stream's last event; nothing when it is not an object.
[[nodiscard]] std::optional<ProviderUsage> openai_usage(nlohmann::json const& usage);
// Reads "data:" events of chat-completion chunks: text and reasoning deltas as they come, tool
// calls joined per index and given whole when their choice finishes (or at "[DONE]"), the end at
// "[DONE]" with the last usage seen. Payloads that are not JSON are skipped.
[[nodiscard]] std::unique_ptr<SseDecoder> make_openai_stream_decoder(std::vector<std::string> secrets);

} // namespace tarvex::llm::chat_client
