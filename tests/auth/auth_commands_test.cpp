// The account commands through the real command table, against a local stand-in for the cloud:
// WeChat sign-in (start, polling, its endings), the sign-in status, logout and onboarding.

#include <atomic>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "dispatch/dispatcher.hpp"
#include "auth/cloud_session.hpp"
#include "support/fake_cloud.hpp"
#include "bug_report/bug_reporter.hpp"
#include "auth/commands/auth_commands.hpp"
#include "config/settings_fixture.hpp"
#include "platform/dialogs.hpp"
#include "platform/opener.hpp"
#include "platform/shell/headless_window.hpp"
#include "support/time_net.hpp"

namespace tarvex::auth {
namespace {

using nlohmann::json;
using testing::CloudAnswer;
using testing::CloudRequest;
using testing::FakeCloud;
using testing::json_answer;
using testing::make_jwt;
using testing::now_seconds;
using testing::session_answer;

// Shared by the session options and the timing check, so both follow one value. It is short to
// keep the tests quick, yet long enough to measure.
constexpr auto poll_interval = std::chrono::milliseconds(40);
// Must stay above the five polls the successful sign-in needs; the "never confirmed" case uses up
// all six.
constexpr std::uint32_t poll_attempts = 6;

// Each test runs a command by name through the dispatcher, which reaches a CloudSession that talks
// to a FakeCloud. The test holds the same store, reporter and opener objects as the application,
// so it can check the effects directly after the answer. The runtime, the store factory and the
// readers of the stored row and credentials are inherited.
class AuthCommandsTest : public testing::SettingsTest {
protected:
    // Builds the whole application anew and may run several times in one test, each call replacing
    // the cloud, store, app and dispatcher. It returns void because the ASSERT_ macros need that.
    void start(FakeCloud::Handler handler, config::AppSettings initial = {}, std::string base_suffix = "")
    {
        // The cloud comes first, because its base address goes into the settings before the store
        // is made from them. Any tarvex_proxy_url in initial is overwritten here. The suffix lets
        // a test add trailing slashes to the address.
        cloud = std::make_unique<FakeCloud>(std::move(handler));
        initial.tarvex_proxy_url = cloud->base() + base_suffix;
        store = make_store(std::move(initial));
        CloudSessionOptions options;
        options.request_timeout = std::chrono::milliseconds(1500);
        options.logout_timeout = std::chrono::milliseconds(1500);
        options.wechat_poll_interval = poll_interval;
        options.wechat_poll_attempts = poll_attempts;
        // The session shares the store with the test, so a later read_app_settings sees what the
        // command wrote.
        auto session = std::make_shared<CloudSession>(runtime, store, reporter, options);
        // The opener is captured here: a test that wants a fresh one must assign it before calling
        // start.
        app = std::make_shared<shell::AppHandle>(shell::AppServices{
            .runtime = &runtime,
            .windows = std::make_shared<shell::HeadlessWindowHost>(),
            .opener = opener,
            .dialogs = std::make_shared<platform::HeadlessDialogs>(),
        });
        // The commands find these services through the app state, so they are registered before
        // the dispatcher exists.
        ASSERT_TRUE(app->state().manage(store));
        ASSERT_TRUE(app->state().manage(reporter));
        ASSERT_TRUE(app->state().manage(session));
        dispatcher = std::make_unique<dispatch::Dispatcher>(dispatch::CommandTable::build(commands::auth_commands()).value(), app);
    }

    // The command's answer: {"ok": value} or {"err": value}.
    json call(std::string name)
    {
        // The responder below refers to this local promise, so call must not return before the
        // answer has arrived.
        std::promise<shell::CallAnswer> answered;
        shell::Call call;
        call.name = std::move(name);
        call.args = json::object();
        call.respond = shell::Responder([&](shell::CallAnswer answer) { answered.set_value(std::move(answer)); });
        EXPECT_TRUE(dispatcher->dispatch(call));
        // Taking the future after the dispatch loses nothing: an answer that has already come is
        // kept in the promise's shared state.
        auto future = answered.get_future();
        EXPECT_EQ(future.wait_for(tarvex::test::time_net(std::chrono::seconds(20))), std::future_status::ready);
        // If the timed wait above has run out, the test has already failed, but this still blocks
        // until an answer comes.
        auto answer = future.get();
        return json{{answer.ok ? "ok" : "err", json::parse(answer.body)}};
    }

