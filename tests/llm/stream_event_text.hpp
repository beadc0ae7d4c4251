#pragma once
// A chat stream event as one line of text, so that a whole stream compares in one assertion.

#include <string>
#include <variant>

#include "llm/chat_client/chat_client.hpp"

namespace tarvex::testing {

inline std::string describe(llm::chat_client::StreamEvent const& event)
{
    return std::visit(
        [](auto const& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, llm::chat_client::StreamStart>)
                return "start";
            else if constexpr (std::is_same_v<E, llm::chat_client::StreamText>)
                return "text:" + e.text;
            else if constexpr (std::is_same_v<E, llm::chat_client::StreamReasoning>)
                return "reasoning:" + e.text;
            else if constexpr (std::is_same_v<E, llm::chat_client::StreamThoughtSignature>)
                return "signature:" + e.signature;
            else if constexpr (std::is_same_v<E, llm::chat_client::StreamToolCall>)
                return "tool:" + e.call.call_id + "|" + e.call.name + "|" + e.call.arguments_json;
            else if constexpr (std::is_same_v<E, llm::chat_client::StreamEnd>) {
                std::string out = "end";
                if (e.usage)
                    out += ":" + std::to_string(e.usage->prompt_tokens.value_or(-9)) + "/" +
                           std::to_string(e.usage->completion_tokens.value_or(-9)) + "/" +
                           std::to_string(e.usage->total_tokens.value_or(-9));
                return out;
            } else
                return "error:" + e.error.message();
        },
        event);
}

} // namespace tarvex::testing
