// The managed-model canary against a local gateway (session created, bound with the real runtime
// host, one run to its settlement, the process stopped) beside one run of the same prompt in a
// session that is already bound, waited for to its settlement in the same way. Each sample is one
// call; the two take turns, and the medians and their ratio (reference time over ours: 1 is as
// fast as the reference) are printed at the end.

#include "agent_runtime/agent_runtime_service.hpp"
#include "agent_runtime/binding_flow.hpp"
#include "agent_runtime/model_canary.hpp"
#include "agent_runtime/run_control.hpp"
#include "agent_runtime/run_state.hpp"
#include "agent_runtime/supervisor.hpp"
#include "benchmarks/paired_samples.hpp"
#include "auth/auth_credential_store.hpp"
#include "auth/cloud_session.hpp"
#include "config/settings_store.hpp"
#include "core/ids.hpp"
#include "core/runtime.hpp"
#include "llm/provider/service.hpp"
#include "platform/credential_store.hpp"
#include "platform/dialogs.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/headless_window.hpp"
#include "storage/storage.hpp"
#include "support/fake_cloud.hpp"
#include "support/openai_sse.hpp"
#include "tools/registry/tool_registry.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tarvex;
using namespace tarvex::testing;
using nlohmann::json;
using Clock = benchmarks::SampleClock;

