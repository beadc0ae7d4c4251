#pragma once
// The Ollama family: the native chat API ("api/chat"), its model tags ("api/tags") and its
// streamed answer as newline-delimited JSON. A key, when the account has one, goes as a bearer
// token (for servers behind a proxy that wants it). Internal to the chat client.

#include <memory>
#include <string>
#include <vector>

#include "llm/chat_client/chunk_stream.hpp"
#include "llm/chat_client/family.hpp"

namespace tarvex::llm::chat_client {

inline constexpr std::string_view ollama_endpoint = "http://127.0.0.1:11434/";

[[nodiscard]] Family const& ollama_family();

[[nodiscard]] std::string ollama_chat_body(std::string const& model, ChatRequest const& request, bool stream);
[[nodiscard]] Result<ChatResponse> ollama_chat_response(std::string const& body, bool normalize,
                                                        std::vector<std::string> const& secrets);
// One JSON object per line: message pieces as they come, tool calls whole, the end at "done"
// with the counts of that line; an {"error"} line is an error event; a line that is not JSON is
// skipped; a body that ends without "done" ends without an end event.
[[nodiscard]] std::unique_ptr<ChunkDecoder> make_ollama_stream_decoder(std::vector<std::string> secrets);

} // namespace tarvex::llm::chat_client
