// Large bodies through the HTTP client beside the curl command line tool fetching the same body
// from the same local server in the same run:
// - a 100 MiB body streamed into a file (get_streaming, the download path), beside `curl -o FILE`;
// - a 5 MiB body read whole into memory (get, blocking and on the runtime), beside `curl -o FILE`
//   and beside the same bytes read from a raw socket.
// The medians of each pair and their ratio (reference time over client time: 1 is as fast as
// the reference) are printed at the end.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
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

#include "benchmarks/noise.hpp"
#include "benchmarks/paired_samples.hpp"
#include "benchmarks/raw_socket.hpp"
#include "core/file_io.hpp"
#include "core/http_async.hpp"
#include "core/runtime.hpp"
#include "core/scripted_server.hpp"

extern char** environ;

namespace {

using namespace tarvex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t large_body = 100u << 20;
constexpr std::size_t buffered_body = 5u << 20;

std::string const& body_bytes()
{
    static std::string const bytes = benchmarks::noise(large_body, 2463534242u);
    return bytes;
}

// Serves the first N bytes of body_bytes() for the path "/N", with its length, and closes.
asio::awaitable<void> serve_body(testing::tcp::socket& socket)
{
    auto head = co_await testing::read_head(socket);
    if (head.empty())
        co_return;
    auto path_start = head.find('/') + 1;
    auto size = std::stoull(head.substr(path_start, head.find(' ', path_start) - path_start));
    std::string head_text = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                            std::to_string(size) + "\r\nConnection: close\r\n\r\n";
    std::array<asio::const_buffer, 2> answer{asio::buffer(head_text), asio::buffer(body_bytes().data(), size)};
    (void)co_await asio::async_write(socket, answer, asio::as_tuple(asio::use_awaitable));
}

testing::ScriptedServer& server()
{
    (void)body_bytes();
    static testing::ScriptedServer instance(serve_body, 2);
    return instance;
}

std::string body_url(std::size_t size) { return server().url("/" + std::to_string(size)); }

fs::path scratch_file()
{
    static fs::path const dir = [] {
        auto path = fs::temp_directory_path() / ("tarvex-download-bench-" + std::to_string(::getpid()));
        fs::create_directories(path);
        return path;
    }();
    return dir / "body";
}

http::GetRequest get_request(std::size_t size)
{
    http::GetRequest request;
    request.url = body_url(size);
    request.schemes = http::Schemes::HttpOrHttps;
    request.total_timeout = 120s;
    request.max_body_bytes = large_body;
    return request;
}

void BM_HundredMiBToFileThroughClient(benchmark::State& state)
{
    auto request = get_request(large_body);
    for (auto _ : state) {
        auto started = Clock::now();
        int fd = ::open(scratch_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        http::BodySink sink = [fd](std::span<std::uint8_t const> chunk) { return write_all(fd, chunk); };
        auto fetched = http::get_streaming(request, sink);
        ::close(fd);
        benchmarks::record_sample(state, "client to file", started);
        if (!fetched || fs::file_size(scratch_file()) != large_body) {
            state.SkipWithError("download failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large_body));
}

// The curl tool fetching the body into the scratch file; true when it exited 0.
bool curl_to_file(std::string const& url)
{
    std::vector<std::string> args{"curl", "-s", "-o", scratch_file().string(), url};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void curl_reference(benchmark::State& state, std::size_t size, std::string const& name)
{
    auto url = body_url(size);
    for (auto _ : state) {
        auto started = Clock::now();
        bool fetched = curl_to_file(url);
        benchmarks::record_sample(state, name, started);
        if (!fetched || fs::file_size(scratch_file()) != size) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_HundredMiBToFileThroughCurlTool(benchmark::State& state) { curl_reference(state, large_body, "curl to file"); }

void BM_FiveMiBGetBlocking(benchmark::State& state)
{
    auto request = get_request(buffered_body);
    for (auto _ : state) {
        auto started = Clock::now();
        auto fetched = http::get(request);
        benchmarks::record_sample(state, "get, blocking", started);
        if (!fetched || fetched->body.size() != buffered_body) {
            state.SkipWithError("get failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffered_body));
}

void BM_FiveMiBGetOnRuntime(benchmark::State& state)
{
    Runtime runtime(2, 2);
    auto request = get_request(buffered_body);
    for (auto _ : state) {
        auto started = Clock::now();
        std::promise<Result<http::Response>> done;
        asio::co_spawn(runtime.io(), http::get(runtime, request),
                       [&](std::exception_ptr, Result<http::Response> result) { done.set_value(std::move(result)); });
        auto fetched = done.get_future().get();
        benchmarks::record_sample(state, "get, on the runtime", started);
        if (!fetched || fetched->body.size() != buffered_body) {
            state.SkipWithError("get failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffered_body));
}

void BM_FiveMiBThroughCurlTool(benchmark::State& state) { curl_reference(state, buffered_body, "curl 5 MiB to file"); }

void BM_FiveMiBFromARawSocket(benchmark::State& state)
{
    auto request = "GET /" + std::to_string(buffered_body) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (auto _ : state) {
        auto started = Clock::now();
        auto got = benchmarks::read_whole_answer(server().port(), request);
        benchmarks::record_sample(state, "raw socket 5 MiB", started);
        if (got < buffered_body) {
            state.SkipWithError("short read");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffered_body));
}

// Alternated, so that a change of the machine's load falls on both sides of a pair.
BENCHMARK(BM_HundredMiBToFileThroughClient)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_HundredMiBToFileThroughCurlTool)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_FiveMiBGetBlocking)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_FiveMiBGetOnRuntime)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_FiveMiBThroughCurlTool)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_FiveMiBFromARawSocket)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

} // namespace

int main(int argc, char** argv)
{
    using tarvex::benchmarks::SampleUnit;
    int const status = tarvex::benchmarks::run_paired_benchmarks(argc, argv, SampleUnit::Milliseconds,
                                                                 {{"client to file", "curl to file"},
                                                                  {"get, blocking", "curl 5 MiB to file"},
                                                                  {"get, on the runtime", "curl 5 MiB to file"},
                                                                  {"get, blocking", "raw socket 5 MiB"},
                                                                  {"get, on the runtime", "raw socket 5 MiB"}});
    std::error_code ignored;
    fs::remove_all(scratch_file().parent_path(), ignored);
    return status;
}
