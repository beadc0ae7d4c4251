// The cloud chat-sync commands end to end through tarvex-invoke against a local stand-in for the
// cloud: signed out nothing is sent; signed in, the snapshot pushes the account's chats and
// answers the cloud's copy, and history, rename and archive reach the one cloud session.

#include <gtest/gtest.h>

#include "support/fake_cloud.hpp"
#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

json cloud_message(char const* id, char const* session_id)
{
    return {{"id", id}, {"session_id", session_id}, {"role", "user"}, {"content", id}, {"created_at", "2026-01-01"}};
}

// Looks at the target alone, not the method; the test checks methods through the recorded
// requests. An unlisted target gets 404, which is how the session "missing" fails.
CloudAnswer chat_cloud(CloudRequest const& request)
{
    if (request.target == "/auth/login")
        return json_answer(200, session_answer("u-1", 3600, "refresh-1"));
    if (request.target == "/v1/chat-sync/push")
        return CloudAnswer{204, ""};
    // Message m-2 belongs to c-2, which is not among the sessions, so a history of c-1 has
    // something to leave out. The session has no archived_at, which must come back as null.
    if (request.target == "/v1/chat-sync/snapshot")
        return json_answer(200, {{"sessions", json::array({{{"id", "c-1"},
                                                             {"created_at", "2026-01-01"},
                                                             {"updated_at", "2026-01-02"},
                                                             {"title", "云端"}}})},
                                 {"messages", json::array({cloud_message("m-1", "c-1"), cloud_message("m-2", "c-2"),
                                                           cloud_message("m-3", "c-1")})}});
    // The id "c/2" has to arrive as "c%2F2"; an unescaped slash would make another path and end in
    // the 404 below.
    if (request.target == "/v1/chat-sync/sessions/c-1" || request.target == "/v1/chat-sync/sessions/c%2F2")
        return CloudAnswer{204, ""};
    return json_answer(404, {{"detail", "not_found"}});
}

TEST(ChatSyncEndToEnd, SignedOutSendsNothingAndSignedInReachesTheCloud)
{
    TempDir dir;
    auto data = dir.path() / "data";
    // No Secret Service: the tokens of the sign-in live in memory for the one run.
    std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()}};
    FakeCloud cloud(&chat_cloud);

    auto first = invoke(data, {command("get_settings")}, env);
    ASSERT_EQ(first.answers.size(), 1u) << first.err;
    // Saves the settings unchanged, so the database holds them before the cloud address is set.
    auto saved = invoke(data, {command("save_settings", {{"settings", first.answers[0].at("ok")}})}, env);
    ASSERT_EQ(saved.answers.size(), 1u) << saved.err;
    ASSERT_TRUE(saved.answers[0].contains("ok")) << saved.answers[0].dump();
    point_at_cloud(data / "tarvex.db", cloud.base());

    json const login = {{"email", "u-1@example.com"}, {"password", "pw"}, {"remember_session", false}};
    // All commands share one run because the sign-in would not outlast it. The first two come
    // before auth_login to show the signed-out answers.
    auto run = invoke(data,
                      {
                          command("chat_sync_snapshot"),
                          command("chat_sync_archive_session", {{"sessionId", "c-1"}}),
                          command("auth_login", {{"req", login}}),
                          command("chat_create_session", {{"title", "本地"}}),
                          command("chat_sync_snapshot"),
                          command("chat_sync_load_history", {{"sessionId", "c-1"}}),
                          command("chat_sync_rename_session", {{"sessionId", "c-1"}, {"title", "新名字"}}),
                          command("chat_sync_archive_session", {{"sessionId", "c/2"}}),
                          command("chat_sync_archive_session", {{"sessionId", "missing"}}),
                          command("chat_sync_rename_session", {{"sessionId", "c-1"}}),
                      },
                      env);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), 10u) << run.err;
    auto const& a = run.answers;
    // Signed out, the snapshot is a normal answer with enabled false and empty lists, while
    // archiving is an error.
    EXPECT_EQ(a[0], json({{"ok", {{"enabled", false}, {"sessions", json::array()}, {"messages", json::array()}}}}));
    EXPECT_EQ(a[1], json({{"err", "未登录，无法同步云端会话"}}));
    ASSERT_TRUE(a[2].contains("ok")) << a[2].dump();
    // Kept to recognise the new local session in the push.
    auto local_id = a[3].at("ok").get<std::string>();

    auto const& synced = a[4].at("ok");
    EXPECT_EQ(synced.at("enabled"), true);
    ASSERT_EQ(synced.at("sessions").size(), 1u);
    EXPECT_EQ(synced.at("sessions")[0].at("title"), "云端");
    EXPECT_TRUE(synced.at("sessions")[0].at("archived_at").is_null());
    // The snapshot passes on all three messages, including m-2, whose session is not listed.
    EXPECT_EQ(synced.at("messages").size(), 3u);

    ASSERT_TRUE(a[5].contains("ok")) << a[5].dump();
    // The history keeps the messages of c-1 alone, m-1 and m-3, in the cloud's order.
    ASSERT_EQ(a[5].at("ok").size(), 2u);
    EXPECT_EQ(a[5].at("ok")[0].at("id"), "m-1");
    EXPECT_EQ(a[5].at("ok")[1].at("id"), "m-3");
    EXPECT_EQ(a[6], json({{"ok", nullptr}}));
    EXPECT_EQ(a[7], json({{"ok", nullptr}}));
    // The error gives the HTTP status, not the detail text of the reply.
    EXPECT_EQ(a[8], json({{"err", "cloud session update failed: 404 Not Found"}}));
    // The rename has no title, and the request list below shows that it sent nothing.
    EXPECT_TRUE(a[9].at("err").is_string());

    // Nothing left the machine before the sign-in; afterwards the push carried the new session.
    auto requests = cloud.requests();
    ASSERT_GE(requests.size(), 2u);
    // The sign-in being first proves that the two earlier commands sent nothing.
    EXPECT_EQ(requests[0].target, "/auth/login");
    std::string token;
    std::vector<std::string> targets;
    for (auto const& request : requests) {
        targets.push_back(request.method + " " + request.target);
        if (request.target == "/v1/chat-sync/push") {
            auto body = request.json();
            ASSERT_EQ(body.at("sessions").size(), 1u);
            EXPECT_EQ(body.at("sessions")[0].at("id"), local_id);
            EXPECT_EQ(body.at("sessions")[0].at("source"), "desktop");
            token = request.header("authorization");
        }
    }
    // The second snapshot request comes from loading the history, which filters a full snapshot
    // instead of asking for one session.
    EXPECT_EQ(targets, (std::vector<std::string>{"POST /auth/login", "POST /v1/chat-sync/push",
                                                 "GET /v1/chat-sync/snapshot", "GET /v1/chat-sync/snapshot",
                                                 "PATCH /v1/chat-sync/sessions/c-1",
                                                 "DELETE /v1/chat-sync/sessions/c%2F2",
                                                 "DELETE /v1/chat-sync/sessions/missing"}));
    // The token stays empty if no push was seen, so this fails then too. A JSON Web Token begins
    // with "ey", the base64 form of an opening brace and quote.
    EXPECT_TRUE(token.starts_with("Bearer ey")) << token;
    // Index 4 is the PATCH in the list above; its body carries the title and nothing else.
    EXPECT_EQ(requests[4].body, R"({"title":"新名字"})");
}

} // namespace
} // namespace tarvex::testing
