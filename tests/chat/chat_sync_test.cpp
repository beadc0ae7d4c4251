// The cloud chat sync against a local stand-in for the cloud: the records' reader and writers,
// the push with its watermark (an assistant message filled in later is pushed again), the pull,
// token renewal before a call and after a refusal, time-outs and broken answers, and the four
// commands through the dispatcher.

#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "auth/cloud_session.hpp"
#include "support/fake_cloud.hpp"
#include "chat/chat_fixture.hpp"
#include "chat/chat_sync.hpp"
#include "chat/commands/chat_sync_commands.hpp"
#include "support/capture_log.hpp"
#include "support/time_net.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

// ---- Records ---------------------------------------------------------------------------------

TEST(ChatSyncRecords, SnapshotReaderAcceptsAndRejects)
{
    // `accepted` tells only whether the reader returned a value. Which fault gets reported is
    // checked in the tests below, so a case here may break for a single reason without naming it.
    struct Case {
        char const* text;
        bool accepted;
    };
    // Both lists must be present, be arrays and occur once, in either order, with nothing but
    // whitespace around the object. Known keys are strict about type and repetition; a null is
    // refused where a string is required.
    Case const cases[] = {
        {R"({"sessions":[],"messages":[]})", true},
        {" \t\r\n{\"messages\":[],\"sessions\":[]} \n", true},
        {R"({"sessions":[]})", false},
        {R"({"sessions":null,"messages":[]})", false},
        {R"({"sessions":{},"messages":[]})", false},
        {R"({"sessions":[],"messages":[]} x)", false},
        {R"({"sessions":[],"messages":[]})"
         R"({})",
         false},
        {R"({"sessions":[],"messages":[],"sessions":[]})", false},
        {R"({"sessions":[{"id":"s","created_at":"c"}],"messages":[]})", false}, // no updated_at
        {R"({"sessions":[{"id":"s","created_at":"c","updated_at":"u","id":"t"}],"messages":[]})", false},
        {R"({"sessions":[{"id":"s","created_at":"c","updated_at":null}],"messages":[]})", false},
        {R"({"sessions":[{"id":"s","created_at":"c","updated_at":"u","title":5}],"messages":[]})", false},
        {R"({"sessions":[],"messages":[{"id":"m","session_id":"s","role":"user","created_at":"c"}]})", false},
        {R"({"sessions":[],"messages":[{"id":"m","session_id":"s","role":"user","content":"x","created_at":"c","feedback":1}]})",
         false},
        // Unknown keys are skipped whatever they hold, also when repeated.
        {R"({"extra":{"a":[1]},"sessions":[{"id":"s","created_at":"c","updated_at":"u","x":[{}],"x":1}],"messages":[]})",
         true},
        {"[]", false},
        {"", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(chat::parse_remote_snapshot(c.text).has_value(), c.accepted) << c.text;
}

TEST(ChatSyncRecords, SnapshotReaderRefusesDeepNestingAndNamesRepeatedRecordKeys)
{
    // Puts `tool_calls` into the text verbatim, so the caller must pass a piece of JSON and not a
    // string to be quoted.
    auto message = [](std::string const& tool_calls) {
        return R"({"sessions":[],"messages":[{"id":"m","session_id":"s","role":"user","content":"x","created_at":"c",)"
               R"("tool_calls":)" + tool_calls + "}]}";
    };
    // The snapshot object, the list and the record take three levels.
    EXPECT_TRUE(chat::parse_remote_snapshot(message(std::string(125, '[') + std::string(125, ']'))));
    // The accepted text above reaches 3 + 125 = 128 levels, exactly the limit. This one reaches
    // 100003 and must come back as an ordinary error, without a recursion that could exhaust the
    // stack.
    auto deep = chat::parse_remote_snapshot(message(std::string(100000, '[') + std::string(100000, ']')));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "snapshot arrays and objects nested deeper than 128 levels");

    // The text repeats two keys: `a` inside the generic `tool_calls` value, then `role` in the
    // record itself. The error names `role`, so a repeat inside a generic value is no fault, while
    // one among the record's own keys is.
    auto repeated = chat::parse_remote_snapshot(
        R"({"sessions":[],"messages":[{"id":"m","session_id":"s","role":"user","content":"x","created_at":"c",)"
        R"("tool_calls":{"a":1,"a":2},"role":"assistant"}]})");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().message(), "duplicate field `role`");
}

TEST(ChatSyncRecords, TheFirstFaultInFieldOrderIsNamedWithItsRecord)
{
    // `sessions` is the raw text of the list. The loop puts it after an empty `messages` list, so
    // the fault can only come from the session records.
    struct Case {
        char const* sessions;
        char const* error;
    };
    // The second record has a wrong `title` and also lacks both times, yet `title` is named: the
    // check follows the order id, title, created_at, updated_at. The first record shows the same
    // from the other side, as the missing `id` wins over the bad `title`. In the last case a good
    // record comes first, so one bad entry fails the whole list.
    Case const cases[] = {
        {R"([{"title":5}])", "CloudChatSession: missing field `id`"},
        {R"([{"id":"s","title":5}])", "CloudChatSession: field `title` is not a string"},
        {R"([{"id":"s","created_at":"c","updated_at":null}])", "CloudChatSession: field `updated_at` is not a string"},
        {R"([{"id":"s","created_at":"c","updated_at":"u"},7])", "CloudChatSession: not an object"},
    };
    for (auto const& c : cases) {
        auto read = chat::parse_remote_snapshot(std::string(R"({"messages":[],"sessions":)") + c.sessions + "}");
        ASSERT_FALSE(read) << c.sessions;
        EXPECT_EQ(read.error().message(), c.error) << c.sessions;
    }
}

