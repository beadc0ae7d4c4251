// The managed Node runtime's file work on the real archive, each beside a reference doing the
// same work: extraction beside `tar -xzf`, verification beside `sha256sum`, and the reuse step
// (the path every caller takes first) beside reading the manifest alone. Each pair runs in the same
// run; the medians of each pair and their ratio (reference time over ours: 1 is as fast as the
// reference) are printed at the end.

#include "benchmarks/paired_samples.hpp"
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
using Clock = tarvex::benchmarks::SampleClock;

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
        auto const started = Clock::now();
        auto installation = node::extract_node_runtime_archive(scratch() / "root", std::move(copy));
        tarvex::benchmarks::record_sample(state, "extract_node_runtime_archive", started);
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
        auto const started = Clock::now();
        int const status = std::system(command.c_str());
        tarvex::benchmarks::record_sample(state, "tar -xzf", started);
        if (status != 0) {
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
        auto const started = Clock::now();
        auto verified = node::verify_node_runtime_archive(resource_root, "linux-x64");
        if (!verified) {
            state.SkipWithError("no archive");
            return;
        }
        size = verified->bytes.size();
        tarvex::benchmarks::record_sample(state, "verify_node_runtime_archive", started);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(size * state.iterations()));
}

void BM_Sha256sumReference(benchmark::State& state) {
    auto const archive = resource_root / "linux-x64" / "platform-node-runtime.tar.gz";
    auto const command = "sha256sum '" + archive.string() + "' > /dev/null";
    for (auto _ : state) {
        auto const started = Clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("sha256sum failed");
            return;
        }
        tarvex::benchmarks::record_sample(state, "sha256sum", started);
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
        auto const started = Clock::now();
        auto reused = boost::asio::co_spawn(setup.runtime.io(), node::reuse_prepared_node_runtime(*setup.app, setup.data),
                                            boost::asio::use_future)
                          .get();
        if (!reused || !*reused) {
            state.SkipWithError("nothing reused");
            return;
        }
        benchmark::DoNotOptimize(reused);
        tarvex::benchmarks::record_sample(state, "reuse_prepared_node_runtime", started);
    }
}

void BM_ManifestReadReference(benchmark::State& state) {
    for (auto _ : state) {
        auto const started = Clock::now();
        auto manifest = node::read_node_runtime_manifest(resource_root, "linux-x64");
        benchmark::DoNotOptimize(manifest);
        tarvex::benchmarks::record_sample(state, "manifest read alone", started);
    }
}

} // namespace

BENCHMARK(BM_ExtractNodeRuntimeArchive)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_TarXzfReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_VerifyNodeRuntimeArchive)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_Sha256sumReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ReuseStep)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_ManifestReadReference)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);
int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"extract_node_runtime_archive", "tar -xzf"},
                                                      {"verify_node_runtime_archive", "sha256sum"},
                                                      {"reuse_prepared_node_runtime", "manifest read alone"}});
}
