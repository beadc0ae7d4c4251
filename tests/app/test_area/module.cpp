#include "app/test_area/module.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "core/async.hpp"
#include "core/log.hpp"
#include "core/ordered_json.hpp"
#include "platform/shell/app_handle.hpp"

namespace tarvex::test_area {

namespace {

// What the phase leaves for the command: that it ran, and after which step's state.
struct PhaseMark {
    bool storage_was_open = false;
};

asio::awaitable<Result<void>> mark_phase(dispatch::StartupContext& context)
{
    auto mark = std::make_shared<PhaseMark>(PhaseMark{context.storage != nullptr});
    if (!context.app->state().manage(std::move(mark)))
        co_return std::unexpected(AppError::internal("test area phase ran twice"));
    co_return Result<void>{};
}

dispatch::Outcome handle_test_area_echo(dispatch::CommandContext& context)
{
    auto text = TRY(context.arg<std::string>("text"));
    auto mark = TRY(context.state<PhaseMark>("mark"));
    return nlohmann::ordered_json{{"echo", text}, {"storageWasOpen", mark->storage_was_open}};
}

// Computes for `ms` milliseconds without awaiting anything, on a worker thread or, with
// "blocking", on the blocking pool, as a command over a huge input would; says when it begins.
asio::awaitable<dispatch::Outcome> handle_test_area_compute(dispatch::CommandContext& context)
{
    auto ms = CO_TRY(context.arg<std::int64_t>("ms"));
    auto blocking = CO_TRY(context.arg<bool>("blocking"));
    auto compute = [&app = context.app(), ms] {
        app.emit("test-area:computing", nlohmann::json::object());
        auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::uint64_t turns = 0;
        while (std::chrono::steady_clock::now() < until)
            ++turns;
        return turns;
    };
    std::uint64_t turns = 0;
    if (blocking) {
        auto computed = co_await run_blocking(context.app().runtime(), compute);
        turns = computed;
    } else {
        turns = compute();
    }
    co_return nlohmann::ordered_json{{"turns", turns}};
}

// The exit's line when it gives up on a command still computing.
constexpr std::string_view given_up_line = "退出时仍有命令在计算，进程直接结束";
// A net far above the work: neither side waits this long unless the other never comes.
constexpr std::chrono::minutes hold_net{2};

// Holds a command's thread until the exit gives up on it, then lets the command end late, and
// holds the exit (inside its log call) until that late end is over: whatever a command ending
// after the give-up touches, it touches before the process ends.
struct ExitHold final : log::Sink {
    void write(log::Event const& event) override
    {
        if (event.message != given_up_line)
            return;
        std::unique_lock lock(mutex);
        given_up = true;
        changed.notify_all();
        changed.wait_for(lock, hold_net, [this] { return ended; });
    }

    // The late end reaches the runtime's pools as a job that posts its answer does; what it
    // posts never runs.
    void hold(shell::AppHandle& app)
    {
        app.emit("test-area:holding", nlohmann::json::object());
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, hold_net, [this] { return given_up; });
        }
        asio::post(app.runtime().io(), [] {});
        asio::post(app.runtime().blocking_pool(), [] {});
        app.emit("test-area:ended-late", nlohmann::json::object());
        std::lock_guard lock(mutex);
        ended = true;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool given_up = false; // guarded by mutex
    bool ended = false;    // guarded by mutex
};

// Holds its thread (a worker's, or with "blocking" one of the blocking pool) past the exit's
// bounds, and ends only once the exit has given up on it; says when it holds.
asio::awaitable<dispatch::Outcome> handle_test_area_hold(dispatch::CommandContext& context)
{
    auto blocking = CO_TRY(context.arg<bool>("blocking"));
    auto hold = std::make_shared<ExitHold>();
    log::add_sink(hold);
    auto held = [&app = context.app(), hold] { hold->hold(app); };
    if (blocking)
        co_await run_blocking(context.app().runtime(), held);
    else
        held();
    co_return nlohmann::ordered_json{{"held", true}};
}

// An answer of a given shape, for the tests of the tool that prints it: an object of `members`
// members ("m0", "m1", ...), or arrays nested `depth` levels deep (built and written without the
// call stack, as a session tree is).
dispatch::Outcome handle_test_area_shape(dispatch::CommandContext& context)
{
    auto members = TRY(context.optional_arg<std::int64_t>("members"));
    auto depth = TRY(context.optional_arg<std::int64_t>("depth"));
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    for (std::int64_t i = 0; i < members.value_or(0); ++i)
        append_new_member(answer, "m" + std::to_string(i), i);
    if (depth) {
        answer = nlohmann::ordered_json::array();
        for (std::int64_t level = 1; level < *depth; ++level) {
            auto outer = nlohmann::ordered_json::array();
            outer.push_back(std::move(answer));
            answer = std::move(outer);
        }
    }
    return answer;
}

// Pushes `count` events "test-area:emitted" to the page, {"index": i, "text": `bytes` letters}
// each, for the tests of what the tool keeps of the events.
dispatch::Outcome handle_test_area_emit(dispatch::CommandContext& context)
{
    auto count = TRY(context.arg<std::int64_t>("count"));
    auto bytes = TRY(context.arg<std::int64_t>("bytes"));
    std::string const text(static_cast<std::size_t>(std::max<std::int64_t>(bytes, 0)), 'e');
    for (std::int64_t i = 0; i < count; ++i)
        context.app().emit("test-area:emitted", nlohmann::json{{"index", i}, {"text", text}});
    return nlohmann::ordered_json{{"emitted", count}};
}

constexpr dispatch::CommandEntry commands[] = {
    {"test_area_echo", &handle_test_area_echo, dispatch::display_text()},
    {"test_area_compute", &handle_test_area_compute, dispatch::display_text()},
    {"test_area_hold", &handle_test_area_hold, dispatch::display_text()},
    {"test_area_shape", &handle_test_area_shape, dispatch::display_text()},
    {"test_area_emit", &handle_test_area_emit, dispatch::display_text()},
};

constexpr dispatch::StartupPhase phases[] = {
    {"test_area", &mark_phase},
};

} // namespace

dispatch::AreaModule module() { return {"test_area", commands, phases}; }

} // namespace tarvex::test_area
