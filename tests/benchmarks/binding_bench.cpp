// Session binding: the skill digest beside plain SHA-256 of the same bytes; the resource
// snapshot of a binding's reuse path (four office skills, 20 installed skills, 100 registry
// tools) beside reading and hashing the same skill files in one pass; the whole reuse path of
// ensure_session_bound beside its snapshot step alone over the same sources; and a first binding
// with the real runtime host (launch, readiness, set_model) beside a bare launch of the same host
// on the same Node; the first bind after a library of 5,000 skills arrives beside a later bind of
// the same library. Each pair runs in the same run; the medians of each pair and their ratio
// (reference time over ours: 1 is as fast as the reference) are printed at the end.

#include "agent_runtime/agent_runtime_service.hpp"
#include "agent_runtime/binding_flow.hpp"
#include "agent_runtime/binding_skills.hpp"
#include "agent_runtime/binding_snapshot.hpp"
#include "agent_runtime/supervisor.hpp"
#include "benchmarks/paired_samples.hpp"
#include "auth/auth_credential_store.hpp"
#include "config/settings_store.hpp"
#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "llm/provider/service.hpp"
#include "platform/credential_store.hpp"
#include "platform/dialogs.hpp"
#include "platform/paths.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/headless_window.hpp"
#include "platform_node_runtime/preparation.hpp"
#include "storage/storage.hpp"
#include "tools/registry/tool_registry.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace tarvex;
using Clock = benchmarks::SampleClock;