    static std::string code_of(json const& answer)
    {
        // Without a fault object this returns descriptive text instead of a code, so the
        // comparison in the test fails and prints the whole answer.
        if (!answer.contains("err") || !answer["err"].is_object())
            return "no fault: " + answer.dump();
        return answer["err"]["code"].get<std::string>();
    }

    // A stored session of user u-1 whose tokens are valid for an hour.
    static config::AppSettings signed_in()
    {
        config::AppSettings settings;
        // The token's own expiry and the stored one below agree at one hour. The local session end
        // is a separate limit, a day away, so a case can let either lapse on its own.
        settings.device_token = make_jwt({{"exp", now_seconds() + 3600}, {"sub", "u-1"}});
        settings.refresh_token = "refresh-0";
        settings.access_token_expires_at = now_seconds() + 3600;
        settings.auth_session_expires_at = now_seconds() + 86400;
        settings.user_id = "u-1";
        settings.user_email = "u-1@example.com";
        settings.display_name = "Ada";
        settings.display_name_confirmed_at = "2024-05-01T00:00:00Z";
        // Not part of the sign-in: the role is set so that tests can see it survive a sign-out.
        // onboarding_completed is left at its default, and cases that need it set do so
        // themselves.
        settings.onboarding_role = "engineer";
        return settings;
    }

    // Covers the eight fields that make up a sign-in. Onboarding state and the proxy address are
    // left out because they outlast it; tests check those themselves.
    static void expect_signed_out(config::AppSettings const& settings)
    {
        EXPECT_FALSE(settings.device_token);
        EXPECT_FALSE(settings.refresh_token);
        EXPECT_FALSE(settings.access_token_expires_at);
        EXPECT_FALSE(settings.auth_session_expires_at);
        EXPECT_FALSE(settings.user_id);
        EXPECT_FALSE(settings.user_email);
        EXPECT_FALSE(settings.display_name);
        EXPECT_FALSE(settings.display_name_confirmed_at);
    }

    // Members are destroyed in reverse order, so the dispatcher and this reference to the app are
    // released before the cloud they talk to.
    std::unique_ptr<FakeCloud> cloud;
    std::shared_ptr<config::SettingsStore> store;
    std::shared_ptr<bug_report::BugReporter> reporter = bug_report::create_bug_reporter("test");
    std::shared_ptr<platform::RecordingOpener> opener = std::make_shared<platform::RecordingOpener>();
    std::shared_ptr<shell::AppHandle> app;
    std::unique_ptr<dispatch::Dispatcher> dispatcher;
};

// ---- WeChat sign-in ------------------------------------------------------------------------------

json wechat_start_answer()
{
    // The session holds a space, a slash and a non-ASCII letter, and the poll token a plus beside
    // "~-._", so one poll address shows both what is encoded and what is left alone.
    return {{"authorization_url", "https://open.example/qr?s=1"}, {"session", "s 1/é"}, {"poll_token", "p+t~-._"}};
}

TEST_F(AuthCommandsTest, WeChatSignInPollsUntilConfirmedAndStoresTheSession)
{
    // Atomic because the handler does not run in the test body: it counts while the body is
    // waiting in call.
    std::atomic<int> polls{0};
    // Set by the handler with the final answer and read once call has returned, to compare with
    // what was stored.
    std::string access_token;
    start(
        [&](CloudRequest const& request) {
            if (request.target.starts_with("/auth/wechat/start"))
                return json_answer(200, wechat_start_answer());
            // Not yet, in the shapes a service may use, then a near miss, then the answer.
            switch (++polls) {
            // The first four answers must all count as "not yet": a pending status, an array
            // instead of an object, a null status, and "Confirmed" with a capital. Taking any of
            // them as final would end the sign-in before the fifth poll.
            case 1: return json_answer(200, {{"status", "pending"}});
            case 2: return json_answer(200, json::array());
            case 3: return json_answer(200, {{"status", nullptr}});
            case 4: return json_answer(200, {{"status", "Confirmed"}});
            default: {
                auto answer = session_answer("w-1", 3600);
                answer["status"] = "confirmed";
                access_token = answer["tokens"]["access_token"];
                return json_answer(200, answer);
            }
            }
        },
        {}, "///");
    // The steady clock is used because a change of the system time cannot disturb the measurement.
    auto started = std::chrono::steady_clock::now();
    auto answer = call("auth_wechat_login");
    auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["user_id"], "w-1");
    EXPECT_EQ(answer["ok"]["user_email"], "w-1@example.com");
    EXPECT_EQ(opener->opened(), std::vector<std::string>{"https://open.example/qr?s=1"});
    // Five polls at 40 ms each give a lower bound of 200 ms. There is no upper bound, as a busy
    // machine may take longer.
    EXPECT_GE(elapsed, poll_interval * 5) << "every poll, the first included, waits the interval";

