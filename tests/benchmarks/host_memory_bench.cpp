// The runtime host's peak resident memory for one long BYOK reply: a session bound with the real
// host to an OpenAI-compatible account on a local server, one run whose reply streams N MiB in
// 64 KiB deltas, the host's VmHWM read once the run settled. The reference is the peak of a host
// that answered a tiny reply, measured in the same iteration, before or after it in turns; the
// figure is the peak's growth over it per reply byte. Each session is unbound afterwards, so every
// run has a fresh host. The sizes' repetitions take turns too. The peak depends on when the
// collector runs, which moves from run to run: medians of five.

#include "agent_runtime/agent_runtime_service.hpp"
#include "agent_runtime/binding_flow.hpp"
#include "agent_runtime/run_control.hpp"
#include "agent_runtime/run_state.hpp"
#include "agent_runtime/supervisor.hpp"
#include "auth/auth_credential_store.hpp"
#include "benchmarks/in_turns.hpp"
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
#include "support/processes.hpp"
#include "support/temp_database.hpp"
#include "tools/registry/tool_registry.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace tarvex;
using namespace tarvex::testing;
using nlohmann::json;

std::size_t constexpr delta_bytes = 64 << 10;
std::size_t constexpr mib = 1 << 20;

// The chat stream of a reply of `bytes` bytes in 64 KiB deltas ("Ready." when it is tiny).
CloudAnswer reply_stream(std::size_t bytes)
{
    CloudAnswer streamed;
    streamed.content_type = "text/event-stream";
    if (bytes < delta_bytes) {
        streamed.pieces.push_back({content_event("Ready.")});
    } else {
        auto const delta = content_event(std::string(delta_bytes, 'x'));
        streamed.pieces.assign(bytes / delta_bytes, BodyPiece{delta});
    }
    streamed.pieces.push_back({finish_event()});
    streamed.pieces.push_back({usage_event(10, 2, 12)});
    streamed.pieces.push_back({sse_done()});
    return streamed;
}

// The kB of a "Name:   123 kB" line of /proc/<pid>/status; 0 when absent.
std::uint64_t status_kb(int pid, std::string const& name)
{
    auto const status = proc_file(pid, "status");
    auto const at = status.find("\n" + name + ":");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + name.size() + 2, nullptr, 10);
}

struct HostMemory {
    Runtime runtime{2, 2};
    std::atomic<std::size_t> reply_bytes{0};
    FakeCloud cloud{[this](CloudRequest const& request) {
        if (!request.target.starts_with("/v1/chat/completions"))
            return json_answer(404, json::object());
        return reply_stream(reply_bytes.load());
    }};
    fs::path dir = fs::temp_directory_path() / ("tarvex-host-memory-bench-" + std::to_string(::getpid()));
    std::shared_ptr<platform::MemoryCredentialStore> keyring = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<storage::StorageEngine> engine;
    std::shared_ptr<shell::AppHandle> app;
    std::shared_ptr<llm::provider::LlmProviderService> providers;
    std::shared_ptr<config::SettingsStore> settings;
    std::shared_ptr<auth::CloudSession> cloud_session;
    std::unique_ptr<agent_runtime::AgentRuntimeService> agent;
    llm::provider::ModelRoute route;
    std::set<int> measured; // hosts already read: a host that outlives its unbinding is not read again
    int sessions = 0;