TEST(ChatSyncRecords, WritersGiveEveryKeyInOrderWithGenericValuesSorted)
{
    // The input leaves out several optional keys, gives others as null, and adds a key the records
    // do not know. It also has `tool_calls` keys out of order on two levels, to show that sorting
    // goes all the way down.
    auto read = chat::parse_remote_snapshot(
        R"({"sessions":[{"id":"s1","created_at":"c","updated_at":"u","title":null}],)"
        R"("messages":[{"id":"m1","session_id":"s1","role":"assistant","content":"hi \"you\"\n","created_at":"c",)"
        R"("tool_calls":{"b":1,"a":{"d":2,"c":3}},"content_blocks":null,"unknown":true}]})");
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->sessions.size(), 1u);
    EXPECT_FALSE(read->sessions[0].title);
    // The exact text is compared because key order is part of the result. An optional field that
    // was absent and one that was null are written alike, as null.
    EXPECT_EQ(chat::write_compact(chat::to_json(read->sessions[0])),
              R"({"id":"s1","title":null,"created_at":"c","updated_at":"u","archived_at":null,"pinned_at":null,)"
              R"("source":null,"client_updated_at":null,"preview":null})");
    EXPECT_EQ(chat::write_compact(chat::to_json(read->messages[0])),
              R"({"id":"m1","session_id":"s1","role":"assistant","content":"hi \"you\"\n","created_at":"c",)"
              R"("client_created_at":null,"tool_calls":{"a":{"c":3,"d":2},"b":1},"content_blocks":null,"feedback":null})");
}

TEST(ChatSyncRecords, SessionPathsStatusTextsAndUnauthorizedTest)
{
    // The id must stay one path segment. Letters, digits and `-_~.` pass unchanged, while `/`,
    // `?`, `#` and a space are percent-encoded, since they would otherwise split or end the path.
    EXPECT_EQ(chat::chat_sync_session_path("abc-1_~.x"), "/v1/chat-sync/sessions/abc-1_~.x");
    EXPECT_EQ(chat::chat_sync_session_path("a/b?c#d e"), "/v1/chat-sync/sessions/a%2Fb%3Fc%23d%20e");
    // A dot inside a longer id stays as it is, but an id that is just `..` gets its dots encoded,
    // because a plain `..` segment means the parent path. An empty id has no path at all.
    EXPECT_EQ(chat::chat_sync_session_path(".."), "/v1/chat-sync/sessions/%2E%2E");
    EXPECT_EQ(chat::chat_sync_session_path(""), std::nullopt);

    EXPECT_EQ(chat::status_failure_text("cloud session update failed: ", 404), "cloud session update failed: 404 Not Found");
    EXPECT_EQ(chat::status_failure_text("chat sync push failed: ", 500),
              "chat sync push failed: 500 Internal Server Error");
    // A code without a known reason phrase still gives a full text, with a placeholder where the
    // phrase would be.
    EXPECT_EQ(chat::status_failure_text("x: ", 432), "x: 432 <unknown status code>");

    // The test works on the failure text and ignores letter case. The last two texts contain the
    // digits 401 inside a port (40123) and a byte count (4010), which must not be taken for a
    // refused login.
    EXPECT_TRUE(chat::is_unauthorized_failure("chat sync push failed: 401 Unauthorized"));
    EXPECT_TRUE(chat::is_unauthorized_failure("server said UnAuthorized"));
    EXPECT_FALSE(chat::is_unauthorized_failure("chat sync push failed: 403 Forbidden"));
    EXPECT_FALSE(chat::is_unauthorized_failure("Couldn't connect to server 127.0.0.1:40123"));
    EXPECT_FALSE(chat::is_unauthorized_failure("received 4010 bytes of 9000"));
}

TEST(ChatSyncRecords, CredentialsTrimTheTokenAndStripSlashes)
{
    config::AppSettings settings;
    // A URL alone gives no credentials; a token that is not blank is needed too.
    settings.tarvex_proxy_url = "http://cloud///";
    EXPECT_FALSE(chat::read_chat_sync_credentials(settings));
    // U+3000 is the ideographic space, so trimming has to know Unicode whitespace and not just the
    // ASCII kind for this token to count as blank.
    settings.device_token = " \u3000 ";
    EXPECT_FALSE(chat::read_chat_sync_credentials(settings));
    settings.device_token = " tok\n";
    auto credentials = chat::read_chat_sync_credentials(settings);
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->base_url, "http://cloud");
    EXPECT_EQ(credentials->access_token, "tok");

    // A blank owner falls back to the legacy key, but an owner with text keeps its outer spaces,
    // unlike the token. Trimming it would give a different owner from the one stored.
    settings.user_id = "  ";
    EXPECT_EQ(chat::chat_sync_owner_key(chat::read_chat_sync_owner(settings)), "__legacy__");
    settings.user_id = " u ";
    EXPECT_EQ(chat::read_chat_sync_owner(settings), " u ");
}

// ---- Against the local cloud -----------------------------------------------------------------

json empty_snapshot() { return {{"sessions", json::array()}, {"messages", json::array()}}; }

// Runs the sync against a FakeCloud on this machine. start() creates the cloud and writes its
// address and tokens into the store; sync() then runs the exchange directly, while call_sync()
// goes through the dispatcher as a command. What was sent is read back with requests_to(). A test
// calls start() first, because the cloud and the session do not exist before it.
class ChatSyncTest : public ChatTest {
protected:
    using Handler = std::function<std::optional<CloudAnswer>(CloudRequest const&)>;

