// The cloud session against a local stand-in for the cloud: the account requests and their
// records, storing sign-in answers, the renewal (its margin, its lock, the user check, the
// retry after a refusal, a settings conflict) and the Google sign-in through a real loopback
// listener that a browser double calls.

#include <future>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

#include <gtest/gtest.h>

#include "auth/cloud_session.hpp"
#include "support/fake_cloud.hpp"
#include "auth/google_sign_in.hpp"
#include "bug_report/bug_reporter.hpp"
#include "config/settings_fixture.hpp"
#include "core/crypto.hpp"
#include "core/http_client.hpp"
#include "platform/opener.hpp"
#include "support/chunked_floods.hpp"
#include "support/eventually.hpp"
#include "support/loopback_socket.hpp"

namespace tarvex::auth {
namespace {

using nlohmann::json;
using testing::CloudAnswer;
using testing::CloudRequest;
using testing::FakeCloud;
using testing::json_answer;
using testing::make_jwt;
using testing::now_seconds;
using testing::run;
using testing::session_answer;

// Fixture that joins a fake cloud, a settings store, a bug reporter and the session under test. A
// test calls start with the cloud's answers, runs session coroutines to their end on the runtime,
// then compares what the cloud received with what the store and the reporter hold. The session is
// declared last, so the fixture lets go of it before the store and the cloud it talks to.
class CloudSessionTest : public testing::SettingsTest {
protected:
    // The short request time-out is for the cases that wait it out; the others pass a long one,
    // so that a loaded machine's slow transfer is not taken for one.
    void start(FakeCloud::Handler handler, config::AppSettings initial = {},
               std::chrono::milliseconds request_timeout = std::chrono::milliseconds(1500))
    {
        // The cloud comes first because its address goes into the settings the store is built
        // from. Calling start again replaces the cloud, the store and the session, so a loop over
        // cases begins each one afresh.
        cloud = std::make_unique<FakeCloud>(std::move(handler));
        initial.tarvex_proxy_url = cloud->base();
        store = make_store(std::move(initial));
        // These limits are short so that the cases that run into them end quickly: 3 s for the
        // whole wait for a Google callback, 300 ms for reading one connection to the listener.
        CloudSessionOptions options;
        options.request_timeout = request_timeout;
        options.google_callback_wait = std::chrono::milliseconds(3000);
        options.callback_read_limit = std::chrono::milliseconds(300);
        session = std::make_shared<CloudSession>(runtime, store, reporter, options);
    }

    // A stored session of user u-1 whose access token expires in the given seconds.
    static config::AppSettings signed_in(std::int64_t expires_in)
    {
        // A negative expires_in gives a session whose access token has already expired. The expiry
        // is written both into the token and into the settings field, so the two agree.
        config::AppSettings settings;
        settings.device_token = make_jwt({{"exp", now_seconds() + expires_in}, {"sub", "u-1"}});
        // The blanks are deliberate: the renewal test expects the request to carry "refresh-0"
        // without them.
        settings.refresh_token = "  refresh-0 ";
        settings.access_token_expires_at = now_seconds() + expires_in;
        settings.user_id = "u-1";
        return settings;
    }

    std::unique_ptr<FakeCloud> cloud;
    std::shared_ptr<config::SettingsStore> store;
    std::shared_ptr<bug_report::BugReporter> reporter = bug_report::create_bug_reporter("test");
    std::shared_ptr<CloudSession> session;
};

// Makes five requests with different outcomes and then checks the five records in the order the
// requests were made. The session starts with an hour left on its token, so a change in the
// settings could only come from the answers.
TEST_F(CloudSessionTest, EveryRequestLeavesOneRecordAndARefusedSignInKeepsTheSession)
{
    start(
        [](CloudRequest const& request) -> CloudAnswer {
            if (request.target == "/auth/login")
                return json_answer(401, {{"detail", "invalid_email_or_password"}});
            // A good status with a body that is not JSON, which must be told apart from a refusal
            // by status.
            if (request.target == "/html")
                return CloudAnswer{200, "<html>", {}, {}, "text/html"};
            return json_answer(200, {{"ok", true}});
        },
        signed_in(3600));
    auto before = store->read_app_settings();

    // Signing in sends no token, even though the store holds one, hence the empty authorization
    // header checked below.
    auto refused = run(runtime, session->post_account_json(cloud->base() + "/auth/login", json{{"email", "e"}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, AccountFailureKind::HttpStatus);
    EXPECT_EQ(refused.error().code, "invalid_email_or_password");
    EXPECT_EQ(store->read_app_settings(), before) << "a refused sign-in attempt signs nobody out";
    auto sent = cloud->requests().back();
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.header("authorization"), "");
    EXPECT_EQ(sent.json(), (json{{"email", "e"}}));

    auto html = run(runtime, session->get_account_authorized(cloud->base() + "/html", "tok"));
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error().kind, AccountFailureKind::ResponseParse);
    // The status is kept although the body could not be read, so a caller can tell this from a
    // request that got no answer.
    EXPECT_EQ(html.error().status, 200);
    EXPECT_EQ(cloud->requests().back().header("authorization"), "Bearer tok");

    auto ok = run(runtime, session->send_account_request(cloud->base() + "/me/profile", "tok", "PUT", json{{"a", 1}}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(cloud->requests().back().method, "PUT");

    // Nothing is expected to listen on port 1, so the connection itself fails. That gives a
    // Network failure and, further down, a record without a status code.
    auto closed = run(runtime, session->post_account_json("http://127.0.0.1:1/auth/login", json::object()));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, AccountFailureKind::Network);

    auto ok_query = run(runtime, session->get_account_authorized(cloud->base() + "/referrals/me?page=2", "tok"));
    ASSERT_TRUE(ok_query);

    // Each record names the request's path, whatever the address around it.
    auto records = reporter->recent_api_results();
    ASSERT_EQ(records.size(), 5u);
    std::vector<std::string> endpoints;
    for (auto const& record : records)
        endpoints.push_back(record.endpoint);
    // The fourth entry is the failed connection, which has the same path as the first. In the last
    // one the query "?page=2" is gone.
    EXPECT_EQ(endpoints, (std::vector<std::string>{"/auth/login", "/html", "/me/profile", "/auth/login", "/referrals/me"}));
    EXPECT_EQ(records[0].error, "http_status_failure");
    EXPECT_EQ(records[0].status_code, 401);
    EXPECT_EQ(records[1].error, "response_invalid");
    EXPECT_TRUE(records[2].ok);
    EXPECT_EQ(records[2].method, "PUT");
    EXPECT_EQ(records[3].error, "network_unavailable");
    EXPECT_FALSE(records[3].status_code);
}

TEST_F(CloudSessionTest, AnAnswerNestedFarTooDeepIsAnUnreadableAnswer)
{
    // An unknown key nested 100,000 levels once overflowed the stack while the answer was read.
    auto deep = R"({"access_token":"a","extra":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // The brackets are balanced, so the depth is the one thing wrong with this answer. It must
    // come back as an ordinary parse failure with its status, and the stored session must stay as
    // it was.
    start([deep](CloudRequest const&) -> CloudAnswer { return CloudAnswer{200, deep, {}, {}, "application/json"}; },
          signed_in(3600));
    auto before = store->read_app_settings();
    auto answer = run(runtime, session->post_account_json(cloud->base() + "/auth/login", json{{"email", "e"}}));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, AccountFailureKind::ResponseParse);
    EXPECT_EQ(answer.error().status, 200);
    EXPECT_EQ(store->read_app_settings(), before);
}

// Both delays of 2500 ms exceed the fixture's request time-out of 1500 ms. What differs is how far
// the answer got: without a head it is a time-out, while with a head but no complete body it is an
// answer that cannot be read.
TEST_F(CloudSessionTest, SlowAnswersTimeOutBeforeOrDuringTheBody)
{
    start([](CloudRequest const& request) -> CloudAnswer {
        if (request.target == "/slow-head")
            return CloudAnswer{200, "{}", std::chrono::milliseconds(2500)};
        // Here the head goes out at once and the body is held back.
        return CloudAnswer{200, "{}", {}, std::chrono::milliseconds(2500)};
    });
    auto head = run(runtime, session->post_account_json(cloud->base() + "/slow-head", json::object()));
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, AccountFailureKind::Timeout);
    auto body = run(runtime, session->post_account_json(cloud->base() + "/slow-body", json::object()));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, AccountFailureKind::ResponseParse);
    auto records = reporter->recent_api_results();
    EXPECT_EQ(records[0].error, "network_unavailable");
    EXPECT_EQ(records[1].error, "response_invalid");
}

