// Bug reports beside the work they stand on, each pair in the same run:
// - redacting a 4 KiB log message under every rule, beside one RE2 GlobalReplace of a pattern
//   that never matches over the same text (the cost of one bare pass);
// - one diagnostics line written (event to bytes on disk: fields collected and redacted, the
//   record serialized, the rotation check and the write), beside a bare write(2) of the same
//   bytes to a file in the same folder;
// - the bundle of a full 5 MiB + 5 MiB log pair (read, every line parsed and redacted again,
//   gzipped, hashed, base64), beside zlib compressing the same file bytes at level 6.
// The medians of each pair and their ratio (reference time over ours: 1 is as fast as the
// reference) are printed at the end.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <re2/re2.h>

#include "benchmarks/paired_samples.hpp"
#include "bug_report/diagnostics_log.hpp"
#include "bug_report/log_bundle.hpp"
#include "bug_report/redaction.hpp"
#include "core/file_io.hpp"
#include "support/temp_database.hpp"

namespace {

using namespace tarvex;
namespace fs = std::filesystem;
using Clock = benchmarks::SampleClock;

constexpr std::size_t message_size = 4096;
constexpr std::size_t log_file_size = 5u << 20;

// A 4 KiB message as the program logs them: prose with a timestamp, a path, a URL, an e-mail
// address, a session id and a key=value secret now and then, so every rule has work.
std::string const& log_message()
{
    static std::string const text = [] {
        std::string out;
        for (int i = 0; out.size() < message_size; ++i) {
            out += "request " + std::to_string(i) + " at 2026-07-31 10:30:45 for session 550e8400-e29b-41d4-a716-"
                   "446655440000 read /home/alice/projects/notes.md then fetched https://example.com/api/v1/items ";
            if (i % 3 == 0)
                out += "mail bob@example.org token=abc123 ";
            out += "and the model answered with a long summary of the results. ";
        }
        out.resize(message_size);
        return out;
    }();
    return text;
}

void BM_RedactText(benchmark::State& state)
{
    auto const& text = log_message();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto redacted = bug_report::redact_text(text);
        benchmarks::record_sample(state, "redact_text", started);
        benchmark::DoNotOptimize(redacted);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NeverMatchingReplace(benchmark::State& state)
{
    auto const& text = log_message();
    RE2 const pattern("\\x01never\\x02");
    for (auto _ : state) {
        auto const started = Clock::now();
        std::string copy = text;
        auto replaced = RE2::GlobalReplace(&copy, pattern, "");
        benchmarks::record_sample(state, "never_matching_replace", started);
        if (replaced != 0) {
            state.SkipWithError("the pattern matched");
            break;
        }
        benchmark::DoNotOptimize(copy);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The diagnostics log directory of the benchmark, set before the writer opens.
struct LogFolder {
    LogFolder() { ::setenv("TARVEX_DIAGNOSTIC_LOG_DIR", directory.path().c_str(), 1); }
    ~LogFolder() { ::unsetenv("TARVEX_DIAGNOSTIC_LOG_DIR"); }
    tarvex::testing::TempDirectory directory{"tarvex-bug-report-bench"};
};

LogFolder const& log_folder()
{
    static LogFolder const folder;
    return folder;
}

// A fault event with the fields the program's own faults carry.
template <class Use>
void with_fault_event(Use const& use)
{
    log::Field const fields[] = {
        {"operation", "desktop.chat.send_message"},
        {"error_code", "TVX-CORE-9001"},
        {"status", std::uint64_t{502}},
        {"elapsed_ms", std::int64_t{1234}},
        {"error", "upstream answered 502 for https://api.example.com/v1/chat from /home/alice/work"},
    };
    use(log::Event{log::Level::Error, "tarvex::chat::stream", "chat request failed", fields});
}

void BM_DiagnosticsLine(benchmark::State& state)
{
    (void)log_folder();
    auto writer = bug_report::open_diagnostics_log();
    if (!writer->path()) {
        state.SkipWithError("no diagnostics log path");
        return;
    }
    with_fault_event([&](log::Event const& event) {
        for (auto _ : state) {
            auto const started = Clock::now();
            writer->write(event);
            benchmarks::record_sample(state, "diagnostics_line", started);
        }
    });
}

void BM_BareWrite(benchmark::State& state)
{
    auto const& folder = log_folder();
    std::string line;
    with_fault_event([&](log::Event const& event) {
        line = bug_report::serialize_diagnostics_event(bug_report::make_diagnostics_event(event)).dump() + "\n";
    });
    int const fd = ::open((folder.directory.path() / "bare.log").c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        state.SkipWithError("cannot open the bare file");
        return;
    }
    for (auto _ : state) {
        auto const started = Clock::now();
        auto written = ::write(fd, line.data(), line.size());
        benchmarks::record_sample(state, "bare_write", started);
        if (written != static_cast<ssize_t>(line.size())) {
            state.SkipWithError("short write");
            break;
        }
    }
    ::close(fd);
}

// A full pair of logs: 5 MiB in each generation of lines as the writer makes them, some with
// secrets and paths, cut at a line end, made once.
struct LogPair {
    LogPair()
    {
        write_log(directory.path() / "tarvex-diagnostics.1.log", 0);
        write_log(directory.path() / "tarvex-diagnostics.log", 1);
    }

    static void write_log(fs::path const& path, int generation)
    {
        std::string bytes;
        bytes.reserve(log_file_size + 1024);
        for (int i = 0;; ++i) {
            std::string line = R"({"event_id":"550e8400-e29b-41d4-a716-)" + std::to_string(100000000000 + i) +
                               R"(","fields":{"operation":"desktop.chat.send_message","elapsed_ms":)" +
                               std::to_string(i % 5000) + R"(,"error":"open /home/alice/notes-)" + std::to_string(i) +
                               R"(.md failed"},"level":"INFO","message":"turn )" + std::to_string(generation) + "-" +
                               std::to_string(i) +
                               (i % 4 == 0 ? " mail a@b.io token=abc" : " finished in the usual time") +
                               R"(","schema_version":"tarvex.diagnostics.v1","service":"desktop",)"
                               R"("target":"tarvex::chat","timestamp":"2026-07-31T10:30:45.123+00:00"})"
                               "\n";
            if (bytes.size() + line.size() > log_file_size)
                break;
            bytes += line;
        }
        std::ofstream(path, std::ios::binary) << bytes;
    }

