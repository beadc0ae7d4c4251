// The Python runtime's own work, each beside a reference doing the same work in the same run:
// - download_with_mirrors of a 64 MiB body from a loopback server (streamed to a file and
//   hashed), beside core's http::open reading the same body;
// - verifying and unpacking a 50 MiB signed pack of 2,000 files, beside `sha256sum` and then
//   `tar -xzf` of the same pack;
// - probe_python_runtimes over two fake interpreters, beside run_captured of the same scripts
//   with the same arguments (both version probes at once, then the first one's version and pip).
// The medians of each pair and their ratio (reference time over ours: 1 is as fast as the
// reference) are printed at the end.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "benchmarks/noise.hpp"
#include "benchmarks/paired_samples.hpp"
#include "benchmarks/run_tool.hpp"
#include "core/child_process.hpp"
#include "core/crypto.hpp"
#include "core/http_async.hpp"
#include "core/install_verify.hpp"
#include "core/runtime.hpp"
#include "core/scripted_server.hpp"
#include "platform/child_process.hpp"
#include "python_runtime/component_install.hpp"
#include "python_runtime/fake_python.hpp"
#include "python_runtime/runtime_probe.hpp"
#include "python_runtime/signing.hpp"
#include "core/install_download.hpp"
#include "support/files.hpp"
#include "support/tar_fixture.hpp"
#include "support/capture_bounds.hpp"