// Hands the task to the runtime's own context and blocks the calling thread on the future until it
// is done, so it belongs on the benchmark thread: called from a coroutine of that same context, it
// would hold up a thread the task may need. An exception that leaves the task is rethrown here by
// get().
template <class T>
T run(Runtime& runtime, asio::awaitable<T> task)
{
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

// Gives each chat-completions request the same short stream, matched by prefix so that anything
// after the path still fits, and each other path a 404 with an empty object. It keeps no state
// between calls, so a sample does not depend on the ones before it.
CloudAnswer answer(CloudRequest const& request)
{
    if (!request.target.starts_with("/v1/chat/completions"))
        return json_answer(404, json::object());
    CloudAnswer streamed;
    streamed.content_type = "text/event-stream";
    // One text delta, then an empty delta that carries the finish reason, then the usage (10 + 2 =
    // 12 tokens), then the closing marker. The answer is this small so that the samples measure
    // the work around a run and not the transfer of text.
    streamed.pieces = {{content_event("Ready.")},
                       {sse_data({{"id", "c1"},
                                  {"object", "chat.completion.chunk"},
                                  {"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}})},
                       {usage_event(10, 2, 12)},
                       {sse_done()}};
    return streamed;
}

// Members are destroyed in reverse order of declaration, so the runtime, declared first, outlives
// the engine, the settings and the agent built on it. The gateway stands before the settings
// because the constructor puts its address into them.
struct Canary {
    Runtime runtime{2, 2};
    FakeCloud cloud{&answer};
    // The process id keeps the folders of two benchmark processes running at once apart.
    fs::path dir = fs::temp_directory_path() / ("tarvex-canary-bench-" + std::to_string(::getpid()));
    std::shared_ptr<platform::MemoryCredentialStore> keyring = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<storage::StorageEngine> engine;
    std::shared_ptr<shell::AppHandle> app;
    std::shared_ptr<config::SettingsStore> settings;
    std::shared_ptr<auth::CloudSession> cloud_session;
    std::unique_ptr<agent_runtime::AgentRuntimeService> agent;

    Canary()
    {
        fs::create_directories(dir / "data");
        app = std::make_shared<shell::AppHandle>(shell::AppServices{
            .runtime = &runtime,
            .windows = std::make_shared<shell::HeadlessWindowHost>(),
            .dialogs = std::make_shared<platform::HeadlessDialogs>(),
            .data_dir = dir / "data",
            .resource_dir = fs::path(TARVEX_BENCH_APP_DIR),
        });
        engine = *storage::StorageEngine::open_in_directory(runtime, dir / "db");
        auto providers = std::make_shared<llm::provider::LlmProviderService>(
            llm::provider::LlmProviderService{engine, llm::provider::make_llm_secret_store(keyring)});
        auto tokens = std::make_shared<auth::AuthCredentialStore const>(keyring, dir / "stale-mark");
        config::AppSettings initial;
        // Set before the settings store is built from these values, so that managed-model calls go
        // to the local gateway from the start.
        initial.tarvex_proxy_url = cloud.base();
        settings = std::make_shared<config::SettingsStore>(runtime, engine->writer(), tokens, initial);
        // Expiry in whole seconds since the epoch, one hour ahead: at 1700000000 it is 1700003600.
        // The token has to stay valid for the whole benchmark, since nothing here renews it.
        auto const expiry = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() +
                            3600;
        settings->replace_device_token_in_memory("bench-token", expiry);
        cloud_session = std::make_shared<auth::CloudSession>(runtime, settings, nullptr);
        agent = std::make_unique<agent_runtime::AgentRuntimeService>(
            *app, dir / "data",
            agent_runtime::AgentRuntimeServiceParts{engine, providers, settings, std::make_shared<tools::ToolRegistry>(),
                                                    cloud_session});
        (void)run(runtime, engine->writer().exec_raw_with_params(
                               "INSERT INTO chat_sessions (id, adapter_kind) VALUES ('ref', 'agent')", {}));
        // The reference session is bound here, once and outside any timing, so the reference
        // samples hold only a run. Its row is inserted first because the request names the session
        // by that id.
        agent_runtime::SessionBindRequest bind;
        bind.session_id = "ref";
        bind.model_route = agent_runtime::managed_model_route("deepseek-v4-flash");
        bind.response_locale = "en-US";
        auto bound = run(runtime, agent_runtime::ensure_session_bound(*agent, std::move(bind)));
        // Throwing from the constructor leaves the static in fixture() uninitialised, so no
        // benchmark goes on with an unbound reference session.
        if (!bound)
            throw std::runtime_error("reference binding failed: " + bound.error().message());
    }
    // The order matters: the runtime processes are stopped through the agent's supervisor while
    // the agent still exists, the agent goes before the engine is closed, and the folder is
    // removed last, once the database in it is closed.
    ~Canary()
    {
        (void)run(runtime, agent_runtime::shutdown_runtime_processes(*agent->supervisor(), std::chrono::seconds(2)));
        agent.reset();
        engine->close();
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

// Built on the first call and shared by both benchmarks, which fetch it before their loops, so the
// set-up falls into no sample.
Canary& fixture()
{
    static Canary canary;
    return canary;
}

void BM_ModelCanary(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto checked = run(f.runtime, agent_runtime::run_model_canary(*f.agent, "deepseek-v4-flash", "off", false));
        if (!checked)
            state.SkipWithError(checked.error().message().c_str());
        benchmarks::record_sample(state, "model canary", started);
    }
}

void BM_OneRunOfTheSamePrompt(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        // The clock starts before the request is filled in, so a sample covers building it,
        // starting the run and waiting for the settlement.
        auto const began = Clock::now();
        agent_runtime::AgentRunRequest request;
        request.session_id = "ref";
        request.prompt = std::string(agent_runtime::canary_plain_prompt);
        request.model_route = agent_runtime::managed_model_route("deepseek-v4-flash");
        // Fresh ids for each pass, because all passes add their messages to the same session.
        request.client_user_message_id = new_uuid_v4();
        request.client_assistant_message_id = new_uuid_v4();
        request.thinking_level = "off";
        auto started = run(f.runtime, agent_runtime::start_run(*f.agent, std::move(request)));
        if (!started) {
            state.SkipWithError(started.error().message().c_str());
            break;
        }
        // start_run returns while the run may still be queued or running, so its record is looked
        // up until the status is neither. Any other status ends the wait, a failed run included; a
        // lookup that gives nothing counts as not settled yet.
        for (;;) {
            auto found = run(f.runtime, f.agent->runs().find(started->execution_id));
            if (found && found->summary.status != "running" && found->summary.status != "queued")
                break;
            // A run that settles just after a look is noticed one interval later, so a sample can
            // include up to about one interval of pure waiting.
            std::this_thread::sleep_for(agent_runtime::canary_poll_interval);
        }
        benchmarks::record_sample(state, "one run of the same prompt", began);
    }
}

// One iteration in each of five repetitions gives five samples of a single call. Manual time makes
// the library report the span measured in the loop instead of its own.
BENCHMARK(BM_ModelCanary)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneRunOfTheSamePrompt)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // The names are the strings the two loops record under, ours first and the reference second; a
    // name changed in one place must be changed in the other.
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Milliseconds,
                                                     {{"model canary", "one run of the same prompt"}});
}