    // The cloud answers pushes with 204 and pulls with `snapshot` unless the handler says more.
    // Calling it again replaces the cloud and the stored session; the cloud session stays.
    void start(Handler handler = nullptr, std::int64_t token_valid_for = 3600)
    {
        // A handler that returns nullopt leaves the request to the defaults below, so a test need
        // only spell out the answer it wants changed. Since `snapshot` is read at each request, a
        // test may set it after start(). A new cloud also begins with an empty request list, so
        // counts apply to the latest start() only.
        cloud = std::make_unique<FakeCloud>([this, handler](CloudRequest const& request) {
            if (handler)
                if (auto answer = handler(request))
                    return *answer;
            if (request.target == "/v1/chat-sync/push")
                return CloudAnswer{204, ""};
            if (request.target == "/v1/chat-sync/snapshot")
                return json_answer(200, snapshot);
            if (request.target == "/auth/refresh")
                return json_answer(200, session_answer("user-1", 7200, "refresh-2")); // a token unlike the first
            return json_answer(404, {{"detail", "not_found"}});
        });
        auto record = store->read_app_settings();
        // The extra slashes here and the whitespace around the token below are deliberate: each
        // test that talks to the cloud then also relies on the credentials being cleaned up before
        // use.
        record.tarvex_proxy_url = cloud->base() + "//";
        record.device_token = "  " + make_jwt({{"exp", now_seconds() + token_valid_for}, {"sub", "user-1"}}) + "\n";
        record.refresh_token = "refresh-1";
        // The expiry stands in the token's `exp` and in the settings, and the two are kept equal
        // so that it does not matter which of them is consulted.
        record.access_token_expires_at = now_seconds() + token_valid_for;
        record.auth_session_expires_at = now_seconds() + 86400;
        auto saved = run(runtime, store->persist_app_settings(std::move(record)));
        // An ASSERT in a helper leaves only the helper, not the test that called it. A failure
        // here is recorded, but the test body goes on.
        ASSERT_TRUE(saved);
        // A later start() keeps the session that the app state already holds. That session has to
        // pick up the new address and tokens from the store, which is why the settings are saved
        // before this point.
        if (session)
            return;
        auth::CloudSessionOptions session_options;
        // This limit belongs to the session object. The one for the sync calls is in `options`,
        // which tests shorten or extend without affecting this one.
        session_options.request_timeout = std::chrono::milliseconds(3000);
        session = std::make_shared<auth::CloudSession>(runtime, store, nullptr, session_options);
        ASSERT_TRUE(app->state().manage(session));
    }

    chat::ChatSyncSnapshot sync() { return run(runtime, chat::sync_chat_snapshot(*session, *engine, watermarks, options)); }

