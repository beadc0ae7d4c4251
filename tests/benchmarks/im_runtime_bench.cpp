// The IM connector manager, each beside a reference doing the same work in the same run:
// - im_runtime_install from a bundle whose executable is 32 MiB (the bundle's checks, the copy
//   into a staging folder, the switch and the status read that the command answers), beside
//   `cp -r` of the bundle and `sha256sum` of the copied files;
// - im_runtime_status with two linked accounts over that installed bundle, beside one SELECT of
//   the state row through the same storage;
// - the connector's output watcher over 100,000 lines from a child's pipe (each line classified,
//   hashed and logged as the program does), beside reading the same child's pipe raw to its end.
// The medians of each pair and their ratio (reference time over ours: 1 is as fast as the
// reference) are printed at the end.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "benchmarks/paired_samples.hpp"
#include "benchmarks/run_tool.hpp"
#include "core/child_process.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "im_runtime/manager/im_connector_install.hpp"
#include "im_runtime/manager/im_connector_launch.hpp"
#include "im_runtime/manager/im_runtime_manager.hpp"
#include "platform/child_process.hpp"
#include "platform/credential_store.hpp"
#include "platform/dialogs.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/headless_window.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"
#include "support/temp_database.hpp"

namespace {

using namespace tarvex;
using namespace tarvex::im_runtime;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = benchmarks::SampleClock;
using benchmarks::run_tool;
using tarvex::testing::run;

constexpr std::size_t executable_size = 32u << 20;
constexpr std::size_t bundle_files = 8;
constexpr std::size_t output_lines = 100'000;
constexpr std::size_t warning_every = 100; // one line in a hundred is a warning

fs::path const& scratch()
{
    static fs::path const dir = fs::temp_directory_path() / ("tarvex-im-runtime-bench-" + std::to_string(::getpid()));
    return dir;
}

// A manager over a fresh database whose program resources hold a bundle, built with the
// project's bundle script, around a 32 MiB executable.
struct InstalledManager {
    Runtime runtime{2, 2};
    fs::path dir = scratch() / "manager";
    std::shared_ptr<storage::StorageEngine> engine;
    std::shared_ptr<shell::AppHandle> app;
    std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
    Manager manager;

