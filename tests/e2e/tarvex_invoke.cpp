// tarvex-invoke: drives the real back-end without a window. It runs the program's own entry
// (lock, logging, context, shell, set-up hook) with the headless window double on the data
// directory it is given, then reads one command per line of standard input,
//   {"cmd": NAME, "args": {...}}
// dispatches it through the real shell and command table, and prints each answer as one JSON
// line, {"ok": RESULT} or {"err": ERROR}, and each event pushed to the page as
// {"event": NAME, "payload": ...}. Commands run one at a time, in order. When standard input
// closes, the exit handling runs and the process ends.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/entry.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"
#include "platform/dialogs.hpp"
#include "platform/opener.hpp"
#include "platform/shell/headless_window.hpp"
#include "platform/shell/shell.hpp"

namespace {

using namespace tarvex;

std::mutex output_mutex;
// The answers' own stream: the console log layer writes to standard output, which this tool
// sends to standard error so that its standard output holds JSON lines only.
FILE* answers = stdout;

void print_line(nlohmann::ordered_json const& line)
{
    std::lock_guard lock(output_mutex);
    auto text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fputs(text.c_str(), answers);
    std::fputc('\n', answers);
    std::fflush(answers);
}

class HeadlessLoop final : public app::EventLoop {
public:
    explicit HeadlessLoop(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

    Result<int> run(Runtime& runtime, app::GeneratedContext const&, app::LoopCallbacks callbacks) override
    {
        shell::AppServices services;
        services.runtime = &runtime;
        services.windows = std::make_shared<shell::HeadlessWindowHost>(
            [](std::string_view event, nlohmann::json const& payload) {
                print_line({{"event", event}, {"payload", payload}});
            });
        // Loopback addresses are visited as a browser would, so sign-in callbacks complete.
        services.opener = std::make_shared<platform::LoopbackBrowserOpener>();
        services.dialogs = std::make_shared<platform::HeadlessDialogs>();
        services.exit = [this](int code) { exit_code_ = code; };
        services.data_dir = data_dir_;
        auto built = callbacks.build_shell(std::move(services));
        if (!built)
            return std::unexpected(std::move(built).error());
        auto& router = **built;
        if (auto ready = callbacks.setup_hook(router); !ready)
            return std::unexpected(std::move(ready).error());

        std::string line;
        while (!exit_requested() && std::getline(std::cin, line)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            auto request = tarvex::parse_json(line).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
            // {"sleep_ms": N} lets a test wait inside the running program (timers, watchdogs).
            if (request.is_object() && request.contains("sleep_ms") && request["sleep_ms"].is_number_unsigned()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(request["sleep_ms"].get<std::uint64_t>()));
                continue;
            }
            if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
                !request["cmd"].is_string()) {
                print_line({{"err", "invalid request line"}});
                continue;
            }
            std::promise<shell::CallAnswer> answered;
            shell::Call call;
            call.name = request["cmd"].get<std::string>();
            call.args = request.contains("args") ? request["args"] : nlohmann::json::object();
            call.respond = shell::Responder([&](shell::CallAnswer answer) { answered.set_value(std::move(answer)); });
            router.handle(std::move(call));
            auto answer = answered.get_future().get();
            // Ordered, so records keep the key order in which the program wrote them.
            auto body = nlohmann::ordered_json::parse(answer.body, nullptr, false);
            print_line({{answer.ok ? "ok" : "err", body}});
        }
        return exit_requested() ? exit_code_.load() : 0;
    }

private:
    // A failure dialog asks the program to end; the loop stops before the next command.
    bool exit_requested() const { return exit_code_.load() >= 0; }

    std::filesystem::path data_dir_;
    std::atomic<int> exit_code_{-1};
};

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args{argc > 0 ? argv[0] : "tarvex-invoke"};
    std::optional<std::filesystem::path> data_dir;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        if (arg == "--data-dir" && i + 1 < argc)
            data_dir = std::filesystem::absolute(argv[++i]);
        else
            args.emplace_back(arg);
    }
    if (!data_dir) {
        std::cerr << "usage: tarvex-invoke --data-dir DIR [program options]\n";
        return 2;
    }
    int answers_fd = ::dup(STDOUT_FILENO);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    answers = ::fdopen(answers_fd, "w");
    // Each data directory gets its own diagnostics log, and so its own instance lock.
    ::setenv("TARVEX_DIAGNOSTIC_LOG_DIR", (*data_dir / "logs").c_str(), 0);
    HeadlessLoop loop(*data_dir);
    return tarvex::app::run_app(args, loop);
}
