// Sign-in tokens across runs with the real Secret Service (this program runs inside
// run_with_keyring.sh), some of them without it: tarvex-invoke is started with the private
// keyring's bus or with none. Stored tokens of another user, or of a session that ended while
// the keyring was away, never come back.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <set>

#include "support/fake_cloud.hpp"
#include "support/time_net.hpp"
#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

class AccountCloud {
public:
    AccountCloud() : cloud_([this](CloudRequest const& request) { return answer(request); }) {}
    ~AccountCloud() { release_renewals(); }
    [[nodiscard]] std::string base() const { return cloud_.base(); }
    [[nodiscard]] std::vector<CloudRequest> requests() const { return cloud_.requests(); }
    [[nodiscard]] std::string access_token_of(std::string const& user) const
    {
        std::lock_guard lock(mutex_);
        return issued_.count(user) ? issued_.at(user) : std::string();
    }
    // Every access token a sign-in or a renewal gave the user.
    [[nodiscard]] bool issued_to(std::string const& user, std::string const& access_token) const
    {
        std::lock_guard lock(mutex_);
        return all_issued_.count({user, access_token}) > 0;
    }
    // How long a sign-in's access token lasts: within the renewal's margins, the next start renews it.
    void sign_ins_last(std::int64_t seconds) { login_valid_for_ = seconds; }
    // Renewals asked from now on are answered only once released.
    void hold_renewals()
    {
        std::lock_guard lock(hold_mutex_);
        renewals_held_ = true;
    }
    void release_renewals()
    {
        {
            std::lock_guard lock(hold_mutex_);
            renewals_held_ = false;
        }
        hold_changed_.notify_all();
    }
    // The access-token expiry the last renewal gave.
    [[nodiscard]] std::int64_t renewed_until() const { return renewed_until_; }
    // How many renewals were asked for, answered or not.
    [[nodiscard]] int renewals_asked() const { return renewals_asked_; }

private:
    CloudAnswer answer(CloudRequest const& request)
    {
        if (request.target == "/auth/login") {
            auto user = request.json().value("email", std::string("?"));
            user = user.substr(0, user.find('@'));
            auto session = session_answer(user, login_valid_for_, "refresh-" + user);
            std::lock_guard lock(mutex_);
            issued_[user] = session["tokens"]["access_token"];
            all_issued_.emplace(user, issued_[user]);
            refresh_owner_["refresh-" + user] = user;
            return json_answer(200, session);
        }
        if (request.target == "/auth/refresh") {
            ++renewals_asked_;
            {
                // A net far above the wait for the release, so that a test that never releases
                // still ends.
                std::unique_lock hold(hold_mutex_);
                hold_changed_.wait_for(hold, test::time_net(std::chrono::seconds(120)), [this] { return !renewals_held_; });
            }
            std::lock_guard lock(mutex_);
            auto owner = refresh_owner_.find(request.json().value("refresh_token", std::string()));
            if (owner == refresh_owner_.end())
                return json_answer(401, {{"detail", "refresh_token_revoked"}});
            auto const user = owner->second;
            int const n = ++renewals_;
            auto const expires_at = now_seconds() + 3600;
            renewed_until_ = expires_at;
            auto access = make_jwt({{"exp", expires_at}, {"sub", user}, {"n", n}});
            auto refresh = "refresh-" + user + "-" + std::to_string(n);
            issued_[user] = access;
            all_issued_.emplace(user, access);
            refresh_owner_[refresh] = user;
            return json_answer(200, {{"tokens", {{"access_token", access}, {"refresh_token", refresh}}},
                                     {"user", {{"id", user}, {"email", user + "@example.com"}}}});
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
    std::set<std::pair<std::string, std::string>> all_issued_;
    std::map<std::string, std::string> refresh_owner_;
    int renewals_ = 0;
    std::atomic<std::int64_t> login_valid_for_{3600};
    std::atomic<int> renewals_asked_{0};
    std::atomic<std::int64_t> renewed_until_{0};
    std::mutex hold_mutex_;
    std::condition_variable hold_changed_;
    bool renewals_held_ = false;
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

    // A start after a kill: signed in as one of `users`, and what it sends carries a token the
    // cloud gave that user. Gives the user.
    std::string signed_in_after_the_kill(std::vector<std::string> const& users)
    {
        auto const before = cloud.requests().size();
        auto answers = run_ok({command("check_auth_status"), command("chat_sync_snapshot")});
        if (answers.size() != 2u) {
            ADD_FAILURE() << "the start after the kill did not answer";
            return {};
        }
        auto const& status = answers[0]["ok"];
        if (status["is_authenticated"] != true) {
            ADD_FAILURE() << "the kill lost the sign-in: " << status.dump();
            return {};
        }
        auto const user = status["user_id"].get<std::string>();
        EXPECT_TRUE(std::ranges::find(users, user) != users.end()) << user;
        auto const requests = cloud.requests();
        bool sent = false;
        for (auto i = before; i < requests.size(); ++i) {
            if (!requests[i].target.starts_with("/v1/chat-sync/"))
                continue;
            sent = true;
            auto const header = requests[i].header("authorization");
            EXPECT_TRUE(header.starts_with("Bearer ") && cloud.issued_to(user, header.substr(7)))
                << "the start's tokens are " << user << "'s own: " << header;
        }
        EXPECT_TRUE(sent);
        return user;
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

    // B's pair was never stored, so the row kept naming A, whose pair the keyring still holds:
    // the start is A's, whole, and what A's token carries is none of B's.
    auto answers = run_ok({command("check_auth_status"), command("chat_sync_snapshot")});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0]["ok"]["is_authenticated"], true) << answers[0].dump();
    EXPECT_EQ(answers[0]["ok"]["user_id"], "user-a") << answers[0].dump();
    auto a_token = cloud.access_token_of("user-a");
    ASSERT_FALSE(a_token.empty());
    for (auto const& request : cloud.requests()) {
        if (request.header("authorization") == "Bearer " + a_token) {
            EXPECT_EQ(request.body.find("B's chat"), std::string::npos) << request.method << " " << request.target;
        }
    }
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

// A kill at any step of a new sign-in leaves the sign-in the user had or the new one, never none.
// The program pauses at each write of the sign-in's credential store in turn (before it, then
// after it) and is killed there; the next start is signed in as user A or user B, and what it
// sends carries that user's own token. The last kill lands once the sign-in has answered.
TEST_F(KeyringEndToEnd, AKillAtAnyStepOfASignInLeavesTheOldSignInOrTheNew)
{
    run_ok({login_of("user-a")});
    bool signed_in_as_a = true;
    int steps = 0;
    for (int call = 1; call <= 16; ++call) {
        bool reached = false;
        for (std::string when : {"before", "after"}) {
            std::string const step = when + ":" + std::to_string(call);
            SCOPED_TRACE(step);
            if (!signed_in_as_a)
                run_ok({login_of("user-a")});
            // Killed where it pauses, or once it has answered when no write of that number comes.
            ProcessOptions::Signal kill{SIGKILL, [](std::string const& out) {
                                            return out.find("\"paused\"") != std::string::npos ||
                                                   out.find("{\"ok\"") != std::string::npos ||
                                                   out.find("{\"err\"") != std::string::npos;
                                        }};
            auto paused = invoke(data, {login_of("user-b")}, {{"TARVEX_INVOKE_CREDENTIAL_PAUSE", step}}, kill);
            EXPECT_EQ(paused.end_signal, SIGKILL) << paused.err;
            bool const at_a_write = std::ranges::any_of(paused.answers, [](json const& line) { return line.contains("paused"); });
            if (at_a_write)
                ++steps;

            auto const before = cloud.requests().size();
            auto answers = run_ok({command("check_auth_status"), command("chat_sync_snapshot")});
            ASSERT_EQ(answers.size(), 2u);
            auto const& status = answers[0]["ok"];
            ASSERT_EQ(status["is_authenticated"], true) << "the kill lost the sign-in: " << status.dump();
            auto const user = status["user_id"].get<std::string>();
            ASSERT_TRUE(user == "user-a" || user == "user-b") << user;
            auto const requests = cloud.requests();
            bool sent = false;
            for (auto i = before; i < requests.size(); ++i)
                if (requests[i].target.starts_with("/v1/chat-sync/")) {
                    sent = true;
                    EXPECT_EQ(requests[i].header("authorization"), "Bearer " + cloud.access_token_of(user))
                        << "the start's tokens are " << user << "'s own";
                }
            EXPECT_TRUE(sent);
            signed_in_as_a = user == "user-a";
            reached = reached || at_a_write;
            if (!at_a_write)
                break; // no write of this number: the sign-in had ended
        }
        if (!reached)
            break;
    }
    EXPECT_GE(steps, 4) << "the sign-in's writes were each reached";
}

// A sign-in while the keyring does not answer within its bound (an unlock prompt, a busy daemon)
// answers, and a kill before the keyring answers again loses nothing: whichever write of the
// sign-in finds no answer, and whether it landed all the same or not, the next start is signed in
// as the user who was, or as the new one.
TEST_F(KeyringEndToEnd, ASignInTheKeyringDoesNotAnswerSurvivesAKill)
{
    run_ok({login_of("user-a")});
    std::string user = "user-a";
    for (int call = 1; call <= 4; ++call) {
        for (std::string how : {"lost", "landed"}) {
            std::string const step = how + ":" + std::to_string(call);
            SCOPED_TRACE(step);
            if (user != "user-a")
                run_ok({login_of("user-a")});
            // Killed once the sign-in has answered, before the keyring's rest is over.
            ProcessOptions::Signal kill{SIGKILL, [](std::string const& out) {
                                            return out.find("{\"ok\"") != std::string::npos ||
                                                   out.find("{\"err\"") != std::string::npos;
                                        }};
            auto signed_in = invoke(data, {login_of("user-b")}, {{"TARVEX_INVOKE_CREDENTIAL_SLOW", step}}, kill);
            EXPECT_EQ(signed_in.end_signal, SIGKILL) << signed_in.err;
            ASSERT_FALSE(signed_in.answers.empty()) << signed_in.err;
            EXPECT_TRUE(signed_in.answers.back().contains("ok")) << signed_in.answers.back().dump();
            user = signed_in_after_the_kill({"user-a", "user-b"});
            ASSERT_FALSE(user.empty());
        }
    }
}

// A kill at any write of a background renewal leaves the renewed pair or the one before it: the
// next start is still signed in, with a token the cloud gave that user.
TEST_F(KeyringEndToEnd, AKillAtAnyStepOfARenewalLeavesTheUserSignedIn)
{
    // Due for renewal at once: the next start renews before anything is sent.
    cloud.sign_ins_last(60);
    int steps = 0;
    for (int call = 1; call <= 8; ++call) {
        bool reached = false;
        for (std::string when : {"before", "after"}) {
            std::string const step = when + ":" + std::to_string(call);
            SCOPED_TRACE(step);
            run_ok({login_of("user-a")});
            ProcessOptions::Signal kill{SIGKILL,
                                        [](std::string const& out) { return out.find("\"paused\"") != std::string::npos; },
                                        true};
            auto renewed = invoke(data, {command("chat_sync_snapshot")}, {{"TARVEX_INVOKE_CREDENTIAL_PAUSE", step}}, kill);
            bool const at_a_write = std::ranges::any_of(renewed.answers, [](json const& line) { return line.contains("paused"); });
            EXPECT_EQ(renewed.end_signal, at_a_write ? SIGKILL : 0) << renewed.err;
            if (at_a_write)
                ++steps;
            EXPECT_EQ(signed_in_after_the_kill({"user-a"}), "user-a");
            reached = reached || at_a_write;
            if (!at_a_write)
                break; // no write of this number: the renewal had ended
        }
        if (!reached)
            break;
    }
    EXPECT_GE(steps, 4) << "the renewal's writes were each reached";
}

// The ending signals end tarvex-invoke through the program's exit handling, as closing the
// window does: the write a command made is in the database, and a renewal whose request was out
// when the signal came is stored before storage closes, so the next start has the renewed pair
// and renews nothing.
TEST_F(KeyringEndToEnd, TheEndingSignalsKeepARenewalUnderWay)
{
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal_number));
        // A sign-in due for renewal: the next start's background renewal sends at once.
        cloud.sign_ins_last(60);
        run_ok({login_of("user-a")});
        // The answer comes once the program has begun to end: only the exit handling's wait can
        // store it.
        cloud.hold_renewals();
        auto const asked = cloud.renewals_asked();
        ProcessOptions::Signal ending{signal_number, [this, asked](std::string const& out) {
                                          return cloud.renewals_asked() > asked && out.find('\n') != std::string::npos;
                                      }};
        ending.after = [this](std::string const& err) {
            if (err.find("asked to end by a signal") != std::string::npos)
                cloud.release_renewals();
        };
        auto const title = std::string("written before ") + ::strsignal(signal_number);
        auto run = invoke(data, {command("chat_create_session", {{"title", title}})}, {}, ending);
        EXPECT_EQ(run.end_signal, 0) << "the signal killed it";
        EXPECT_EQ(run.exit_code, 0) << run.err;
        ASSERT_EQ(run.answers.size(), 1u) << run.err;
        EXPECT_TRUE(run.answers[0].contains("ok")) << run.answers[0].dump();
        EXPECT_EQ(count_rows(data / "tarvex.db", "SELECT COUNT(*) FROM chat_sessions WHERE title = '" + title + "'"), 1);

        auto row = stored_settings_row(data / "tarvex.db");
        ASSERT_TRUE(row);
        auto stored = json::parse(*row);
        ASSERT_TRUE(stored.at("access_token_expires_at").is_number());
        EXPECT_EQ(stored.at("access_token_expires_at").get<std::int64_t>(), cloud.renewed_until())
            << "the renewal answered during the exit handling was lost";

        auto const renewals = cloud.renewals_asked();
        auto const before = cloud.requests().size();
        run_ok({command("chat_sync_snapshot")});
        EXPECT_EQ(cloud.renewals_asked(), renewals) << "the next start renewed again";
        auto const requests = cloud.requests();
        for (auto i = before; i < requests.size(); ++i) {
            if (requests[i].target.starts_with("/v1/chat-sync/")) {
                EXPECT_EQ(requests[i].header("authorization"), "Bearer " + cloud.access_token_of("user-a"))
                    << "the next start sends the renewed token";
            }
        }
    }
}

} // namespace
} // namespace tarvex::testing