    auto requests = cloud->requests();
    // One start request and five polls; nothing more is sent after the confirmation.
    ASSERT_EQ(requests.size(), 6u);
    // The base address was given three extra slashes by start, and none of them may show up in the
    // path.
    EXPECT_EQ(requests[0].target, "/auth/wechat/start?client=desktop");
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    EXPECT_EQ(requests[0].header("authorization"), "");
    EXPECT_EQ(requests[1].target, "/auth/wechat/poll?session=s%201%2F%C3%A9&poll_token=p%2Bt~-._");

    auto stored = store->read_app_settings();
    EXPECT_EQ(stored.user_id, "w-1");
    EXPECT_EQ(stored.device_token, access_token);
    ASSERT_TRUE(stored.auth_session_expires_at);
    // The local session lasts 604800 seconds, which is seven days, although the access token
    // expires after 3600. The tolerance of five seconds covers the time between storing and
    // checking.
    EXPECT_NEAR(static_cast<double>(*stored.auth_session_expires_at), static_cast<double>(now_seconds() + 604800), 5.0);
    // The tokens went to the credential store, never into the row.
    auto row = stored_row();
    // The raw row is searched for the token text, which would find a token under any key.
    ASSERT_TRUE(row);
    EXPECT_EQ(row->find(access_token), std::string::npos);
    EXPECT_EQ(row->find("refresh-1"), std::string::npos);
    EXPECT_EQ(credential("device_token"), access_token);
}

TEST_F(AuthCommandsTest, WeChatSignInEndingsStoreNothing)
{
    // The status says confirmed and a user is named, but without tokens there is no session to
    // store, so this must end as an unreadable answer.
    auto confirmed_without_tokens = json{{"status", "confirmed"}, {"user", {{"id", "w-2"}}}};
    // Each row gives the answers to start and poll, the expected fault code, how many polls may be
    // sent, and whether the browser opens. Rows that fail at the start expect no poll and no
    // browser, and their poll answer is left empty.
    struct Case {
        char const* name;
        CloudAnswer start;
        CloudAnswer poll;
        std::string code;
        std::size_t polls;
        bool browser_opened = true;
    } const cases[] = {
        {"expired", json_answer(200, wechat_start_answer()), json_answer(200, {{"status", "expired"}}), "TVX-NET-2002", 1},
        {"gone wins over its body", json_answer(200, wechat_start_answer()), json_answer(410, {{"status", "confirmed"}}),
         "TVX-NET-2002", 1},
        {"refused poll", json_answer(200, wechat_start_answer()), json_answer(403, {{"detail", "no"}}), "TVX-AUTH-1008", 1},
        {"failing poll", json_answer(200, wechat_start_answer()), json_answer(502, json::object()), "TVX-CLOUD-2101", 1},
        {"unreadable poll", json_answer(200, wechat_start_answer()), CloudAnswer{200, "<html>", {}, {}, "text/html"},
         "TVX-CLOUD-2102", 1},
        {"never confirmed", json_answer(200, wechat_start_answer()), json_answer(200, {{"status", "waiting"}}),
         "TVX-NET-2002", poll_attempts},
        {"confirmed without tokens", json_answer(200, wechat_start_answer()), json_answer(200, confirmed_without_tokens),
         "TVX-CLOUD-2102", 1},
        {"start without poll token", json_answer(200, {{"authorization_url", "https://a/"}, {"session", "s"}}), {},
         "TVX-CLOUD-2102", 0, false},
        {"start refused", json_answer(401, {{"detail", "x"}}), {}, "TVX-AUTH-1008", 0, false},
        {"start unavailable", json_answer(503, json::object()), {}, "TVX-CLOUD-2101", 0, false},
        // The page's address comes from the answer: only a web address reaches the opener.
        {"local file as page",
         json_answer(200, {{"authorization_url", "file:///etc/passwd"}, {"session", "s"}, {"poll_token", "p"}}), {},
         "TVX-CORE-9001", 0, false},
        {"web scheme without host",
         json_answer(200, {{"authorization_url", "https:///x"}, {"session", "s"}, {"poll_token", "p"}}), {},
         "TVX-CORE-9001", 0, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each case, assigned before start so that the app takes it; otherwise
        // pages opened by earlier cases would be counted again.
        opener = std::make_shared<platform::RecordingOpener>();
        start(
            [&c](CloudRequest const& request) {
                return request.target.starts_with("/auth/wechat/start") ? c.start : c.poll;
            },
            signed_in());
        // Read after start, which has put the cloud's address into the settings. The user is
        // signed in beforehand, so the comparison at the end would reveal a session that was lost
        // or replaced.
        auto before = store->read_app_settings();
        auto answer = call("auth_wechat_login");
        EXPECT_EQ(code_of(answer), c.code);
        // A final answer must stop the polling at once, so most rows expect one request. "waiting"
        // is not final and uses all six attempts before ending in a timeout code.
        EXPECT_EQ(cloud->count("/auth/wechat/poll"), c.polls);
        EXPECT_EQ(opener->opened().size(), c.browser_opened ? 1u : 0u);
        EXPECT_EQ(store->read_app_settings(), before) << "a failed sign-in leaves the stored session alone";
    }
}

TEST_F(AuthCommandsTest, WeChatSignInWithoutABrowserSendsNoPoll)
{
    // The address itself is acceptable here, but opening it fails. The result is the same fault
    // code as for an address that is refused.
    opener->fail_schemes({"https"});
    start([](CloudRequest const&) { return json_answer(200, wechat_start_answer()); });
    auto answer = call("auth_wechat_login");
    EXPECT_EQ(code_of(answer), "TVX-CORE-9001");
    // Without the page the user has nothing to confirm, so polling would only delay the error.
    EXPECT_EQ(cloud->count("/auth/wechat/poll"), 0u);
}

// ---- Sign-in status -------------------------------------------------------------------------------

TEST_F(AuthCommandsTest, StatusFollowsTheStoredSession)
{
    // One reading of the clock serves all the rows, so their offsets share a fixed base.
    auto const now = now_seconds();
    // Each row changes the settings from signed_in and states the reply and the effect on the
    // store. "cleared" means the sign-in fields were removed, "written" that the settings revision
    // changed. Recording onboarding writes without clearing.
    struct Case {
        char const* name;
        std::function<void(config::AppSettings&)> change;
        bool authenticated;
        bool onboarding_reply;
        char const* profile_status;
        bool cleared;
        bool written;
    };
    // Times near a boundary keep a few seconds on the side the case tests, so a clock tick
    // during the call cannot move them across.
    Case const cases[] = {
        {"signed in, onboarding recorded on the way", [](auto&) {}, true, true, "complete", false, true},
        {"signed in, onboarding already done",
         [](auto& s) { s.onboarding_completed = true; }, true, true, "complete", false, false},
        {"local session ended now",
         [&](auto& s) { s.auth_session_expires_at = now; s.onboarding_completed = true; }, false, true,
         "needs_display_name", true, true},
        {"ended session without a token is cleared too",
         [&](auto& s) { s.device_token.reset(); s.auth_session_expires_at = now - 10; }, false, false,
         "needs_display_name", true, true},
        {"no local end is never cleared",
         [](auto& s) { s.auth_session_expires_at.reset(); s.onboarding_completed = true; }, true, true, "complete",
         false, false},
        {"lapsed access token without refresh token, within the grace",
         [&](auto& s) { s.refresh_token.reset(); s.access_token_expires_at = now - 55; s.onboarding_completed = true; },
         true, true, "complete", false, false},
        {"lapsed access token without refresh token, past the grace",
         [&](auto& s) { s.refresh_token.reset(); s.access_token_expires_at = now - 60; }, false, false,
         "needs_display_name", false, false},
        {"refresh token makes the expiry irrelevant",
         [](auto& s) { s.access_token_expires_at.reset(); s.onboarding_completed = true; }, true, true, "complete",
         false, false},
        {"refresh token alone is signed out",
         [](auto& s) { s.device_token.reset(); }, false, false, "needs_display_name", false, false},
        {"unconfirmed display name",
         [](auto& s) { s.display_name_confirmed_at.reset(); s.onboarding_completed = true; }, true, true,
         "needs_display_name", false, false},
    };
    // An ended local session is cleared, and an end equal to now already counts as ended. A lapsed
    // access token only matters without a refresh token, and then has a grace: 55 seconds late is
    // still signed in, 60 is not. That case reports signed out but leaves the stored fields alone,
    // as does a refresh token without an access token.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto initial = signed_in();
        c.change(initial);
        // The cloud would answer everything with an error, so the expected replies can come from
        // the stored settings alone.
        start([](CloudRequest const&) { return json_answer(500, json::object()); }, initial);
        auto before = store->read_app_settings();

        auto answer = call("check_auth_status");
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        auto const& status = answer["ok"];
        // Pins the number of keys, so a field added to or dropped from the reply is noticed even
        // if no line here reads it.
        EXPECT_EQ(status.size(), 9u);
        EXPECT_EQ(status["is_authenticated"], c.authenticated);
        EXPECT_EQ(status["onboarding_completed"], c.onboarding_reply);
        EXPECT_EQ(status["profile_status"], c.profile_status);
        // Signed out, the reply names nobody, even in the rows where the id and name are still
        // stored.
        EXPECT_EQ(status["user_id"], c.authenticated ? json("u-1") : json(nullptr));
        // A signed-in user's name is reported even while unconfirmed; profile_status is what tells
        // the two apart.
        EXPECT_EQ(status["display_name"], c.authenticated ? json("Ada") : json(nullptr));

        auto after = store->read_app_settings();
        EXPECT_EQ(after.settings_revision != before.settings_revision, c.written);
        if (c.cleared) {
            expect_signed_out(after);
            // Clearing the session keeps the onboarding flag, the role and the proxy address, so
            // the next sign-in does not start from nothing.
            EXPECT_EQ(after.onboarding_completed, before.onboarding_completed);
            EXPECT_EQ(after.onboarding_role, "engineer");
            EXPECT_EQ(after.tarvex_proxy_url, before.tarvex_proxy_url);
        } else {
            EXPECT_EQ(after.device_token, before.device_token);
            // Finding a signed-in user marks onboarding as completed. In the first row the flag
            // goes from false to true, and that is its one write.
            EXPECT_EQ(after.onboarding_completed, before.onboarding_completed || c.authenticated);
        }
        EXPECT_TRUE(cloud->requests().empty()) << "the status check asks nobody";
    }
}

// ---- Logout and onboarding -------------------------------------------------------------------------

TEST_F(AuthCommandsTest, LogoutNotifiesTheServiceAndClearsWhateverItAnswers)
{
    auto initial = signed_in();
    initial.onboarding_completed = true;
    // Kept aside because the stored token is gone by the time the request header is checked.
    auto token = *initial.device_token;
    start([](CloudRequest const&) { return json_answer(500, {{"detail", "down"}}); }, initial, "/");

    // The service answered 500, yet the command succeeds with null: the notice cannot hold up the
    // sign-out.
    EXPECT_EQ(call("auth_logout"), json({{"ok", nullptr}}));
    auto requests = cloud->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The suffix "/" plus the path gives two slashes, unlike WeChat sign-in, which strips the
    // trailing ones.
    EXPECT_EQ(requests[0].target, "//auth/logout") << "the base address is used as it stands";
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + token);
    EXPECT_EQ(requests[0].body, "");
    EXPECT_TRUE(reporter->recent_api_results().empty()) << "the notice is not recorded";