    InstalledManager()
    {
        fs::create_directories(dir / "data");
        auto const connector = dir / "connector";
        {
            std::string bytes(executable_size, '\0');
            for (std::size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
            std::ofstream(connector, std::ios::binary) << bytes;
        }
        if (!run_tool({"bash", std::string(TARVEX_SOURCE_DIR) + "/scripts/build_im_bundle.sh", bundle().string(), "--connector",
                       connector.string(), "--archive-sha256", std::string(64, 'a'), "--commit",
                       TARVEX_CC_CONNECT_COMMIT}))
            throw std::runtime_error("the bundle script failed");
        engine = tarvex::testing::open_test_database(runtime, dir / "db");
        if (!engine)
            throw std::runtime_error("the database did not open");
        app = std::make_shared<shell::AppHandle>(shell::AppServices{
            .runtime = &runtime,
            .windows = std::make_shared<shell::HeadlessWindowHost>(),
            .dialogs = std::make_shared<platform::HeadlessDialogs>(),
            .data_dir = dir / "data",
            .resource_dir = dir / "res",
        });
        auto built = new_im_runtime_manager({app, engine, nullptr, credentials, {}});
        if (!built)
            throw std::runtime_error(format_app_error(built.error()));
        manager = *built;
        link(ImPlatform::Wechat, {{"allow_from", "u1"}}, {{"token", "tok-1"}});
        link(ImPlatform::Lark, {{"allow_from", "u2"}}, {{"app_id", "id-1"}, {"app_secret", "sec-1"}});
    }
    ~InstalledManager()
    {
        (void)run(runtime, stop_im_runtime(*manager));
        manager.reset();
        engine->close();
    }

    fs::path bundle() const { return dir / "res" / "im-runtime"; }

    // A linked connector account as linking leaves it, its secret in the store.
    void link(ImPlatform platform, json config, json secret)
    {
        auto const id = im_account_id(platform);
        auto inserted = run(runtime, engine->writer().exec_raw_with_params(
                                         "INSERT INTO im_accounts (id, platform, provider, display_name_masked, config_json, "
                                         "credential_ref, status) VALUES (?, ?, 'cc-connect', 'x', ?, ?, 'connected')",
                                         {id, std::string(im_platform_wire_name(platform)), config.dump(), im_credential_ref(id)}));
        if (!inserted || !credentials->store(credential_service, im_credential_ref(id), secret.dump()))
            throw std::runtime_error("the account was not linked");
    }
};

// Made by the first benchmark that needs it, ended before the scratch folder goes.
std::optional<InstalledManager>& manager_slot()
{
    static std::optional<InstalledManager> slot;
    return slot;
}

InstalledManager& installed_manager()
{
    if (!manager_slot())
        manager_slot().emplace();
    return *manager_slot();
}

// --- install ---

void BM_ImRuntimeInstall(benchmark::State& state)
{
    auto& fixture = installed_manager();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto installed = run(fixture.runtime, install_im_runtime(*fixture.manager));
        benchmarks::record_sample(state, "im_runtime_install", started);
        if (!installed || installed->install_status != "installed") {
            state.SkipWithError(installed ? "not installed" : format_app_error(installed.error()).c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * executable_size));
}

void BM_CopyAndSha256sum(benchmark::State& state)
{
    auto& fixture = installed_manager();
    auto const copy = scratch() / "copy";
    for (auto _ : state) {
        fs::remove_all(copy);
        auto const started = Clock::now();
        bool copied = run_tool({"cp", "-r", fixture.bundle().string(), copy.string()}).has_value();
        std::vector<std::string> hashing{"sha256sum"};
        for (auto const& entry : fs::recursive_directory_iterator(copy))
            if (entry.is_regular_file())
                hashing.push_back(entry.path().string());
        auto digests = copied ? run_tool(hashing) : std::nullopt;
        benchmarks::record_sample(state, "cp + sha256sum", started);
        if (!digests || hashing.size() != 1 + bundle_files) {
            state.SkipWithError("cp or sha256sum failed");
            return;
        }
    }
    fs::remove_all(copy);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * executable_size));
}

// --- status ---

void BM_ImRuntimeStatus(benchmark::State& state)
{
    auto& fixture = installed_manager();
    if (auto installed = run(fixture.runtime, install_im_runtime(*fixture.manager)); !installed) {
        state.SkipWithError(format_app_error(installed.error()).c_str());
        return;
    }
    for (auto _ : state) {
        auto const started = Clock::now();
        auto status = run(fixture.runtime, read_im_runtime_status(*fixture.manager));
        benchmarks::record_sample(state, "im_runtime_status", started);
        if (!status || status->install_status != "installed") {
            state.SkipWithError(status ? "not installed" : format_app_error(status.error()).c_str());
            return;
        }
    }
}

void BM_SelectStateRow(benchmark::State& state)
{
    auto& fixture = installed_manager();
    for (auto _ : state) {
        std::function<Result<std::optional<std::string>>(storage::Connection&)> query =
            [](storage::Connection& connection) -> Result<std::optional<std::string>> {
            auto row = TRY(connection.query_row(
                "SELECT install_status, process_status, last_error_code FROM im_runtime_state WHERE id = 'local'"));
            if (!row)
                return std::nullopt;
            return TRY(row->text("install_status"));
        };
        auto const started = Clock::now();
        auto read = run(fixture.runtime, fixture.engine->read(std::move(query)));
        benchmarks::record_sample(state, "SELECT of the state row", started);
        if (!read || !*read) {
            state.SkipWithError("the state row is missing");
            return;
        }
    }
}

// --- output watcher ---