    // Turns the callback style of the dispatcher into a plain return value: the responder fulfils
    // a promise and this thread waits on its future. With no answer in time the test is marked as
    // failed and an empty answer is returned.
    Answer call_sync(std::string name, json args = json::object())
    {
        std::promise<shell::CallAnswer> answered;
        shell::Call call;
        call.name = std::move(name);
        call.args = std::move(args);
        call.respond = shell::Responder([&](shell::CallAnswer answer) { answered.set_value(std::move(answer)); });
        EXPECT_TRUE(sync_dispatcher.dispatch(call)) << call.name;
        // Taking the future after the dispatch is fine even if the answer has already come,
        // because the promise's shared state keeps the value.
        auto future = answered.get_future();
        if (future.wait_for(tarvex::test::time_net(std::chrono::seconds(30))) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        auto answer = future.get();
        // The body is parsed twice on purpose. nlohmann::json sorts object keys, which suits
        // comparisons by value; ordered_json keeps them as they were sent, which the tests of key
        // order need.
        return {answer.ok, json::parse(answer.body), nlohmann::ordered_json::parse(answer.body)};
    }

    // Matches the whole target and keeps the order of the cloud's list, so index 0 is the first
    // request to that target. The result is a copy and does not grow with later requests; ask
    // again after each sync.
    std::vector<CloudRequest> requests_to(std::string const& target) const
    {
        std::vector<CloudRequest> found;
        for (auto const& request : cloud->requests())
            if (request.target == target)
                found.push_back(request);
        return found;
    }

    // Goes through the credentials reader because start() stores the token with whitespace around
    // it, whereas the Authorization header carries it trimmed. Needs a token that is not blank in
    // the store.
    std::string stored_token() const { return chat::read_chat_sync_credentials(store->read_app_settings())->access_token; }

    // Sessions with a fixed layout: two of user-1 (one archived), one of someone else.
    void add_fixture_chats()
    {
        // Session times are relative to now and decide what counts as changed, with `s-new` the
        // latest of user-1. Message times are fixed, so the order of messages is the same on each
        // run.
        add_session("s-old", "user-1", "old", "active", "-2 hours");
        add_session("s-new", "user-1", std::nullopt, "active", "-1 hours");
        add_session("s-arch", "user-1", "archived", "archived", "-3 hours");
        add_session("s-other", "user-2", "not mine", "active", "-1 hours");
        add_message("m1", "s-old", "user", "first question", "2026-01-01 10:00:00");
        // The empty assistant message is the state of an answer still being produced; a later test
        // fills it in and expects it to be pushed again.
        add_message("m2", "s-old", "assistant", "", "2026-01-01 10:00:01");
        add_message("m3", "s-new", "user", "second", "2026-01-01 11:00:00");
        add_message("m-tool", "s-new", "tool", "tool output", "2026-01-01 11:00:01");
        add_message("m-arch", "s-arch", "user", "archived one", "2026-01-01 09:00:00");
        add_message("m-other", "s-other", "user", "theirs", "2026-01-01 12:00:00");
        exec("INSERT INTO chat_message_feedback (message_id, session_id, rating, created_at, updated_at) "
             "VALUES ('m2', 's-old', 'down', '2026-01-01 10:00:05', '2026-01-01 10:00:05')");
    }

    std::string sessions_fingerprint()
    {
        // In SQLite, joining text with a NULL gives NULL, and group_concat leaves NULLs out.
        // Without IFNULL a session with no title, such as `s-new`, would drop out of the
        // fingerprint and changes to it would go unseen. The ordered subqueries keep the text
        // comparable between two calls.
        return query_value("SELECT group_concat(id || ':' || IFNULL(title, '') || ':' || status || ':' || updated_at, ',') "
                           "FROM (SELECT * FROM chat_sessions ORDER BY id)")
            .dump() +
               query_value("SELECT group_concat(id || ':' || content, ',') FROM (SELECT * FROM chat_messages ORDER BY id)")
                   .dump();
    }

    // Declared before `cloud` and therefore destroyed after it, since the cloud's handler reads
    // this member when a snapshot is requested.
    json snapshot = empty_snapshot();
    std::unique_ptr<FakeCloud> cloud;
    std::shared_ptr<auth::CloudSession> session;
    // Lives as long as the test, so several sync() calls in one test build on each other and the
    // first has nothing remembered.
    chat::PushWatermarks watermarks;
    chat::ChatSyncOptions options{std::chrono::milliseconds(2000)};
    // Commands get what they need from `app`. The `watermarks` and `options` members above are not
    // handed over, so setting them affects sync() but not call_sync().
    dispatch::Dispatcher sync_dispatcher{dispatch::CommandTable::build(chat::commands::chat_sync_commands()).value(), app};
};

// Keeps the order of the list, so comparing the result checks order as well as content. An item
// without an `id` throws and fails the test.
std::vector<std::string> ids_of(json const& list)
{
    std::vector<std::string> ids;
    for (auto const& item : list)
        ids.push_back(item.at("id").get<std::string>());
    return ids;
}

TEST_F(ChatSyncTest, FirstPushSendsTheOwnersChatsThenPullsTheSnapshot)
{
    start();
    add_fixture_chats();
    snapshot["sessions"] = json::array({{{"id", "c1"}, {"created_at", "c"}, {"updated_at", "u"}, {"pinned_at", "p"}}});
    auto synced = sync();
    ASSERT_TRUE(synced.enabled);
    ASSERT_EQ(synced.sessions.size(), 1u);
    EXPECT_EQ(synced.sessions[0].pinned_at, "p");

    auto pushes = requests_to("/v1/chat-sync/push");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].method, "POST");
    EXPECT_EQ(pushes[0].header("authorization"), "Bearer " + stored_token());
    EXPECT_EQ(pushes[0].header("content-type"), "application/json");
    auto body = pushes[0].json();
    // Newest change first: one, two and three hours ago. The session of user-2 is left out
    // although it is as recent as `s-new`.
    EXPECT_EQ(ids_of(body.at("sessions")), (std::vector<std::string>{"s-new", "s-old", "s-arch"}));
    // Oldest first, across sessions. Three messages stay behind: `m-tool` for its role, `m-arch`
    // because its session is archived, and `m-other` because it belongs to user-2.
    EXPECT_EQ(ids_of(body.at("messages")), (std::vector<std::string>{"m1", "m2", "m3"}));

    auto const& archived = body.at("sessions")[2];
    // The time of the last change serves as the archive time, so both fields carry the same value.
    EXPECT_EQ(archived.at("archived_at"), archived.at("updated_at"));
    EXPECT_EQ(archived.at("source"), "desktop");
    EXPECT_EQ(archived.at("client_updated_at"), archived.at("updated_at"));
    // The preview comes from `m-arch`, so an archived session still shows its text even though the
    // message itself is not sent.
    EXPECT_EQ(archived.at("preview"), "archived one");
    auto const& fresh = body.at("sessions")[0];
    EXPECT_TRUE(fresh.at("archived_at").is_null());
    EXPECT_TRUE(fresh.at("title").is_null());
    EXPECT_TRUE(fresh.at("pinned_at").is_null());
    EXPECT_EQ(body.at("messages")[1].at("feedback"), "down");
    EXPECT_TRUE(body.at("messages")[0].at("feedback").is_null());
    EXPECT_EQ(body.at("messages")[0].at("client_created_at"), "2026-01-01 10:00:00");
    EXPECT_TRUE(body.at("messages")[0].at("tool_calls").is_null());

    auto pulls = requests_to("/v1/chat-sync/snapshot");
    ASSERT_EQ(pulls.size(), 1u);
    EXPECT_EQ(pulls[0].method, "GET");
    EXPECT_EQ(pulls[0].header("authorization"), "Bearer " + stored_token());
}

