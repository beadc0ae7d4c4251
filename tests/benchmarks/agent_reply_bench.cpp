// One long reply through the program: a runtime host streams 20 MiB of text in 1 KiB deltas
// and then the frames that close the message, in the real host's form
// (agent_reply_bench-host.mjs), and the program reads them, projects them into the run, hands
// them to the page and stores the finished message, as the service does, until the run settled.
// A second pair has the closing frames carry the reply whole, each past the frame limit, as for a
// message the host cannot send without its text: the frame decoder's cut lines in the figures.
// A third pair runs the real host on a local provider that streams the same text. Its reference
// is the host's output read as bytes: the same command line, environment, provider, model and
// prompt, the host started directly and its standard output read by a plain read(2) loop that
// counts bytes and lines up to the frame that settles the run, so that the figure holds all of
// the program's own reading (its frame reader and decoder among it); the two sides take turns
// round by round. The first two pairs' reference is the stand-in writing the same frames into
// `cat`: the host's own pace. Each side runs in a process of its own; the figures are the medians
// of five and their ratio, the program's CPU time per delta, the growth of its peak memory per
// reply byte (once the last delta reached the page, and once the message was stored), how many
// page events carried the deltas and when the last of them reached the page (the rest is the
// store's). Every byte the page got and the store kept is checked against the host's text, in
// order.
// The page stand-in serialises each event's payload as the window does before it hands it to
// the web view; the web view's own work per event comes on top in the program.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <semaphore>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_runtime/launch_config.hpp"
#include "agent_runtime/run_context.hpp"
#include "agent_runtime/run_emit.hpp"
#include "agent_runtime/run_projection.hpp"
#include "agent_runtime/run_side.hpp"
#include "agent_runtime/supervisor.hpp"
#include "core/runtime.hpp"
#include "core/scope_guard.hpp"
#include "paired_samples.hpp"
#include "storage/storage.hpp"
#include "support/fake_cloud.hpp"
#include "support/openai_sse.hpp"
#include "support/time_net.hpp"

namespace {

using namespace tarvex;
using namespace tarvex::agent_runtime;
using namespace tarvex::benchmarks;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t reply_bytes = 20 << 20;
constexpr std::size_t delta_bytes = 1 << 10;
constexpr std::size_t deltas = reply_bytes / delta_bytes;
fs::path const reply_host = TARVEX_BENCH_REPLY_HOST;
fs::path const real_host = fs::path(TARVEX_BENCH_DIR) / "agent-runtime" / "host.mjs";
fs::path const node = TARVEX_BENCH_NODE;

// The host's text: delta i is i in eight digits, a space, then words up to the delta's size.
constexpr std::string_view filler_words = "lorem ipsum dolor sit amet ";

// Delta i's bytes: its number in eight digits, then the words every delta shares.
std::string delta_text(std::size_t index)
{
    static std::string const words = [] {
        std::string text(delta_bytes - 8, ' ');
        for (std::size_t i = 1; i < text.size(); ++i)
            text[i] = filler_words[(i - 1) % filler_words.size()];
        return text;
    }();
    auto text = std::to_string(index);
    return std::string(8 - std::min<std::size_t>(8, text.size()), '0') + text + words;
}

// Whether `text` is the host's text from byte `at` on; compared a delta at a time, so that the
// check costs the page stand-in little beside the program's own work.
bool matches_reply(std::size_t at, std::string_view text)
{
    while (!text.empty()) {
        auto const within = at % delta_bytes;
        auto const length = std::min(text.size(), delta_bytes - within);
        if (text.substr(0, length) != std::string_view(delta_text(at / delta_bytes)).substr(within, length))
            return false;
        text.remove_prefix(length);
        at += length;
    }
    return true;
}

template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(runtime.io(), std::move(task), boost::asio::use_future).get();
}

struct Usage {
    double cpu_seconds = 0;
    std::int64_t peak_bytes = 0;
};

Usage usage_now()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval value) { return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<std::int64_t>(usage.ru_maxrss) * 1024};
}