// 100,000 lines as the connector prints them, one in a hundred a warning.
fs::path const& output_file()
{
    static fs::path const file = [] {
        auto path = scratch() / "connector-output.txt";
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < output_lines; ++i) {
            if (i % warning_every == 0)
                out << "time=2026-12-19T10:00:00Z level=warn msg=\"reconnecting to platform\" platform=weixin attempt=" << i
                    << '\n';
            else
                out << "time=2026-12-19T10:00:00Z level=info msg=\"message received\" platform=weixin session=s-" << i
                    << '\n';
        }
        return path;
    }();
    return file;
}

// Counts what reaches the program's sinks, as the diagnostics log would receive it.
struct CountingSink final : log::Sink {
    std::atomic<std::size_t> events{0};
    void write(log::Event const&) override { ++events; }
};

std::unique_ptr<child::Child> start_cat(Runtime& runtime)
{
    child::ChildSpec child_spec;
    child_spec.program = "/bin/cat";
    child_spec.arguments = {output_file().string()};
    child_spec.standard_output = child::StreamMode::Pipe;
    child_spec.standard_error = child::StreamMode::Pipe;
    auto started = platform::start_child(runtime.io().get_executor(), child_spec);
    return started ? std::move(*started) : nullptr;
}

void BM_OutputWatcher(benchmark::State& state)
{
    Runtime runtime(2, 2);
    auto sink = std::make_shared<CountingSink>();
    log::install(log::Filter(), {sink});
    for (auto _ : state) {
        sink->events = 0;
        auto const started = Clock::now();
        std::shared_ptr<child::Child> process = start_cat(runtime);
        if (!process) {
            state.SkipWithError("cat did not start");
            return;
        }
        run(runtime, watch_cc_connect_output(process, child::OutputStream::Standard));
        auto ended = run(runtime, process->wait());
        benchmarks::record_sample(state, "output watcher", started);
        if (!ended || !ended->success() || sink->events != output_lines / warning_every) {
            state.SkipWithError("the watcher missed lines");
            return;
        }
    }
    log::install(log::Filter(), {});
}

void BM_RawPipeRead(benchmark::State& state)
{
    Runtime runtime(2, 2);
    auto const expected = fs::file_size(output_file());
    for (auto _ : state) {
        auto const started = Clock::now();
        std::shared_ptr<child::Child> process = start_cat(runtime);
        if (!process) {
            state.SkipWithError("cat did not start");
            return;
        }
        auto drained = run(runtime, [](std::shared_ptr<child::Child> child) -> boost::asio::awaitable<Result<std::size_t>> {
            std::array<char, 65536> buffer{};
            std::size_t total = 0;
            while (true) {
                auto got = co_await child->read_some(child::OutputStream::Standard, buffer);
                auto bytes = CO_TRY(got);
                if (bytes == 0)
                    co_return total;
                total += bytes;
            }
        }(process));
        auto ended = run(runtime, process->wait());
        benchmarks::record_sample(state, "raw pipe read", started);
        if (!drained || *drained != expected || !ended || !ended->success()) {
            state.SkipWithError("the pipe read fell short");
            return;
        }
    }
}

} // namespace

BENCHMARK(BM_ImRuntimeInstall)->UseManualTime()->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyAndSha256sum)->UseManualTime()->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImRuntimeStatus)->UseManualTime()->Iterations(20)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectStateRow)->UseManualTime()->Iterations(200)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutputWatcher)->UseManualTime()->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPipeRead)->UseManualTime()->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    using tarvex::benchmarks::SampleUnit;
    int const status = tarvex::benchmarks::run_paired_benchmarks(
        argc, argv, SampleUnit::Microseconds,
        {{"im_runtime_install", "cp + sha256sum"},
         {"im_runtime_status", "SELECT of the state row"},
         {"output watcher", "raw pipe read"}});
    manager_slot().reset();
    std::error_code ignored;
    fs::remove_all(scratch(), ignored);
    return status;
}
