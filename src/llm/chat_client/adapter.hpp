#pragma once
// The request protocols of the chat client; provider ids map onto them (see the provider area).

namespace tarvex::llm::chat_client {

enum class ChatAdapter {
    OpenAi,
    Gemini,
    Anthropic,
    Fireworks,
    Together,
    Groq,
    Xai,
    DeepSeek,
    Cohere,
    Ollama,
    Vertex,
    BedrockApiKey,
    BedrockSigV4,
    OpenRouter,
};

} // namespace tarvex::llm::chat_client
