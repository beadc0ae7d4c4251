#pragma once
// How a protocol family plugs into the chat client: one stateless object per family implements
// the three calls, and family_of() picks it by adapter. A family lives in its own file and adds
// one case to family_of(). Internal to the chat client.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "llm/chat_client/chat_client.hpp"

namespace tarvex::llm::chat_client {

// The references stay valid while the call runs: the public calls own what they pass.
class Family {
public:
    virtual ~Family() = default;
    [[nodiscard]] virtual boost::asio::awaitable<Result<ChatResponse>>
    chat(Runtime& runtime, ServiceTarget const& target, ChatRequest const& request, ClientOptions const& options) const = 0;
    [[nodiscard]] virtual boost::asio::awaitable<Result<std::unique_ptr<ChatEventStream>>>
    stream(Runtime& runtime, ServiceTarget const& target, ChatRequest const& request,
           ClientOptions const& options) const = 0;
    [[nodiscard]] virtual boost::asio::awaitable<Result<std::vector<std::string>>>
    list_models(Runtime& runtime, ServiceTarget const& target, ClientOptions const& options) const = 0;
};

// The family of the adapter, or nothing while it is not built.
[[nodiscard]] Family const* family_of(ChatAdapter adapter);

} // namespace tarvex::llm::chat_client