struct Measured {
    double seconds = -1; // negative: the reply did not arrive whole
    double cpu_us_per_delta = 0;
    double peak_bytes_per_reply_byte = 0;
    double streamed_peak_bytes_per_reply_byte = 0; // before the finished message is stored
    double page_events = 0;                        // the text deltas' page events
    double streamed_ms = 0;                        // until the last delta reached the page
    bool timed_out = false;                        // the wait met its net
};

// How long either side waits for the host to answer and for the run to settle: a net for a host
// that hangs, far above a busy machine's time for the whole reply, never the measure.
std::chrono::milliseconds settle_net() { return tarvex::test::time_net(std::chrono::minutes(10)); }

// The page's side: every text delta's text in order, and the settlement.
struct Page {
    void take(std::string_view event, json const& payload)
    {
        auto const text = payload.dump(-1, ' ', true, json::error_handler_t::replace);
        serialised += text.size();
        if (event != agent_event_name)
            return;
        auto const& projected = payload.at("event");
        if (projected.value("deltaType", "") == "text_delta") {
            auto const& delta = projected.at("text").get_ref<std::string const&>();
            in_order = in_order && matches_reply(received, delta);
            received += delta.size();
            ++page_events;
            if (received == reply_bytes) {
                streamed_at = SampleClock::now();
                streamed_peak = usage_now().peak_bytes;
            }
        } else if (projected.value("kind", "") == "settled") {
            settled.release();
        }
    }

    std::size_t serialised = 0;
    std::size_t received = 0;
    std::size_t page_events = 0;
    // Once the last delta reached the page, before the store.
    SampleClock::time_point streamed_at;
    std::int64_t streamed_peak = 0;
    bool in_order = true;
    std::binary_semaphore settled{0};
};

// Where the reply comes from: the stand-in closing the message as the real host does, the
// stand-in closing it with the text whole, or the real host.
enum class Closing { AsTheHost, Whole, RealHost };

std::string closing_name(Closing closing)
{
    return closing == Closing::Whole ? "whole" : closing == Closing::RealHost ? "real" : "host";
}

// A provider streaming the stand-in's text in chat-completion chunks, a stop and the end. Its body
// is made before the measuring starts and handed over whole to the one request it answers, so
// nothing of the provider counts in the program's figures.
std::unique_ptr<tarvex::testing::FakeCloud> reply_provider()
{
    namespace fake = tarvex::testing;
    std::vector<fake::BodyPiece> pieces;
    std::string batch;
    for (std::size_t i = 0; i < deltas; ++i) {
        batch += fake::content_event(delta_text(i));
        if (batch.size() >= 64 << 10)
            pieces.push_back({std::exchange(batch, std::string())});
    }
    pieces.push_back({batch + fake::finish_event() + fake::sse_done()});
    auto body = std::make_shared<std::vector<fake::BodyPiece>>(std::move(pieces));
    return std::make_unique<fake::FakeCloud>([body](fake::CloudRequest const&) {
        fake::CloudAnswer answer;
        answer.content_type = "text/event-stream";
        answer.pieces = std::move(*body);
        return answer;
    });
}

// The host's launch: the stand-in, or the real host on `provider` with its one model.
SidecarLaunchConfig reply_launch(fs::path const& directory, tarvex::testing::FakeCloud const* provider)
{
    SidecarLaunchConfig config;
    config.node_path = node;
    config.host_script_path = reply_host;
    config.data_dir = directory / "data";
    config.control_endpoint = "unix://" + (directory / "control.sock").string();
    config.control_token = std::string(64, 'c');
    config.response_locale = "en-US";
    config.timeout_ms = 60'000;
    if (provider) {
        config.host_script_path = real_host;
        config.provider_configs.emplace(
            "local", json{{"baseUrl", provider->base() + "/v1"},
                          {"apiKey", "sk-local"},
                          {"models", json::array({{{"id", "m1"}, {"name", "m1"}, {"reasoning", false},
                                                   {"input", json::array({"text"})}, {"contextWindow", 32000},
                                                   {"maxTokens", 1000}}})}});
    }
    return config;
}

