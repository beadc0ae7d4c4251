// The agent control server: a cached credential read over one connection (requests per second,
// round trip p50/p99), "tool.list" over 200 registry tools (alone, and alternated with the echo of
// its own reply within each iteration), and accept to first reply of a new connection. Each sits
// beside a reference doing the same transport work: a plain line echo over a Unix socket that
// answers a reply of the same size without any of the server's work. Each pair runs in the same
// run; the medians of each pair and their ratio (reference time over ours: 1 is as fast as the
// reference) are printed at the end.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <malloc.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_control/control_server.hpp"
#include "agent_control/credential_adapter.hpp"
#include "agent_control/frames.hpp"
#include "agent_control/registry_tool_adapter.hpp"
#include "benchmarks/paired_samples.hpp"
#include "core/freed_memory.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "llm/provider/account.hpp"
#include "platform/credential_store.hpp"
#include "storage/storage.hpp"

namespace tarvex::agent_control {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = benchmarks::SampleClock;

// Back to the thresholds the runtime fixed, after a side that set its own.
void fix_allocator_thresholds_again()
{
    ::mallopt(M_MMAP_THRESHOLD, allocator_mapped_block_bytes);
    ::mallopt(M_TRIM_THRESHOLD, allocator_kept_top_bytes);
    ::mallopt(M_MXFAST, 0);
}

template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(runtime.io(), std::move(task), boost::asio::use_future).get();
}

