// The IM agent bridge, each beside a reference doing the same work in the same run:
// - session/load round trips over HTTP on a fresh connection each (the bridge answers with
//   "connection: close"), beside core's loopback server answering a constant to the same bytes;
// - an agent event sent on the agent runtime's broadcast until a waiting poll of the bridge's
//   feed has its reply, p50 and p99, beside a plain receiver's send-to-receive latency on the
//   same kind of broadcast;
// - the events reply of 2048 records (the poll and its envelope), beside dumping the same
//   records with nlohmann alone.
// The medians of each pair and their ratio (reference time over ours: 1 is as fast as the
// reference) are printed at the end.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_runtime/agent_runtime_service.hpp"
#include "agent_runtime/supervisor.hpp"
#include "auth/auth_credential_store.hpp"
#include "benchmarks/paired_samples.hpp"
#include "benchmarks/percentiles.hpp"
#include "config/settings_store.hpp"
#include "core/broadcast.hpp"
#include "core/json.hpp"
#include "core/loopback_server.hpp"
#include "core/runtime.hpp"
#include "im_runtime/bridge/bridge_feed.hpp"
#include "im_runtime/bridge/bridge_router.hpp"
#include "im_runtime/bridge/bridge_state.hpp"
#include "im_runtime/bridge/im_agent_bridge.hpp"
#include "llm/provider/service.hpp"
#include "platform/credential_store.hpp"
#include "platform/dialogs.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/headless_window.hpp"
#include "storage/storage.hpp"
#include "support/loopback_socket.hpp"
#include "tools/registry/tool_registry.hpp"

