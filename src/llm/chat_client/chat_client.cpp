/*
 * Routes the three public calls to the protocol family that serves the target's adapter, and holds
 * two small helpers for reading answers. Each call looks its family up first and ends with an
 * error, before any family code runs, when there is none. Otherwise it awaits the family's call of
 * the same kind and hands its result back unchanged.
 */
#include "llm/chat_client/chat_client.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "llm/chat_client/anthropic.hpp"
#include "llm/chat_client/bedrock.hpp"
#include "llm/chat_client/cohere.hpp"
#include "llm/chat_client/family.hpp"
#include "llm/chat_client/gemini.hpp"
#include "llm/chat_client/ollama.hpp"
#include "llm/chat_client/openai.hpp"
#include "llm/chat_client/openai_compatible.hpp"
#include "llm/chat_client/vertex.hpp"
#include "llm/chat_client/wire.hpp"

namespace tarvex::llm::chat_client {

namespace {

// Turns the null of family_of into an error that names the adapter, so a successful result holds a
// non-null pointer.
Result<Family const*> family_for(ChatAdapter adapter)
{
    if (auto const* family = family_of(adapter))
        return family;
    return std::unexpected(AppError::other(fmt::format("chat adapter not available: {}", adapter_name(adapter))));
}

} // namespace

// Null means that no family serves the adapter, so callers must check before they dereference.
Family const* family_of(ChatAdapter adapter)
{
    switch (adapter) {
    case ChatAdapter::OpenAi: return &openai_family();
    case ChatAdapter::Anthropic: return &anthropic_family();
    case ChatAdapter::Gemini: return &gemini_family();
    case ChatAdapter::Vertex: return &vertex_family();
    case ChatAdapter::DeepSeek:
    case ChatAdapter::Groq:
    case ChatAdapter::Xai:
    case ChatAdapter::Together:
    case ChatAdapter::Fireworks:
    case ChatAdapter::OpenRouter: return openai_compatible_family(adapter);
    case ChatAdapter::Cohere: return &cohere_family();
    case ChatAdapter::Ollama: return &ollama_family();
    case ChatAdapter::BedrockApiKey:
    case ChatAdapter::BedrockSigV4: return &bedrock_family();
    // An adapter without a case still compiles and fails only when it is called.
    default: return nullptr;
    }
}

// Tests for the kind of part, not its content: an empty text part counts.
bool ChatResponse::has_text() const
{
    for (auto const& part : parts)
        if (std::holds_alternative<TextPart>(part))
            return true;
    return false;
}

SplitReasoning split_think_tags(std::string_view text)
{
    auto open = text.find("<think>");
    if (open == std::string_view::npos)
        return {std::string(text), std::nullopt};
    // The search starts past the opening tag, so a stray closing tag before it is ignored. Without
    // a closing tag the whole text stays the answer.
    auto close = text.find("</think>", open + 7);
    if (close == std::string_view::npos)
        return {std::string(text), std::nullopt};
    // For "A<think> b </think>\nC", open is 1 and close is 11: the three characters from 8 trim to
    // "b", and the answer becomes "AC". An empty block gives an empty reasoning string, not a
    // missing one.
    auto inner = trim_unicode_whitespace(text.substr(open + 7, close - open - 7));
    auto after = text.substr(close + 8);
    while (!after.empty() && (after.front() == ' ' || after.front() == '\n' || after.front() == '\t' ||
                              after.front() == '\r'))
        after.remove_prefix(1);
    return {std::string(text.substr(0, open)) + std::string(after), std::string(inner)};
}

// Target, request and options are taken by value so that they live in the coroutine's frame across
// the await; the runtime is a reference and must outlive the call.
asio::awaitable<Result<ChatResponse>> chat(Runtime& runtime, ServiceTarget target, ChatRequest request,
                                           ClientOptions options)
{
    auto family = family_for(target.adapter);
    if (!family)
        co_return std::unexpected(std::move(family).error());
    co_return co_await (*family)->chat(runtime, target, request, options);
}

// The parameters die with this coroutine while the returned stream lives on, so a family's stream
// must not refer to them.
asio::awaitable<Result<std::unique_ptr<ChatEventStream>>> stream_chat(Runtime& runtime, ServiceTarget target,
                                                                      ChatRequest request, ClientOptions options)
{
    auto family = family_for(target.adapter);
    if (!family)
        co_return std::unexpected(std::move(family).error());
    co_return co_await (*family)->stream(runtime, target, request, options);
}

asio::awaitable<Result<std::vector<std::string>>> list_models(Runtime& runtime, ServiceTarget target,
                                                             ClientOptions options)
{
    auto family = family_for(target.adapter);
    if (!family)
        co_return std::unexpected(std::move(family).error());
    co_return co_await (*family)->list_models(runtime, target, options);
}

} // namespace tarvex::llm::chat_client