namespace {

using namespace tarvex;
using namespace tarvex::python_runtime;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = benchmarks::SampleClock;
using benchmarks::noise;
using benchmarks::run_tool;

// The shift gives 67,108,864 bytes. The same number is the expected size, the body limit of the
// reference and the base of both throughput figures, so the two sides cannot drift apart.
constexpr std::size_t download_size = 64u << 20;
constexpr std::size_t pack_files = 2'000;
constexpr std::size_t pack_file_size = 25u << 10; // 2,000 of them make 50 MiB

// Lets the synchronous benchmark loop wait for a coroutine: the task runs on the runtime and get()
// blocks until its result is there, or throws what the task threw.
template <class T>
T run(Runtime& runtime, asio::awaitable<T> task)
{
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

// The first call creates the folder and later calls return the same path. It has no owner that
// deletes it, so main does that after the benchmarks.
fs::path const& scratch()
{
    static fs::path const dir = [] {
        auto path = fs::temp_directory_path() / ("tarvex-python-runtime-bench-" + std::to_string(::getpid()));
        fs::create_directories(path);
        return path;
    }();
    return dir;
}

// --- download ---

std::string const& download_body()
{
    // Built once, then used as the served bytes and as the source of the expected digest.
    static std::string const body = noise(download_size, 2463534242u);
    return body;
}

// Serves the whole download body with its length, whatever the path, and closes.
asio::awaitable<void> serve_download(tarvex::testing::tcp::socket& socket)
{
    // The request head is read up to its blank line and then ignored. The tuple form hands errors
    // back as values, so a client that goes away ends the coroutine quietly instead of throwing.
    asio::streambuf head;
    auto [error, read] = co_await asio::async_read_until(socket, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (error)
        co_return;
    std::string head_text = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                            std::to_string(download_body().size()) + "\r\nConnection: close\r\n\r\n";
    // Head and body go out as two buffers of one write, which avoids joining 64 MiB into a new
    // string for each answer. Both must live until the write ends: the head sits in the coroutine
    // frame and the body is static.
    std::array<asio::const_buffer, 2> answer{asio::buffer(head_text), asio::buffer(download_body())};
    (void)co_await asio::async_write(socket, answer, asio::as_tuple(asio::use_awaitable));
}

tarvex::testing::ScriptedServer& download_server()
{
    (void)download_body();
    // Because the body was built by the line above, it is destroyed after this server. Statics go
    // in reverse order, so the server never outlives the bytes it sends.
    static tarvex::testing::ScriptedServer instance(serve_download, 2);
    return instance;
}

void BM_DownloadWithMirrors64MiB(benchmark::State& state)
{
    // The runtime is created outside the loop, so starting its threads is not counted.
    Runtime runtime(2, 2);
    auto const partial = scratch() / "pack.download";
    install::DownloadLimits limits;
    limits.expected_size = download_size;
    // Hashing the expected body costs about as much as the hashing under test, so it is done once
    // and before the first sample.
    auto const expected_digest = hex_lower(sha256(download_body()));
    for (auto _ : state) {
        auto started = Clock::now();
        auto downloaded = run(runtime, install::download_with_mirrors(runtime, {download_server().url("/pack")}, partial, limits));
        benchmarks::record_sample(state, "download_with_mirrors", started);
        // Size and digest are checked after the sample is taken. A failed download is caught by
        // the first test, so its fields are not read.
        if (!downloaded || downloaded->size != download_size || downloaded->sha256_hex != expected_digest) {
            state.SkipWithError(downloaded ? "wrong body" : downloaded.error().text.c_str());
            return;
        }
        // Removes the finished file, so the next round again starts with nothing at that path.
        fs::remove(partial);
    }
    // Iterations times 64 MiB, which lets the library print a throughput beside the time.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * download_size));
}

// Counts the bytes of the body without keeping, hashing or writing them, so the pair shows what
// the download adds to plain reading.
asio::awaitable<Result<std::uint64_t>> read_whole_body(Runtime& runtime, std::string url)
{
    http::StreamRequest request;
    request.url = std::move(url);
    // The limit equals the body length exactly, so the whole body just fits.
    request.max_body_bytes = download_size;
    request.total_timeout = 120s;
    auto opened = co_await http::open(runtime, std::move(request));
    auto stream = CO_TRY(std::move(opened));
    std::uint64_t received = 0;
    while (true) {
        auto piece = co_await stream.next();
        auto chunk = CO_TRY(std::move(piece));
        // An empty result marks the end of the body, while a read error has already left through
        // CO_TRY. The count is therefore returned only for a body read to its end.
        if (!chunk)
            co_return received;
        received += chunk->size();
    }
}

void BM_HttpOpenReading64MiB(benchmark::State& state)
{
    Runtime runtime(2, 2);
    for (auto _ : state) {
        auto started = Clock::now();
        auto received = run(runtime, read_whole_body(runtime, download_server().url("/pack")));
        benchmarks::record_sample(state, "http::open reading the body", started);
        // Only the length is compared, since this side keeps no bytes to hash.
        if (!received || *received != download_size) {
            state.SkipWithError("short body");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * download_size));
}

// --- verify and unpack ---

struct Pack {
    fs::path archive = scratch() / "doc-ai.tar.gz";
    ComponentPlatform platform;
    install::FileDigests downloaded;

    // Builds the archive, then fills in the component data from the same bytes: digest, size and
    // signature all describe one text and must be made anew together if the contents change.
    Pack()
    {
        // The folders come before the files inside them, so an unpacker that goes through the
        // entries in order finds each parent present.
        std::vector<test::TarEntry> entries{{"python", test::TarKind::Directory},
                                            {"python/tarvex_doc_ai", test::TarKind::Directory},
                                            {"python/tarvex_doc_ai/__init__.py", test::TarKind::File, "x = 1\n"}};
        // The loop runs one short of the total, giving 1,999 parts; with __init__.py that makes
        // 2,000 files. The multiplication wraps at 32 bits: i = 1 gives 2 * 2654435761, which
        // becomes 1013904226. The factor is odd, so every part gets a different, non-zero number.
        for (std::size_t i = 0; i + 1 < pack_files; ++i)
            entries.push_back({"python/lib/part-" + std::to_string(i) + ".bin", test::TarKind::File,
                               noise(pack_file_size, static_cast<std::uint32_t>(i + 1) * 2654435761u)});
        auto bytes = test::make_tar_gz(entries);
        std::string text(reinterpret_cast<char const*>(bytes.data()), bytes.size());
        tarvex::testing::write_file(archive, text);
        python_runtime::testing::TestSigner signer;
        platform.url = "https://example.test/doc-ai.tar.gz";
        platform.sha256 = hex_lower(sha256(text));
        platform.size = text.size();
        platform.signature = signer.manifest_signature(text);
        // Taken from the file on disk, this is what a finished download would hand to the
        // installer. Being computed here, it stays out of the samples.
        downloaded = install::digest_file(archive).value();
    }
};

// Built at the first call, then only read: both benchmarks unpack the same archive and leave it in
// place.
Pack const& pack()
{
    static Pack const instance;
    return instance;
}

void BM_VerifyAndInstall50MiBPackOf2000Files(benchmark::State& state)
{
    auto const& the_pack = pack();
    auto const data = scratch() / "data";
    ComponentInstallSettings settings;
    // The signature made for the pack has to verify against this key, or the first round stops
    // with an error.
    settings.signing_key = built_in_signing_key();
    for (auto _ : state) {
        // Each round installs anew, as the reference unpacks into an empty folder.
        fs::remove_all(data);
        // The clock starts after the old tree is gone, since deleting 2,000 files would otherwise
        // count as part of the installation.
        auto started = Clock::now();
        auto installed = verify_and_install_component(data, "doc-ai", "1.0.0", python_target, the_pack.platform,
                                                      the_pack.archive, the_pack.downloaded, settings);
        benchmarks::record_sample(state, "verify_and_install_component", started);
        if (!installed) {
            state.SkipWithError(installed.error().message().c_str());
            return;
        }
    }
    // Removes the last installation, which no later round would clear.
    fs::remove_all(data);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pack_files * pack_file_size));
}

// Runs the two command line tools one after the other in one sample, so it includes the cost of
// starting two processes.
void BM_Sha256sumThenTarOfTheSamePack(benchmark::State& state)
{
    auto const& the_pack = pack();
    auto const out = scratch() / "tar-out";
    for (auto _ : state) {
        fs::remove_all(out);
        // The folder is created before the clock starts; tar needs it to exist for -C.
        fs::create_directories(out);
        auto started = Clock::now();
        auto digest = run_tool({"sha256sum", the_pack.archive.string()});
        // Tar runs only if the digest was produced. The check below relies on this: when unpacked
        // is true, digest holds a value and can be read.
        bool unpacked = digest && run_tool({"tar", "-xzf", the_pack.archive.string(), "-C", out.string()});
        benchmarks::record_sample(state, "sha256sum + tar -xzf", started);
        // The tool prints the digest first and the file name after it, so a prefix comparison is
        // enough.
        if (!unpacked || !digest->starts_with(the_pack.platform.sha256)) {
            state.SkipWithError("sha256sum or tar failed");
            return;
        }
    }
    fs::remove_all(out);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pack_files * pack_file_size));
}

