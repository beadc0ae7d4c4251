// Provider sign-in prompts: the payloads the front-end sees, the answer lines the helper reads,
// and the delivery of one answer to a pending prompt.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_runtime/provider_auth.hpp"
#include "agent_runtime/run_control.hpp"
#include "core/runtime.hpp"
#include "support/eventually.hpp"

namespace tarvex::agent_runtime::test {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Prompts and answers of a provider sign-in are tested here without a helper process. The payload
// and answer-line builders are pure functions, called directly with JSON frames or responses.
// Delivery runs on a real runtime: a test registers a prompt with a writer in the service's table,
// delivers an answer through the coroutine, and then looks at the lines the writer took and at
// whether the prompt is still pending. This function blocks the test thread until a coroutine has
// finished on the runtime's threads; tests that need two deliveries at once spawn the first one
// themselves.
template <class T>
T run(Runtime& runtime, asio::awaitable<T> task)
{
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

// A helper's standard input that takes `delay` for each line, or fails when told to.
class RecordingStdin final : public ProviderAuthStdin {
public:
    explicit RecordingStdin(std::chrono::milliseconds delay = {}) : delay_(delay) {}
    // The steps are: count the write, wait out the delay, fail if told to, and only then store the
    // line. A failed write therefore counts as begun and leaves no line.
    asio::awaitable<Result<void>> write_line(std::string line) override
    {
        // Counted before the delay, so that a test can tell that a write is under way and act
        // while it lasts.
        ++writing;
        if (delay_.count() > 0) {
            // A timer on the coroutine's own executor suspends the write without holding a thread,
            // so another delivery can run meanwhile.
            asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
            co_await timer.async_wait(asio::use_awaitable);
        }
        if (fail)
            co_return std::unexpected(AppError::io(IoErrorKind::Other, "broken pipe"));
        // Taken after the last suspension point, so the lock is not held across a co_await.
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
        co_return Result<void>{};
    }
    std::chrono::milliseconds delay_;
    std::atomic<int> writing{0}; // writes begun
    // A plain bool, so it is to be changed between deliveries and not while one is running.
    bool fail = false;
    std::mutex mutex;
    // The tests read this without the lock, after the delivery that wrote to it has returned.
    std::vector<std::string> lines;
};

// The optional arguments are value, confirmed, cancelled, in that order; what is left out stays
// unset, which is different from false or an empty string.
ExtensionUiResponse answer(std::string id, std::optional<std::string> value = std::nullopt,
                           std::optional<bool> confirmed = std::nullopt, std::optional<bool> cancelled = std::nullopt)
{
    return {std::move(id), std::move(value), confirmed, cancelled};
}

TEST(ProviderAuthPayloads, PromptsBecomeExtensionUiRequests)
{
    // Three options go in: one with an id, one with only a label, and a bare string. `options`
    // keeps just "a", the one with an id, while `optionDetails` keeps the three as they came.
    auto select = provider_auth_prompt_payload(
        json::parse(R"({"type":"prompt","id":"provider-auth:1","prompt":{"type":"select","message":"Pick",
                        "options":[{"id":"a","label":"A"},{"label":"B"},"c"]}})"),
        "run-1");
    ASSERT_TRUE(select);
    EXPECT_EQ(select->dump(),
              R"({"executionId":"run-1","extensionId":"pi-provider-auth","id":"provider-auth:1","inputType":"select",)"
              R"("method":"select","optionDetails":[{"id":"a","label":"A"},{"label":"B"},"c"],"options":["a"],)"
              R"("sessionId":"__provider_auth__","title":"Pick","type":"extension_ui_request","version":"agent.extension_ui.v1"})");

