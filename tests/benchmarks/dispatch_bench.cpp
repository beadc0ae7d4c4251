// A cheap command through the whole dispatch: name lookup, argument decoding, the handler and
// the encoding of its answer.

#include <benchmark/benchmark.h>

#include "dispatch/dispatcher.hpp"
#include "core/runtime.hpp"
#include "platform/dialogs.hpp"
#include "platform/opener.hpp"
#include "platform/shell/headless_window.hpp"

namespace tarvex::dispatch {
namespace {

// Touches no session: it hands the two decoded arguments straight back, so the time measured is
// that of the dispatch and not of a rename.
Outcome rename(CommandContext& context)
{
    auto session = TRY(context.arg<std::string>("sessionId"));
    auto title = TRY(context.arg<std::string>("title"));
    return nlohmann::ordered_json{{"sessionId", session}, {"title", title}};
}

// The name here must stay equal to the one the loop puts in `call.name`, or the lookup would not
// reach `rename`.
constexpr CommandEntry table[] = {{"chat_rename_session", &rename}};

void BM_DispatchImmediateCommand(benchmark::State& state)
{
    // Declared before `app`, which keeps a plain pointer to it, so that it is destroyed after both
    // `app` and the dispatcher.
    Runtime runtime(1, 1);
    auto app = std::make_shared<shell::AppHandle>(shell::AppServices{
        .runtime = &runtime,
        .windows = std::make_shared<shell::HeadlessWindowHost>(),
        .opener = std::make_shared<platform::RecordingOpener>(),
        .dialogs = std::make_shared<platform::HeadlessDialogs>(),
    });
    Dispatcher dispatcher(CommandTable::build(table).value(), app);
    nlohmann::json const args = {{"sessionId", "4f1c9a52-0d7e-4e61-9f59-1b0c1d2e3f40"}, {"title", "季度报告"}};
    std::size_t answered_bytes = 0;
    for (auto _ : state) {
        // A new call is built in each iteration, so filling in its name, arguments and responder
        // counts towards the time.
        shell::Call call;
        call.name = "chat_rename_session";
        call.args = args;
        call.respond = shell::Responder([&](shell::CallAnswer answer) { answered_bytes += answer.body.size(); });
        benchmark::DoNotOptimize(dispatcher.dispatch(call));
    }
    benchmark::DoNotOptimize(answered_bytes);
}
BENCHMARK(BM_DispatchImmediateCommand);

} // namespace
} // namespace tarvex::dispatch

BENCHMARK_MAIN();