    auto after = store->read_app_settings();
    expect_signed_out(after);
    EXPECT_TRUE(after.onboarding_completed);
    EXPECT_EQ(after.onboarding_role, "engineer");
    // Clearing the settings is not enough, since the tokens live in the credential store; both
    // entries must be gone from there too.
    EXPECT_FALSE(credential("device_token"));
    EXPECT_FALSE(credential("refresh_token"));

    // Signed out already: nothing is sent, and the leftovers are cleared all the same.
    auto leftovers = config::AppSettings{};
    leftovers.user_email = "old@example.com";
    // The session end still lies ahead, so it is the logout that clears it and not an expiry.
    leftovers.auth_session_expires_at = now_seconds() + 10;
    start([](CloudRequest const&) { return json_answer(200, json::object()); }, leftovers);
    EXPECT_EQ(call("auth_logout"), json({{"ok", nullptr}}));
    // With no access token stored there is nothing to authorise a notice with, so the command goes
    // straight to clearing.
    EXPECT_TRUE(cloud->requests().empty());
    expect_signed_out(store->read_app_settings());
}

TEST_F(AuthCommandsTest, LogoutWithTheServiceUnreachableStillSignsOut)
{
    auto initial = signed_in();
    start([](CloudRequest const&) { return json_answer(200, json::object()); }, initial);
    // start puts the fake cloud's address into the settings, so the unreachable one has to be
    // stored afterwards.
    auto unreachable = store->read_app_settings();
    unreachable.tarvex_proxy_url = "http://127.0.0.1:1";
    ASSERT_TRUE(testing::run(runtime, store->persist_app_settings(unreachable)));

    EXPECT_EQ(call("auth_logout"), json({{"ok", nullptr}}));
    expect_signed_out(store->read_app_settings());
    // Asks through the command as well, so the status seen by the user is checked along with the
    // stored fields.
    EXPECT_EQ(call("check_auth_status")["ok"]["is_authenticated"], false);
}