Measured reply_through_the_program(fs::path const& directory, Closing closing)
{
    std::unique_ptr<tarvex::testing::FakeCloud> provider;
    if (closing == Closing::RealHost)
        provider = reply_provider();
    Runtime runtime{2, 2};
    Page page;
    auto side = std::make_shared<RunSide>(runtime, [&page](std::string_view event, json const& payload) {
        page.take(event, payload);
    });
    // Each reply starts from a new store, as a run's message starts empty: a store kept from the
    // reply before would take that reply's whole text out of the index once more.
    fs::remove_all(directory / "store");
    auto engine = *storage::StorageEngine::open_in_directory(runtime, directory / "store");
    auto writer = engine->writer();
    for (auto const* statement :
         {"INSERT INTO chat_sessions (id, adapter_kind) VALUES ('chat', 'agent_runtime')",
          "INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, working_directory, "
          "provider_id, resource_snapshot_hash) VALUES ('agent', 'chat', 'rs', '/rs', '/w', 'openai', 'h')",
          "INSERT INTO agent_runs (id, agent_session_id, provider_id, model_id, status, resource_snapshot_hash) "
          "VALUES ('run', 'agent', 'openai', 'm', 'running', 'h')",
          "INSERT INTO chat_messages (id, session_id, role, content) VALUES ('a1', 'chat', 'assistant', '')"})
        (void)run(runtime, writer.exec_raw_with_params(statement, {}));
    RunContext context{runtime, side->runs, side->pending_ui, side->events, writer, side};

    RuntimeProcessKey const key{"chat", (directory / "cwd").string(), "openai", std::nullopt, std::string(64, 'a')};
    ActiveRun record;
    record.summary.execution_id = "run";
    record.summary.session_id = "chat";
    record.summary.status = "running";
    record.process_key = key;
    record.agent_session_id = "agent";
    record.assistant_message_id = "a1";
    record.liveness = new_active_run_state("t0");
    record.started = RunClock::now();
    record.deadline = record.started + run_time_limit;
    run(runtime, side->runs.put(std::move(record)));

    auto supervisor = std::make_shared<RuntimeSupervisor>(runtime);
    auto launched = run(runtime, launch_agent_runtime(supervisor, key, reply_launch(directory, provider.get())));
    if (launched && provider) {
        auto chosen = run(runtime, call_official_command(*supervisor, key, std::nullopt, "set_model",
                                                          {{"provider", "local"}, {"modelId", "m1"}}));
        if (!chosen || !check_official_rpc_response(*chosen))
            return {};
    }
    auto receiver = subscribe_runtime_events(*supervisor, key);
    if (!launched || !receiver)
        return {};
    auto consumed = boost::asio::co_spawn(
        runtime.io(),
        [&, receiver = std::move(*receiver)]() mutable -> boost::asio::awaitable<void> {
            RunEventProjection projection(context, key, 1);
            co_await project_runtime_events(projection, receiver);
        },
        boost::asio::use_future);

    auto const before = usage_now();
    auto const started = SampleClock::now();
    RuntimeRpcCommand const prompt{RuntimeRpcCommandKind::Prompt, "go", "reply"};
    std::optional<std::string> const run_id = "run";
    Measured measured;
    bool const prompted = run(runtime, write_rpc_command(*supervisor, key, prompt, run_id, 5s)).has_value();
    bool const settled = prompted && page.settled.try_acquire_for(settle_net());
    measured.timed_out = prompted && !settled;
    if (settled) {
        measured.seconds = std::chrono::duration<double>(SampleClock::now() - started).count();
        auto const after = usage_now();
        measured.cpu_us_per_delta = (after.cpu_seconds - before.cpu_seconds) * 1e6 / static_cast<double>(deltas);
        auto const per_reply_byte = [&](std::int64_t peak) {
            return static_cast<double>(peak - before.peak_bytes) / static_cast<double>(reply_bytes);
        };
        measured.peak_bytes_per_reply_byte = per_reply_byte(after.peak_bytes);
        measured.streamed_peak_bytes_per_reply_byte = per_reply_byte(page.streamed_peak);
        measured.page_events = static_cast<double>(page.page_events);
        measured.streamed_ms = std::chrono::duration<double, std::milli>(page.streamed_at - started).count();
    }
    (void)run(runtime, shutdown_runtime_processes(*supervisor, 1s));
    consumed.wait();
    auto stored = run(runtime, engine->read<std::string>([](storage::Connection& connection) -> Result<std::string> {
        auto row = TRY(connection.query_row("SELECT content FROM chat_messages WHERE id = 'a1'"));
        return row ? row->text_or_empty("content") : std::string();
    }));
    bool const whole = page.in_order && page.received == reply_bytes && stored && stored->size() == reply_bytes &&
                       matches_reply(0, *stored);
    if (!whole)
        measured.seconds = -1;
    return measured;
}