TEST_F(ChatSyncTest, LaterPushesCarryNewAndChangedMessagesOnly)
{
    start();
    add_fixture_chats();
    // With nothing remembered this sends everything and sets the watermark to the change time of
    // `s-new`, the latest of the three sessions.
    ASSERT_TRUE(sync().enabled);

    // Nothing changed: all sessions again, and only the messages of the session whose change is
    // the watermark (equal times are sent again rather than risk a change in the same second).
    ASSERT_TRUE(sync().enabled);
    auto pushes = requests_to("/v1/chat-sync/push");
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[1].json().at("sessions").size(), 3u);
    EXPECT_EQ(ids_of(pushes[1].json().at("messages")), (std::vector<std::string>{"m3"}));

    // The run fills in the assistant message it created empty and touches its session.
    exec("UPDATE chat_messages SET content = 'the full answer' WHERE id = 'm2'");
    // The new time is later than that of `s-new` whatever the speed of the test, so `s-old`
    // becomes the latest session and will be the next watermark.
    exec("UPDATE chat_sessions SET updated_at = datetime('now', '+1 seconds') WHERE id = 's-old'");
    ASSERT_TRUE(sync().enabled);
    pushes = requests_to("/v1/chat-sync/push");
    ASSERT_EQ(pushes.size(), 3u);
    auto messages = pushes[2].json().at("messages");
    // The comparison still uses the old watermark, the time of `s-new`. `s-old` now lies after it
    // and `s-new` equals it, so the messages of both go out.
    EXPECT_EQ(ids_of(messages), (std::vector<std::string>{"m1", "m2", "m3"}));
    EXPECT_EQ(messages[1].at("content"), "the full answer");

    // A rating given later is a change of its message, though its session did not change.
    exec("INSERT INTO chat_message_feedback (message_id, session_id, rating, updated_at) "
         "VALUES ('m3', 's-new', 'up', datetime('now', '+5 seconds'))");
    ASSERT_TRUE(sync().enabled);
    pushes = requests_to("/v1/chat-sync/push");
    ASSERT_EQ(pushes.size(), 4u);
    messages = pushes[3].json().at("messages");
    // The watermark is now the time of `s-old`, so `m1` and `m2` go out again by the rule for
    // equal times. `s-new` lies before it, which means `m3` can only be here because of its
    // rating.
    ASSERT_EQ(ids_of(messages), (std::vector<std::string>{"m1", "m2", "m3"}));
    EXPECT_EQ(messages[2].at("feedback"), "up");
}

TEST_F(ChatSyncTest, WatermarkGoingBackwardsSkipsThePushButStillPulls)
{
    start();
    add_fixture_chats();
    add_session("s-newest", "user-1", "t", "active", "+1 hours");
    ASSERT_TRUE(sync().enabled);
    // The first sync remembered a time one hour ahead. With that session gone the latest change is
    // one hour in the past, behind the watermark, so there is nothing newer to send. The sync
    // still counts as enabled.
    exec("DELETE FROM chat_sessions WHERE id = 's-newest'");
    ASSERT_TRUE(sync().enabled);
    EXPECT_EQ(requests_to("/v1/chat-sync/push").size(), 1u);
    EXPECT_EQ(requests_to("/v1/chat-sync/snapshot").size(), 2u);
}

TEST_F(ChatSyncTest, WithoutOwnerOnlyRowsWithoutOwnerArePushedUnderTheLegacyKey)
{
    start();
    // Removes only the local owner. The device token stays, so the sync still runs, and the `sub`
    // inside the token does not stand in for the missing owner.
    sign_in_as(std::nullopt);
    add_fixture_chats();
    add_session("s-none", std::nullopt, "nobody's");
    ASSERT_TRUE(sync().enabled);
    auto pushes = requests_to("/v1/chat-sync/push");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(ids_of(pushes[0].json().at("sessions")), (std::vector<std::string>{"s-none"}));
    // Watermarks are kept per owner key. A push without an owner must not leave one for user-1, or
    // that user's first push would skip older messages.
    EXPECT_TRUE(watermarks.remembered("__legacy__"));
    EXPECT_FALSE(watermarks.remembered("user-1"));
}

TEST_F(ChatSyncTest, FailedPushLogsAWarningAndSkipsThePull)
{
    // Only the push fails; a pull would succeed if it were sent, so the count of zero below shows
    // that it was not attempted.
    start([](CloudRequest const& request) -> std::optional<CloudAnswer> {
        if (request.target == "/v1/chat-sync/push")
            return json_answer(500, {{"detail", "boom"}});
        return std::nullopt;
    });
    add_fixture_chats();
    // Created after start() and the fixture rows, so the captured events are those of the sync
    // itself.
    CaptureLog log;
    auto synced = sync();
    EXPECT_FALSE(synced.enabled);
    EXPECT_EQ(chat::write_compact(chat::to_json(synced)), R"({"enabled":false,"sessions":[],"messages":[]})");
    EXPECT_EQ(requests_to("/v1/chat-sync/snapshot").size(), 0u);
    // A watermark is remembered only for a push that succeeded. Otherwise the messages that never
    // arrived would be taken as sent and left out next time.
    EXPECT_FALSE(watermarks.remembered("user-1"));
    auto events = log.with_target("tarvex::commands::chat_sync");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].message, "Web Chat 云端同步推送失败");
    EXPECT_EQ(events[0].fields.at("error"), "chat sync push failed: 500 Internal Server Error");
}

