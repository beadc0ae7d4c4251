/*
 * Drives commands through the dispatcher the way the shell does: a call carries a name, its
 * arguments and a responder, the command table finds the handler, and the outcome comes back as a
 * JSON text with an ok flag. Plain handlers answer inside dispatch, while coroutine handlers run
 * on the runtime and answer later. The fixture gives each test its own runtime, application handle
 * and dispatcher. Other tests call the conversion from outcome to answer directly, and the last
 * one follows tasks through program exit, where the order of cutting, waiting and shutting down
 * matters.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "dispatch/dispatcher.hpp"
#include "core/async.hpp"
#include "core/runtime.hpp"
#include "platform/dialogs.hpp"
#include "platform/opener.hpp"
#include "platform/shell/access_authority.hpp"
#include "platform/shell/headless_window.hpp"
#include "platform/shell/shell.hpp"
#include "support/eventually.hpp"

namespace tarvex::dispatch {
namespace {

// The state that takes_state asks for. It is absent until a test registers it with the
// application.
struct Counter {
    int value = 0;
};

// Shared by the tests of this program, so a test must compare it before and after a call instead
// of expecting a fixed value.
std::atomic<int> handler_runs{0};

Outcome echo_args(CommandContext& context)
{
    auto session = TRY(context.arg<std::string>("sessionId"));
    auto title = TRY(context.optional_arg<std::string>("title"));
    auto limit = TRY(context.optional_arg<std::uint32_t>("limit"));
    ++handler_runs;
    return nlohmann::ordered_json{{"sessionId", session}, {"title", title ? *title : "<none>"}, {"limit", limit ? *limit : 0}};
}

Outcome takes_state(CommandContext& context)
{
    auto counter = TRY(context.state<Counter>("counter"));
    // Incremented before it is returned, so the first successful call on a new Counter answers 1.
    return ++counter->value;
}

// Reads no argument, so it works with any kind of payload.
Outcome no_params(CommandContext&) { return "fine"; }

Outcome bad_utf8(CommandContext&) { return std::string("\xFF\xFE"); }

// A coroutine cannot use a plain return, so the decoding error is handed on with co_return. A
// value of 21 answers 42.
asio::awaitable<Outcome> slow_task(CommandContext& context)
{
    auto value = context.arg<std::int64_t>("value");
    if (!value)
        co_return std::unexpected(value.error());
    co_return *value * 2;
}

// Plain handlers and coroutines stand side by side in one table. The entry's function type decides
// whether the answer comes inside dispatch or later.
constexpr CommandEntry table[] = {
    {"echo_args", &echo_args},   {"takes_state", &takes_state}, {"no_params", &no_params},
    {"bad_utf8", &bad_utf8},     {"slow_task", &slow_task},
};

class DispatchTest : public ::testing::Test {
protected:
    // Declared first, so it is destroyed last: the application handle holds a bare pointer to it,
    // and the dispatcher holds the handle.
    Runtime runtime{2, 2};
    std::shared_ptr<shell::AppHandle> app = std::make_shared<shell::AppHandle>(shell::AppServices{
        .runtime = &runtime,
        .windows = std::make_shared<shell::HeadlessWindowHost>(),
        .opener = std::make_shared<platform::RecordingOpener>(),
        .dialogs = std::make_shared<platform::HeadlessDialogs>(),
    });
    Dispatcher dispatcher{CommandTable::build(table).value(), app};

    // Makes one call and waits for its answer, whichever way the handler runs. An immediate
    // command fulfils the promise before the future is even taken, which is fine because the
    // promise keeps the value until then. The responder refers to the local promise, so the answer
    // has to arrive before this function returns.
    shell::CallAnswer call(std::string name, shell::CallArgs args)
    {
        std::promise<shell::CallAnswer> answered;
        shell::Call call;
        call.name = std::move(name);
        call.args = std::move(args);
        call.respond = shell::Responder([&](shell::CallAnswer answer) { answered.set_value(std::move(answer)); });
        EXPECT_TRUE(dispatcher.dispatch(call));
        auto future = answered.get_future();
        EXPECT_EQ(future.wait_for(tarvex::test::time_net(std::chrono::seconds(10))), std::future_status::ready);
        return future.get();
    }
};

TEST_F(DispatchTest, ArgumentDecodingAnswersTheInvalidArgsText)
{
    struct Case {
        std::string args;
        bool ok;
        std::string body;
    };
    // An error answer is a JSON string, so the expected message goes through dump to get the same
    // quotes and escapes as the real body.
    auto invalid = [](std::string key, std::string reason) {
        return nlohmann::json("invalid args `" + key + "` for command `echo_args`: " + reason).dump();
    };
    // 4294967295 is the largest value of 32 unsigned bits and passes, while one more, or -1, is
    // refused as a value. 5.0 is refused as a type although it is a whole number. A null counts as
    // absent for an optional argument but as a wrong type for a required one, and the unknown key
    // "extra" is ignored. Arguments that are no JSON object read as if the key were missing.
    Case const cases[] = {
        {R"({"sessionId":"s1"})", true, R"({"sessionId":"s1","title":"<none>","limit":0})"},
        {R"({"sessionId":"s1","title":null,"limit":4294967295,"extra":[1]})", true,
         R"({"sessionId":"s1","title":"<none>","limit":4294967295})"},
        {R"({})", false, invalid("sessionId", "command echo_args missing required key sessionId")},
        {R"({"sessionid":"s1"})", false, invalid("sessionId", "command echo_args missing required key sessionId")},
        {R"([])", false, invalid("sessionId", "command echo_args missing required key sessionId")},
        {R"("text")", false, invalid("sessionId", "command echo_args missing required key sessionId")},
        {R"({"sessionId":5})", false, invalid("sessionId", "invalid type: integer `5`, expected a string")},
        {R"({"sessionId":null})", false, invalid("sessionId", "invalid type: null, expected a string")},
        {R"({"sessionId":"s","limit":4294967296})", false,
         invalid("limit", "invalid value: integer `4294967296`, expected u32")},
        {R"({"sessionId":"s","limit":-1})", false, invalid("limit", "invalid value: integer `-1`, expected u32")},
        {R"({"sessionId":"s","limit":5.0})", false, invalid("limit", "invalid type: floating point `5.0`, expected u32")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        // The difference is 1 for a good call and 0 for a refused one, whatever earlier tests have
        // added.
        int runs_before = handler_runs;
        auto answer = call("echo_args", nlohmann::json::parse(c.args));
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(handler_runs - runs_before, c.ok ? 1 : 0);
    }
}

TEST_F(DispatchTest, BytesPayloadFailsOnlyCommandsWithJsonArguments)
{
    auto bytes = shell::RawBytes{1, 2, 3};
    // The payload itself is no error. It fails only when a handler asks for a key by name, which
    // no_params does not do.
    EXPECT_EQ(call("no_params", bytes).body, "\"fine\"");
    auto answer = call("echo_args", bytes);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, nlohmann::json("invalid args `sessionId` for command `echo_args`: command echo_args "
                                          "expected a value for key sessionId but the IPC call used a bytes payload")
                               .dump());
}

TEST_F(DispatchTest, UnregisteredStateNamesKeyAndCommandAndOthersKeepWorking)
{
    // The state is looked up when the command runs, not when the dispatcher is built: the same
    // dispatcher fails here and answers after Counter has been registered below.
    auto missing = call("takes_state", nlohmann::json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.body.find("`counter`"), std::string::npos);
    EXPECT_NE(missing.body.find("`takes_state`"), std::string::npos);
    EXPECT_TRUE(call("no_params", nlohmann::json::object()).ok);
    ASSERT_TRUE(app->state().manage(std::make_shared<Counter>()));
    EXPECT_FALSE(app->state().manage(std::make_shared<Counter>())) << "a type is registered once";
    EXPECT_EQ(call("takes_state", nlohmann::json::object()).body, "1");
}

TEST_F(DispatchTest, NamesMatchExactlyAndUnknownCallsAreLeftToTheShell)
{
    // The names differ from a real one by a capital letter, a trailing space and a suffix, and the
    // last is empty. For each, dispatch must return false and leave the responder unused, so that
    // the caller can still answer the call itself.
    for (std::string name : {"Echo_args", "echo_args ", "echo_args_x", ""}) {
        shell::Call unknown;
        unknown.name = name;
        bool answered = false;
        unknown.respond = shell::Responder([&](shell::CallAnswer) { answered = true; });
        EXPECT_FALSE(dispatcher.dispatch(unknown)) << name;
        EXPECT_FALSE(answered);
    }
}

TEST_F(DispatchTest, ImmediateAnswersBeforeReturnTasksLater)
{
    // A plain bool is enough, because the handler and its responder run before dispatch returns.
    // The value is read straight after that, with no waiting.
    bool answered = false;
    shell::Call immediate;
    immediate.name = "no_params";
    immediate.respond = shell::Responder([&](shell::CallAnswer) { answered = true; });
    ASSERT_TRUE(dispatcher.dispatch(immediate));
    EXPECT_TRUE(answered);

    auto task = call("slow_task", nlohmann::json{{"value", 21}});
    EXPECT_EQ(task.body, "42");
}

TEST_F(DispatchTest, TextThatIsNotUtf8IsAnsweredWithReplacementCharacters)
{
    // The handler succeeded, so the answer stays ok. Each of its two bad bytes becomes the three
    // bytes EF BF BD inside the quotes of the JSON string.
    auto answer = call("bad_utf8", nlohmann::json::object());
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.body, "\"\xEF\xBF\xBD\xEF\xBF\xBD\"") << "one U+FFFD a byte, no library text";
}

TEST(AnswerTest, AnAnswerNestedFarDeeperThanTheStackIsWrittenWhole)
{
    // A long conversation's session tree nests twice per entry (a record, its children).
    std::size_t const levels = 200'000;
    Answer value = Answer::array();
    // Each round moves the old value into a new array of one element, so nothing is copied and
    // building stays linear. The array function is named because a braced list alone may be read
    // as another kind of value.
    for (std::size_t i = 0; i < levels; ++i)
        value = Answer::array({std::move(value)});
    Outcome const answered = std::move(value);
    // A writer that called itself for each level would need 200,000 nested calls here, so the
    // conversion must not depend on the call stack for its depth.
    auto const answer = answer_from_outcome(answered, fault_record("demo.op"));
    EXPECT_TRUE(answer.ok);
    // The innermost empty array is a level too, hence one bracket more than the number of rounds.
    EXPECT_EQ(answer.body, std::string(levels + 1, '[') + std::string(levels + 1, ']'));
}

TEST(CommandTableTest, ANameGivenTwiceIsRefused)
{
    constexpr CommandEntry first[] = {{"no_params", &no_params}, {"echo_args", &echo_args}};
    constexpr CommandEntry second[] = {{"slow_task", &slow_task}, {"no_params", &bad_utf8}};
    // Tables may come in several pieces. Only the first entry of the second piece is taken, so the
    // names differ and 2 + 1 entries are built.
    std::span<CommandEntry const> const distinct[] = {first, std::span(second).first(1)};
    auto built = CommandTable::build(distinct);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->size(), 3u);

    // Now no_params appears in both pieces with different handlers. Building fails and names it,
    // so neither handler silently wins.
    std::span<CommandEntry const> const clashing[] = {first, second};
    auto refused = CommandTable::build(clashing);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("`no_params`"), std::string::npos);
}

// The entry decides how an application error answers; argument texts and fault records that the
// handler chose answer as they stand.
TEST(FailureFormTest, TheEntryDecidesHowAnApplicationErrorAnswers)
{
    // The conversion is given the operation name that was stored in the form. The check inside it
    // shows that the name arrives unchanged.
    auto to_fault = [](AppError, std::string_view operation) {
        EXPECT_EQ(operation, "demo.op");
        return new_client_fault(DesktopErrorCode::Storage4102);
    };
    auto const as_fault = fault_record("demo.op", to_fault);
    auto const as_text = display_text();
    CommandError app_error = AppError::validation("bad title");

    auto fault = failure_answer(app_error, as_fault);
    EXPECT_EQ(fault.at("code"), "TVX-STORAGE-4102");
    // A validation error gets a prefix in its display text, while an error made with other, on the
    // next line, is shown as it is.
    EXPECT_EQ(failure_answer(app_error, as_text), "业务校验失败: bad title");
    EXPECT_EQ(failure_answer(AppError::other("plain"), as_text), "plain");

    // These two kinds of error already carry their final answer, so both forms must give the same
    // result and to_fault must not replace it.
    for (auto const& form : {as_fault, as_text}) {
        EXPECT_EQ(failure_answer(CommandError::text("invalid args"), form), "invalid args");
        EXPECT_EQ(failure_answer(new_client_fault(DesktopErrorCode::Auth1005), form).at("code"), "TVX-AUTH-1005");
    }
}

// The third form: the area's own record is answered as its JSON object, key order kept, and an
// application error under that form goes through the area's conversion into a record.
TEST(FailureFormTest, AnAreasFailureRecordAnswersAsItsJsonObject)
{
    auto to_record = [](AppError const& error) {
        nlohmann::ordered_json record;
        record["stage"] = "converted";
        record["detail"] = format_app_error(error);
        return record;
    };
    // Unlike fault_record, this form takes no operation name, only the function that turns an
    // application error into a record.
    auto const as_record = failure_record(to_record);
    nlohmann::ordered_json failure;
    failure["code"] = "TVX-MCP-6003";
    failure["stage"] = "tools_list";
    failure["retryable"] = true;

    // A finished record ignores the form. Comparing the dumped text rather than the parsed object
    // also checks the order of the keys.
    for (auto const& form : {as_record, fault_record("demo.op"), display_text()}) {
        auto answer = failure_answer(CommandError::record(failure), form);
        EXPECT_EQ(answer.dump(), R"({"code":"TVX-MCP-6003","stage":"tools_list","retryable":true})");
    }
    EXPECT_EQ(failure_answer(AppError::validation("x"), as_record).dump(),
              R"({"stage":"converted","detail":"业务校验失败: x"})");
    // Without a conversion function, an application error falls back to its display text.
    EXPECT_EQ(failure_answer(AppError::validation("x"), failure_record(nullptr)), "业务校验失败: x");
    EXPECT_EQ(failure_answer(CommandError::text("invalid args"), as_record), "invalid args");

    // The same record again, now through the full path from a failed outcome to the answer a call
    // gets, where ok must be false.
    Outcome failed = std::unexpected(CommandError::record(failure));
    auto call_answer = answer_from_outcome(failed, as_record);
    EXPECT_FALSE(call_answer.ok);
    EXPECT_EQ(call_answer.body, failure.dump());
}

} // namespace
} // namespace tarvex::dispatch

namespace tarvex::dispatch {
namespace {

// Lives in a held task's frame: how many such frames are there.
std::atomic<int> held_frames{0};
// The count rises when the object is made and falls when the coroutine frame holding it is
// destroyed, whether the task returns, throws or is dropped while suspended. Copying is forbidden
// because a copy would lower the count without having raised it.
struct HeldFrame {
    HeldFrame() { ++held_frames; }
    ~HeldFrame() { --held_frames; }
    HeldFrame(HeldFrame const&) = delete;
    HeldFrame& operator=(HeldFrame const&) = delete;
};

// Waits "ms" on a timer; a "deaf" one does not take a cancellation.
asio::awaitable<Outcome> held_task(CommandContext& context)
{
    auto wait = context.arg<std::int64_t>("ms");
    auto deaf = context.arg<bool>("deaf");
    if (!wait || !deaf)
        co_return std::unexpected(AppError::invalid_input("ms and deaf"));
    // Made after the arguments are checked, so a refused call never counts as a held frame.
    HeldFrame held;
    // From here on this coroutine filters out cancellation, so a cut does not wake the wait below
    // and only the timer can end it.
    if (*deaf)
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(*wait));
    // When a cut does get through, the wait fails and throws here. The frame unwinds, held is
    // destroyed, and "woke" is never returned.
    co_await timer.async_wait(asio::use_awaitable);
    co_return "woke";
}

constexpr CommandEntry held_table[] = {{"held_task", &held_task}};

// A task's frame holds the application handle: left to the runtime's teardown it would end
// every service there. At exit it is cut and leaves before the runtime stops, or, when it does
// not leave within the bound, the handle is kept to the process end.
TEST(DispatchAtExitTest, TaskCommandsAreCutAndLeaveBeforeTheRuntimeStops)
{
    struct Row {
        char const* held;
        std::int64_t ms;
        bool deaf;
        bool leaves;
        char const* answer; // when it leaves
        bool dispatched_after_cut = false;
    };
    // The bound given below is 2 seconds. A deaf wait of 300 ms ends inside it and answers "woke",
    // while 3,600,000 ms is an hour, so the third task is still waiting when the bound runs out
    // and has no answer to compare.
    Row const rows[] = {
        {"in a wait that takes the cut", 3'600'000, false, true, R"("the program is ending")"},
        {"in a wait deaf to it that ends within the bound", 300, true, true, R"("woke")"},
        {"in a wait deaf to it past the bound", 3'600'000, true, false, nullptr},
        // A page's call that arrives while the exit runs is cut as it starts.
        {"dispatched after the cut", 3'600'000, false, true, R"("the program is ending")", true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.held);
        // A weak pointer outside the block can tell afterwards whether the handle was released,
        // without keeping it alive itself.
        std::weak_ptr<shell::AppHandle> handle;
        {
            Runtime runtime{2, 2};
            auto app = std::make_shared<shell::AppHandle>(shell::AppServices{
                .runtime = &runtime,
                .windows = std::make_shared<shell::HeadlessWindowHost>(),
                .opener = std::make_shared<platform::RecordingOpener>(),
                .dialogs = std::make_shared<platform::HeadlessDialogs>(),
            });
            handle = app;
            Dispatcher dispatcher{CommandTable::build(held_table).value(), app};
            // Shared with the responder, because a task that does not leave may hold its call
            // longer than this block's locals live. A captured reference could then dangle.
            auto answered = std::make_shared<std::promise<shell::CallAnswer>>();
            shell::Call call;
            call.name = "held_task";
            call.args = nlohmann::json{{"ms", row.ms}, {"deaf", row.deaf}};
            call.respond = shell::Responder([answered](shell::CallAnswer answer) { answered->set_value(std::move(answer)); });
            if (row.dispatched_after_cut) {
                // The cut has to last: a task started after it must be cut too, or it would wait
                // its full hour and hold up the exit.
                dispatcher.cut_tasks();
                ASSERT_TRUE(dispatcher.dispatch(call));
            } else {
                ASSERT_TRUE(dispatcher.dispatch(call));
                // The cut must meet a task that is already running. Without this wait it could
                // come before the task starts, and the row would test the same case as the last
                // one.
                tarvex::testing::eventually([&] { return held_frames.load() != 0; }, std::chrono::milliseconds(2));
                ASSERT_EQ(held_frames.load(), 1);
                dispatcher.cut_tasks();
            }
            // Waits up to the bound for the tasks to leave and returns whether they did.
            EXPECT_EQ(dispatcher.end_tasks_at_exit(std::chrono::seconds(2)), row.leaves);
            if (row.leaves) {
                EXPECT_EQ(held_frames.load(), 0) << "the frame was still there when the runtime stopped";
                auto answer = answered->get_future();
                // A wait of zero seconds: the answer must already be there when end_tasks_at_exit
                // returns, not arrive some time later.
                ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
                EXPECT_EQ(answer.get().body, row.answer);
            }
            // The test gives up its own reference before the runtime stops, so it is not what
            // keeps the handle alive in the check after the block.
            app.reset();
            runtime.shutdown();
        }
        EXPECT_EQ(handle.expired(), row.leaves) << "the handle is kept exactly when a command did not leave";
        // Holds for the task that did not leave as well: its frame is gone once the runtime has
        // been torn down. The next row relies on starting from zero.
        EXPECT_EQ(held_frames.load(), 0);
    }
}

} // namespace
} // namespace tarvex::dispatch