// A renewal stored while the logout notice is under way raises the settings' revision: the
// sign-out is written over the record as it is then, not over the one read before the notice.
TEST_F(AuthCommandsTest, ARenewalStoredDuringTheLogoutNoticeDoesNotKeepTheUserSignedIn)
{
    // Set by the handler and checked at the end of the test, as proof that the renewal really took
    // place.
    std::atomic<bool> renewed{false};
    start(
        [this, &renewed](CloudRequest const& request) {
            // The renewal is stored before this request is answered, so it lands while logout is
            // still waiting for the reply and the settings it read earlier are out of date.
            if (request.target == "/auth/logout") {
                auto session = app->state().get<CloudSession>();
                // "refresh-0" is the refresh token from signed_in, the one being replaced. The
                // renewal brings "refresh-rotated", which a sign-out based on the older record
                // could leave behind.
                renewed = testing::run(runtime, session->persist_login_session(
                                                    std::nullopt, session_answer("u-1", 3600, "refresh-rotated"),
                                                    std::string("refresh-0")))
                              .has_value();
            }
            return json_answer(200, json::object());
        },
        signed_in());

    EXPECT_EQ(call("auth_logout"), json({{"ok", nullptr}}));
    // Had the renewal failed, the checks below would pass without testing the overlap.
    ASSERT_TRUE(renewed);
    expect_signed_out(store->read_app_settings());
    EXPECT_FALSE(credential("refresh_token")) << "the rotated token must not outlive the sign-out";
}