TEST_F(ChatSyncTest, RefusedPushRenewsOnceThroughTheSessionAndRetries)
{
    // Atomic because the cloud may call the handler on another thread than the one running the
    // test.
    std::atomic<int> pushes{0};
    start([&pushes](CloudRequest const& request) -> std::optional<CloudAnswer> {
        // The target is compared first, so other requests do not advance the counter. The old
        // value is what counts: the first push sees 0 and is refused, the second sees 1 and gets
        // the default 204.
        if (request.target == "/v1/chat-sync/push" && pushes++ == 0)
            return json_answer(401, {{"detail", "expired"}});
        return std::nullopt;
    });
    auto before = store->read_app_settings();
    ASSERT_TRUE(sync().enabled);

    auto after = store->read_app_settings();
    EXPECT_NE(after.device_token, before.device_token);
    EXPECT_EQ(after.refresh_token, "refresh-2");
    // Renewal replaces the two tokens but does not extend the login session as a whole.
    EXPECT_EQ(after.auth_session_expires_at, before.auth_session_expires_at);
    auto refreshes = requests_to("/auth/refresh");
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].json(), json({{"refresh_token", "refresh-1"}}));
    auto sent = requests_to("/v1/chat-sync/push");
    ASSERT_EQ(sent.size(), 2u);
    // The retry has to read the token again after the renewal; repeating the old header would only
    // be refused again. The pull uses the same new token and causes no second renewal.
    EXPECT_EQ(sent[1].header("authorization"), "Bearer " + *after.device_token);
    auto pulls = requests_to("/v1/chat-sync/snapshot");
    ASSERT_EQ(pulls.size(), 1u);
    EXPECT_EQ(pulls[0].header("authorization"), "Bearer " + *after.device_token);
}

TEST_F(ChatSyncTest, RefusalsThatRenewalCannotCureCloseTheSyncWithANotice)
{
    // `refused` is the target that answers 401 each time. `refreshes` and `pulls` are the exact
    // numbers of requests expected at the cloud created for that case.
    struct Case {
        char const* name;
        bool refresh_token;
        char const* refused;
        std::size_t refreshes;
        std::size_t pulls;
    };
    // Without a refresh token there is nothing to renew with, so the first 401 is final. With one,
    // a single renewal is tried. A refused push never reaches the pull, while a refused pull is
    // seen twice, before and after the renewal.
    Case const cases[] = {
        {"push refused, no refresh token", false, "/v1/chat-sync/push", 0, 0},
        {"push refused twice", true, "/v1/chat-sync/push", 1, 0},
        {"pull refused twice", true, "/v1/chat-sync/snapshot", 1, 2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string refused = c.refused;
        start([refused](CloudRequest const& request) -> std::optional<CloudAnswer> {
            if (request.target == refused)
                return json_answer(401, {{"detail", "expired"}});
            return std::nullopt;
        });
        if (!c.refresh_token) {
            // Has to come after start(), which writes a refresh token each time. For the same
            // reason the next case has one again.
            auto record = store->read_app_settings();
            record.refresh_token.reset();
            ASSERT_TRUE(run(runtime, store->persist_app_settings(std::move(record))));
        }
        CaptureLog log;
        EXPECT_FALSE(sync().enabled);
        EXPECT_EQ(requests_to("/auth/refresh").size(), c.refreshes);
        EXPECT_EQ(requests_to("/v1/chat-sync/snapshot").size(), c.pulls);
        auto events = log.with_target("tarvex::commands::chat_sync");
        // Only the last event is checked, as others may come before it. An expired login is logged
        // as information, not as a warning like other push failures.
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().level, log::Level::Info);
        EXPECT_EQ(events.back().message, "Web Chat 云端同步登录已过期，已关闭本次云同步");
        // Renewed tokens stay stored even though the repeated exchange failed.
        if (c.refreshes > 0) {
            EXPECT_EQ(store->read_app_settings().refresh_token, "refresh-2");
        }
    }
}

TEST_F(ChatSyncTest, TokenNearItsExpiryIsRenewedBeforeTheCall)
{
    // Thirty seconds are left, so the token is still valid but too close to its end to be used. No
    // request is answered with 401 here; the renewal comes from the expiry alone.
    start(nullptr, 30);
    ASSERT_TRUE(sync().enabled);
    auto requests = cloud->requests();
    // Stops the test before the fixed indexes below could reach past the end. The push is expected
    // even though this test adds no chats.
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/auth/refresh");
    EXPECT_EQ(requests[1].target, "/v1/chat-sync/push");
    EXPECT_EQ(requests[1].header("authorization"), "Bearer " + stored_token());
    EXPECT_EQ(requests_to("/auth/refresh").size(), 1u);
}