    // Only the members listed in `expected` are compared. The rows cover a select without options,
    // which gets empty lists, a prompt that is a plain string, which gets the default title and
    // text input, and a null placeholder, which is passed on as null.
    struct Case {
        char const* frame;
        char const* expected; // members checked
    } const cases[] = {
        {R"({"id":"p","prompt":{"type":"select"}})", R"({"options":[],"optionDetails":[],"method":"select"})"},
        {R"({"id":"p","prompt":"enter"})", R"({"method":"input","title":"Provider authentication","inputType":"text"})"},
        {R"({"id":"p","prompt":{"type":"password","placeholder":null}})",
         R"({"method":"input","inputType":"password","placeholder":null})"},
    };
    for (auto const& c : cases) {
        auto payload = provider_auth_prompt_payload(json::parse(c.frame), "r");
        ASSERT_TRUE(payload) << c.frame;
        auto const expected = json::parse(c.expected);
        for (auto const& [key, value] : expected.items())
            EXPECT_EQ(payload->at(key), value) << c.frame << " " << key;
    }
    auto text = *provider_auth_prompt_payload(json::parse(R"({"id":"p","prompt":{"type":"password"}})"), "r");
    // An absent placeholder stays absent, in contrast to the null one in the table.
    EXPECT_FALSE(text.contains("placeholder"));
    EXPECT_FALSE(text.contains("options"));

    // A number is not accepted as an id, and is reported as if there were none.
    EXPECT_EQ(provider_auth_prompt_payload(json::parse(R"({"id":3,"prompt":{}})"), "r").error().message(),
              "provider auth prompt has no id");
    EXPECT_EQ(provider_auth_prompt_payload(json::parse(R"({"id":"p"})"), "r").error().message(),
              "provider auth prompt is missing");
}