// A descriptor of ours at 10 or above, so that the child's 0 to 3 are only what the spawn puts there.
int high_descriptor(int fd)
{
    if (fd < 0 || fd >= 10)
        return fd;
    int const moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return moved;
}

bool write_text(int fd, std::string_view text)
{
    while (!text.empty()) {
        auto const wrote = ::write(fd, text.data(), text.size());
        if (wrote <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

// The real host started as the program starts it (the same command line, environment, working
// folder and handed data, entry i on descriptor 3 + i as the child frame places it), with its
// standard error dropped and in a process group of its own; its standard input and output are
// pipes of ours.
struct BareHost {
    explicit BareHost(child::ChildSpec const& command)
    {
        int input[2] = {-1, -1};
        int output[2] = {-1, -1};
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            return;
        for (int* end : {&input[0], &input[1], &output[0], &output[1]})
            *end = high_descriptor(*end);
        in = input[1];
        out = output[0];
        // The child's ends are ours to close however the start goes.
        std::vector<int> handed;
        ScopeGuard close_child_ends([&] {
            ::close(input[0]);
            ::close(output[1]);
            for (int const fd : handed)
                ::close(fd);
        });
        // Each datum in a pipe of its own, written whole and closed: the launch keeps them far
        // below a pipe's room, so the pipe holds each at its end before the host reads it.
        for (auto const& data : command.inherited_data) {
            int ends[2] = {-1, -1};
            if (data.size() > child::max_inherited_data_bytes || ::pipe2(ends, O_CLOEXEC) != 0)
                return;
            handed.push_back(high_descriptor(ends[0]));
            int const write_end = high_descriptor(ends[1]);
            bool const written = write_text(write_end, data);
            ::close(write_end);
            if (!written)
                return;
        }
        std::vector<std::string> texts{command.program.string()};
        texts.insert(texts.end(), command.arguments.begin(), command.arguments.end());
        std::vector<char*> arguments;
        for (auto& text : texts)
            arguments.push_back(text.data());
        arguments.push_back(nullptr);
        std::vector<std::string> variables = command.environment;
        std::vector<char*> environment;
        for (auto& variable : variables)
            environment.push_back(variable.data());
        environment.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        for (std::size_t i = 0; i < handed.size(); ++i)
            ::posix_spawn_file_actions_adddup2(&actions, handed[i], 3 + static_cast<int>(i));
        if (command.working_directory)
            ::posix_spawn_file_actions_addchdir_np(&actions, command.working_directory->c_str());
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attributes, 0);
        if (::posix_spawn(&pid, texts.front().c_str(), &actions, &attributes, arguments.data(), environment.data()) != 0)
            pid = -1;
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
    }
    ~BareHost()
    {
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        ::close(in);
        ::close(out);
    }

    // Reads until a line holds `marker`, then to that line's end: true when one did before
    // `deadline`. Every byte read is counted, and every line.
    bool read_through_line_with(std::string_view marker, SampleClock::time_point deadline)
    {
        std::array<char, 64 << 10> buffer;
        std::string window; // the end of the bytes before, where a marker cut by a read begins
        bool found = false;
        for (;;) {
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SampleClock::now());
            pollfd readable{out, POLLIN, 0};
            int const ready = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0) {
                timed_out = true;
                return false;
            }
            auto const got = ::read(out, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            std::string_view const bytes(buffer.data(), static_cast<std::size_t>(got));
            read_bytes += bytes.size();
            read_lines += static_cast<std::size_t>(std::ranges::count(bytes, '\n'));
            std::size_t line_end = std::string_view::npos;
            if (!found) {
                window.append(bytes);
                auto const at = window.find(marker);
                if (at != std::string::npos) {
                    found = true;
                    // The marker's place within this read, to look for its line's end after it.
                    auto const after = at + marker.size();
                    auto const before = window.size() - bytes.size();
                    line_end = bytes.find('\n', after > before ? after - before : 0);
                } else if (window.size() > marker.size()) {
                    window.erase(0, window.size() - marker.size());
                }
            } else {
                line_end = bytes.find('\n');
            }
            if (found && line_end != std::string_view::npos)
                return true;
        }
    }

    pid_t pid = -1;
    int in = -1;
    int out = -1;
    std::size_t read_bytes = 0;
    std::size_t read_lines = 0;
    bool timed_out = false; // a read met its deadline
};

// The reference of the real host's pair: the host's output read as bytes. The host is made ready
// and given the model as the program does (untimed); then from the prompt's line on, its output
// is read by a plain loop until the frame that settles the run has ended.
Measured real_host_read_as_bytes(fs::path const& directory)
{
    auto provider = reply_provider();
    auto command = build_runtime_command(reply_launch(directory, provider.get()), (directory / "cwd").string());
    if (!command)
        return {};
    BareHost host(*command);
    if (host.pid <= 0)
        return {};
    Measured measured;
    auto const answered = [&](std::string_view line, std::string_view marker) {
        bool const read =
            write_text(host.in, line) && host.read_through_line_with(marker, SampleClock::now() + settle_net());
        measured.timed_out = host.timed_out;
        return read;
    };
    if (!answered(R"({"id":"ready","type":"get_state"})" "\n", R"("id":"ready")") ||
        !answered(R"({"id":"model","modelId":"m1","provider":"local","type":"set_model"})" "\n", R"("id":"model")"))
        return measured;
    auto const before = host.read_bytes;
    auto const started = SampleClock::now();
    if (answered(R"({"id":"go","message":"reply","type":"prompt"})" "\n", R"("type":"agent_settled")") &&
        host.read_bytes - before > reply_bytes)
        measured.seconds = std::chrono::duration<double>(SampleClock::now() - started).count();
    return measured;
}

// Runs `measure` in a child process of its own, so that each peak is its own.
template <class Measure>
Measured in_a_fresh_process(Measure measure)
{
    int ends[2];
    if (::pipe(ends) != 0)
        return {};
    pid_t const child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        Measured const measured = measure();
        (void)!::write(ends[1], &measured, sizeof measured);
        ::_exit(0);
    }
    ::close(ends[1]);
    Measured measured;
    if (::read(ends[0], &measured, sizeof measured) != static_cast<ssize_t>(sizeof measured))
        measured = {};
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return measured;
}

