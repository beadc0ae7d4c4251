// The managed Node runtime's file work on the real archive, each beside a reference doing the
// same work: extraction beside `tar -xzf`, verification beside `sha256sum`, and the reuse step
// (the path every caller takes first) beside reading the manifest alone.

#include "core/runtime.hpp"
#include "platform/dialogs.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/headless_window.hpp"
#include "platform_node_runtime/installation.hpp"
#include "platform_node_runtime/manifest.hpp"
#include "platform_node_runtime/preparation.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
namespace node = tarvex::platform_node_runtime;

fs::path const app_dir = TARVEX_BENCH_APP_DIR;
fs::path const resource_root = app_dir / "platform-node-runtime";

fs::path scratch() { return fs::temp_directory_path() / ("tarvex-node-bench-" + std::to_string(::getpid())); }

std::uint64_t unpacked_bytes(fs::path const& dir) {
    std::uint64_t total = 0;
    for (auto const& item : fs::recursive_directory_iterator(dir)) {
        if (item.is_regular_file()) {
            total += item.file_size();
        }
    }
    return total;
}

void BM_ExtractNodeRuntimeArchive(benchmark::State& state) {
    auto const verified = node::verify_node_runtime_archive(resource_root, "linux-x64");
    if (!verified) {
        state.SkipWithError("no archive");
        return;
    }
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(scratch());
        auto copy = *verified;
        state.ResumeTiming();
        auto installation = node::extract_node_runtime_archive(scratch() / "root", std::move(copy));
        state.PauseTiming();
        if (!installation) {
            state.SkipWithError(installation.error().message.c_str());
            return;
        }
        bytes = unpacked_bytes(installation->directory);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
    fs::remove_all(scratch());
}

void BM_TarXzfReference(benchmark::State& state) {
    auto const archive = resource_root / "linux-x64" / "platform-node-runtime.tar.gz";
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(scratch());
        fs::create_directories(scratch());
        state.ResumeTiming();
        auto const command = "tar -xzf '" + archive.string() + "' -C '" + scratch().string() + "'";
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("tar failed");
            return;
        }
        state.PauseTiming();
        bytes = unpacked_bytes(scratch());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
    fs::remove_all(scratch());
}

void BM_VerifyNodeRuntimeArchive(benchmark::State& state) {
    std::uint64_t size = 0;
    for (auto _ : state) {
        auto verified = node::verify_node_runtime_archive(resource_root, "linux-x64");
        if (!verified) {
            state.SkipWithError("no archive");
            return;
        }
        size = verified->bytes.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(size * state.iterations()));
}

void BM_Sha256sumReference(benchmark::State& state) {
    auto const archive = resource_root / "linux-x64" / "platform-node-runtime.tar.gz";
    auto const command = "sha256sum '" + archive.string() + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("sha256sum failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(archive) * state.iterations()));
}

// A prepared installation for the reuse step: extracted and activated once, no self-check.
struct ReuseSetup {
    tarvex::Runtime runtime{2, 2};
    std::shared_ptr<tarvex::shell::AppHandle> app;
    fs::path data = scratch() / "reuse-data";

    ReuseSetup() {
        fs::remove_all(data);
        auto verified = node::verify_node_runtime_archive(resource_root, "linux-x64");
        auto installation = node::extract_node_runtime_archive(data / "platform-node-runtime", std::move(*verified));
        (void)node::write_node_runtime_pointer(data / "platform-node-runtime", std::move(*installation));
        app = std::make_shared<tarvex::shell::AppHandle>(tarvex::shell::AppServices{
            .runtime = &runtime,
            .windows = std::make_shared<tarvex::shell::HeadlessWindowHost>(),
            .dialogs = std::make_shared<tarvex::platform::HeadlessDialogs>(),
            .resource_dir = app_dir,
        });
    }
    ~ReuseSetup() { fs::remove_all(data); }
};

void BM_ReuseStep(benchmark::State& state) {
    ReuseSetup setup;
    for (auto _ : state) {
        auto reused = boost::asio::co_spawn(setup.runtime.io(), node::reuse_prepared_node_runtime(*setup.app, setup.data),
                                            boost::asio::use_future)
                          .get();
        if (!reused || !*reused) {
            state.SkipWithError("nothing reused");
            return;
        }
        benchmark::DoNotOptimize(reused);
    }
}

void BM_ManifestReadReference(benchmark::State& state) {
    for (auto _ : state) {
        auto manifest = node::read_node_runtime_manifest(resource_root, "linux-x64");
        benchmark::DoNotOptimize(manifest);
    }
}

} // namespace

BENCHMARK(BM_ExtractNodeRuntimeArchive)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_TarXzfReference)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_VerifyNodeRuntimeArchive)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_Sha256sumReference)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_ReuseStep)->Unit(benchmark::kMicrosecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_ManifestReadReference)->Unit(benchmark::kMicrosecond)->Repetitions(5)->UseRealTime();
BENCHMARK_MAIN();