// --- probe ---

// Two good fake interpreters: both version probes, then the first one's full check.
struct Interpreters {
    // Two scripts that answer with different versions, which lets a check tell from the output
    // which one ran.
    PythonCandidate first, second;
    Interpreters()
    {
        auto bin = scratch() / "bin";
        first = {python_runtime::testing::write_fake_python(bin / "python-a", {"3.11.2"}).string(), {}};
        second = {python_runtime::testing::write_fake_python(bin / "python-b", {"3.12.4"}).string(), {}};
    }
};

// The scripts are written at the first call and reused, so the probe and its reference start the
// same two files.
Interpreters const& interpreters()
{
    static Interpreters const instance;
    return instance;
}

void BM_ProbePythonRuntimesOverTwoFakes(benchmark::State& state)
{
    Runtime runtime(2, 2);
    auto const data = scratch() / "probe-data";
    fs::create_directories(data);
    ProbeSettings settings;
    // The candidates are given here in a fixed order, and the check below relies on it.
    settings.system_candidates = {interpreters().first, interpreters().second};
    settings.limit = 10s;
    for (auto _ : state) {
        auto started = Clock::now();
        auto status = run(runtime, probe_python_runtimes(data, settings));
        benchmarks::record_sample(state, "probe_python_runtimes", started);
        // Both fakes are usable, so the test also confirms the choice: with 3.11.2 listed before
        // 3.12.4, the first one has to win although its version is lower.
        if (status.status != "ready" || status.python_path != interpreters().first.program) {
            state.SkipWithError("the probe did not find the first fake ready");
            return;
        }
    }
}