void write(fs::path const& file, std::string const& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

fs::path const& root()
{
    static fs::path const dir = [] {
        auto d = fs::temp_directory_path() / ("tarvex-binding-bench-" + std::to_string(::getpid()));
        fs::remove_all(d);
        // One large skill: 16 files of 1 MiB.
        for (int i = 0; i < 16; ++i)
            write(d / "big" / ("part" + std::to_string(i)), std::string(1 << 20, static_cast<char>('a' + i)));
        write(d / "big" / "SKILL.md", "---\nname: big\n---\nbody\n");
        write(d / "res" / "agent-runtime" / "host.mjs", "host");
        write(d / "res" / "agent-runtime" / "runtime-manifest.json", R"({"version":"0.82.1"})");
        for (auto name : {"docx", "xlsx", "pptx", "pdf"})
            write(d / "res" / "office-skills" / name / "SKILL.md", std::string("---\nname: ") + name + "\n---\n" +
                                                                       std::string(2000, 'o'));
        for (int i = 0; i < 20; ++i) {
            auto skill = d / "data" / "skills" / ("skill" + std::to_string(i));
            write(skill / "SKILL.md", "---\nname: skill" + std::to_string(i) + "\n---\n" + std::string(3000, 's'));
            write(skill / "scripts" / "run.py", std::string(4000, 'p'));
        }
        return d;
    }();
    // Removed when the program ends, so runs leave nothing behind.
    static struct Remover {
        fs::path path;
        ~Remover()
        {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } const remover{dir};
    return dir;
}

std::vector<fs::path> files_under(fs::path const& dir)
{
    std::vector<fs::path> files;
    for (auto const& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

void hash_files(std::vector<fs::path> const& files, Sha256Stream& hash)
{
    std::vector<char> buffer(64 * 1024);
    for (auto const& file : files) {
        std::ifstream in(file, std::ios::binary);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
            hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
}

void BM_SkillDigest(benchmark::State& state)
{
    auto const dir = root() / "big";
    for (auto _ : state) {
        auto const started = Clock::now();
        benchmark::DoNotOptimize(agent_runtime::digest_selected_skill(dir));
        benchmarks::record_sample(state, "digest_selected_skill", started);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (16 << 20));
}

void BM_SkillDigestReference(benchmark::State& state)
{
    auto const files = files_under(root() / "big");
    for (auto _ : state) {
        auto const started = Clock::now();
        Sha256Stream hash;
        hash_files(files, hash);
        benchmark::DoNotOptimize(hash.finish_hex());
        benchmarks::record_sample(state, "SHA-256 of the same bytes", started);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (16 << 20));
}

std::vector<tools::ExecutableToolNodeV1> registry_nodes()
{
    std::vector<tools::ExecutableToolNodeV1> nodes(100);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].capability_id = "tool." + std::to_string(i);
        nodes[i].capability_version = "1";
        nodes[i].schema_hash = std::string(64, 'c');
        nodes[i].prompt_guidelines = {"guideline one", "guideline two"};
        nodes[i].direct_intent_examples = {{"prompt", {"recent"}}};
    }
    return nodes;
}

void BM_SnapshotOfTheReusePath(benchmark::State& state)
{
    auto const nodes = registry_nodes();
    agent_runtime::SnapshotSources sources{root() / "data", root() / "res", root() / "home", 0,
                                           [&nodes] { return Result<std::vector<tools::ExecutableToolNodeV1>>(nodes); }};
    for (auto _ : state) {
        auto const started = Clock::now();
        benchmark::DoNotOptimize(agent_runtime::stage_resource_snapshot(sources, {}));
        benchmarks::record_sample(state, "stage_resource_snapshot", started);
    }
}

void BM_SnapshotReference(benchmark::State& state)
{
    // The same skill files read and hashed once, and the tools' texts hashed.
    auto files = files_under(root() / "res" / "office-skills");
    auto more = files_under(root() / "data" / "skills");
    files.insert(files.end(), more.begin(), more.end());
    auto const nodes = registry_nodes();
    for (auto _ : state) {
        auto const started = Clock::now();
        Sha256Stream hash;
        hash_files(files, hash);
        for (auto const& node : nodes)
            agent_runtime::hash_tool_capability(hash, node);
        benchmark::DoNotOptimize(hash.finish_hex());
        benchmarks::record_sample(state, "one pass reading and hashing", started);
    }
}

template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(runtime.io(), std::move(task), boost::asio::use_future).get();
}

// The binding service over a real database, the program's built resources (the real runtime host,
// the four office skills, the Node archive), 20 installed skills in the data folder and 100 tools
// in the registry; the session's route is a BYOK account whose key sits in the in-memory store.
struct BindingFixture {
    // `skills` installed skills; every second one of a library writes its front matter as public
    // skills do (a metadata block), which the runtime reads otherwise, so it is offered as a copy.
    explicit BindingFixture(int skills = 20, std::string_view name = "service")
    {
        dir = fs::temp_directory_path() /
              ("tarvex-binding-bench-" + std::string(name) + "-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "data");
        for (int i = 0; i < skills; ++i) {
            auto skill = dir / "data" / "skills" / ("skill" + std::to_string(i));
            auto const metadata = skills > 20 && i % 2 == 1 ? "metadata:\n  version: 1\n" : "";
            write(skill / "SKILL.md", "---\nname: skill" + std::to_string(i) + "\ndescription: d\n" + metadata + "---\n" +
                                          std::string(3000, 's'));
            write(skill / "scripts" / "run.py", std::string(4000, 'p'));
        }
        app = std::make_shared<shell::AppHandle>(shell::AppServices{
            .runtime = &runtime,
            .windows = std::make_shared<shell::HeadlessWindowHost>(),
            .dialogs = std::make_shared<platform::HeadlessDialogs>(),
            .data_dir = dir / "data",
            .resource_dir = fs::path(TARVEX_BENCH_APP_DIR),
        });
        engine = *storage::StorageEngine::open_in_directory(runtime, dir / "db");
        (void)run(runtime, engine->writer().exec_raw_with_params(
                               "INSERT INTO chat_sessions (id, adapter_kind) VALUES ('s1', 'desktop')", {}));
        (void)run(runtime, engine->writer().exec_raw_with_params(
                               "INSERT INTO llm_provider_accounts (id, provider_id, display_name, auth_kind, "
                               "non_secret_config_json, secret_ref, enabled, verification_status) VALUES ('acc', "
                               "'openai_compatible', 'n', 'api_key', '{\"baseUrl\":\"http://127.0.0.1:9/v1\"}', "
                               "'provider-account:acc', 1, 'verified')",
                               {}));
        (void)keyring->store("tarvex.llm.v1", "provider-account:acc", R"({"version":1,"values":{"apiKey":"sk-bench"}})");
        auto providers = std::make_shared<llm::provider::LlmProviderService>(
            llm::provider::LlmProviderService{engine, llm::provider::make_llm_secret_store(keyring)});
        auto tokens = std::make_shared<auth::AuthCredentialStore const>(keyring, dir / "stale-mark");
        auto settings = std::make_shared<config::SettingsStore>(runtime, engine->writer(), tokens, config::AppSettings{});
        registry = std::make_shared<tools::ToolRegistry>();
        for (int i = 0; i < 100; ++i) {
            auto name = "bench_tool_" + std::to_string(1000 + i);
            auto handler = tools::make_tool_handler(
                [](nlohmann::json arguments, std::optional<tools::ToolCallContext>) -> boost::asio::awaitable<Result<nlohmann::json>> {
                    co_return arguments;
                });
            tools::RegisteredTool tool{std::nullopt, name, "A benchmark tool that reads one thing.",
                                       nlohmann::json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}},
                                       handler, false, tools::ToolSourceCategory::Builtin};
            tools::ToolCapabilitySpec capability_setup;
            capability_setup.capability_id = "cap." + name;
            capability_setup.capability_version = "1";
            capability_setup.prompt_guidelines = {"guideline one", "guideline two"};
            capability_setup.source.provider_id = "bench";
            capability_setup.safety.read_only = true;
            (void)run(runtime, registry->register_tool_with_capability(std::move(tool), std::move(capability_setup)));
        }
        agent = std::make_unique<agent_runtime::AgentRuntimeService>(
            *app, dir / "data", agent_runtime::AgentRuntimeServiceParts{engine, providers, settings, registry, nullptr});
        // The Node runtime is installed once, as the program does before its first binding.
        node = run(runtime, platform_node_runtime::install_platform_node_runtime(*app, dir / "data"))->node_executable;
    }
    ~BindingFixture()
    {
        (void)run(runtime, agent_runtime::shutdown_runtime_processes(*agent->supervisor(), std::chrono::seconds(2)));
        agent.reset();
        engine->close();
        fs::remove_all(dir);
    }
    agent_runtime::SessionBindRequest request() const
    {
        agent_runtime::SessionBindRequest r;
        r.session_id = "s1";
        r.model_route = {llm::provider::LlmAccessMode::Byok, "openai_compatible", std::string("acc"), "m1"};
        r.response_locale = "en-US";
        return r;
    }
    Result<agent_runtime::AgentSessionBinding> bind() { return run(runtime, agent_runtime::ensure_session_bound(*agent, request())); }

    Runtime runtime{2, 2};
    fs::path dir;
    std::shared_ptr<shell::AppHandle> app;
    std::shared_ptr<platform::MemoryCredentialStore> keyring = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<storage::StorageEngine> engine;
    std::shared_ptr<tools::ToolRegistry> registry;
    std::unique_ptr<agent_runtime::AgentRuntimeService> agent;
    fs::path node;
};

BindingFixture& service()
{
    static BindingFixture fixture;
    return fixture;
}

// 5,000 skills, as a large imported library brings them.
BindingFixture& library()
{
    static BindingFixture fixture(5000, "library");
    return fixture;
}

void BM_ReuseOfABoundSession(benchmark::State& state)
{
    auto& fixture = service();
    auto first = fixture.bind();
    if (!first) {
        state.SkipWithError(first.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        auto const started = Clock::now();
        auto again = fixture.bind();
        if (!again || again->bound_at != first->bound_at) {
            state.SkipWithError("the binding was not reused");
            break;
        }
        benchmarks::record_sample(state, "reuse of a bound session", started);
    }
}

void BM_ReuseSnapshotStepReference(benchmark::State& state)
{
    // The step of the reuse path that reads the files: the snapshot over the same sources.
    auto& fixture = service();
    auto registry = fixture.registry;
    agent_runtime::SnapshotSources sources{fixture.app->app_data_dir(), fixture.app->resource_dir(), platform::home_dir(),
                                           fixture.agent->pi_package_generation(),
                                           [registry] { return registry->list_enabled_capabilities(); }};
    for (auto _ : state) {
        auto const started = Clock::now();
        benchmark::DoNotOptimize(agent_runtime::stage_resource_snapshot(sources, {}));
        benchmarks::record_sample(state, "its snapshot step alone", started);
    }
}

// Each iteration is timed by hand: the unbind that makes the next binding a first one is not.
void BM_FirstBindingRealHost(benchmark::State& state)
{
    auto& fixture = service();
    for (auto _ : state) {
        (void)run(fixture.runtime, agent_runtime::unbind_session(*fixture.agent, "s1"));
        auto started = Clock::now();
        auto bound = fixture.bind();
        benchmarks::record_sample(state, "first binding", started);
        if (!bound) {
            state.SkipWithError(bound.error().message().c_str());
            break;
        }
    }
}

// The first bind after a library of 5,000 skills arrives stages the copies offered in the place
// of 2,500 of them; the bind of the same library once they stand reuses them. Both bind through
// the spare host the bind before left. Each iteration is timed by hand: the unbind before it is not.
void bind_the_library(benchmark::State& state, bool copies_stand, char const* sample)
{
    auto& fixture = library();
    for (auto _ : state) {
        (void)run(fixture.runtime, agent_runtime::unbind_session(*fixture.agent, "s1"));
        if (!copies_stand)
            fs::remove_all(agent_runtime::offered_skills_dir(fixture.dir / "data"));
        auto started = Clock::now();
        auto bound = fixture.bind();
        benchmarks::record_sample(state, sample, started);
        if (!bound) {
            state.SkipWithError(bound.error().message().c_str());
            break;
        }
    }
}

void BM_FirstBindAfterALibraryArrives(benchmark::State& state)
{
    bind_the_library(state, false, "first bind at 5,000 skills");
}

void BM_BindOfTheLibraryOnceItsCopiesStand(benchmark::State& state)
{
    bind_the_library(state, true, "a later bind at 5,000 skills");
}

void BM_BareLaunchReference(benchmark::State& state)
{
    // The same host on the same Node launched straight through the supervisor up to readiness.
    auto& fixture = service();
    auto supervisor = std::make_shared<agent_runtime::RuntimeSupervisor>(fixture.runtime);
    auto const cwd = fixture.dir / "bare-cwd";
    fs::create_directories(cwd);
    agent_runtime::RuntimeProcessKey const key{"bare", cwd.string(), "openai_compatible", std::nullopt, std::string(64, 'a')};
    for (auto _ : state) {
        agent_runtime::SidecarLaunchConfig config;
        config.node_path = fixture.node;
        config.host_script_path = fs::path(TARVEX_BENCH_APP_DIR) / "agent-runtime" / "host.mjs";
        config.data_dir = fixture.dir / "data";
        config.control_endpoint = "unix://" + (fixture.dir / "none.sock").string();
        config.control_token = std::string(64, '0');
        config.response_locale = "en-US";
        config.timeout_ms = 60'000;
        auto started = Clock::now();
        auto ready = run(fixture.runtime, agent_runtime::launch_agent_runtime(supervisor, key, std::move(config)));
        benchmarks::record_sample(state, "bare launch", started);
        if (!ready) {
            state.SkipWithError(ready.error().message().c_str());
            break;
        }
        (void)run(fixture.runtime, agent_runtime::stop_runtime_process(*supervisor, key));
    }
}

BENCHMARK(BM_SkillDigest)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkillDigestReference)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotOfTheReusePath)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotReference)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReuseOfABoundSession)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReuseSnapshotStepReference)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstBindingRealHost)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLaunchReference)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstBindAfterALibraryArrives)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindOfTheLibraryOnceItsCopiesStand)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"digest_selected_skill", "SHA-256 of the same bytes"},
                                                      {"stage_resource_snapshot", "one pass reading and hashing"},
                                                      {"reuse of a bound session", "its snapshot step alone"},
                                                      {"first binding", "bare launch"},
                                                      {"first bind at 5,000 skills", "a later bind at 5,000 skills"}});
}
