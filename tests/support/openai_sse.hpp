#pragma once
// Bodies of the OpenAI chat-completions stream, for fake peers that play it (a provider of the
// OpenAI family, the managed gateway): "data:" events of chunk payloads and the closing marker.

#include <string>

#include "core/json.hpp"

namespace tarvex::testing {

[[nodiscard]] inline std::string sse_data(nlohmann::json const& payload) { return "data: " + payload.dump() + "\n\n"; }
[[nodiscard]] inline std::string sse_done() { return "data: [DONE]\n\n"; }

// One chunk whose first choice carries the delta.
[[nodiscard]] inline nlohmann::json delta_chunk(nlohmann::json delta)
{
    return {{"id", "c1"}, {"object", "chat.completion.chunk"}, {"choices", {{{"index", 0}, {"delta", std::move(delta)}}}}};
}
[[nodiscard]] inline std::string content_event(std::string const& text) { return sse_data(delta_chunk({{"content", text}})); }
[[nodiscard]] inline std::string reasoning_event(std::string const& text)
{
    return sse_data(delta_chunk({{"reasoning_content", text}}));
}
// The chunk that ends the first choice, with its finish reason.
[[nodiscard]] inline std::string finish_event(std::string const& reason = "stop")
{
    return sse_data({{"id", "c1"},
                     {"object", "chat.completion.chunk"},
                     {"choices", {{{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", reason}}}}});
}
// The usage-only chunk that ends a stream asked to include usage.
[[nodiscard]] inline std::string usage_event(int prompt, int completion, int total)
{
    return sse_data({{"choices", nlohmann::json::array()},
                     {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", total}}}});
}

} // namespace tarvex::testing
