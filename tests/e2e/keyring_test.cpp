// Sign-in tokens across runs with the real Secret Service (this program runs inside
// run_with_keyring.sh), some of them without it: tarvex-invoke is started with the private
// keyring's bus or with none. Stored tokens of another user, or of a session that ended while
// the keyring was away, never come back.

#include <gtest/gtest.h>

#include <mutex>

#include "support/fake_cloud.hpp"
#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

class AccountCloud {
public:
    AccountCloud() : cloud_([this](CloudRequest const& request) { return answer(request); }) {}
    [[nodiscard]] std::string base() const { return cloud_.base(); }
    [[nodiscard]] std::vector<CloudRequest> requests() const { return cloud_.requests(); }
    [[nodiscard]] std::string access_token_of(std::string const& user) const
    {
        std::lock_guard lock(mutex_);
        return issued_.count(user) ? issued_.at(user) : std::string();
    }

private:
    CloudAnswer answer(CloudRequest const& request)
    {
        if (request.target == "/auth/login") {
            auto user = request.json().value("email", std::string("?"));
            user = user.substr(0, user.find('@'));
            auto session = session_answer(user, 3600, "refresh-" + user);
            std::lock_guard lock(mutex_);
            issued_[user] = session["tokens"]["access_token"];
            return json_answer(200, session);
        }
        if (request.target == "/auth/logout")
            return json_answer(200, json::object());
        if (request.target == "/v1/chat-sync/push")
            return CloudAnswer{204, ""};
        if (request.target == "/v1/chat-sync/snapshot")
            return json_answer(200, {{"sessions", json::array()}, {"messages", json::array()}});
        return json_answer(404, {{"detail", "not_found"}});
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::string> issued_;
    FakeCloud cloud_;
};

json login_of(std::string const& user)
{
    return command("auth_login", {{"req", {{"email", user + "@example.com"}, {"password", "pw"}, {"remember_session", false}}}});
}

class KeyringEndToEnd : public ::testing::Test {
protected:
    KeyringEndToEnd()
    {
        away["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir.path() / "no-bus").string();
        auto first = invoke(data, {command("get_settings")});
        EXPECT_EQ(first.exit_code, 0) << first.err;
        point_at_cloud(data / "tarvex.db", cloud.base());
    }

    // The answers of one run, each expected to succeed.
    std::vector<json> run_ok(std::vector<json> const& commands, std::map<std::string, std::string> env = {})
    {
        auto ran = invoke(data, commands, std::move(env));
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
        EXPECT_EQ(ran.answers.size(), commands.size()) << ran.err;
        for (auto const& answer : ran.answers)
            EXPECT_TRUE(answer.contains("ok")) << answer.dump();
        return ran.answers;
    }

    TempDir dir;
    std::filesystem::path data = dir.path() / "data";
    AccountCloud cloud;
    std::map<std::string, std::string> away; // no Secret Service reachable
};

TEST_F(KeyringEndToEnd, AnotherAccountsStoredTokensNeverCarryTheSignedInUsersChats)
{
    run_ok({login_of("user-a")});
    // Without the keyring: B signs in (tokens in memory only) and writes a chat.
    run_ok({login_of("user-b"), command("chat_create_session", {{"title", "B's chat"}})}, away);

    auto answers = run_ok({command("check_auth_status"), command("chat_sync_snapshot")});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0]["ok"]["is_authenticated"], false) << answers[0].dump();
    auto a_token = cloud.access_token_of("user-a");
    ASSERT_FALSE(a_token.empty());
    for (auto const& request : cloud.requests())
        EXPECT_NE(request.header("authorization"), "Bearer " + a_token) << request.method << " " << request.target;
}

TEST_F(KeyringEndToEnd, ASignOutWithoutTheKeyringIsNotUndoneAtTheNextStart)
{
    auto signed_in = run_ok({login_of("user-a"), command("check_auth_status")});
    ASSERT_EQ(signed_in.size(), 2u);
    ASSERT_EQ(signed_in[1]["ok"]["is_authenticated"], true) << signed_in[1].dump();

    run_ok({command("auth_logout")}, away);

    auto after = run_ok({command("check_auth_status"), command("chat_sync_snapshot")});
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0]["ok"]["is_authenticated"], false) << after[0].dump();
    EXPECT_EQ(after[1]["ok"]["enabled"], false) << "nothing is sent for the signed-out user";
}

} // namespace
} // namespace tarvex::testing