// Goes through the ways a sign-in answer can be incomplete, each of which must leave the settings
// untouched, then stores a complete one. The answers are passed in directly, so the cloud's
// handler plays no part.
TEST_F(CloudSessionTest, SignInAnswersAreStoredOnlyWhenComplete)
{
    start([](CloudRequest const&) { return json_answer(200, {}); });
    // The subject "sub-9" lets the test see when the user id is taken from the token instead of
    // from the user object.
    auto token = make_jwt({{"exp", now_seconds() + 900}, {"sub", "sub-9"}});
    struct Case {
        json answer;
        char const* refusal;
    } const refused[] = {
        {json{{"tokens", {{"refresh_token", "r"}}}}, "响应缺少 access_token"},
        {json{{"tokens", {{"access_token", token}}}}, "响应缺少 refresh_token"},
        {json{{"access_token", make_jwt({{"sub", "x"}})}, {"refresh_token", "r"}}, "无法解析 access_token exp 字段"},
        {json{{"access_token", make_jwt({{"exp", 5}})}, {"refresh_token", "r"}},
         "登录响应缺少用户 ID，已拒绝写入本地登录状态"},
        {json{{"access_token", token}, {"refresh_token", "r"}, {"user", {{"id", ""}}}},
         "登录响应缺少用户 ID，已拒绝写入本地登录状态"},
    };
    auto before = store->read_app_settings();
    for (auto const& c : refused) {
        auto stored = run(runtime, session->persist_login_session(now_seconds() + 100, c.answer));
        ASSERT_FALSE(stored) << c.answer.dump();
        EXPECT_EQ(stored.error().message(), c.refusal);
    }
    // One comparison after the loop covers all the cases, since any write by one of them would
    // still show here.
    EXPECT_EQ(store->read_app_settings(), before);

    // The user object has no id at all, unlike the refused case with an empty one, so the id comes
    // from the token's subject. The confirmation time is blank, which counts as unconfirmed, so
    // the display name must not be stored.
    json answer = {{"access_token", token},
                   {"refresh_token", " r "},
                   {"user", {{"email", "a@b"}, {"display_name", " Ada "}, {"display_name_confirmed_at", "   "}}}};
    ASSERT_TRUE(run(runtime, session->persist_login_session(1234, answer)));
    auto after = store->read_app_settings();
    EXPECT_EQ(after.device_token, token);
    // The refresh token is stored exactly as received, blanks included; trimming happens when it
    // is sent.
    EXPECT_EQ(after.refresh_token, " r ");
    EXPECT_EQ(after.user_id, "sub-9");
    // The first argument is stored as the end of the whole sign-in session, which is separate from
    // the expiry of the access token.
    EXPECT_EQ(after.auth_session_expires_at, 1234);
    EXPECT_FALSE(after.display_name);
    // The tokens went to the credential store, never to the row.
    EXPECT_EQ(credential("device_token"), token);
    EXPECT_FALSE(stored_record().device_token);
}

