// tarvex-script-runner: runs one user script and exits. The host starts one per run, writes one
// request line ({"fuel_ms":..,"input":..,"memory_mb":..,"source":".."}) and closes our input; we
// answer with at most 100 {"log":".."} lines and then exactly one {"value":..} or
// {"error":{"kind":..,"message":..}} line. Everything the engine cannot bound itself (native
// built-ins that ignore the deadline, crashes, memory) ends here, not in the host: the host kills
// us at its own deadline and reads a crash as a refused script.

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "core/json.hpp"
#include "scripts/script_engine.hpp"

namespace {

using json = nlohmann::json;
using namespace tarvex::scripts;

constexpr std::size_t max_log_lines = 100;

bool set_limit(int resource, rlim_t value)
{
    rlimit const limit{value, value};
    return setrlimit(resource, &limit) == 0;
}

bool confine()
{
    constexpr rlim_t gib = rlim_t{1} << 30; // a 10 MiB input's DOM must fit
    return set_limit(RLIMIT_AS, gib) && set_limit(RLIMIT_CPU, 2) && set_limit(RLIMIT_FSIZE, 0) &&
           set_limit(RLIMIT_NOFILE, 16) && set_limit(RLIMIT_CORE, 0) && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

void write_line(json const& line)
{
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void write_error(std::string_view kind, std::string message)
{
    write_line(json{{"error", json{{"kind", kind}, {"message", std::move(message)}}}});
}

} // namespace

int main()
{
    if (!confine()) {
        write_error(engine_kind_security, "QuickJS 错误: 无法限制脚本进程资源");
        return 1;
    }
    std::string request_text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    json request;
    try {
        request = json::parse(request_text);
        request_text.clear();
        request_text.shrink_to_fit();
    } catch (std::exception const&) {
        write_error(engine_kind_security, "QuickJS 错误: 无法读取脚本请求");
        return 1;
    }
    auto const source = request.value("source", std::string());
    EngineLimits limits;
    limits.fuel_ms = request.value("fuel_ms", limits.fuel_ms);
    limits.memory_mb = request.value("memory_mb", limits.memory_mb);

    std::size_t log_lines = 0;
    std::uint64_t dropped = 0;
    EngineLogSink log = [&](std::string text) {
        if (log_lines == max_log_lines) {
            ++dropped;
            return;
        }
        ++log_lines;
        write_line(json{{"log", std::move(text)}});
    };
    auto result = run_script_engine(source, request["input"], limits, log);

    json answer;
    if (auto* failure = std::get_if<EngineFailure>(&result))
        answer = json{{"error", json{{"kind", failure->kind}, {"message", failure->message}}}};
    else
        answer = json{{"value", std::move(std::get<json>(result))}};
    if (dropped > 0)
        answer["logs_dropped"] = dropped;
    std::string text;
    try {
        text = answer.dump();
    } catch (json::type_error const&) {
        // A string that is not valid UTF-8 (a lone surrogate) cannot leave as JSON text.
        write_error(engine_kind_security, "QuickJS 错误: Error converting from js 'string' into type 'String'; debug=FromJs");
        return 0;
    }
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
}
