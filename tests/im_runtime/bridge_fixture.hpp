#pragma once
// A running IM bridge over the agent runtime service of the bound-session fixture (a stand-in
// runtime host that runs prompts), with plain HTTP/1.1 over a socket for its requests.

#include <string>

#include "agent_runtime/bound_session_fixture.hpp"
#include "chat/session_store.hpp"
#include "im_runtime/bridge/bridge_router.hpp"
#include "im_runtime/bridge/bridge_state.hpp"
#include "im_runtime/bridge/im_agent_bridge.hpp"
#include "support/loopback_socket.hpp"

namespace tarvex::im_runtime::test {

namespace fs = std::filesystem;
using nlohmann::json;

struct RawReply {
    std::string text; // everything the server wrote before it closed
    [[nodiscard]] unsigned status() const
    {
        return text.starts_with("HTTP/1.1 ") ? static_cast<unsigned>(std::stoul(text.substr(9, 3))) : 0;
    }
    [[nodiscard]] std::string body() const
    {
        auto end = text.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : text.substr(end + 4);
    }
    [[nodiscard]] json envelope() const { return json::parse(body(), nullptr, false); }
    [[nodiscard]] std::string code() const
    {
        auto value = envelope();
        return value.is_object() && value.contains("error") ? value["error"].value("code", "") : std::string();
    }
};

// Sends the bytes on a fresh connection and reads until the server closes it.
inline RawReply exchange(std::uint16_t port, std::string const& bytes)
{
    return RawReply{tarvex::testing::exchange_on_loopback(port, bytes).reply};
}

inline std::uint16_t port_of(ImAgentBridge const& bridge)
{
    return static_cast<std::uint16_t>(std::stoul(bridge.base_url.substr(17)));
}

// A request to that bridge, with its token unless another authorization is given.
inline std::string bridge_request_text(ImAgentBridge const& bridge, std::string const& path, std::string const& body,
                                       std::string const& method = "POST",
                                       std::optional<std::string> authorization = std::nullopt)
{
    auto auth = authorization.value_or("Bearer " + bridge.capability_token);
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_of(bridge)) +
           "\r\nAuthorization: " + auth + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

class BridgeFixture : public agent_runtime::test::BoundSessionFixture {
protected:
    BridgeFixture() : BoundSessionFixture(TARVEX_FAKE_RUN_HOST)
    {
        fs::create_directories(attachment_root());
        // The fixture owns the service; the bridge only borrows it.
        std::shared_ptr<agent_runtime::AgentRuntimeService> borrowed(agent.get(), [](auto*) {});
        auto started = start_im_agent_bridge(runtime, ImBridgeParts{borrowed, service.storage, providers, attachment_root()});
        EXPECT_TRUE(started);
        if (started)
            bridge = *started;
    }
    ~BridgeFixture() override
    {
        if (bridge)
            bridge->stop();
    }

    fs::path attachment_root() const { return directory.path() / "data" / "im-runtime" / "data"; }
    ImBridgeState& state() { return bridge->state(); }
    std::uint16_t port() const { return port_of(*bridge); }

    std::string request(std::string const& path, std::string const& body, std::string method = "POST",
                        std::optional<std::string> authorization = std::nullopt) const
    {
        return bridge_request_text(*bridge, path, body, method, std::move(authorization));
    }
    RawReply post(std::string const& path, json const& body) { return exchange(port(), request(path, body.dump())); }

    // A new bridge chat session through the route.
    std::string new_session()
    {
        auto reply = post("/v1/acp/session/new", json::object());
        EXPECT_EQ(reply.status(), 200u) << reply.text;
        return reply.envelope()["result"].value("sessionId", "");
    }

    std::shared_ptr<ImAgentBridge> bridge;
};

} // namespace tarvex::im_runtime::test