fs::path bench_directory(std::string const& name, Closing closing)
{
    auto directory = fs::temp_directory_path() /
                     ("tarvex-reply-bench-" + name + "-" + closing_name(closing) + "-" + std::to_string(::getpid()));
    fs::remove_all(directory);
    fs::create_directories(directory / "cwd");
    std::ofstream(directory / "cwd" / "reply.json")
        << json{{"replyBytes", reply_bytes}, {"deltaBytes", delta_bytes}, {"closing", closing_name(closing)}}.dump();
    return directory;
}

std::string sample_name(std::string const& side, Closing closing)
{
    if (closing == Closing::RealHost)
        return side + ", real host";
    return closing == Closing::Whole ? side + ", whole closing frames" : side;
}

// The program's figures over a benchmark's iterations.
struct ProgramFigures {
    void add(Measured const& measured)
    {
        cpu.push_back(measured.cpu_us_per_delta);
        peak.push_back(measured.peak_bytes_per_reply_byte);
        streamed_peak.push_back(measured.streamed_peak_bytes_per_reply_byte);
        page_events.push_back(measured.page_events);
        streamed_ms.push_back(measured.streamed_ms);
    }

    void report(benchmark::State& state) const
    {
        if (cpu.empty())
            return;
        state.counters["cpu_us_per_delta"] = sample_median(cpu);
        state.counters["peak_bytes_per_reply_byte"] = sample_median(peak);
        state.counters["streamed_peak_bytes_per_reply_byte"] = sample_median(streamed_peak);
        state.counters["delta_page_events"] = sample_median(page_events);
        state.counters["streamed_ms"] = sample_median(streamed_ms);
    }