    tarvex::testing::TempDirectory directory{"tarvex-bug-report-bundle-bench"};
};

LogPair const& log_pair()
{
    static LogPair const pair;
    return pair;
}

void BM_Bundle(benchmark::State& state)
{
    auto const& pair = log_pair();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto bundle = bug_report::export_diagnostics_bundle_from(pair.directory.path());
        benchmarks::record_sample(state, "bundle", started);
        if (!bundle || bundle->file_count != 2) {
            state.SkipWithError("the bundle failed");
            break;
        }
        benchmark::DoNotOptimize(bundle);
    }
}

// zlib alone over the two files' bytes, read the same way as the bundle reads them.
std::size_t deflate_level6(std::string const& bytes)
{
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return 0;
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int const status = deflate(&stream, Z_FINISH);
    std::size_t const produced = stream.total_out;
    deflateEnd(&stream);
    return status == Z_STREAM_END ? produced : 0;
}

void BM_ZlibLevel6(benchmark::State& state)
{
    auto const& pair = log_pair();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto older = read_file_bytes(pair.directory.path() / "tarvex-diagnostics.1.log");
        auto newer = read_file_bytes(pair.directory.path() / "tarvex-diagnostics.log");
        std::string bytes;
        if (older && newer) {
            bytes.assign(older->begin(), older->end());
            bytes.append(newer->begin(), newer->end());
        }
        auto produced = deflate_level6(bytes);
        benchmarks::record_sample(state, "zlib_level6", started);
        if (produced == 0) {
            state.SkipWithError("zlib failed");
            break;
        }
    }
}

} // namespace

BENCHMARK(BM_RedactText)->UseManualTime()->Iterations(2000)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NeverMatchingReplace)->UseManualTime()->Iterations(2000)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DiagnosticsLine)->UseManualTime()->Iterations(5000)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareWrite)->UseManualTime()->Iterations(5000)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bundle)->UseManualTime()->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibLevel6)->UseManualTime()->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"redact_text", "never_matching_replace"},
                                                      {"diagnostics_line", "bare_write"},
                                                      {"bundle", "zlib_level6"}});
}