    HostMemory()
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
        providers = std::make_shared<llm::provider::LlmProviderService>(
            llm::provider::LlmProviderService{engine, llm::provider::make_llm_secret_store(keyring)});
        auto tokens = std::make_shared<auth::AuthCredentialStore const>(keyring, dir / "stale-mark");
        settings = std::make_shared<config::SettingsStore>(runtime, engine->writer(), tokens, config::AppSettings{});
        cloud_session = std::make_shared<auth::CloudSession>(runtime, settings, nullptr);
        agent = std::make_unique<agent_runtime::AgentRuntimeService>(
            *app, dir / "data",
            agent_runtime::AgentRuntimeServiceParts{engine, providers, settings, std::make_shared<tools::ToolRegistry>(),
                                                    cloud_session});
        llm::provider::UpsertProviderAccountRequest account;
        account.provider_id = "openai_compatible";
        account.display_name = "bench";
        account.auth_kind = "api_key";
        account.non_secret_config = {{"baseUrl", cloud.base() + "/v1"}};
        account.secret_values = {{"apiKey", "sk-bench-key-0123456789"}};
        auto stored = run(runtime, llm::provider::upsert_provider_account(*providers, account));
        if (!stored)
            throw std::runtime_error("account: " + stored.error().message());
        (void)run(runtime, engine->writer().exec_raw_with_params(
                               "UPDATE llm_provider_accounts SET verification_status = 'verified' WHERE id = ?1",
                               {stored->id}));
        route = {llm::provider::LlmAccessMode::Byok, "openai_compatible", stored->id, "m1"};
    }
    ~HostMemory()
    {
        (void)run(runtime, agent_runtime::shutdown_runtime_processes(*agent->supervisor(), std::chrono::seconds(2)));
        agent.reset();
        engine->close();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // The host of a session: a host.mjs process outside the spare's folder not read before.
    std::optional<int> session_host() const
    {
        auto const spares = fs::weakly_canonical(dir / "data" / "agent-runtime");
        for (int pid : processes_under(dir / "data")) {
            auto const command_line = proc_file(pid, "cmdline");
            if (command_line.find("host.mjs") == std::string::npos ||
                command_line.find("tarvex-keeper") != std::string::npos || measured.contains(pid))
                continue;
            auto const cwd = process_cwd(pid);
            if (cwd && *cwd != spares)
                return pid;
        }
        return std::nullopt;
    }

    // The peak resident bytes of a fresh session's host after one run with a reply of `bytes`.
    Result<std::uint64_t> host_peak_after_reply(std::size_t bytes)
    {
        auto const session = "s" + std::to_string(++sessions);
        (void)run(runtime, engine->writer().exec_raw_with_params(
                               "INSERT INTO chat_sessions (id, adapter_kind) VALUES (?1, 'agent')", {session}));
        agent_runtime::SessionBindRequest bind;
        bind.session_id = session;
        bind.model_route = route;
        bind.response_locale = "en-US";
        auto bound = run(runtime, agent_runtime::ensure_session_bound(*agent, std::move(bind)));
        if (!bound)
            return std::unexpected(bound.error());
        auto const host = session_host();
        if (!host)
            return std::unexpected(AppError::runtime_unavailable("no session host among the processes"));
        measured.insert(*host);
        reply_bytes = bytes;
        agent_runtime::AgentRunRequest request;
        request.session_id = session;
        request.prompt = "Say something long.";
        request.model_route = route;
        request.client_user_message_id = new_uuid_v4();
        request.client_assistant_message_id = new_uuid_v4();
        request.thinking_level = "off";
        auto started = run(runtime, agent_runtime::start_run(*agent, std::move(request)));
        if (!started)
            return std::unexpected(started.error());
        for (;;) {
            auto found = run(runtime, agent->runs().find(started->execution_id));
            if (!found || (found->summary.status != "running" && found->summary.status != "queued"))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        auto const peak = status_kb(*host, "VmHWM") * 1024;
        auto unbound = run(runtime, agent_runtime::unbind_session(*agent, session));
        if (!unbound)
            return std::unexpected(unbound.error());
        if (peak == 0)
            return std::unexpected(AppError::runtime_unavailable("the session host ended before its peak was read"));
        return peak;
    }
};

HostMemory& fixture()
{
    static HostMemory memory;
    return memory;
}

struct Samples {
    std::vector<double> per_byte; // the peak's growth over the reference per reply byte
    std::vector<double> peaks;    // the host's peak bytes
};

// Each repetition's figures by reply size in MiB, for the closing lines.
std::map<std::int64_t, Samples>& samples_by_size()
{
    static std::map<std::int64_t, Samples> samples;
    return samples;
}

double median(std::vector<double> values)
{
    std::ranges::sort(values);
    return values[values.size() / 2];
}

void BM_HostPeakPerReplyByte(benchmark::State& state)
{
    auto& f = fixture();
    auto const bytes = static_cast<std::size_t>(state.range(0)) * mib;
    static int round = 0;
    for (auto _ : state) {
        bool const reference_first = round++ % 2 == 0;
        auto reference = reference_first ? f.host_peak_after_reply(0) : Result<std::uint64_t>(0);
        auto measured = f.host_peak_after_reply(bytes);
        if (!reference_first)
            reference = f.host_peak_after_reply(0);
        if (!reference || !measured) {
            state.SkipWithError((reference ? measured : reference).error().message().c_str());
            break;
        }
        double const per_byte = (static_cast<double>(*measured) - static_cast<double>(*reference)) / double(bytes);
        samples_by_size()[state.range(0)].per_byte.push_back(per_byte);
        samples_by_size()[state.range(0)].peaks.push_back(double(*measured));
        state.counters["host_peak_MB"] = double(*measured) / 1e6;
        state.counters["reference_peak_MB"] = double(*reference) / 1e6;
        state.counters["per_reply_byte"] = per_byte;
    }
}

BENCHMARK(BM_HostPeakPerReplyByte)
    ->Arg(10)
    ->Arg(50)
    ->Arg(100)
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (auto const status = tarvex::benchmarks::run_benchmarks_in_turns(argc, argv); status != 0)
        return status;
    auto const& samples = samples_by_size();
    for (auto const& [size, figures] : samples)
        std::printf("host peak growth at %lld MiB: %.2f bytes per reply byte (median of %zu)\n",
                    static_cast<long long>(size), median(figures.per_byte), figures.per_byte.size());
    // Between two sizes the host's fixed costs (its young generation filling up) cancel out.
    for (auto one = samples.begin(), next = std::next(one); one != samples.end() && next != samples.end(); ++one, ++next)
        std::printf("host peak from %lld to %lld MiB: %.2f bytes per added reply byte\n",
                    static_cast<long long>(one->first), static_cast<long long>(next->first),
                    (median(next->second.peaks) - median(one->second.peaks)) / double((next->first - one->first) * mib));
    double load[3] = {};
    if (::getloadavg(load, 3) == 3)
        std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}