// Checks both sides of the margin. With 122 seconds left and a margin of 120 no request goes out,
// and the two spare seconds cover the time the test itself takes. With 120 left the token is due,
// so the limit itself belongs to the margin.
TEST_F(CloudSessionTest, RenewsOnlyWithinTheMarginAndStoresTheNewPair)
{
    start([](CloudRequest const&) { return json_answer(200, session_answer("u-1", 3600, "refresh-1")); },
          signed_in(122));
    ASSERT_TRUE(run(runtime, session->ensure_fresh_token(120)));
    EXPECT_EQ(cloud->count("/auth/refresh"), 0u);

    auto due = signed_in(120);
    // This store is built without start, so the cloud's address has to be set by hand.
    due.tarvex_proxy_url = cloud->base();
    store = make_store(due);
    session = std::make_shared<CloudSession>(runtime, store, reporter);
    auto before = store->read_app_settings();
    ASSERT_TRUE(run(runtime, session->ensure_fresh_token(120)));
    ASSERT_EQ(cloud->count("/auth/refresh"), 1u);
    EXPECT_EQ(cloud->requests().back().json(), (json{{"refresh_token", "refresh-0"}}));
    auto after = store->read_app_settings();
    EXPECT_EQ(after.refresh_token, "refresh-1");
    // The new token lasts 3600 seconds and the old one had 120 left, so a value beyond 3000 can
    // only come from the answer.
    EXPECT_GT(*after.access_token_expires_at, now_seconds() + 3000);
    // A renewal extends the access token, not the sign-in session, whose end must stay as it was.
    EXPECT_EQ(after.auth_session_expires_at, before.auth_session_expires_at);
    // Exactly one step: the new pair and its expiry are saved together in a single write.
    EXPECT_EQ(after.settings_revision, before.settings_revision + 1);
    EXPECT_TRUE(reporter->recent_api_results().empty()) << "renewals are not recorded";
}

// The token has already expired, so each of the four callers would send a renewal of its own if
// they did not share one.
TEST_F(CloudSessionTest, ConcurrentCallersShareOneRenewal)
{
    start(
        [](CloudRequest const&) {
            auto answer = json_answer(200, session_answer("u-1", 3600));
            // Holds the first renewal open long enough for the other callers to arrive while it is
            // under way.
            answer.delay = std::chrono::milliseconds(200);
            return answer;
        },
        signed_in(-10));
    std::vector<std::future<Result<void>>> callers;
    for (int i = 0; i < 4; ++i)
        callers.push_back(boost::asio::co_spawn(runtime.io(), session->ensure_fresh_token(120), boost::asio::use_future));
    // The later callers must succeed as well, not merely refrain from sending a request.
    for (auto& caller : callers)
        EXPECT_TRUE(caller.get());
    EXPECT_EQ(cloud->count("/auth/refresh"), 1u);
}

// A credential store that does not answer holds only the write of a renewal's tokens, never the
// renewal lock: the caller behind the renewal uses the renewed token at once, without a request,
// and the tokens reach the store once it answers again.
TEST_F(CloudSessionTest, ARenewalsCredentialStoreWriteHoldsNoSignedInRequest)
{
    start([](CloudRequest const&) { return json_answer(200, session_answer("u-1", 3600, "refresh-1")); },
          signed_in(-10));
    // From here on, calls to the credential store block until hold(false).
    keyring->hold(true);
    auto renewal = boost::asio::co_spawn(runtime.io(), session->ensure_fresh_token(120), boost::asio::use_future);
    // The second caller may start only once the write is known to be stuck. Started earlier, it
    // could pass without ever meeting a blocked store.
    ASSERT_TRUE(testing::eventually([&] { return keyring->held_calls() > 0; })) << "the tokens are written";
    auto behind = boost::asio::co_spawn(runtime.io(), session->ensure_fresh_token(120), boost::asio::use_future);

    // Far above a renewal's work, far below a store that never answers.
    bool const renewed = renewal.wait_for(tarvex::test::time_net(std::chrono::seconds(10))) == std::future_status::ready;
    bool const followed = behind.wait_for(tarvex::test::time_net(std::chrono::seconds(10))) == std::future_status::ready;
    // Read while the store is still held, so the token seen here can only come from memory.
    auto const during = store->read_app_settings();
    // Released before the assertions, because a failed ASSERT leaves the test at once and would
    // otherwise leave the write blocked.
    keyring->hold(false);
    ASSERT_TRUE(renewed) << "the renewal waited for the credential store";
    ASSERT_TRUE(followed) << "a request behind the renewal waited for the credential store";
    EXPECT_TRUE(renewal.get());
    EXPECT_TRUE(behind.get());
    EXPECT_EQ(during.refresh_token, "refresh-1") << "the renewed pair is in memory before the store takes it";
    // The second caller found the renewed token and sent nothing.
    EXPECT_EQ(cloud->count("/auth/refresh"), 1u);
    EXPECT_EQ(stored_record().refresh_token, std::nullopt) << "the row never holds it";
    ASSERT_TRUE(testing::eventually([&] { return credential("refresh_token") == "refresh-1"; }));

    // A renewal the resting store refused is written at exit.
    auto due = signed_in(-10);
    due.tarvex_proxy_url = cloud->base();
    store = make_store(due);
    session = std::make_shared<CloudSession>(runtime, store, reporter);
    // Both entries are removed so that a token found later must have been written by the second
    // part of the test.
    for (auto const* key : {"device_token", "refresh_token"})
        ASSERT_TRUE(keyring->remove(auth_credential_service, key));
    // While the store rests it refuses calls at once, where hold made them wait.
    keyring->rest(true);
    auto const calls = keyring->calls();
    ASSERT_TRUE(run(runtime, session->ensure_fresh_token(120)));
    // Waits for the refused attempt to have happened. Without this the exit write could be the
    // first attempt, and the test would not show that a refused pair is kept for later.
    ASSERT_TRUE(testing::eventually([&] { return keyring->calls() >= calls + 1; })) << "the store refused the pair";
    EXPECT_FALSE(credential("refresh_token"));
    // The rest is not lifted before this call, so the exit write has to get through in spite of
    // it.
    store->write_tokens_at_exit(std::chrono::seconds(10));
    EXPECT_EQ(credential("refresh_token"), "refresh-1");
    EXPECT_EQ(credential("device_token"), store->read_app_settings().device_token);
}