// Describes one run of a fake. Standard input is closed, so a script that tried to read would not
// wait, and the environment is cut down to the allowed names.
child::ChildSpec script_child(PythonCandidate const& candidate, std::vector<std::string> arguments)
{
    child::ChildSpec child_spec;
    child_spec.program = candidate.program;
    child_spec.arguments = std::move(arguments);
    child_spec.environment = child::allow_listed_environment(child::runtime_environment_allow_list);
    child_spec.standard_input = child::StreamMode::Closed;
    return child_spec;
}

// The probe's script text does not matter to the fakes; its shape does.
std::vector<std::string> const version_arguments{"-c", "import json,sys; print(json.dumps({}))"};
// The second kind of run, asked only of the first interpreter.
std::vector<std::string> const pip_arguments{"-m", "pip", "--version"};

// Gives the reference for the probe: four child runs, three for the version and one for pip, with
// none of the probe's decisions in between.
asio::awaitable<bool> same_runs_captured()
{
    auto const& fakes = interpreters();
    auto executor = co_await asio::this_coro::executor;
    auto first_probe = asio::co_spawn(executor, platform::run_captured(
        script_child(fakes.first, version_arguments), 10s, tarvex::testing::ample_capture),
                                      asio::use_awaitable);
    auto second_probe = asio::co_spawn(
        executor, platform::run_captured(
            script_child(fakes.second, version_arguments), 10s, tarvex::testing::ample_capture), asio::use_awaitable);
    auto first = co_await std::move(first_probe);
    auto second = co_await std::move(second_probe);
    // The first interpreter is asked for its version once more before pip, since the full check
    // repeats that question. These two runs follow one another.
    auto again = co_await platform::run_captured(
        script_child(fakes.first, version_arguments), 10s, tarvex::testing::ample_capture);
    auto pip = co_await platform::run_captured(
        script_child(fakes.first, pip_arguments), 10s, tarvex::testing::ample_capture);
    // All four runs must have worked before any result is read, and the order of the tests ensures
    // it. The version text in the first output shows that the intended script answered.
    co_return first && second && again && pip && pip->status.success() &&
        first->standard_output.find("3.11.2") != std::string::npos;
}

// Each round makes all four runs inside one sample, to match one complete probe.
void BM_RunCapturedOfTheSameScripts(benchmark::State& state)
{
    Runtime runtime(2, 2);
    for (auto _ : state) {
        auto started = Clock::now();
        bool ran = run(runtime, same_runs_captured());
        benchmarks::record_sample(state, "run_captured of the same runs", started);
        if (!ran) {
            state.SkipWithError("a fake interpreter failed");
            return;
        }
    }
}

// Alternated, so that a change of the machine's load falls on both sides of a pair.
BENCHMARK(BM_DownloadWithMirrors64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
// Fixed iteration counts give both sides of a pair equally many samples for their medians. Without
// them the library would choose a count for each side by its speed.
BENCHMARK(BM_HttpOpenReading64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_VerifyAndInstall50MiBPackOf2000Files)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_Sha256sumThenTarOfTheSamePack)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
// Probing takes only a few small scripts, so 40 rounds are affordable here, against 9 for the 50
// MiB pack.
BENCHMARK(BM_ProbePythonRuntimesOverTwoFakes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_RunCapturedOfTheSameScripts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

} // namespace

// Keeps the status of the run, clears the scratch folder and then returns that status, so the
// clean-up cannot change the result of the program.
int main(int argc, char** argv)
{
    using tarvex::benchmarks::SampleUnit;
    int const status = tarvex::benchmarks::run_paired_benchmarks(
        argc, argv, SampleUnit::Milliseconds,
        {{"download_with_mirrors", "http::open reading the body"},
         {"verify_and_install_component", "sha256sum + tar -xzf"},
         {"probe_python_runtimes", "run_captured of the same runs"}});
    // A failed removal is ignored. If a filter ran nothing that used the folder, scratch() creates
    // it here and it is deleted at once.
    std::error_code ignored;
    fs::remove_all(scratch(), ignored);
    return status;
}