namespace {

using namespace tarvex;
using namespace tarvex::im_runtime;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = benchmarks::SampleClock;

template <class T>
T run(Runtime& runtime, asio::awaitable<T> task)
{
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

// --- session/load over HTTP ---

// The bridge as start-up makes it: over an agent runtime service with no host running (the load
// route reads the chat session and the mode table only).
struct RunningBridge {
    Runtime runtime{2, 2};
    fs::path dir = fs::temp_directory_path() / ("tarvex-im-bridge-bench-" + std::to_string(::getpid()));
    std::shared_ptr<shell::AppHandle> app;
    std::shared_ptr<platform::MemoryCredentialStore> keyring = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<storage::StorageEngine> engine;
    std::shared_ptr<agent_runtime::AgentRuntimeService> agent;
    std::shared_ptr<ImAgentBridge> bridge;
    std::string session_id;

    RunningBridge()
    {
        fs::remove_all(dir);
        fs::create_directories(dir / "data" / "im-runtime" / "data");
        app = std::make_shared<shell::AppHandle>(shell::AppServices{
            .runtime = &runtime,
            .windows = std::make_shared<shell::HeadlessWindowHost>(),
            .dialogs = std::make_shared<platform::HeadlessDialogs>(),
            .data_dir = dir / "data",
            .resource_dir = dir / "res",
        });
        auto opened = storage::StorageEngine::open_in_directory(runtime, dir / "db");
        if (!opened)
            throw std::runtime_error(opened.error().message());
        engine = std::move(*opened);
        auto providers = std::make_shared<llm::provider::LlmProviderService>(
            llm::provider::LlmProviderService{engine, llm::provider::make_llm_secret_store(keyring)});
        auto tokens = std::make_shared<auth::AuthCredentialStore const>(keyring, dir / "stale-mark");
        auto settings = std::make_shared<config::SettingsStore>(runtime, engine->writer(), tokens, config::AppSettings{});
        agent = std::make_shared<agent_runtime::AgentRuntimeService>(
            *app, dir / "data",
            agent_runtime::AgentRuntimeServiceParts{engine, providers, settings, std::make_shared<tools::ToolRegistry>(),
                                                    nullptr});
        auto started = start_im_agent_bridge(runtime, ImBridgeParts{agent, engine, providers, dir / "data" / "im-runtime" / "data"});
        if (!started)
            throw std::runtime_error(started.error().message());
        bridge = *started;
        auto made = json::parse(reply_body(post("/v1/acp/session/new", "{}")), nullptr, false);
        session_id = made.is_object() ? made["result"].value("sessionId", "") : "";
        if (session_id.empty())
            throw std::runtime_error("session/new failed");
    }
    ~RunningBridge()
    {
        bridge->stop();
        (void)run(runtime, agent_runtime::shutdown_runtime_processes(*agent->supervisor(), 2s));
        bridge.reset();
        agent.reset();
        engine->close();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoul(bridge->base_url.substr(17))); }
    std::string request(std::string const& path, std::string const& body) const
    {
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
               "\r\nAuthorization: Bearer " + bridge->capability_token +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    }
    std::string post(std::string const& path, std::string const& body) const
    {
        return tarvex::testing::exchange_on_loopback(port(), request(path, body)).reply;
    }
    static std::string reply_body(std::string const& reply)
    {
        auto end = reply.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : reply.substr(end + 4);
    }
};

void BM_SessionLoadRoundTrip(benchmark::State& state)
{
    RunningBridge running;
    auto const bytes = running.request("/v1/acp/session/load", json{{"sessionId", running.session_id}}.dump());
    for (auto _ : state) {
        auto started = Clock::now();
        auto reply = tarvex::testing::exchange_on_loopback(running.port(), bytes).reply;
        benchmarks::record_sample(state, "session/load", started);
        if (!reply.starts_with("HTTP/1.1 200") || reply.find(running.session_id) == std::string::npos) {
            state.SkipWithError("session/load failed");
            return;
        }
    }
}

void BM_LoopbackServerAnsweringAConstant(benchmark::State& state)
{
    Runtime runtime{2, 2};
    // The bridge's answer to a load, as a constant.
    std::string const constant =
        R"({"ok":true,"result":{"modes":{"availableModes":[{"description":"d","id":"default","name":"n"}],)"
        R"("currentModeId":"default"},"sessionId":"00000000-0000-4000-8000-000000000000"}})";
    http::LoopbackOptions options;
    auto started_server = http::LoopbackServer::start(
        runtime.io(), options, [&constant](http::LoopbackRequest) -> asio::awaitable<http::LoopbackResponse> {
            co_return http::LoopbackResponse{200, {{"content-type", "application/json"}, {"connection", "close"}}, constant};
        });
    if (!started_server) {
        state.SkipWithError("the loopback server did not start");
        return;
    }
    auto const port = (*started_server)->port();
    auto const body = json{{"sessionId", "00000000-0000-4000-8000-000000000000"}}.dump();
    auto const bytes = "POST /v1/acp/session/load HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nAuthorization: Bearer im_00000000000000000000000000000000"
                       "\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
    for (auto _ : state) {
        auto started = Clock::now();
        auto reply = tarvex::testing::exchange_on_loopback(port, bytes).reply;
        benchmarks::record_sample(state, "loopback server, constant", started);
        if (!reply.starts_with("HTTP/1.1 200")) {
            state.SkipWithError("the constant was not answered");
            return;
        }
    }
}

// --- from an agent event to a waiting poll's reply ---

constexpr std::size_t agent_events_capacity = 512; // as the agent runtime's own channel

json agent_event(std::string const& session, std::string const& execution, std::size_t index)
{
    return {{"sessionId", session},
            {"executionId", execution},
            {"event", {{"kind", "text_delta"}, {"delta", "a piece of the reply, number " + std::to_string(index)}}}};
}

// Samples a latency per iteration: the coroutine of `wait` is started and given time to block,
// then the next event is sent on `channel`; the time from the send to the end of the wait, kept
// under `name` and as p50 and p99 counters.
template <class Wait>
void measure_wake_latency(benchmark::State& state, Runtime& runtime, BroadcastChannel<json>& channel,
                          std::string const& name, Wait wait)
{
    std::vector<double> micros;
    std::size_t index = 0;
    for (auto _ : state) {
        std::promise<Clock::time_point> woke;
        auto done = woke.get_future();
        asio::co_spawn(runtime.io(), wait(), [&woke](std::exception_ptr failure, bool received) {
            if (failure || !received)
                woke.set_exception(std::make_exception_ptr(std::runtime_error("no wake-up")));
            else
                woke.set_value(Clock::now());
        });
        // Long enough for the waiter to subscribe and block; outside the measured span.
        std::this_thread::sleep_for(2ms);
        auto const sent = Clock::now();
        channel.send(agent_event("s1", "e1", index++));
        double seconds = 0;
        try {
            seconds = std::chrono::duration<double>(done.get() - sent).count();
        } catch (std::exception const&) {
            state.SkipWithError("the waiter did not get the event");
            return;
        }
        micros.push_back(benchmarks::record_sample(state, name, seconds) * 1e6);
    }
    report_percentiles(state, micros);
}

asio::awaitable<bool> poll_for_one_event(ImBridgeState& bridge, std::uint64_t after)
{
    // A named request: g++ 12 mishandles a braced temporary inside a co_await.
    EventsRequest request{"s1", std::string("e1"), after};
    auto polled = co_await poll_bridge_events(bridge, std::move(request));
    co_return polled && polled->at("events").size() == 1;
}

void BM_AgentEventToAWaitingPollsReply(benchmark::State& state)
{
    Runtime runtime{2, 2};
    BroadcastChannel<json> agent_events(runtime, agent_events_capacity);
    BroadcastChannel<json> permission_requests(runtime, 128);
    auto bridge = std::make_shared<ImBridgeState>(runtime, ImBridgeParts{});
    bridge->modes.insert_default("s1");
    start_bridge_consumers(bridge, agent_events.subscribe(), permission_requests.subscribe());
    // The cursor is read before the send, not when the poll's coroutine first runs.
    measure_wake_latency(state, runtime, agent_events, "event to poll reply",
                         [&] { return poll_for_one_event(*bridge, bridge->sequence.load()); });
}

void BM_BroadcastSendToReceive(benchmark::State& state)
{
    Runtime runtime{2, 2};
    BroadcastChannel<json> agent_events(runtime, agent_events_capacity);
    auto receiver = agent_events.subscribe();
    measure_wake_latency(state, runtime, agent_events, "broadcast send to receive", [&]() -> asio::awaitable<bool> {
        auto received = co_await receiver.receive();
        co_return received.has_value();
    });
}

// --- the events reply of 2048 records ---

// A feed holding a full store of one session's records.
struct FullFeed {
    Runtime runtime{2, 2};
    ImBridgeState bridge{runtime, {}};
    FullFeed()
    {
        bridge.modes.insert_default("s1");
        for (std::size_t i = 0; i < bridge_event_store_limit; ++i)
            record_bridge_event(bridge, agent_event("s1", "e1", i), "agent");
    }
};

void BM_EventsReplyOf2048Records(benchmark::State& state)
{
    FullFeed feed;
    for (auto _ : state) {
        auto started = Clock::now();
        auto polled = run(feed.runtime, poll_bridge_events(feed.bridge, EventsRequest{"s1", std::nullopt, 0}));
        auto body = bridge_reply_body(polled);
        benchmarks::record_sample(state, "events reply of 2048", started);
        if (!polled || polled->at("events").size() != bridge_event_store_limit) {
            state.SkipWithError("the poll did not return the whole store");
            return;
        }
        benchmark::DoNotOptimize(body);
    }
}

void BM_DumpingThe2048RecordsWithNlohmann(benchmark::State& state)
{
    FullFeed feed;
    auto polled = run(feed.runtime, poll_bridge_events(feed.bridge, EventsRequest{"s1", std::nullopt, 0}));
    if (!polled) {
        state.SkipWithError("the poll failed");
        return;
    }
    auto const records = polled->at("events");
    for (auto _ : state) {
        auto started = Clock::now();
        auto text = records.dump();
        benchmarks::record_sample(state, "nlohmann dump of 2048", started);
        benchmark::DoNotOptimize(text);
    }
}

// Alternated, so that a change of the machine's load falls on both sides of a pair.
BENCHMARK(BM_SessionLoadRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_LoopbackServerAnsweringAConstant)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_AgentEventToAWaitingPollsReply)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);
BENCHMARK(BM_BroadcastSendToReceive)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);
BENCHMARK(BM_EventsReplyOf2048Records)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_DumpingThe2048RecordsWithNlohmann)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

} // namespace

int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"session/load", "loopback server, constant"},
                                                      {"event to poll reply", "broadcast send to receive"},
                                                      {"events reply of 2048", "nlohmann dump of 2048"}});
}