TEST_F(AuthCommandsTest, OnboardingIsMarkedOnceAndTouchesNothingElse)
{
    start([](CloudRequest const&) { return json_answer(200, json::object()); });
    auto before = store->read_app_settings();
    EXPECT_EQ(call("mark_onboarding_completed"), json({{"ok", nullptr}}));
    auto marked = store->read_app_settings();
    EXPECT_TRUE(marked.onboarding_completed);
    // A rise of exactly one shows that the flag was stored in a single write.
    EXPECT_EQ(marked.settings_revision, before.settings_revision + 1);
    // Starts from the earlier settings and changes just the flag and the revision, so comparing
    // whole records catches a change to any other compared field.
    auto expected = before;
    expected.onboarding_completed = true;
    expected.settings_revision = marked.settings_revision;
    EXPECT_EQ(marked, expected);

    EXPECT_EQ(call("mark_onboarding_completed"), json({{"ok", nullptr}}));
    // An unchanged revision shows that the command looks at the flag before writing.
    EXPECT_EQ(store->read_app_settings().settings_revision, marked.settings_revision) << "the second call writes nothing";
    // Signed out, the status reports the flag as stored.
    auto status = call("check_auth_status")["ok"];
    EXPECT_EQ(status["is_authenticated"], false);
    EXPECT_EQ(status["onboarding_completed"], true);
    // Marking onboarding and reading the status both work from local settings, so the cloud must
    // have seen no request.
    EXPECT_TRUE(cloud->requests().empty());
}

} // namespace
} // namespace tarvex::auth