    std::vector<double> cpu;
    std::vector<double> peak;
    std::vector<double> streamed_peak;
    std::vector<double> page_events;
    std::vector<double> streamed_ms;
};

char const* program_failure(Measured const& measured)
{
    return measured.timed_out ? "the run did not settle within its net"
                              : "the reply did not reach the page and the store whole and in order";
}

void BM_LongReplyThroughTheProgram(benchmark::State& state)
{
    auto const closing = static_cast<Closing>(state.range(0));
    auto const directory = bench_directory("program", closing);
    ProgramFigures figures;
    for (auto _ : state) {
        auto const measured = in_a_fresh_process([&] { return reply_through_the_program(directory, closing); });
        if (measured.seconds < 0) {
            state.SkipWithError(program_failure(measured));
            break;
        }
        record_sample(state, sample_name("program", closing), measured.seconds);
        figures.add(measured);
    }
    figures.report(state);
    fs::remove_all(directory);
}

// The real host's reply through the program and, in turns with it (which goes first changes every
// round), the same host's output read as bytes. The iteration's time is the program's.
void BM_LongReplyFromTheRealHost(benchmark::State& state)
{
    auto const directory = bench_directory("program", Closing::RealHost);
    static int round = 0;
    ProgramFigures figures;
    for (auto _ : state) {
        char const* host_failure = nullptr;
        auto const reference = [&] {
            auto const read = in_a_fresh_process([&] { return real_host_read_as_bytes(directory); });
            if (read.seconds >= 0)
                keep_sample(sample_name("host read as bytes", Closing::RealHost), read.seconds);
            host_failure = read.timed_out ? "the host did not settle the run within its net" : "the host did not settle the run";
            return read.seconds >= 0;
        };
        bool const reference_first = round++ % 2 == 0;
        if (reference_first && !reference()) {
            state.SkipWithError(host_failure);
            break;
        }
        auto const measured =
            in_a_fresh_process([&] { return reply_through_the_program(directory, Closing::RealHost); });
        if (measured.seconds < 0) {
            state.SkipWithError(program_failure(measured));
            break;
        }
        record_sample(state, sample_name("program", Closing::RealHost), measured.seconds);
        figures.add(measured);
        if (!reference_first && !reference()) {
            state.SkipWithError(host_failure);
            break;
        }
    }
    figures.report(state);
    fs::remove_all(directory);
}

// Reference: the stand-in's own time for the same frames, written into `cat`.
void BM_ReferenceHostIntoCat(benchmark::State& state)
{
    auto const closing = static_cast<Closing>(state.range(0));
    auto const directory = bench_directory("cat", closing);
    std::ofstream(directory / "commands.jsonl") << R"({"id":"ready","type":"get_state"})" "\n"
                                                << R"({"id":"go","message":"reply","type":"prompt"})" "\n";
    // The host's frames go into `cat`; its standard error, with its own time, comes here after.
    auto const command = "cd '" + (directory / "cwd").string() + "' && '" + node.string() + "' '" + reply_host.string() +
                         "' < ../commands.jsonl 2>../host.err | cat >/dev/null; cat ../host.err";
    for (auto _ : state) {
        std::FILE* host = ::popen(command.c_str(), "r");
        double host_ms = -1;
        if (host) {
            char line[256];
            while (std::fgets(line, sizeof line, host))
                (void)std::sscanf(line, "host_ms %lf", &host_ms);
            ::pclose(host);
        }
        if (host_ms < 0) {
            state.SkipWithError("the host did not report its time");
            break;
        }
        record_sample(state, sample_name("host into cat", closing), host_ms / 1e3);
    }
    fs::remove_all(directory);
}

} // namespace

BENCHMARK(BM_ReferenceHostIntoCat)->DenseRange(0, 1)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongReplyThroughTheProgram)->DenseRange(0, 1)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongReplyFromTheRealHost)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return run_paired_benchmarks(argc, argv, SampleUnit::Milliseconds,
                                 {{"program", "host into cat"},
                                  {"program, whole closing frames", "host into cat, whole closing frames"},
                                  {"program, real host", "host read as bytes, real host"}});
}