fs::path scratch()
{
    static fs::path const dir = [] {
        auto path = fs::temp_directory_path() / ("tarvex-control-bench-" + std::to_string(::getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
        ::chmod(path.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
        return path;
    }();
    return dir;
}

int connect_to(std::string const& path)
{
    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// Sends one line and reads one line back.
class Exchange {
public:
    explicit Exchange(int descriptor) : descriptor_(descriptor) {}
    ~Exchange() { ::close(descriptor_); }
    std::size_t round_trip(std::string const& line) { return exchange(line).size(); }
    // The reply line without its line feed.
    std::string_view exchange(std::string const& line)
    {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
        std::size_t sent = 0;
        while (sent < line.size())
            sent += static_cast<std::size_t>(::send(descriptor_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL));
        for (;;) {
            auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                consumed_ = newline + 1;
                return std::string_view(buffer_).substr(0, newline);
            }
            char chunk[65536];
            auto n = ::recv(descriptor_, chunk, sizeof(chunk), 0);
            if (n <= 0)
                return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int descriptor_;
    std::string buffer_;
    std::size_t consumed_ = 0;
};

// The reference: answers every line with a fixed reply, one thread per connection.
class EchoServer {
public:
    explicit EchoServer(std::string reply) : reply_(std::move(reply) + "\n")
    {
        path_ = (scratch() / ("echo-" + std::to_string(counter_++) + ".sock")).string();
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(listener_, 64);
        thread_ = std::thread([this] {
            for (;;) {
                int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0 || stopping_)
                    break;
                std::thread([this, connection] { serve(connection); }).detach();
            }
        });
    }
    ~EchoServer()
    {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(connect_to(path_));
        thread_.join();
        ::close(listener_);
        ::unlink(path_.c_str());
    }
    std::string const& path() const { return path_; }

private:
    void serve(int connection)
    {
        std::string buffer;
        char chunk[65536];
        for (;;) {
            auto n = ::recv(connection, chunk, sizeof(chunk), 0);
            if (n <= 0)
                break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t newline;
            while ((newline = buffer.find('\n')) != std::string::npos) {
                buffer.erase(0, newline + 1);
                ::send(connection, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            }
        }
        ::close(connection);
    }

    static inline std::atomic<int> counter_{0};
    std::string reply_;
    std::string path_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

std::string request_line(std::string const& token, std::string const& method, json params = nullptr)
{
    json request{{"id", "r"}, {"protocolVersion", 1}, {"capabilityToken", token}, {"method", method}};
    if (!params.is_null())
        request["params"] = std::move(params);
    return request.dump() + "\n";
}

// A server over a real provider account store with one account whose credential is cached.
struct CredentialFixture {
    CredentialFixture()
    {
        directory = scratch() / ("db-" + std::to_string(::getpid()));
        fs::create_directories(directory);
        engine = *storage::StorageEngine::open_in_directory(runtime, directory);
        std::vector<json> params{"acc-1"};
        (void)run(runtime, engine->writer().exec_raw_with_params(
                               "INSERT INTO llm_provider_accounts (id, provider_id, display_name, auth_kind, "
                               "non_secret_config_json, secret_ref, enabled, verification_status) VALUES (?, 'openai', "
                               "'n', 'api_key', '{}', 'provider-account:acc-1', 1, 'verified')",
                               params));
        (void)keyring->store("tarvex.llm.v1", "provider-account:acc-1", R"({"version":1,"values":{"apiKey":"sk-bench"}})");
        llm::provider::LlmProviderService service{engine, llm::provider::make_llm_secret_store(keyring)};
        auto credentials = std::make_shared<ProviderCredentialAdapter>(
            runtime, service, nullptr, CredentialAdapterOptions{"", {CredentialRoute{"openai", "acc-1"}}});
        auto tools = std::make_shared<RegistryToolAdapter>(runtime, std::make_shared<tools::ToolRegistry>(),
                                                           RegistryToolAdapterOptions{});
        server.emplace(*start_control_server(runtime, ControlServerConfig{new_control_pipe_name(), token},
                                             ControlHandlers{credentials, tools, nullptr}));
        server->set_client_pid(::getpid());
    }
    ~CredentialFixture()
    {
        server.reset();
        engine->close();
        fs::remove_all(directory);
    }
    std::string path() const { return server->endpoint().substr(7); }

    Runtime runtime{2, 2};
    fs::path directory;
    std::shared_ptr<storage::StorageEngine> engine;
    std::shared_ptr<platform::MemoryCredentialStore> keyring = std::make_shared<platform::MemoryCredentialStore>();
    std::string token = generate_control_token();
    std::optional<ControlServerHandle> server;
};

void report_latencies(benchmark::State& state, std::vector<double>& micros)
{
    std::sort(micros.begin(), micros.end());
    if (micros.empty())
        return;
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters["rps"] = benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
}

template <class Once>
void timed_loop(benchmark::State& state, std::string const& name, Once once)
{
    std::vector<double> micros;
    for (auto _ : state) {
        auto started = Clock::now();
        benchmark::DoNotOptimize(once());
        micros.push_back(benchmarks::record_sample(state, name, started) * 1e6);
    }
    report_latencies(state, micros);
}

void BM_CredentialReadCached(benchmark::State& state)
{
    CredentialFixture fixture;
    Exchange client(connect_to(fixture.path()));
    auto line = request_line(fixture.token, "credential.read", {{"providerId", "openai"}, {"accountId", "acc-1"}});
    client.round_trip(line); // fills the cache
    timed_loop(state, "cached credential read", [&] { return client.round_trip(line); });
}
BENCHMARK(BM_CredentialReadCached)->UseManualTime();

void BM_CredentialReadReferenceEcho(benchmark::State& state)
{
    EchoServer echo(R"({"id":"r","ok":true,"result":{"credential":{"key":"sk-bench","type":"api_key"}}})");
    Exchange client(connect_to(echo.path()));
    auto line = request_line(generate_control_token(), "credential.read", {{"providerId", "openai"}, {"accountId", "acc-1"}});
    timed_loop(state, "echo of a credential reply", [&] { return client.round_trip(line); });
}
BENCHMARK(BM_CredentialReadReferenceEcho)->UseManualTime();

struct ToolListFixture {
    ToolListFixture()
    {
        registry = std::make_shared<tools::ToolRegistry>();
        for (int i = 0; i < 200; ++i) {
            auto name = "bench_tool_" + std::to_string(1000 + i);
            auto handler = tools::make_tool_handler(
                [](json arguments, std::optional<tools::ToolCallContext>) -> boost::asio::awaitable<Result<json>> {
                    co_return arguments;
                });
            tools::RegisteredTool tool{std::nullopt, name, "A benchmark tool that reads one thing.",
                                       json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}},
                                       handler, false, tools::ToolSourceCategory::Builtin};
            tools::ToolCapabilitySpec capability_setup;
            capability_setup.capability_id = "cap." + name;
            capability_setup.capability_version = "1";
            capability_setup.source.provider_id = "bench";
            capability_setup.safety.read_only = true;
            (void)run(runtime, registry->register_tool_with_capability(std::move(tool), std::move(capability_setup)));
        }
        adapter = std::make_shared<RegistryToolAdapter>(runtime, registry, RegistryToolAdapterOptions{});
        server.emplace(*start_control_server(runtime, ControlServerConfig{new_control_pipe_name(), token},
                                             ControlHandlers{std::make_shared<NoCredentials>(), adapter, nullptr}));
        server->set_client_pid(::getpid());
    }
    struct NoCredentials final : CredentialAdapter {
        Task<std::optional<json>> read_credential(CredentialRoute) override { co_return std::nullopt; }
        Task<std::vector<CredentialListEntry>> list_credentials(std::vector<CredentialRoute>) override
        {
            co_return std::vector<CredentialListEntry>{};
        }
        Task<void> commit_credential(CredentialRoute, json) override { co_return Result<void>{}; }
        Task<void> delete_credential(CredentialRoute) override { co_return Result<void>{}; }
    };

    Runtime runtime{2, 2};
    std::shared_ptr<tools::ToolRegistry> registry;
    std::shared_ptr<RegistryToolAdapter> adapter;
    std::string token = generate_control_token();
    std::optional<ControlServerHandle> server;
};

void BM_ToolList200(benchmark::State& state)
{
    ToolListFixture fixture;
    Exchange client(connect_to(fixture.server->endpoint().substr(7)));
    auto line = request_line(fixture.token, "tool.list");
    std::size_t bytes = 0;
    timed_loop(state, "tool.list", [&] { return bytes = client.round_trip(line); });
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ToolList200)->UseManualTime();

void BM_ToolList200ReferenceEcho(benchmark::State& state)
{
    // The same reply bytes, prepared once: only the transport remains.
    ToolListFixture fixture;
    Exchange probe(connect_to(fixture.server->endpoint().substr(7)));
    probe.round_trip(request_line(fixture.token, "tool.list"));
    std::string reply;
    {
        auto catalog = run(fixture.runtime, fixture.adapter->list_host_tool_catalog());
        auto tools_json = json::array();
        for (auto const& item : *catalog)
            tools_json.push_back(tools::serialize_capability_catalog_entry(item.entry));
        reply = json{{"id", "r"}, {"ok", true}, {"result", {{"tools", tools_json}}}}.dump();
    }
    EchoServer echo(reply);
    Exchange client(connect_to(echo.path()));
    auto line = request_line(fixture.token, "tool.list");
    timed_loop(state, "echo of the tool.list reply", [&] { return client.round_trip(line); });
}
BENCHMARK(BM_ToolList200ReferenceEcho)->UseManualTime();

// The figure for the catalogue: tool.list and a line echo of the very reply it gave, alternated
// in one loop so that both meet the same load; the iteration's time is tool.list's.
void BM_ToolList200BesideEcho(benchmark::State& state)
{
    ToolListFixture fixture;
    Exchange tools(connect_to(fixture.server->endpoint().substr(7)));
    auto line = request_line(fixture.token, "tool.list");
    EchoServer echo(std::string(tools.exchange(line)));
    Exchange reference(connect_to(echo.path()));
    for (auto _ : state) {
        auto started = Clock::now();
        benchmark::DoNotOptimize(tools.round_trip(line));
        benchmarks::record_sample(state, "tool.list, alternated", started);
        started = Clock::now();
        benchmark::DoNotOptimize(reference.round_trip(line));
        benchmarks::keep_sample("echo of its reply, alternated", started);
    }
}
BENCHMARK(BM_ToolList200BesideEcho)->UseManualTime()->Iterations(2000)->Repetitions(5);

void BM_AcceptToFirstReply(benchmark::State& state)
{
    CredentialFixture fixture;
    auto line = request_line(fixture.token, "tool.list");
    timed_loop(state, "accept to first reply", [&] {
        Exchange client(connect_to(fixture.path()));
        return client.round_trip(line);
    });
}
BENCHMARK(BM_AcceptToFirstReply)->UseManualTime();

void BM_AcceptToFirstReplyReferenceEcho(benchmark::State& state)
{
    EchoServer echo(R"({"id":"r","ok":true,"result":{"tools":[]}})");
    auto line = request_line(generate_control_token(), "tool.list");
    timed_loop(state, "accept to first echo", [&] {
        Exchange client(connect_to(echo.path()));
        return client.round_trip(line);
    });
}
BENCHMARK(BM_AcceptToFirstReplyReferenceEcho)->UseManualTime();

// A tool's result of `items` middle-sized texts (content, and the copy in details), too long for
// one reply from two thousand on.
ControlReply middle_sized_result(int items)
{
    auto content = json::array();
    for (int i = 0; i < items; ++i)
        content.push_back({{"type", "text"}, {"text", std::string(700, 'a' + i % 26) + "\"\n"}});
    tools::ToolExecutionResult outcome;
    outcome.tool_name = "bench";
    outcome.output = json{{"content", std::move(content)}};
    return ControlReply{"id", true, host_tool_result(outcome), std::nullopt};
}

// A workbook read whole: 12,000 rows of short cells with characters to escape, too long for one
// reply and not one cell long enough to cut, so the rows lose their tail.
ControlReply workbook_result(int)
{
    auto rows = json::array();
    for (int row = 0; row < 12'000; ++row)
        rows.push_back({"r" + std::to_string(row), "say \"hi\" to \"them\"", "中文单元格", row, "a\tb\tc",
                        "x" + std::to_string(row * 7), "C:\\path\\to\\file", row * 2, "end of row " + std::to_string(row)});
    tools::ToolExecutionResult outcome;
    outcome.tool_name = "bench";
    outcome.output = json{{"sheets", {{{"name", "Sheet1"}, {"rows", std::move(rows)}}}}};
    return ControlReply{"id", true, host_tool_result(outcome), std::nullopt};
}

// A tool's text result of 30 MiB: one text far past the reply's limit.
ControlReply large_text_result(int)
{
    std::string text;
    for (int i = 0; text.size() < (30 << 20); ++i)
        text += "row " + std::to_string(i) + "\tvalue \"quoted\"\tend of the row\n";
    tools::ToolExecutionResult outcome;
    outcome.tool_name = "bench";
    outcome.output = json{{"content", {{{"type", "text"}, {"text", std::move(text)}}}}};
    return ControlReply{"id", true, host_tool_result(outcome), std::nullopt};
}

// The reply to a large text result as the server makes it (written whole, found past the limit,
// cut), under the allocator thresholds the runtime fixes (blocks of 1 MiB mapped apart, 128 KiB
// kept at an arena's top, no fast bins), beside the same under glibc's own as they stand once
// large blocks were freed (32 MiB and 64 MiB, fast bins). The thresholds are the process's: each
// iteration sets its side's before its copy of the reply is made.
void cut_under_thresholds(benchmark::State& state, std::string const& name, int mapped, int kept_top, int fast)
{
    auto const reply = large_text_result(0);
    for (auto _ : state) {
        ::mallopt(M_MMAP_THRESHOLD, mapped);
        ::mallopt(M_TRIM_THRESHOLD, kept_top);
        ::mallopt(M_MXFAST, fast);
        auto given = reply;
        auto const started = Clock::now();
        auto text = serialize_control_reply(given);
        if (text.size() > control_frame_limit)
            text = write_control_reply(std::move(given), control_frame_limit).value_or("");
        benchmarks::record_sample(state, name, started);
        benchmark::DoNotOptimize(text);
    }
    fix_allocator_thresholds_again();
}

void BM_CutLargeTextUnderTheRuntimesThresholds(benchmark::State& state)
{
    cut_under_thresholds(state, "cut of a 30 MiB text, runtime's thresholds", allocator_mapped_block_bytes,
                         allocator_kept_top_bytes, 0);
}
BENCHMARK(BM_CutLargeTextUnderTheRuntimesThresholds)->UseManualTime()->Iterations(10);

void BM_CutLargeTextReferenceUnderGlibcsGrownThresholds(benchmark::State& state)
{
    cut_under_thresholds(state, "cut of a 30 MiB text, glibc's grown thresholds", 32 << 20, 64 << 20, 128);
}
BENCHMARK(BM_CutLargeTextReferenceUnderGlibcsGrownThresholds)->UseManualTime()->Iterations(10);

// The cut of a reply past the limit, beside writing the same reply whole: the work every reply
// of that size costs, from the reply to its text, the reply let go of at the end as the server
// lets go of it. At 2,000 texts the result is cut; ten times the texts must cost ten times. Each
// round's reply is a copy made outside the timing.
void timed_with_copies(benchmark::State& state, std::string const& name, ControlReply const& reply,
                       std::size_t (*write)(ControlReply&&))
{
    std::vector<double> micros;
    for (auto _ : state) {
        auto given = reply;
        auto started = Clock::now();
        benchmark::DoNotOptimize(write(std::move(given)));
        micros.push_back(benchmarks::record_sample(state, name, started) * 1e6);
    }
    report_latencies(state, micros);
}

void cut_reply(benchmark::State& state, std::string const& name, ControlReply (*make)(int))
{
    timed_with_copies(state, name, make(static_cast<int>(state.range(0))), [](ControlReply&& given) {
        return write_control_reply(std::move(given), control_frame_limit)->size();
    });
}

void written_whole(benchmark::State& state, std::string const& name, ControlReply (*make)(int))
{
    timed_with_copies(state, name, make(static_cast<int>(state.range(0))), [](ControlReply&& given) {
        auto gone = std::move(given);
        return serialize_control_reply(gone).size();
    });
}

std::string texts(benchmark::State const& state) { return state.range(0) == 2'000 ? "2,000 texts" : "20,000 texts"; }

void BM_CutReply(benchmark::State& state) { cut_reply(state, "cut of " + texts(state), middle_sized_result); }
BENCHMARK(BM_CutReply)->Arg(2'000)->Arg(20'000)->UseManualTime();

void BM_CutReplyReferenceWholeReply(benchmark::State& state)
{
    written_whole(state, "whole reply of " + texts(state), middle_sized_result);
}
BENCHMARK(BM_CutReplyReferenceWholeReply)->Arg(2'000)->Arg(20'000)->UseManualTime();

void BM_CutWorkbookReply(benchmark::State& state) { cut_reply(state, "cut of a workbook", workbook_result); }
BENCHMARK(BM_CutWorkbookReply)->Arg(0)->UseManualTime();

void BM_CutWorkbookReplyReferenceWholeReply(benchmark::State& state)
{
    written_whole(state, "whole reply of a workbook", workbook_result);
}
BENCHMARK(BM_CutWorkbookReplyReferenceWholeReply)->Arg(0)->UseManualTime();

} // namespace
} // namespace tarvex::agent_control

int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"cached credential read", "echo of a credential reply"},
                                                      {"tool.list", "echo of the tool.list reply"},
                                                      {"tool.list, alternated", "echo of its reply, alternated"},
                                                      {"accept to first reply", "accept to first echo"},
                                                      {"cut of 2,000 texts", "whole reply of 2,000 texts"},
                                                      {"cut of 20,000 texts", "whole reply of 20,000 texts"},
                                                      {"cut of a workbook", "whole reply of a workbook"},
                                                      {"cut of a 30 MiB text, runtime's thresholds",
                                                       "cut of a 30 MiB text, glibc's grown thresholds"}});
}
