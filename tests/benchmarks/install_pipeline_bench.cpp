// The install pipeline beside the command-line tools doing the same work, in the same run, the
// two sides of each pair alternating from one iteration to the next. A signed 100 MiB
// hot-content package (ten files of incompressible bytes, gzip tar) is served by a loopback
// server:
// - the download step, to a file whose size and SHA-256 were checked (download_with_mirrors,
//   the digests taken on the way), beside `curl -o` of the same URL; and the same step waited
//   on until its BLAKE2b digest, the one the signature needs, is done too;
// - the whole update (hot_content_update: manifest, download, size, SHA-256 and signature
//   checks, unpacking, switch, pointer), beside `curl -o`, `sha256sum` and `tar -xzf` run one
//   after another.
// The medians of each pair and their ratio (reference time over ours: 1 is as fast as the
// reference) are printed at the end with the load average.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "benchmarks/noise.hpp"
#include "benchmarks/paired_samples.hpp"
#include "benchmarks/run_tool.hpp"
#include "core/install_download.hpp"
#include "core/runtime.hpp"
#include "core/scripted_server.hpp"
#include "hot_content/fixture.hpp"
#include "hot_content/update.hpp"

namespace {

using namespace tarvex;
namespace fs = std::filesystem;
using Clock = benchmarks::SampleClock;
namespace asio = boost::asio;

constexpr std::size_t package_files = 10;
constexpr std::size_t package_file_size = 10u << 20;

fs::path scratch()
{
    static fs::path const dir = [] {
        auto path = fs::temp_directory_path() / ("tarvex-install-bench-" + std::to_string(::getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
        return path;
    }();
    return dir;
}

// The package, its manifest and the server of both, made once.
struct Package {
    Package()
    {
        std::vector<hot_content::testing::TarEntry> entries{{"notes", hot_content::testing::TarKind::Directory}};
        for (std::size_t i = 0; i < package_files; ++i)
            entries.push_back({"notes/part-" + std::to_string(i) + ".bin", hot_content::testing::TarKind::File,
                               benchmarks::noise(package_file_size, static_cast<std::uint32_t>(i + 1) * 2654435761u)});
        archive = hot_content::testing::tar_gz(entries);
    }
    void serve_from(testing::ScriptedServer const& server)
    {
        url = server.url("/notes-1.0.0.tar.gz");
        entry = hot_content::testing::entry_for(archive, "notes", "1.0.0", url);
        manifest = nlohmann::json{{"schema_version", 1},
                                  {"channel", "stable"},
                                  {"min_app_version", "0"},
                                  {"packages", {{"notes", hot_content::testing::entry_json(entry)}}}}
                       .dump();
        hot_content::testing::write_bytes(scratch() / "reference.tar.gz", archive);
    }
    std::string archive;
    std::string url;
    std::string manifest;
    hot_content::HotContentPackageEntry entry;
};

Package& package()
{
    static Package instance;
    return instance;
}

// "/latest.json" answers the manifest, any other path the archive; the connection then closes.
asio::awaitable<void> serve(testing::tcp::socket& socket)
{
    auto head = co_await testing::read_head(socket);
    if (head.empty())
        co_return;
    auto const& body = head.find("GET /latest.json ") == 0 ? package().manifest : package().archive;
    std::string head_text = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    std::array<asio::const_buffer, 2> answer{asio::buffer(head_text), asio::buffer(body)};
    (void)co_await asio::async_write(socket, answer, asio::as_tuple(asio::use_awaitable));
}

testing::ScriptedServer& server()
{
    (void)package();
    static testing::ScriptedServer instance(serve, 2);
    static bool const ready = [] {
        package().serve_from(instance);
        ::setenv(std::string(hot_content::manifest_variable).c_str(), instance.url("/latest.json").c_str(), 1);
        return true;
    }();
    (void)ready;
    return instance;
}

Runtime& runtime()
{
    static Runtime instance(4, 4);
    return instance;
}

template <class Awaitable>
auto run_on_runtime(Awaitable awaitable)
{
    return asio::co_spawn(runtime().io(), std::move(awaitable), asio::use_future).get();
}

bool run_quiet(std::vector<std::string> args) { return benchmarks::run_tool(std::move(args)).has_value(); }

// Ours: the package to a partial file, its size and SHA-256 checked; optionally waited on until
// the BLAKE2b digest is done too.
bool download_step(bool with_blake2b, benchmark::State& state)
{
    auto const partial = scratch() / "ours.download";
    install::DownloadLimits limits;
    limits.expected_size = package().entry.size + 1;
    std::vector<std::string> candidates{package().url};
    auto const started = Clock::now();
    auto downloaded = run_on_runtime(install::download_with_mirrors(runtime(), candidates, partial, limits));
    bool verified = downloaded && downloaded->size == package().entry.size &&
                    downloaded->sha256_hex == package().entry.sha256;
    if (verified && with_blake2b)
        verified = downloaded->all_digests().has_value();
    benchmarks::record_sample(state, with_blake2b ? "download, all digests" : "download step", started);
    fs::remove(partial);
    return verified;
}

bool curl_download(benchmark::State& state, std::string const& name)
{
    auto const file = scratch() / "curl.download";
    auto const started = Clock::now();
    bool const fetched = run_quiet({"curl", "-s", "-o", file.string(), package().url});
    benchmarks::record_sample(state, name, started);
    bool const whole = fetched && fs::file_size(file) == package().entry.size;
    fs::remove(file);
    return whole;
}

// Each iteration runs both sides, ours first in every other one; the first failure ends the run.
template <class Ours, class Reference>
void alternate(benchmark::State& state, Ours ours, Reference reference)
{
    (void)server();
    bool ours_first = true;
    for (auto _ : state) {
        bool const done = ours_first ? ours() && reference() : reference() && ours();
        if (!done) {
            state.SkipWithError("a side failed");
            return;
        }
        ours_first = !ours_first;
    }
}

void BM_DownloadStepBesideCurl(benchmark::State& state)
{
    alternate(state, [&] { return download_step(false, state); }, [&] { return curl_download(state, "curl -o"); });
}

void BM_DownloadWithAllDigestsBesideCurl(benchmark::State& state)
{
    alternate(state, [&] { return download_step(true, state); },
              [&] { return curl_download(state, "curl -o, again"); });
}

bool whole_update(benchmark::State& state)
{
    auto const data = scratch() / "data";
    fs::remove_all(data);
    fs::create_directories(data);
    hot_content::HotContentUpdateSettings settings;
    auto const started = Clock::now();
    auto updated = run_on_runtime(hot_content::hot_content_update(runtime(), data, settings));
    benchmarks::record_sample(state, "hot_content_update", started);
    return updated && updated->installed.size() == 1;
}

bool tools_update(benchmark::State& state)
{
    auto const file = scratch() / "tools.tar.gz";
    auto const into = scratch() / "tools";
    fs::remove_all(into);
    fs::create_directories(into);
    auto const started = Clock::now();
    bool done = run_quiet({"curl", "-s", "-o", file.string(), package().url});
    auto const digest = done ? benchmarks::run_tool({"sha256sum", file.string()}) : std::nullopt;
    done = digest && digest->starts_with(package().entry.sha256) &&
           run_quiet({"tar", "-xzf", file.string(), "-C", into.string()});
    benchmarks::record_sample(state, "curl -o + sha256sum + tar -xzf", started);
    fs::remove(file);
    return done && fs::file_size(into / "notes" / "part-0.bin") == package_file_size;
}

void BM_WholeUpdateBesideTools(benchmark::State& state)
{
    alternate(state, [&] { return whole_update(state); }, [&] { return tools_update(state); });
}

} // namespace

BENCHMARK(BM_DownloadStepBesideCurl)->Iterations(12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadWithAllDigestsBesideCurl)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeUpdateBesideTools)->Iterations(10)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    int const status = tarvex::benchmarks::run_paired_benchmarks(
        argc, argv, tarvex::benchmarks::SampleUnit::Milliseconds,
        {{"download step", "curl -o"},
         {"download, all digests", "curl -o, again"},
         {"hot_content_update", "curl -o + sha256sum + tar -xzf"}});
    if (std::FILE* load = std::fopen("/proc/loadavg", "r")) {
        char text[128] = {};
        if (std::fgets(text, sizeof text, load))
            std::printf("load average: %s", text);
        std::fclose(load);
    }
    std::error_code ignored;
    fs::remove_all(scratch(), ignored);
    return status;
}