// A server that announces a longer body than it sends, then closes.
class TruncatingServer {
public:
    // Port 0 lets the system choose a free one, which base() reads back. The acceptor already
    // listens once the constructor is done, so a client may connect before the thread reaches
    // accept().
    TruncatingServer() : acceptor_(io_, {boost::asio::ip::make_address_v4("127.0.0.1"), 0})
    {
        thread_ = std::thread([this] {
            boost::asio::ip::tcp::socket socket(io_);
            boost::system::error_code error;
            acceptor_.accept(socket, error);
            if (error)
                return;
            char buffer[4096];
            (void)socket.read_some(boost::asio::buffer(buffer), error);
            // Announces 500 bytes but sends 20, ending in the middle of a key. The client can only
            // notice that the connection closed too early.
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n"
                                "Connection: close\r\n\r\n{\"sessions\":[],\"mess";
            boost::asio::write(socket, boost::asio::buffer(reply), error);
            socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
        });
    }
    // The thread ends after serving one connection. A test has to connect once, or accept() does
    // not return and this join keeps waiting.
    ~TruncatingServer() { thread_.join(); }
    [[nodiscard]] std::string base() const
    {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }

private:
    // Members are built in this order and the acceptor needs the context. The thread comes last,
    // so nothing it uses is destroyed before it.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

TEST_F(ChatSyncTest, BrokenPullAnswersDisableTheSyncAndChangeNoStoredSession)
{
    // `error` is the expected text of the log event, or null where only the failure itself matters
    // and the wording is left open.
    struct Case {
        char const* name;
        CloudAnswer answer;
        char const* error;
    };
    // The oversized answer is valid JSON whose long value sits under an unknown key, so its size
    // of 17 MiB is the only reason to refuse it. The two slow answers are valid as well and delay
    // the head or the body by six seconds, to show that the time limit covers both.
    Case const cases[] = {
        {"not JSON", CloudAnswer{200, "{\"sessions\":["}, "error decoding response body"},
        {"no messages", CloudAnswer{200, R"({"sessions":[]})"}, "error decoding response body"},
        {"bad record", CloudAnswer{200, R"({"sessions":[{"id":1}],"messages":[]})"}, "error decoding response body"},
        {"tool calls nested far too deep",
         CloudAnswer{200, R"({"sessions":[],"messages":[{"id":"m","session_id":"s","role":"user","content":"x",)"
                          R"("created_at":"c","tool_calls":)" +
                              std::string(100000, '[') + std::string(100000, ']') + "}]}"},
         "error decoding response body"},
        {"oversized", CloudAnswer{200, R"({"sessions":[],"messages":[],"pad":")" + std::string(17 << 20, 'x') + "\"}"},
         nullptr},
        {"slow head", CloudAnswer{200, empty_snapshot().dump(), std::chrono::milliseconds(6000)}, nullptr},
        {"slow body", CloudAnswer{200, empty_snapshot().dump(), {}, std::chrono::milliseconds(6000)}, nullptr},
        {"status", CloudAnswer{503, "{}"}, "chat sync snapshot failed: 503 Service Unavailable"},
    };
    // Long enough for the push before the pull and a 17 MiB refusal on a loaded machine.
    options.request_timeout = std::chrono::seconds(3);
    add_fixture_chats();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        CloudAnswer answer = c.answer;
        start([answer](CloudRequest const& request) -> std::optional<CloudAnswer> {
            if (request.target == "/v1/chat-sync/snapshot")
                return answer;
            return std::nullopt;
        });
        auto before = sessions_fingerprint();
        CaptureLog log;
        auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(sync().enabled);
        // The slow answers take six seconds to arrive, so finishing sooner shows that the
        // three-second limit ended the wait.
        EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(std::chrono::seconds(6)));
        auto events = log.with_target("tarvex::commands::chat_sync");
        // Drops events below Info, so that debugging output does not disturb the count of one.
        std::erase_if(events, [](CapturedEvent const& event) { return event.level < log::Level::Info; });
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].message, "Web Chat 云端同步拉取失败");
        if (c.error) {
            EXPECT_EQ(events[0].fields.at("error"), c.error);
        }
        // A failed pull must leave the local chats alone: titles, states, change times and message
        // texts are all compared.
        EXPECT_EQ(sessions_fingerprint(), before);
    }

    // An answer cut short: the announced length never arrives.
    TruncatingServer truncating;
    start();
    auto record = store->read_app_settings();
    // Only the address changes; the tokens from start() stay valid. The request below therefore
    // goes straight to the truncating server, without a renewal first.
    record.tarvex_proxy_url = truncating.base();
    ASSERT_TRUE(run(runtime, store->persist_app_settings(std::move(record))));
    // Loads the history rather than syncing because that sends no push, and this server answers a
    // single connection.
    auto loaded = run(runtime, chat::load_cloud_session_history(*session, "s-old", options));
    ASSERT_FALSE(loaded);
    EXPECT_NE(chat::chat_sync_failure_text(loaded.error()), "");
}

// ---- The commands ------------------------------------------------------------------------------

TEST_F(ChatSyncTest, SignedOutCommandsSendNothing)
{
    start();
    auto record = store->read_app_settings();
    // Whitespace counts as signed out, the same as no token.
    record.device_token = "   ";
    ASSERT_TRUE(run(runtime, store->persist_app_settings(std::move(record))));

    // Signed out, the two reading commands succeed with an empty result, while the two changing
    // commands fail with a message, since their change would otherwise be lost without notice.
    auto synced = call_sync("chat_sync_snapshot");
    ASSERT_TRUE(synced.ok);
    EXPECT_EQ(synced.ordered.dump(), R"({"enabled":false,"sessions":[],"messages":[]})");
    auto history = call_sync("chat_sync_load_history", {{"sessionId", "s"}});
    ASSERT_TRUE(history.ok);
    EXPECT_EQ(history.body, json::array());
    for (auto const& [name, args] : {std::pair{"chat_sync_archive_session", json{{"sessionId", "s"}}},
                                     std::pair{"chat_sync_rename_session", json{{"sessionId", "s"}, {"title", "t"}}}}) {
        auto refused = call_sync(name, args);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.body, "未登录，无法同步云端会话") << name;
    }
    // Checked last, so it covers all four commands, including any attempt to renew the token.
    EXPECT_TRUE(cloud->requests().empty());
}

TEST_F(ChatSyncTest, SnapshotCommandAnswersTheRecordInOrder)
{
    snapshot["messages"] = json::array(
        {{{"id", "m"}, {"session_id", "s"}, {"role", "user"}, {"content", "x"}, {"created_at", "c"}, {"tool_calls", {{"b", 1}, {"a", 2}}}}});
    start();
    auto synced = call_sync("chat_sync_snapshot");
    ASSERT_TRUE(synced.ok) << synced.body.dump();
    EXPECT_EQ(synced.ordered.dump(),
              R"({"enabled":true,"sessions":[],"messages":[{"id":"m","session_id":"s","role":"user","content":"x",)"
              R"("created_at":"c","client_created_at":null,"tool_calls":{"a":2,"b":1},"content_blocks":null,"feedback":null}]})");
}

