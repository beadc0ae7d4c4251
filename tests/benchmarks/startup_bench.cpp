// Start-up on an empty data directory, from the first event the program logs ("诊断日志已启用")
// to the last event of set-up ("StorageEngine + ConfigService 已注入 AppState"), read from the
// program's own diagnostics log.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "e2e/process_runner.hpp"

namespace tarvex::testing {
namespace {

using Clock = std::chrono::system_clock;

// "2026-12-16T21:51:42.094711+00:00" -> seconds since the epoch, with the fraction.
double parse_timestamp(std::string const& text)
{
    std::tm parts{};
    std::istringstream in(text.substr(0, 19));
    in >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%S");
    double seconds = static_cast<double>(timegm(&parts));
    auto dot = text.find('.');
    auto plus = text.find('+', 19);
    if (dot != std::string::npos && plus != std::string::npos)
        seconds += std::stod("0" + text.substr(dot, plus - dot));
    return seconds;
}

void BM_StartupToEndOfSetup(benchmark::State& state)
{
    for (auto _ : state) {
        TempDir dir;
        auto run = invoke(dir.path(), {});
        if (run.exit_code != 0) {
            state.SkipWithError("tarvex-invoke failed");
            return;
        }
        std::ifstream log(dir.path() / "logs" / "tarvex-diagnostics.log");
        std::string line;
        double first = 0, last = 0;
        while (std::getline(log, line)) {
            auto event = nlohmann::json::parse(line);
            auto message = event.at("fields").at("message").get<std::string>();
            if (message == "诊断日志已启用")
                first = parse_timestamp(event.at("timestamp"));
            if (message == "StorageEngine + ConfigService 已注入 AppState")
                last = parse_timestamp(event.at("timestamp"));
        }
        state.SetIterationTime(last - first);
    }
}
BENCHMARK(BM_StartupToEndOfSetup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
} // namespace tarvex::testing

BENCHMARK_MAIN();
