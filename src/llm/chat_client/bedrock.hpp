#pragma once
// The Bedrock family: Converse and ConverseStream on the runtime endpoint, the foundation-model
// list on the control endpoint. "bedrock_api" sends the account's API key as a bearer token;
// "bedrock_sigv4" signs every request with SigV4 (service "bedrock") with the keys of the AWS
// credential chain. Streamed answers are AWS event-stream frames. Internal to the chat client.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "llm/chat_client/chunk_stream.hpp"
#include "llm/chat_client/family.hpp"

namespace tarvex::llm::chat_client {

inline constexpr std::string_view bedrock_endpoint = "https://bedrock-runtime.us-east-1.amazonaws.com/";

[[nodiscard]] Family const& bedrock_family();

// The region of a "bedrock-runtime.<region>.amazonaws.com" endpoint; "us-east-1" for any other.
[[nodiscard]] std::string bedrock_region(std::string_view endpoint);

[[nodiscard]] std::string bedrock_converse_body(ChatRequest const& request);
[[nodiscard]] Result<ChatResponse> bedrock_converse_response(std::string const& body, bool normalize,
                                                             std::vector<std::string> const& secrets);
// Frames by their event type: text, reasoning and its signature as they come, tool calls joined
// from their block's start and deltas and given whole at its stop, the end at "metadata" (which
// follows "messageStop"). An exception frame or a damaged or cut frame is an error event; unknown
// event types are skipped.
[[nodiscard]] std::unique_ptr<ChunkDecoder> make_bedrock_stream_decoder(std::vector<std::string> secrets);

} // namespace tarvex::llm::chat_client