TEST_F(ChatSyncTest, LoadHistoryKeepsTheSessionsMessagesInTheServicesOrder)
{
    auto message = [](char const* id, char const* session_id) {
        return json{{"id", id}, {"session_id", session_id}, {"role", "user"}, {"content", id}, {"created_at", "c"}};
    };
    // `m1` belongs to another session, and the session `S` differs from `s` only in case, so the
    // comparison must be exact. The ids are out of order on purpose: the answer is m3, m2, not
    // sorted.
    snapshot["messages"] = json::array({message("m3", "s"), message("m1", "other"), message("m2", "s"), message("m4", "S")});
    start();
    auto history = call_sync("chat_sync_load_history", {{"sessionId", "s"}});
    ASSERT_TRUE(history.ok) << history.body.dump();
    EXPECT_EQ(ids_of(history.body), (std::vector<std::string>{"m3", "m2"}));
    // All nine keys of a message record are written, though the cloud sent only five.
    EXPECT_EQ(history.ordered[0].size(), 9u);
    EXPECT_EQ(requests_to("/v1/chat-sync/push").size(), 0u);

    // The list of sessions is missing now. The history does not need it, but the answer is read as
    // a whole snapshot and is refused. Unlike a sync, the command passes the error on to its
    // caller.
    snapshot = {{"messages", json::array({message("m3", "s")})}};
    auto broken = call_sync("chat_sync_load_history", {{"sessionId", "s"}});
    EXPECT_FALSE(broken.ok);
    EXPECT_EQ(broken.body, "error decoding response body");
}

TEST_F(ChatSyncTest, ArchiveAndRenameSendOneRequestForTheSessionSegment)
{
    // The handler reads this at each request, so the test changes the cloud's behaviour between
    // calls without a new start().
    std::atomic<int> status{204};
    start([&status](CloudRequest const& request) -> std::optional<CloudAnswer> {
        if (request.target.starts_with("/v1/chat-sync/sessions/"))
            return CloudAnswer{status.load(), status == 404 ? R"({"detail":"gone"})" : ""};
        return std::nullopt;
    });

    auto archived = call_sync("chat_sync_archive_session", {{"sessionId", "a/b?c#d e"}});
    ASSERT_TRUE(archived.ok) << archived.body.dump();
    EXPECT_TRUE(archived.body.is_null());
    // The title travels exactly as given: outer spaces stay, quotes are escaped as JSON requires,
    // and the other characters are sent as plain UTF-8.
    auto renamed = call_sync("chat_sync_rename_session", {{"sessionId", "s1"}, {"title", " 新 \"标题\" "}});
    ASSERT_TRUE(renamed.ok) << renamed.body.dump();

    auto requests = cloud->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].target, "/v1/chat-sync/sessions/a%2Fb%3Fc%23d%20e");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + stored_token());
    // Archiving has no body, and so no content type is announced either.
    EXPECT_EQ(requests[0].header("content-type"), "");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[1].method, "PATCH");
    EXPECT_EQ(requests[1].target, "/v1/chat-sync/sessions/s1");
    EXPECT_EQ(requests[1].header("content-type"), "application/json");
    EXPECT_EQ(requests[1].body, R"({"title":" 新 \"标题\" "})");

    status = 404;
    auto missing = call_sync("chat_sync_archive_session", {{"sessionId", "gone"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.body, "cloud session update failed: 404 Not Found");

    // A refusal is renewed once and retried once; a second refusal is the answer.
    status = 401;
    auto refused = call_sync("chat_sync_rename_session", {{"sessionId", "s1"}, {"title", "t"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.body, "cloud session update failed: 401 Unauthorized");
    EXPECT_EQ(requests_to("/auth/refresh").size(), 1u);
    // Three requests for `s1`: the rename that succeeded earlier, the refused one, and its single
    // retry after the renewal.
    EXPECT_EQ(requests_to("/v1/chat-sync/sessions/s1").size(), 3u);

    // The title is required, so the command fails without it instead of sending a rename to
    // nothing.
    auto bad = call_sync("chat_sync_rename_session", {{"sessionId", "s1"}});
    EXPECT_FALSE(bad.ok);
}

TEST_F(ChatSyncTest, SessionRequestTimesOut)
{
    start([](CloudRequest const&) -> std::optional<CloudAnswer> {
        // The head is held back for 1500 ms, five times the limit set below, so the client has to
        // give up before any answer arrives.
        return CloudAnswer{204, "", std::chrono::milliseconds(1500)};
    });
    options.request_timeout = std::chrono::milliseconds(300);
    auto started = std::chrono::steady_clock::now();
    std::optional<json> no_body;
    auto sent = run(runtime, chat::send_chat_sync_session_request(*session, "DELETE", "s", no_body, options));
    // The bound lies below the 1500 ms delay, so a call that simply waited for the answer would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(std::chrono::milliseconds(1400)));
    ASSERT_FALSE(sent);
    // A time-out must not read as a refused login, or a slow network would look like an expired
    // one.
    EXPECT_FALSE(chat::is_unauthorized_failure(chat::chat_sync_failure_text(sent.error())))
        << chat::chat_sync_failure_text(sent.error());
}

} // namespace
} // namespace tarvex::testing