TEST(ProviderAuthPayloads, NoticesPickTheirMessage)
{
    // The rows show the order of preference: instructions come before the URL, the URL before the
    // fixed text for its type, and a frame without an event gets the general text.
    struct Case {
        char const* frame;
        char const* message;
    } const cases[] = {
        {R"({"event":{"type":"auth_url","url":"https://x"}})", "https://x"},
        {R"({"event":{"type":"auth_url","url":"https://x","instructions":"Go"}})", "Go"},
        {R"({"event":{"type":"auth_url"}})", "Open the provider sign-in page"},
        {R"({"event":{"type":"device_code"}})", "Provider device authorization is ready"},
        {R"({"event":{"type":"device_code","userCode":"AB-12"}})", "AB-12"},
        {R"({"type":"notify"})", "Provider authentication updated"},
    };
    for (auto const& c : cases) {
        auto payload = provider_auth_notice_payload(json::parse(c.frame), "r");
        EXPECT_EQ(payload.at("message"), c.message) << c.frame;
        EXPECT_EQ(payload.at("method"), "notify");
        EXPECT_TRUE(payload.at("id").get<std::string>().starts_with("provider-auth-notify:"));
        // The prefix "provider-auth-notify:" has 21 characters, and a UUID in text form has 36.
        EXPECT_EQ(payload.at("id").get<std::string>().size(), 21u + 36u);
    }
    // The member is present with the value null when the frame has no event.
    EXPECT_TRUE(provider_auth_notice_payload(json::parse(R"({"type":"notify"})"), "r").at("authEvent").is_null());
}

TEST(ProviderAuthAnswers, LinesFollowTheFirstRuleThatApplies)
{
    // The rules in order: a true cancelled beats everything, then a value is used even if empty,
    // then confirmed becomes the text "true" or "false". A false cancelled counts as not given.
    struct Case {
        ExtensionUiResponse response;
        char const* line;
    } const cases[] = {
        {answer("p", "v", true, true), R"({"cancelled":true,"id":"p","type":"prompt_response"})"},
        {answer("p", std::nullopt, false), R"({"id":"p","type":"prompt_response","value":"false"})"},
        {answer("p", "", true), R"({"id":"p","type":"prompt_response","value":""})"},
        {answer("p", "k", std::nullopt, false), R"({"id":"p","type":"prompt_response","value":"k"})"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(answer_provider_auth_prompt(c.response)->dump(), c.line);
    // With neither value nor confirmation, a false cancelled does not make an answer.
    EXPECT_EQ(answer_provider_auth_prompt(answer("p", std::nullopt, std::nullopt, false)).error().message(),
              "provider auth response has no value");
}

// Gives each test a fresh service, and so an empty prompt table. The runtime is declared first and
// therefore destroyed last, after the service whose deliveries ran on it.
class ProviderAuthDelivery : public ::testing::Test {
protected:
    Result<void> deliver(ExtensionUiResponse response, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        return run(runtime, deliver_provider_auth_answer(auth, std::move(response), timeout));
    }
    Runtime runtime{2, 2};
    ProviderAuthService auth;
};

TEST_F(ProviderAuthDelivery, AnAnswerReachesTheHelperOnce)
{
    auto stdin_writer = std::make_shared<RecordingStdin>();
    auth.register_prompt("provider-auth:1", "run-1", stdin_writer);
    // No value: refused before the table is consulted, the prompt stays.
    EXPECT_EQ(deliver(answer("provider-auth:1")).error().message(), "provider auth response has no value");
    ASSERT_TRUE(deliver(answer("provider-auth:1", "sk-1")));
    EXPECT_EQ(stdin_writer->lines, (std::vector<std::string>{R"({"id":"provider-auth:1","type":"prompt_response","value":"sk-1"})"}));
    // The first delivery took the prompt out of the table, so a second answer finds nothing and
    // writes no line.
    auto again = deliver(answer("provider-auth:1", "sk-2"));
    EXPECT_EQ(again.error().message(), "provider auth UI request is no longer pending");
    EXPECT_EQ(stdin_writer->lines.size(), 1u);

    auth.register_prompt("provider-auth:2", "run-1", stdin_writer);
    // Drops the prompts registered under this run id, as at the end of a run; the later answer is
    // refused although its writer would still work.
    auth.forget_run("run-1");
    EXPECT_EQ(deliver(answer("provider-auth:2", "x")).error().message(), "provider auth UI request is no longer pending");
}

TEST_F(ProviderAuthDelivery, TwoAnswersAtOnceDeliverOne)
{
    // The first answer's write lasts far longer than the second answer takes.
    auto slow = std::make_shared<RecordingStdin>(std::chrono::seconds(2));
    auth.register_prompt("provider-auth:1", "run-1", slow);
    auto first = asio::co_spawn(runtime.io(), deliver_provider_auth_answer(auth, answer("provider-auth:1", "a")),
                                asio::use_future);
    // Without this wait the second answer could be the first to reach the prompt, and the two
    // outcomes would swap.
    ASSERT_TRUE(tarvex::testing::eventually([&] { return slow->writing.load() == 1; }));
    auto second = deliver(answer("provider-auth:1", "b"));
    // The prompt stays in the table while its answer is being written, which is why this text
    // differs from the "no longer pending" given once it is gone.
    EXPECT_EQ(second.error().message(), "provider auth UI response is already being submitted");
    EXPECT_TRUE(first.get());
    EXPECT_EQ(slow->lines.size(), 1u);
}

TEST_F(ProviderAuthDelivery, ALateOrFailedWriteLeavesThePromptAnswerable)
{
    auto deaf = std::make_shared<RecordingStdin>(std::chrono::seconds(3));
    auth.register_prompt("provider-auth:1", "run-1", deaf);
    // The write needs 3 seconds and the limit is 200 ms, so the delivery gives up long before the
    // line is stored.
    auto late = deliver(answer("provider-auth:1", "a"), std::chrono::milliseconds(200));
    EXPECT_EQ(late.error().kind(), AppErrorKind::Timeout);
    EXPECT_EQ(late.error().message(), "provider auth UI response timed out");
    EXPECT_TRUE(auth.is_pending("provider-auth:1"));

    auto broken = std::make_shared<RecordingStdin>();
    broken->fail = true;
    // Registering the same id again replaces the writer. The I/O error below shows it, since the
    // earlier writer would have run into its delay instead.
    auth.register_prompt("provider-auth:1", "run-1", broken);
    EXPECT_EQ(deliver(answer("provider-auth:1", "a")).error().kind(), AppErrorKind::Io);
    broken->fail = false;
    // The failed write put the prompt back to answerable, so the same answer goes through now
    // without a new registration.
    EXPECT_TRUE(deliver(answer("provider-auth:1", "a")));
    EXPECT_FALSE(auth.is_pending("provider-auth:1"));
}

TEST_F(ProviderAuthDelivery, TheCommandPathGoesThroughTheTable)
{
    auto stdin_writer = std::make_shared<RecordingStdin>();
    // The id is the bare prefix with nothing after it, and it is still enough for the answer to
    // find its prompt.
    auth.register_prompt("provider-auth:", "run-1", stdin_writer);
    EXPECT_TRUE(run(runtime, respond_provider_auth(auth, answer("provider-auth:", std::nullopt, true))));
    EXPECT_EQ(stdin_writer->lines.at(0), R"({"id":"provider-auth:","type":"prompt_response","value":"true"})");
}

} // namespace
} // namespace tarvex::agent_runtime::test
