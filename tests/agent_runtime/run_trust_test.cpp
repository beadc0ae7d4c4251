// The host's project-trust prompts: shown as extension-UI requests, answered once, timed out,
// and cancelled with their chat session.

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent_runtime/run_side.hpp"
#include "agent_runtime/run_trust.hpp"
#include "core/runtime.hpp"
#include "support/eventually.hpp"

namespace tarvex::agent_runtime {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using agent_control::ProjectTrustAnswer;
using agent_control::ProjectTrustUiPrompt;

// Each prompt runs as a coroutine on the runtime's io context while the test thread blocks on a
// future or polls `emitted`. Requests are recorded from the callback given to `side`, so `emitted`
// is shared between threads and `mutex` guards it there and in `wait_for_request`.
class ProjectTrust : public ::testing::Test {
protected:
    template <class T>
    T run(asio::awaitable<T> task)
    {
        // Blocks the calling thread until the coroutine ends. An exception thrown inside the task
        // comes out of `get()`.
        return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
    }
    // Returns at once with the prompt still open, so a test can look at the request and answer it
    // before it calls `get()` on the future.
    std::future<Result<ProjectTrustAnswer>> ask(ProjectTrustUiPrompt prompt,
                                                std::chrono::milliseconds timeout = project_trust_timeout)
    {
        auto prompter = std::make_shared<RunProjectTrustPrompter>(side, "chat-1", timeout);
        // The lambda captures nothing and takes the prompter and prompt as parameters. Parameters
        // live in the coroutine frame, so they outlast `ask`, whereas captures would die with the
        // temporary lambda while the prompt is still waiting.
        return asio::co_spawn(runtime.io(),
                              [](std::shared_ptr<RunProjectTrustPrompter> p, ProjectTrustUiPrompt q)
                                  -> asio::awaitable<Result<ProjectTrustAnswer>> {
                                  co_return co_await p->prompt_project_trust(std::move(q));
                              }(prompter, std::move(prompt)),
                              asio::use_future);
    }
    // The newest request once `count` have reached the front-end.
    json wait_for_request(std::size_t count = 1)
    {
        // Stays null if the wait fails. `ADD_FAILURE` does not stop the caller, so a later `at()`
        // on the null value throws and ends the test there.
        json newest;
        bool const reached = tarvex::testing::eventually([&] {
            std::lock_guard guard(mutex);
            if (emitted.size() < count)
                return false;
            newest = emitted.back();
            return true;
        }, std::chrono::milliseconds(5));
        if (!reached)
            ADD_FAILURE() << "no request reached the front-end";
        return newest;
    }
    static ProjectTrustUiPrompt prompt(std::string method)
    {
        return ProjectTrustUiPrompt{.cwd = "/work", .ui_method = std::move(method), .title = "Trust /work?",
                                    .options = {"Yes", "No"}};
    }

    Runtime runtime{2, 2};
    std::mutex mutex;
    std::vector<json> emitted;
    // Declared last because its initialiser needs `runtime` and its callback reaches `mutex` and
    // `emitted` through `this`.
    std::shared_ptr<RunSide> side = std::make_shared<RunSide>(runtime, [this](std::string_view, json const& payload) {
        std::lock_guard guard(mutex);
        emitted.push_back(payload);
    });
};

TEST_F(ProjectTrust, AConfirmIsAnsweredOnce)
{
    auto answer = ask(prompt("confirm"));
    auto request = wait_for_request();
    EXPECT_EQ(request.at("extensionId"), "pi-project-trust");
    EXPECT_EQ(request.at("sessionId"), "chat-1");
    // `prompt()` sets no message, and the request still carries the key, with an empty string.
    EXPECT_EQ(request.at("message"), "");
    EXPECT_EQ(request.at("timeout"), 600000);
    auto const id = request.at("id").get<std::string>();
    EXPECT_TRUE(id.starts_with("project-trust:"));
    EXPECT_TRUE(request.at("executionId").get<std::string>().starts_with("project-trust:"));
    // Both ids start with the same prefix, so only this check shows that they are two separate
    // ids.
    EXPECT_NE(request.at("executionId"), request.at("id"));

    // An answer with neither a decision nor a cancel is an error but does not use up the prompt:
    // the next call answers the same id successfully.
    auto undecided = run(answer_project_trust(*side, ExtensionUiResponse{.id = id, .cancelled = false}));
    ASSERT_FALSE(undecided);
    EXPECT_EQ(undecided.error().message(), "project trust response has no decision");
    ASSERT_TRUE(run(answer_project_trust(*side, ExtensionUiResponse{.id = id, .confirmed = true})));
    auto decided = answer.get();
    ASSERT_TRUE(decided);
    EXPECT_EQ(decided->confirmed, true);
    EXPECT_FALSE(decided->cancelled);
    // The first decision removed the pending entry, so a contradicting second answer is refused
    // and cannot overturn it.
    auto late = run(answer_project_trust(*side, ExtensionUiResponse{.id = id, .confirmed = false}));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "project trust request is no longer pending");
}

TEST_F(ProjectTrust, NoticesDoNotWaitAndUnknownMethodsAreRefused)
{
    // Nobody answers this prompt, so `get()` comes back promptly only because a notice completes
    // by itself.
    auto notice = ask(prompt("notify")).get();
    ASSERT_TRUE(notice);
    EXPECT_FALSE(notice->cancelled);
    EXPECT_EQ(wait_for_request().at("notifyType"), "info");
    auto refused = ask(prompt("editor")).get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "unsupported project trust UI method");
    // The single request is the notice. The "editor" prompt was turned away before anything was
    // shown.
    EXPECT_EQ(emitted.size(), 1U);
    // Neither path may leave an entry behind, since no answer would ever come to remove it.
    EXPECT_TRUE(run([](std::shared_ptr<RunSide> s) -> asio::awaitable<bool> {
        auto guard = co_await s->pending_trust.lock().lock_shared();
        co_return s->pending_trust.map().empty();
    }(side)));
}

TEST_F(ProjectTrust, APromptTimesOutAndCanBeCancelledWithItsSession)
{
    // Expiry gives an error result, unlike the cancel further down, which gives a value with
    // `cancelled` set.
    auto expired = ask(prompt("input"), std::chrono::milliseconds(50)).get();
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().kind(), AppErrorKind::Timeout);
    EXPECT_EQ(expired.error().message(), "project trust decision timed out");
    auto const stale = wait_for_request().at("id").get<std::string>();
    auto late = run(answer_project_trust(*side, ExtensionUiResponse{.id = stale, .value = "x"}));
    EXPECT_FALSE(late);

    auto waiting = ask(prompt("select"));
    // The expired prompt's request is still in `emitted`, so waiting for one would return at once.
    // Waiting for the second makes sure the new prompt is out before it is cancelled.
    wait_for_request(2);
    auto cancelled = run([](std::shared_ptr<RunSide> s) -> asio::awaitable<std::size_t> {
        // The cancel function works on the bare map, so the caller takes the exclusive lock and
        // holds it across the call.
        auto guard = co_await s->pending_trust.lock().lock();
        co_return cancel_session_project_trust_prompts(s->pending_trust.map(), "chat-1");
    }(side));
    EXPECT_EQ(cancelled, 1U);
    auto answer = waiting.get();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->cancelled);
}

} // namespace
} // namespace tarvex::agent_runtime