// Each case gives the renewal a different bad answer and expects the stored session to stay
// unchanged. Among the cases only the 401 with "refresh_token_revoked" reports an expired session;
// the others are cloud errors, after which the user is still signed in.
TEST_F(CloudSessionTest, RefusedOrBrokenRenewalsChangeNothing)
{
    struct Case {
        CloudAnswer answer;
        AppErrorKind kind;
        std::string message_start;
    } const cases[] = {
        {json_answer(401, {{"detail", "refresh_token_revoked"}}), AppErrorKind::AuthSessionExpired, ""},
        {CloudAnswer{403, "<html>", {}, {}, "text/html"}, AppErrorKind::CloudApi, "refresh 响应解析失败: "},
        {json_answer(502, {{"detail", 7}}), AppErrorKind::CloudApi, "refresh /auth/refresh 失败(502): auth_refresh_failed"},
        {CloudAnswer{200, R"({"tokens":{"access_token":"a.b)"}, AppErrorKind::CloudApi, "refresh 响应解析失败: "},
        {CloudAnswer{200, std::string(17 << 20, ' ')}, AppErrorKind::CloudApi, "refresh 响应解析失败: "},
        {json_answer(200, session_answer("u-2", 3600)), AppErrorKind::CloudApi, "刷新后的用户 ID 与当前登录用户不一致"},
        {json_answer(200, {{"refresh_token", "r"}}), AppErrorKind::CloudApi, "响应缺少 access_token"},
    };
    for (auto const& c : cases) {
        // The 20 s time-out is for the answer of 17 << 20 blanks, 17,825,792 bytes, whose transfer
        // could outlast the usual 1.5 s on a busy machine and then fail for the wrong reason.
        start([answer = c.answer](CloudRequest const&) { return answer; }, signed_in(-10), std::chrono::seconds(20));
        auto before = store->read_app_settings();
        auto renewed = run(runtime, session->ensure_fresh_token(120));
        ASSERT_FALSE(renewed) << c.message_start;
        EXPECT_EQ(renewed.error().kind(), c.kind);
        EXPECT_TRUE(renewed.error().message().starts_with(c.message_start)) << renewed.error().message();
        EXPECT_EQ(store->read_app_settings(), before);
    }

    config::AppSettings no_refresh = signed_in(-10);
    // A refresh token of nothing but blanks counts as missing, so the renewal fails before any
    // request is sent.
    no_refresh.refresh_token = "   ";
    start([](CloudRequest const&) { return json_answer(200, {}); }, no_refresh);
    auto missing = run(runtime, session->ensure_fresh_token(120));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "缺少 refresh_token，无法刷新登录状态");
    EXPECT_EQ(cloud->requests().size(), 0u);
}

// The service has rotated the refresh token by the time the save meets a newer revision, so
// dropping the new pair would leave a used token behind. The renewal must store it on top of the
// other writer's record and keep both changes.
TEST_F(CloudSessionTest, ARenewalThatLosesTheRevisionCheckKeepsTheNewTokens)
{
    // The handler needs the store, which exists only after start has returned. It reads this
    // variable when a request arrives, and the first request is sent after the assignment below.
    std::shared_ptr<config::SettingsStore> shared;
    start(
        [&](CloudRequest const&) {
            // Another writer saves while the renewal is under way.
            auto record = shared->read_app_settings();
            record.locale = "en-US";
            EXPECT_TRUE(run(runtime, shared->persist_app_settings(std::move(record))));
            return json_answer(200, session_answer("u-1", 3600, "rotated"));
        },
        signed_in(-10));
    shared = store;
    ASSERT_TRUE(run(runtime, session->ensure_fresh_token(120)));
    auto after = store->read_app_settings();
    EXPECT_EQ(after.refresh_token, "rotated");
    EXPECT_EQ(after.locale, "en-US");
    // The renewal does not wait for the credential store; its write follows.
    EXPECT_TRUE(testing::eventually([&] { return credential("refresh_token") == "rotated"; }));
}

// Uses the same conflict as the test before, but the other writer has removed the session. Here
// the new pair must be dropped, since storing it would undo the sign-out.
TEST_F(CloudSessionTest, ARenewalAnsweredAfterASignOutDoesNotSignBackIn)
{
    std::shared_ptr<config::SettingsStore> shared;
    start(
        [&](CloudRequest const&) {
            // The user signs out while the renewal is under way.
            auto record = shared->read_app_settings();
            record.device_token.reset();
            record.refresh_token.reset();
            record.access_token_expires_at.reset();
            record.user_id.reset();
            EXPECT_TRUE(run(runtime, shared->persist_app_settings(std::move(record))));
            return json_answer(200, session_answer("u-1", 3600, "rotated"));
        },
        signed_in(-10));
    shared = store;
    // Discarding the answer is not an error: the call succeeds although no session is left.
    ASSERT_TRUE(run(runtime, session->ensure_fresh_token(120)));
    auto after = store->read_app_settings();
    EXPECT_FALSE(after.device_token);
    EXPECT_FALSE(after.refresh_token);
    EXPECT_FALSE(after.user_id);
}

