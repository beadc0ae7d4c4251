/*
 * Serves providers that share the OpenAI wire by filling in their endpoint and passing the call
 * on. Chat and streaming go through openai_family() with a copy of the target, while the model
 * listing builds its own exchange and reads the reply with listed_names, which also takes a bare
 * array. An endpoint set on the target wins over the provider's in all three calls. The family
 * objects hold nothing but that default endpoint, and openai_compatible_family picks one by
 * adapter.
 */
#include "llm/chat_client/openai_compatible.hpp"

#include "llm/chat_client/openai.hpp"
#include "llm/chat_client/reply_json.hpp"
#include "llm/chat_client/wire.hpp"

namespace tarvex::llm::chat_client {

namespace {

// The OpenAI family's calls at the provider's endpoint when the account configures none.
class CompatibleFamily final : public Family {
public:
    explicit CompatibleFamily(std::string_view endpoint) : endpoint_(endpoint) {}

    // `routed` lives in this coroutine's frame and is passed on by reference, so the inner call
    // has to be awaited here: returning its awaitable directly would leave it with a dangling
    // target.
    asio::awaitable<Result<ChatResponse>> chat(Runtime& runtime, ServiceTarget const& target,
                                               ChatRequest const& request, ClientOptions const& options) const override
    {
        auto routed = routed_target(target);
        co_return co_await openai_family().chat(runtime, routed, request, options);
    }

    asio::awaitable<Result<std::unique_ptr<ChatEventStream>>> stream(Runtime& runtime, ServiceTarget const& target,
                                                                     ChatRequest const& request,
                                                                     ClientOptions const& options) const override
    {
        auto routed = routed_target(target);
        co_return co_await openai_family().stream(runtime, routed, request, options);
    }

    asio::awaitable<Result<std::vector<std::string>>> list_models(Runtime& runtime, ServiceTarget const& target,
                                                                 ClientOptions const& options) const override
    {
        auto secrets = secrets_of(target.auth);
        // No routed copy is needed, since openai_exchange falls back to endpoint_ only when the
        // target has no endpoint of its own.
        auto exchange = openai_exchange(target, endpoint_, "models", std::nullopt);
        if (!exchange)
            co_return std::unexpected(std::move(exchange).error());
        auto answered = co_await perform(runtime, std::move(*exchange), options, secrets);
        auto body = CO_TRY(answered);
        co_return listed_names(body, "data", "id", secrets);
    }

private:
    ServiceTarget routed_target(ServiceTarget const& target) const
    {
        auto routed = target;
        if (!routed.endpoint)
            routed.endpoint = std::string(endpoint_);
        return routed;
    }

    // A view that owns nothing: the text given to the constructor must outlive the object, as the
    // string literals of openai_compatible_endpoint do.
    std::string_view endpoint_;
};

} // namespace

std::string_view openai_compatible_endpoint(ChatAdapter adapter)
{
    switch (adapter) {
    case ChatAdapter::DeepSeek: return "https://api.deepseek.com/";
    case ChatAdapter::Groq: return "https://api.groq.com/openai/v1/";
    case ChatAdapter::Xai: return "https://api.x.ai/v1/";
    case ChatAdapter::Together: return "https://api.together.xyz/v1/";
    case ChatAdapter::Fireworks: return "https://api.fireworks.ai/inference/v1/";
    case ChatAdapter::OpenRouter: return "https://openrouter.ai/api/v1/";
    default: return {};
    }
}

// The first call builds all six objects, whichever adapter is asked for, and they stay until the
// program ends, so the pointer can be kept. Callers must test for nullptr, the answer for other
// adapters. A new provider needs a case in both switches and an object here.
Family const* openai_compatible_family(ChatAdapter adapter)
{
    static CompatibleFamily const deepseek(openai_compatible_endpoint(ChatAdapter::DeepSeek));
    static CompatibleFamily const groq(openai_compatible_endpoint(ChatAdapter::Groq));
    static CompatibleFamily const xai(openai_compatible_endpoint(ChatAdapter::Xai));
    static CompatibleFamily const together(openai_compatible_endpoint(ChatAdapter::Together));
    static CompatibleFamily const fireworks(openai_compatible_endpoint(ChatAdapter::Fireworks));
    static CompatibleFamily const open_router(openai_compatible_endpoint(ChatAdapter::OpenRouter));
    switch (adapter) {
    case ChatAdapter::DeepSeek: return &deepseek;
    case ChatAdapter::Groq: return &groq;
    case ChatAdapter::Xai: return &xai;
    case ChatAdapter::Together: return &together;
    case ChatAdapter::Fireworks: return &fireworks;
    case ChatAdapter::OpenRouter: return &open_router;
    default: return nullptr;
    }
}


} // namespace tarvex::llm::chat_client