// The stored token has an hour left, so its expiry gives no reason to renew. Only the 401 does, as
// when the service withdraws a token early.
TEST_F(CloudSessionTest, AnUnauthorizedAnswerIsFollowedByOneRenewalAndOneRetry)
{
    std::string fresh_token;
    start(
        [&](CloudRequest const& request) {
            if (request.target == "/auth/refresh") {
                auto answer = session_answer("u-1", 7200, "refresh-2");
                // Remembered so that the handler accepts this token and no other. The retry
                // succeeds only if it carries the renewed token and not the one that was refused.
                fresh_token = answer["tokens"]["access_token"];
                return json_answer(200, answer);
            }
            if (request.header("authorization") == "Bearer " + fresh_token)
                return json_answer(200, {{"id", "u-1"}});
            return json_answer(401, {{"detail", "expired"}});
        },
        signed_in(3600));
    auto answered = run(runtime, session->authorized_request("GET", cloud->base() + "/me", std::nullopt));
    ASSERT_TRUE(answered) << answered.error().error.message();
    EXPECT_EQ((*answered)["id"], "u-1");
    // One refused request and one retry.
    EXPECT_EQ(cloud->count("/me"), 2u);
    EXPECT_EQ(cloud->count("/auth/refresh"), 1u);

    // A renewal that is itself refused leaves the first refusal as the answer; one retry only.
    cloud->set_handler([](CloudRequest const& request) {
        if (request.target == "/auth/refresh")
            return json_answer(401, {{"detail", "refresh_token_revoked"}});
        return json_answer(401, {{"detail", "expired"}});
    });
    auto refused = run(runtime, session->authorized_request("GET", cloud->base() + "/me", std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 401);
    // Counts run on from the first part: one more request makes 3, so no retry followed the failed
    // renewal, and one more renewal makes 2.
    EXPECT_EQ(cloud->count("/me"), 3u);
    EXPECT_EQ(cloud->count("/auth/refresh"), 2u);
}

// A browser that follows the authorization address: it calls the loopback listener the way
// browsers do (a stray favicon, a stale tab with another state), then with the real callback.
class BrowserDouble final : public platform::Opener {
public:
    // The function turns the address the sign-in wants opened into the list of addresses to visit,
    // in order. It is called when the address is opened, so it can use values that become known
    // during the sign-in.
    explicit BrowserDouble(std::function<std::vector<std::string>(std::string const&)> visits) : visits_(std::move(visits)) {}
    ~BrowserDouble() override
    {
        // The thread uses the members of this object, and destroying a std::thread that is still
        // joinable ends the program.
        if (browsing_.joinable())
            browsing_.join();
    }
    Result<void> open_path(std::filesystem::path const&) override { return {}; }
    Result<void> open_url(std::string_view url) override
    {
        // Runs on the caller's thread, before the visits begin.
        auto targets = visits_(std::string(url));
        // The visits need their own thread because open_url must return before the sign-in can go
        // on to deal with them. A second open_url needs the first thread joined, since assigning
        // to a joinable std::thread ends the program.
        browsing_ = std::thread([this, targets] {
            for (auto const& target : targets) {
                http::Request request;
                request.url = target;
                request.total_timeout = std::chrono::milliseconds(2000);
                auto answer = http::send(request);
                std::lock_guard lock(mutex_);
                // A visit that got no answer is noted as -1, so the list keeps one entry per
                // visit.
                statuses_.push_back(answer ? answer->status : -1);
            }
        });
        return {};
    }
    std::vector<long> statuses()
    {
        // Waits for the visits to finish, so the list is complete. The real callback's status may
        // be noted after the sign-in has already returned.
        if (browsing_.joinable())
            browsing_.join();
        std::lock_guard lock(mutex_);
        return statuses_;
    }

private:
    std::function<std::vector<std::string>(std::string const&)> visits_;
    std::thread browsing_;
    std::mutex mutex_;
    std::vector<long> statuses_;
};

// Returns the raw value after the first "key=" in the target, or an empty string if there is none.
// In "/cb?code=c-1&state=st-1" the key "code" is found at 4, its value starts at 9 and the next
// "&" is at 12, which gives "c-1". For the last value find returns npos, and substr then stops at
// the end of the text.
std::string query_value(std::string const& target, std::string const& key)
{
    auto at = target.find(key + "=");
    if (at == std::string::npos)
        return {};
    auto start = at + key.size() + 1;
    return target.substr(start, target.find('&', start) - start);
}

// Undoes percent-encoding: for "%3A" the digits 3A are read as hexadecimal 58, the character ":".
// A "+" is left alone, and a "%" with fewer than two characters after it is copied as it stands.
std::string decode(std::string text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            // Skips the two digits; the loop's own step passes the "%".
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Runs the whole sign-in: start request, browser, callback, exchange. The two unrelated visits
// come before the real one, so the listener has to answer them and keep waiting.
TEST_F(CloudSessionTest, GoogleSignInCompletesThroughTheLoopbackCallback)
{
    std::string redirect_uri;
    std::string challenge;
    start([&](CloudRequest const& request) {
        if (request.target.starts_with("/auth/google/start")) {
            // The session chooses the callback address with its port, so the test learns it from
            // the start request. The unknown key "extra" in the answer must not disturb the
            // sign-in.
            redirect_uri = decode(query_value(request.target, "redirect_uri"));
            challenge = query_value(request.target, "code_challenge");
            return json_answer(200, {{"authorization_url", "https://accounts.example/o?x=1"}, {"state", "st-1"}, {"extra", 1}});
        }
        return json_answer(200, session_answer("g-1", 3600));
    });
    BrowserDouble browser([&](std::string const& url) {
        EXPECT_EQ(url, "https://accounts.example/o?x=1");
        // Cuts off the path, which leaves scheme, host and port for the favicon request.
        auto origin = redirect_uri.substr(0, redirect_uri.find("/oauth/google"));
        return std::vector<std::string>{origin + "/favicon.ico", redirect_uri + "?code=c-0&state=stale",
                                        redirect_uri + "?code=c-1&state=st-1"};
    });
    auto outcome = run(runtime, session->google_login(browser));
    ASSERT_TRUE(outcome);
    EXPECT_EQ((*outcome)["user_id"], "g-1");
    // An unknown path gets 404, the callback path with the wrong state gets 400, and the matching
    // callback gets 200.
    EXPECT_EQ(browser.statuses(), (std::vector<long>{404, 400, 200}));
    EXPECT_TRUE(redirect_uri.starts_with("http://127.0.0.1:"));

    auto exchange = cloud->requests().back();
    EXPECT_EQ(exchange.target, "/auth/google/exchange");
    auto body = exchange.json();
    EXPECT_EQ(body["code"], "c-1");
    EXPECT_EQ(body["state"], "st-1");
    // The exchange must repeat the callback address of the start request, port included.
    EXPECT_EQ(body["redirect_uri"], redirect_uri);
    // The verifier appears in the exchange, while the start request carried only the challenge
    // derived from it. Deriving it again ties the two requests to the same sign-in.
    EXPECT_EQ(*pkce_challenge(body["code_verifier"].get<std::string>()), challenge);
    EXPECT_EQ(store->read_app_settings().user_id, "g-1");
    // Only the exchange is recorded.
    EXPECT_EQ(reporter->recent_api_results().size(), 1u);
}

// Covers the endings without a session. A decline is a successful call with a null result, while a
// time-out and a bad start are errors with codes of their own.
TEST_F(CloudSessionTest, GoogleSignInEndsOnDeclineTimeOutAndBadStart)
{
    std::string redirect_uri;
    start([&](CloudRequest const& request) {
        redirect_uri = decode(query_value(request.target, "redirect_uri"));
        return json_answer(200, {{"authorization_url", "https://a/"}, {"state", "s"}});
    });
    // The decline carries the right state, as a real callback does, so it ends the wait at once.
    BrowserDouble decline([&](std::string const&) {
        return std::vector<std::string>{redirect_uri + "?error=access_denied&state=s"};
    });
    auto declined = run(runtime, session->google_login(decline));
    ASSERT_TRUE(declined);
    EXPECT_TRUE(declined->is_null());

    // Opens the address but visits nothing, so the sign-in waits out the fixture's 3 s.
    BrowserDouble idle([](std::string const&) { return std::vector<std::string>{}; });
    auto timed_out = run(runtime, session->google_login(idle));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().code, DesktopErrorCode::Net2002);

    cloud->set_handler([](CloudRequest const&) { return json_answer(200, json::object()); });
    // An answer without an authorization address must end the sign-in before anything is opened.
    // The idle browser still holds its first thread, so opening an address again would end the
    // program.
    auto bad_start = run(runtime, session->google_login(idle));
    ASSERT_FALSE(bad_start);
    EXPECT_EQ(bad_start.error().code, DesktopErrorCode::Cloud2102);
    // An error status on the start request has a code different from that of an unusable answer
    // with status 200.
    cloud->set_handler([](CloudRequest const&) { return json_answer(503, json::object()); });
    auto unavailable = run(runtime, session->google_login(idle));
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().code, DesktopErrorCode::Cloud2101);
}


// A local process at the callback port, speaking raw TCP: it runs its script once the browser
// would open, given the listener's port.
class LocalAttacker final : public platform::Opener {
public:
    explicit LocalAttacker(std::function<void(std::uint16_t)> script) : script_(std::move(script)) {}
    ~LocalAttacker() override
    {
        if (thread_.joinable())
            thread_.join();
    }
    // Must be called before open_url, whose thread reads the port. The fixture below does so while
    // the start request is being answered.
    void set_port(std::uint16_t port) { port_ = port; }
    // Waits until the script has run to its end.
    void join()
    {
        // Call this before reading what the script has written; the join makes its results visible
        // to the test's thread.
        if (thread_.joinable())
            thread_.join();
    }
    Result<void> open_path(std::filesystem::path const&) override { return {}; }
    Result<void> open_url(std::string_view) override
    {
        // The script waits for answers that the listener gives while the sign-in is running, so it
        // cannot run inside this call.
        thread_ = std::thread([this] { script_(port_); });
        return {};
    }

private:
    std::function<void(std::uint16_t)> script_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Returns a blocking socket to the listener on loopback. The caller has to close it, either
// directly or by passing it to answer_of.
int connect_to(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Without Nagle's delay each piece goes out when it is written, which the test with the split
    // callback relies on.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// With MSG_NOSIGNAL, writing to a connection the listener has already closed gives an error, which
// is ignored here, and not a SIGPIPE that would end the test program.
void send_text(int fd, std::string const& text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Reads until the other side closes, then closes the socket, so the descriptor must not be used
// afterwards. The result is empty if nothing was received.
std::string answer_of(int fd)
{
    // The 2 s apply to each recv, not to the whole answer.
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string answer;
    char buffer[4096];
    while (true) {
        auto got = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the other side has closed; a negative result is a time-out or an error. What
        // has arrived by then is still returned.
        if (got <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer;
}

// Builds the request head by hand, so that tests can send combinations an HTTP client would not.
// Any extra text must be whole header lines that each end in "\r\n". "Connection: close" asks the
// listener to close after its answer, which is where answer_of stops reading.
std::string callback_request(std::string const& method, std::string const& target, std::string const& host,
                             std::string const& extra = "")
{
    return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
}

// Runs the Google sign-in against a script that speaks raw TCP to the listener. The tests tell
// which callback was taken by the code that reaches the exchange: "c-1" is the real one.
class GoogleCallbackAttack : public CloudSessionTest {
protected:
    // Runs the sign-in with the attacker as the browser; the code the exchange carried.
    std::optional<std::string> sign_in(LocalAttacker& attacker)
    {
        start([&](CloudRequest const& request) {
            if (request.target.starts_with("/auth/google/start")) {
                auto redirect_uri = decode(query_value(request.target, "redirect_uri"));
                auto port = redirect_uri.substr(std::string("http://127.0.0.1:").size());
                auto number = static_cast<std::uint16_t>(std::stoi(port.substr(0, port.find('/'))));
                attacker.set_port(number);
                // The start answer has not been sent yet, but the listener's port is already known
                // here.
                if (before_start_answer)
                    before_start_answer(number);
                return json_answer(200, {{"authorization_url", "https://accounts.example/o"}, {"state", "st-1"}});
            }
            return json_answer(200, session_answer("g-1", 3600));
        });
        auto started = std::chrono::steady_clock::now();
        auto outcome = run(runtime, session->google_login(attacker));
        // Covers the whole sign-in from the start request to the stored session, not only the wait
        // for the callback.
        elapsed = std::chrono::steady_clock::now() - started;
        // The script may still be reading its last answer when the sign-in returns, and the tests
        // look at its variables after this method.
        attacker.join();
        if (!outcome)
            return std::nullopt;
        // After a completed sign-in the last request the cloud received is the exchange.
        return cloud->requests().back().json()["code"].get<std::string>();
    }

    std::chrono::steady_clock::duration elapsed{};
    // Runs while the flow still waits for the start answer (the state is not known yet).
    std::function<void(std::uint16_t)> before_start_answer;
};

TEST_F(GoogleCallbackAttack, AResetConnectionDoesNotEndTheSignIn)
{
    std::string answer;
    LocalAttacker attacker([&](std::uint16_t port) {
        int reset = connect_to(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // accepted and being read
        // Lingering for zero seconds makes close send a reset in place of the normal end of a
        // connection, so the listener's read fails with an error.
        linger abort{1, 0};
        ::setsockopt(reset, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(reset);
        // Leaves the listener time to meet the reset before the real callback arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int real = connect_to(port);
        send_text(real, callback_request("GET", "/oauth/google?code=c-1&state=st-1", "127.0.0.1:" + std::to_string(port)));
        answer = answer_of(real);
    });
    EXPECT_EQ(sign_in(attacker), "c-1");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
}

// The fixture lets an idle connection hold 300 ms and the whole wait 3 s: served one at a time,
// eighteen idle connections would use it all up.
TEST_F(GoogleCallbackAttack, IdleConnectionsDoNotDelayTheCallback)
{
    std::vector<int> idle;
    std::string answer;
    LocalAttacker attacker([&](std::uint16_t port) {
        // Served in turn, these would take 18 times 300 ms, 5.4 s, which is more than the 3 s the
        // sign-in waits.
        for (int i = 0; i < 18; ++i)
            idle.push_back(connect_to(port));
        int real = connect_to(port);
        send_text(real, callback_request("GET", "/oauth/google?code=c-1&state=st-1", "127.0.0.1:" + std::to_string(port)));
        answer = answer_of(real);
    });
    EXPECT_EQ(sign_in(attacker), "c-1");
    // Being signed in is not enough: the limit is half of the callback wait, so a callback held up
    // behind a few idle connections shows as well.
    EXPECT_LT(elapsed, tarvex::test::time_net(std::chrono::milliseconds(1500)));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    // Closed only now, so the connections stay open and silent for the whole sign-in.
    for (int fd : idle)
        ::close(fd);
}

// No request at the callback port needs a body: one that announces a body and sends only its
// head is answered all the same, the callback itself too.
TEST_F(GoogleCallbackAttack, EveryRequestIsAnsweredFromItsHeadItsBodyUnread)
{
    std::string stray;
    std::string answer;
    LocalAttacker attacker([&](std::uint16_t port) {
        auto const local = "127.0.0.1:" + std::to_string(port);
        // Announces 500,000 bytes of which none are sent. A listener that waited for them would
        // not answer before its read limit.
        auto const announced = std::string("Content-Length: 500000\r\n");
        int other = connect_to(port);
        send_text(other, callback_request("POST", "/favicon.ico", local, announced));
        stray = answer_of(other);
        int real = connect_to(port);
        send_text(real, callback_request("GET", "/oauth/google?code=c-1&state=st-1", local, announced));
        answer = answer_of(real);
    });
    EXPECT_EQ(sign_in(attacker), "c-1");
    EXPECT_TRUE(stray.starts_with("HTTP/1.1 404")) << stray;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
}

// Chunked bodies whose framing passes every bound are answered from their head, none of them
// read, and the callback after them still signs in.
TEST_F(GoogleCallbackAttack, ChunkedFloodsAreAnsweredFromTheirHeadAndTheCallbackStillCounts)
{
    std::vector<std::string> floods;
    std::string answer;
    LocalAttacker attacker([&](std::uint16_t port) {
        auto const local = "127.0.0.1:" + std::to_string(port);
        // The path and the state are right, so it is the method that keeps these requests from
        // counting. If one did count, the exchange would carry "c-evil".
        auto const head = "POST /oauth/google?code=c-evil&state=st-1 HTTP/1.1\r\nHost: " + local +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n";
        // All at once: each is drained for the read limit after its answer, and the wait is short.
        std::vector<std::future<tarvex::testing::LoopbackExchange>> sent;
        for (auto const& flood : tarvex::testing::chunked_floods(64 << 10))
            sent.push_back(std::async(std::launch::async, [port, bytes = head + flood.body] {
                return tarvex::testing::exchange_on_loopback(port, bytes, std::chrono::seconds(10));
            }));
        // Collects every reply before the real callback is sent, since that callback ends the
        // sign-in and with it the wait for connections.
        for (auto& reply : sent)
            floods.push_back(reply.get().reply);
        int real = connect_to(port);
        send_text(real, callback_request("GET", "/oauth/google?code=c-1&state=st-1", local));
        answer = answer_of(real);
    });
    EXPECT_EQ(sign_in(attacker), "c-1");
    for (auto const& reply : floods)
        EXPECT_EQ(tarvex::testing::reply_status(reply), 404u) << reply.substr(0, 200);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
}

// All four requests carry the valid state, so each must be turned away for its host, its method or
// its path. The real callback comes last and must still be accepted.
TEST_F(GoogleCallbackAttack, OnlyAGetOfTheCallbackPathWithALoopbackHostCounts)
{
    std::vector<std::string> refused;
    LocalAttacker attacker([&](std::uint16_t port) {
        auto local = "127.0.0.1:" + std::to_string(port);
        auto query = std::string("?code=c-evil&state=st-1");
        // The first request is a correct callback apart from its foreign Host and gets 403. The
        // others name the loopback host but have the wrong method, the wrong path or both, and get
        // 404.
        for (auto const& text : {
                 callback_request("GET", "/oauth/google" + query, "evil.example", "Origin: https://evil.example\r\n"),
                 callback_request("POST", "/favicon.ico" + query, local, "Content-Length: 0\r\n"),
                 callback_request("POST", "/oauth/google" + query, local, "Content-Length: 0\r\n"),
                 callback_request("GET", "/favicon.ico" + query, local),
             }) {
            int fd = connect_to(port);
            send_text(fd, text);
            refused.push_back(answer_of(fd));
        }
        int real = connect_to(port);
        send_text(real, callback_request("GET", "/oauth/google?code=c-1&state=st-1", local));
        (void)answer_of(real);
    });
    EXPECT_EQ(sign_in(attacker), "c-1");
    // Checked with ASSERT because the lines below index into the list.
    ASSERT_EQ(refused.size(), 4u);
    EXPECT_TRUE(refused[0].starts_with("HTTP/1.1 403")) << refused[0];
    for (std::size_t i = 1; i < refused.size(); ++i)
        EXPECT_TRUE(refused[i].starts_with("HTTP/1.1 404")) << refused[i];
}

TEST_F(GoogleCallbackAttack, ACallbackBeforeTheStateIsKnownDoesNotCount)
{
    std::string early;
    // The listener must already answer while the sign-in is waiting for its start answer, because
    // this runs inside the cloud's handler and blocks that answer until the early reply is in.
    before_start_answer = [&](std::uint16_t port) {
        int fd = connect_to(port);
        // The state is left empty on purpose: compared with a state that is not yet set, it would
        // look like a match.
        send_text(fd, callback_request("GET", "/oauth/google?code=c-early&state=", "127.0.0.1:" + std::to_string(port)));
        early = answer_of(fd);
    };
    LocalAttacker attacker([&](std::uint16_t port) {
        int real = connect_to(port);
        send_text(real, callback_request("GET", "/oauth/google?code=c-1&state=st-1", "127.0.0.1:" + std::to_string(port)));
        (void)answer_of(real);
    });
    EXPECT_EQ(sign_in(attacker), "c-1");
    EXPECT_TRUE(early.starts_with("HTTP/1.1 400")) << early;
}

TEST_F(GoogleCallbackAttack, ACallbackSplitAcrossTwoSegmentsIsReadWhole)
{
    std::string answer;
    LocalAttacker attacker([&](std::uint16_t port) {
        int fd = connect_to(port);
        // The cut falls inside the name "state", so the first piece alone has neither a state nor
        // a complete request line.
        send_text(fd, "GET /oauth/google?code=c-1&st");
        // Long enough for the pieces to arrive separately, and well below the 300 ms read limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        send_text(fd, "ate=st-1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
        answer = answer_of(fd);
    });
    EXPECT_EQ(sign_in(attacker), "c-1");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
}

} // namespace
} // namespace tarvex::auth

namespace tarvex::auth {
namespace {

// The exit handling waits for a renewal whose request is out: the service has already rotated
// the refresh token, so the answer must be stored before storage closes. Nothing new starts
// afterwards, and a renewal that outlasts the limit does not hold the exit longer.
TEST_F(CloudSessionTest, ExitWaitsForTheRenewalUnderWayToBeStoredWithinItsLimit)
{
    struct Case {
        char const* name;
        std::chrono::milliseconds answer_delay;
        std::chrono::milliseconds limit;
        bool stored;
    };
    // The first answer comes after 700 ms of an allowed 5 s. The second needs 1400 ms against a
    // limit of 200 ms, yet stays below the 1500 ms request time-out, so it is the exit limit that
    // is tested.
    for (auto const& c : {Case{"answered within the limit", std::chrono::milliseconds(700), std::chrono::seconds(5), true},
                          Case{"answered too late", std::chrono::milliseconds(1400), std::chrono::milliseconds(200), false}}) {
        SCOPED_TRACE(c.name);
        std::promise<void> renewal_sent;
        auto sent_future = renewal_sent.get_future();
        // A promise can be set only once and throws the second time, so only the first renewal
        // request sets it.
        std::atomic<bool> first{true};
        start(
            [&](CloudRequest const& request) -> CloudAnswer {
                if (request.target != "/auth/refresh")
                    return json_answer(404, json::object());
                if (first.exchange(false))
                    renewal_sent.set_value();
                auto answer = json_answer(200, session_answer("u-1", 3600, "refresh-rotated"));
                answer.delay = c.answer_delay;
                return answer;
            },
            signed_in(30));
        auto renewing = boost::asio::co_spawn(runtime.io(), session->ensure_fresh_token(call_refresh_margin_seconds),
                                              boost::asio::use_future);
        // Waits until the request has reached the cloud. Draining earlier could find no renewal
        // under way and return at once.
        ASSERT_EQ(sent_future.wait_for(tarvex::test::time_net(std::chrono::seconds(5))), std::future_status::ready);

        auto started = std::chrono::steady_clock::now();
        // The result tells whether the renewal finished within the limit.
        EXPECT_EQ(session->drain_for_exit(c.limit), c.stored);
        auto waited = std::chrono::steady_clock::now() - started;
        if (c.stored) {
            EXPECT_EQ(store->read_app_settings().refresh_token, "refresh-rotated");
        } else {
            // The bound is 200 + 500 = 700 ms, half of the answer's delay, so a drain that waited
            // for the answer would fail here.
            EXPECT_LT(waited, c.limit + std::chrono::milliseconds(500));
        }
        (void)renewing.get();

        // Once the exit handling ran, no renewal request goes out.
        auto expiring = store->read_app_settings();
        // Makes the token due again, so that a session still willing to renew would send a
        // request.
        expiring.access_token_expires_at = now_seconds() + 10;
        ASSERT_TRUE(run(runtime, store->persist_app_settings(expiring)));
        // The call fails instead of going on with the token that is about to expire.
        EXPECT_FALSE(run(runtime, session->ensure_fresh_token(call_refresh_margin_seconds)));
        EXPECT_EQ(cloud->count("/auth/refresh"), 1u);
        // The cloud's handler refers to variables of this loop pass, so the cloud must be gone
        // before they are. The session goes first because it is what sends requests to the cloud.
        session.reset();
        cloud.reset();
    }
}

} // namespace
} // namespace tarvex::auth
