// The account commands end to end through tarvex-invoke against a local stand-in for the cloud:
// e-mail sign-in, status, profile, referrals, refused and malformed answers, Google sign-in
// through the loopback callback, logout and onboarding; the stored row and the log never hold
// a token.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "support/fake_cloud.hpp"
#include "core/text.hpp"
#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Plays the cloud for the account commands and checks what the program answers, what it sends and
// what it leaves on disk. The fixture prepares a settings row that points at the local server,
// each test sends its commands in one further run, and the assertions then read the answers by
// position, the recorded requests and the stored row. AccountCloud remembers the tokens it hands
// out, so the tests can look for them in request headers and prove them absent from the row and
// the log. Preparation must come before the sign-in run, as the program would otherwise not reach
// the local server.
std::string code_of(json const& answer)
{
    if (!answer.contains("err") || !answer["err"].is_object())
        return "no fault: " + answer.dump();
    return answer["err"]["code"].get<std::string>();
}

// Finds a parameter by its whole name: the & or ? in front keeps a key from matching the tail of a
// longer one. In /s?a=1&b=2 with key b, the match is at 6, the value starts at 6 + 1 + 2 = 9, and
// the result is 2. A missing parameter and an empty one both give an empty string.
std::string query_value(std::string const& target, std::string const& key)
{
    auto at = target.find("&" + key + "=");
    if (at == std::string::npos)
        at = target.find("?" + key + "=");
    if (at == std::string::npos)
        return {};
    auto start = at + key.size() + 2;
    // For the last parameter find returns npos; the length is then far too large and substr cuts
    // it at the end of the target.
    return tarvex::percent_decode(target.substr(start, target.find('&', start) - start));
}

// The cloud as the account commands meet it. Answers depend on the request alone, so one
// program run can meet a refusal, a broken answer and a success in turn.
class AccountCloud {
public:
    // The handler captures this, so the object has to stay where it was built.
    AccountCloud() : cloud_([this](CloudRequest const& request) { return answer(request); }) {}

    [[nodiscard]] std::string base() const { return cloud_.base(); }
    [[nodiscard]] FakeCloud const& requests() const { return cloud_; }
    // Returns a copy taken under the lock. Each sign-in appends the access token and then its
    // refresh token, so after one sign-in index 0 is the access token and the size is 2.
    [[nodiscard]] std::vector<std::string> issued_secrets() const
    {
        std::lock_guard lock(mutex_);
        return issued_;
    }
    [[nodiscard]] std::string redirect_uri() const
    {
        std::lock_guard lock(mutex_);
        return redirect_uri_;
    }

private:
    // Takes the mutex itself, and std::mutex is not recursive, so a caller must not hold it. The
    // number in the refresh token is the count of secrets so far, which keeps tokens of one user
    // distinct: refresh-u-1-0, then refresh-u-1-2.
    CloudAnswer issue(std::string const& user_id)
    {
        std::lock_guard lock(mutex_);
        auto refresh = "refresh-" + user_id + "-" + std::to_string(issued_.size());
        auto session = session_answer(user_id, 3600, refresh);
        // The spaces are deliberate: the login answer is expected to show Ada without them.
        session["user"]["display_name"] = " Ada ";
        session["user"]["display_name_confirmed_at"] = "2024-05-01T00:00:00Z";
        issued_.push_back(session["tokens"]["access_token"]);
        issued_.push_back(refresh);
        return json_answer(200, session);
    }

    CloudAnswer answer(CloudRequest const& request)
    {
        // Drops the query so that the routes compare by path alone; without a question mark the
        // whole target remains.
        auto path = request.target.substr(0, request.target.find('?'));
        if (path == "/auth/login") {
            auto body = request.json();
            // The password is checked before the address, and value() supplies an empty string for
            // a missing field, so any login that is not one of the three special ones succeeds as
            // u-1.
            if (body.value("password", "") == "wrong")
                return json_answer(401, {{"detail", "invalid_email_or_password"}});
            if (body.value("email", "") == "broken@example.com")
                return CloudAnswer{200, "<html>maintenance</html>", {}, {}, "text/html"};
            if (body.value("email", "") == "tokenless@example.com")
                return json_answer(200, {{"user", {{"id", "u-9"}}}});
            return issue("u-1");
        }
        if (path == "/me")
            return json_answer(200, {{"id", "u-1"},
                                     {"email", "u-1@example.com"},
                                     {"display_name", "Ada"},
                                     {"display_name_confirmed_at", "2024-05-01T00:00:00Z"},
                                     {"profile_status", "complete"}});
        // The answer has one field too many and no bound_referral. The test expects the program to
        // drop the first and to report the second as null.
        if (path == "/referrals/me")
            return json_answer(200, {{"code", "ADA1"},
                                     {"link", "https://tarvex.example/r/ADA1"},
                                     {"status", "active"},
                                     {"stats", {{"total_invites", 3}, {"successful_invites", 2}, {"pending_invites", 1}}},
                                     {"unknown", true}});
        if (path == "/auth/logout")
            return json_answer(200, json::object());
        if (path == "/auth/google/start") {
            // The lock lasts only for this branch. base() may be called under it because it does
            // not take this mutex.
            std::lock_guard lock(mutex_);
            redirect_uri_ = query_value(request.target, "redirect_uri");
            return json_answer(200, {{"authorization_url", base() + "/authorize"}, {"state", "st-g"}});
        }
        if (path == "/authorize") {
            // The provider sends the browser back to the program's loopback listener.
            CloudAnswer back{302, ""};
            // redirect_uri() locks the mutex, so this branch must not hold it. The state repeats
            // the one given by /auth/google/start, and the code is the one the test later expects
            // in the exchange request.
            back.headers.push_back("Location: " + redirect_uri() + "?code=c-g&state=st-g");
            return back;
        }
        if (path == "/auth/google/exchange")
            return issue("g-1");
        return json_answer(404, {{"detail", "not_found"}});
    }

    mutable std::mutex mutex_;
    std::vector<std::string> issued_;
    std::string redirect_uri_;
    // Declared last so that the mutex and the recorded values exist before the server can call the
    // handler, and are destroyed only after the server is gone.
    FakeCloud cloud_;
};

class AccountEndToEnd : public ::testing::Test {
protected:
    AccountEndToEnd()
    {
        // No Secret Service is reachable: the tokens live in memory only, and a developer's
        // own keyring is never touched.
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir.path() / "no-bus").string();
    }

    // First run: the settings row exists, saved through save_settings with the revision that
    // get_settings gives. The account service's address is not a front-end setting (a save
    // keeps the stored one), so the row is then pointed at the local cloud directly.
    void prepare()
    {
        // A helper that uses ASSERT macros has to return void, which is why the results stay in
        // the fixture and the database.
        auto first = invoke(data, {command("get_settings")}, env);
        ASSERT_EQ(first.exit_code, 0) << first.err;
        ASSERT_EQ(first.answers.size(), 1u) << first.err;
        auto settings = first.answers[0].at("ok");
        // The whole settings object goes back with its revision intact; only the address is
        // changed, to show that a save does not take it over.
        settings["tarvex_proxy_url"] = cloud.base();
        auto saved = invoke(data, {command("save_settings", {{"settings", settings}})}, env);
        ASSERT_EQ(saved.answers.size(), 1u) << saved.err;
        ASSERT_TRUE(saved.answers[0].contains("ok")) << saved.answers[0].dump();
        // A successful save raises the revision by exactly one.
        EXPECT_EQ(saved.answers[0]["ok"]["settings_revision"], settings["settings_revision"].get<std::uint64_t>() + 1);
        EXPECT_NE(saved.answers[0]["ok"]["tarvex_proxy_url"], cloud.base());
        // This has to follow the save: if the row already held the local address, the check above
        // would find the two equal and fail.
        point_at_cloud(data / "tarvex.db", cloud.base());
    }

    json stored_row()
    {
        // EXPECT is used because ASSERT does not compile in a function that returns a value. A
        // missing row yields an empty object, so the caller's checks can still run.
        auto row = stored_settings_row(data / "tarvex.db");
        EXPECT_TRUE(row);
        return row ? json::parse(*row) : json::object();
    }

    // Neither the row nor the diagnostics log holds any token the cloud handed out.
    void expect_no_secret_at_rest()
    {
        // A missing row becomes an empty string, in which no token would be found; the parse
        // further down throws on it, so the test fails all the same.
        auto row = stored_settings_row(data / "tarvex.db").value_or("");
        auto log = read_text_file(data / "logs" / "tarvex-diagnostics.log");
        // An empty log would make the searches below pass without proving anything.
        EXPECT_FALSE(log.empty());
        for (auto const& secret : cloud.issued_secrets()) {
            EXPECT_EQ(row.find(secret), std::string::npos) << "row holds " << secret;
            EXPECT_EQ(log.find(secret), std::string::npos) << "log holds " << secret;
        }
        auto stored = json::parse(row);
        // An absent field and a null one both count as no token stored.
        EXPECT_TRUE(!stored.contains("device_token") || stored["device_token"].is_null());
        EXPECT_TRUE(!stored.contains("refresh_token") || stored["refresh_token"].is_null());
    }

    TempDir dir;
    // Built from dir, so it must stay declared after it.
    fs::path data = dir.path() / "data";
    std::map<std::string, std::string> env;
    AccountCloud cloud;
};

TEST_F(AccountEndToEnd, EmailSignInRefusalsAndBrokenAnswersKeepTheSession)
{
    prepare();
    // Taken before the run, to give the lower bound for the session expiry checked at the end.
    auto const started = now_seconds();
    json const login = {{"email", "u-1@example.com"}, {"password", "pw"}, {"remember_session", false}};
    json const wrong = {{"email", "u-1@example.com"}, {"password", "wrong"}};
    // The order matters: the wrong password is tried once while signed out and once while signed
    // in, and the two broken answers also arrive during the session, so the status that follows
    // them shows whether it survived.
    auto run = invoke(data,
                      {
                          command("mark_onboarding_completed"),
                          command("check_auth_status"),
                          command("auth_login", {{"req", wrong}}),
                          command("auth_login", {{"req", login}}),
                          command("check_auth_status"),
                          command("auth_login", {{"req", wrong}}),
                          command("auth_login", {{"req", {{"email", "broken@example.com"}, {"password", "pw"}}}}),
                          command("auth_login", {{"req", {{"email", "tokenless@example.com"}, {"password", "pw"}}}}),
                          command("check_auth_status"),
                          command("auth_get_profile"),
                          command("referrals_get_me"),
                      },
                      env);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), 11u) << run.err;
    auto const& a = run.answers;

    EXPECT_EQ(a[0], json({{"ok", nullptr}}));
    // Onboarding is recorded apart from the account: it is already complete here while nobody is
    // signed in.
    EXPECT_EQ(a[1]["ok"]["is_authenticated"], false);
    EXPECT_EQ(a[1]["ok"]["onboarding_completed"], true);
    EXPECT_EQ(code_of(a[2]), "TVX-AUTH-1008");

    ASSERT_TRUE(a[3].contains("ok")) << a[3].dump();
    EXPECT_EQ(a[3]["ok"]["user_id"], "u-1");
    EXPECT_EQ(a[3]["ok"]["user_email"], "u-1@example.com");
    EXPECT_EQ(a[3]["ok"]["display_name"], "Ada");
    EXPECT_EQ(a[3]["ok"]["profile_status"], "complete");
    EXPECT_EQ(a[4]["ok"]["is_authenticated"], true);
    EXPECT_EQ(a[4]["ok"]["user_email"], "u-1@example.com");

    // A wrong password, an unreadable answer and an answer without tokens: each fails, and the
    // session of u-1 stays signed in.
    EXPECT_EQ(code_of(a[5]), "TVX-AUTH-1008");
    EXPECT_EQ(code_of(a[6]), "TVX-CLOUD-2102");
    EXPECT_EQ(code_of(a[7]), "TVX-CLOUD-2102");
    EXPECT_EQ(a[8]["ok"]["is_authenticated"], true);
    EXPECT_EQ(a[8]["ok"]["user_id"], "u-1");
    EXPECT_EQ(a[8]["ok"]["display_name"], "Ada");

    EXPECT_EQ(a[9]["ok"]["display_name"], "Ada");
    EXPECT_EQ(a[9]["ok"]["profile_status"], "complete");
    EXPECT_EQ(a[10]["ok"]["code"], "ADA1");
    EXPECT_EQ(a[10]["ok"]["bound_referral"], nullptr);
    EXPECT_EQ(a[10]["ok"]["stats"]["pending_invites"], 1);
    EXPECT_FALSE(a[10]["ok"].contains("unknown"));

    auto sent = cloud.requests().requests();
    // The first login sent is the one with the wrong password, so the device name is shown to go
    // out even with an attempt that is refused.
    auto first_login = std::find_if(sent.begin(), sent.end(), [](auto const& r) { return r.target == "/auth/login"; });
    ASSERT_NE(first_login, sent.end());
    EXPECT_EQ(first_login->json()["device_name"], "Tarvex desktop");
    auto issued = cloud.issued_secrets();
    // Only one of the five logins reached issue(); the refused, unreadable and tokenless ones
    // added nothing.
    ASSERT_EQ(issued.size(), 2u);
    for (auto const& request : sent) {
        if (request.target == "/me" || request.target == "/referrals/me") {
            // Index 0 is the access token of the one successful login, so the failed logins after
            // it did not replace the token in use.
            EXPECT_EQ(request.header("authorization"), "Bearer " + issued[0]);
        }
    }

    // Ended signed in: the row names the user and the short local session, not the tokens.
    auto row = stored_row();
    EXPECT_EQ(row["user_id"], "u-1");
    EXPECT_EQ(row["onboarding_completed"], true);
    // Checked first because get would throw on a null.
    ASSERT_TRUE(row["auth_session_expires_at"].is_number_integer());
    // The login happened at some moment between started and now, and its session lasts 43200
    // seconds, or twelve hours, so the expiry must lie between those two times plus 43200. The
    // login asked for remember_session false.
    EXPECT_GE(row["auth_session_expires_at"].get<std::int64_t>(), started + 43200);
    EXPECT_LE(row["auth_session_expires_at"].get<std::int64_t>(), now_seconds() + 43200);
    expect_no_secret_at_rest();
}

TEST_F(AccountEndToEnd, GoogleSignInThroughTheBrowserThenLogout)
{
    prepare();
    // The first command covers the whole round trip: start, the redirect from /authorize to the
    // loopback listener, then the exchange. The referral request comes last so that it meets a
    // signed-out program.
    auto run = invoke(data,
                      {
                          command("auth_google_login"),
                          command("check_auth_status"),
                          command("auth_logout"),
                          command("check_auth_status"),
                          command("referrals_get_me"),
                      },
                      env);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), 5u) << run.err;
    auto const& a = run.answers;

    ASSERT_TRUE(a[0].contains("ok")) << a[0].dump();
    EXPECT_EQ(a[0]["ok"]["user_id"], "g-1");
    EXPECT_EQ(a[1]["ok"]["is_authenticated"], true);
    EXPECT_EQ(a[1]["ok"]["user_id"], "g-1");
    EXPECT_EQ(a[2], json({{"ok", nullptr}}));
    EXPECT_EQ(a[3]["ok"]["is_authenticated"], false);
    EXPECT_EQ(a[3]["ok"]["user_id"], nullptr);
    // Signed out, this command fails with a plain message instead of a coded fault, so the entire
    // answer is compared.
    EXPECT_EQ(a[4], json({{"err", "当前未登录，无法读取邀请信息"}}));

    auto redirect_uri = cloud.redirect_uri();
    // The port is not fixed, so only the loopback host in front of it is checked.
    EXPECT_TRUE(redirect_uri.starts_with("http://127.0.0.1:")) << redirect_uri;
    auto sent = cloud.requests().requests();
    auto exchange = std::find_if(sent.begin(), sent.end(), [](auto const& r) { return r.target == "/auth/google/exchange"; });
    ASSERT_NE(exchange, sent.end());
    EXPECT_EQ(exchange->json()["code"], "c-g");
    // The exchange has to repeat the address given at the start, as OAuth requires of the code
    // exchange.
    EXPECT_EQ(exchange->json()["redirect_uri"], redirect_uri);
    auto logout = std::find_if(sent.begin(), sent.end(), [](auto const& r) { return r.target == "/auth/logout"; });
    ASSERT_NE(logout, sent.end());
    auto issued = cloud.issued_secrets();
    ASSERT_EQ(issued.size(), 2u);
    // Logout still carries the access token, so the cloud can tell which session is ending.
    EXPECT_EQ(logout->header("authorization"), "Bearer " + issued[0]);

    auto row = stored_row();
    // contains comes first because operator[] on a non-const json inserts a missing key as null.
    EXPECT_TRUE(!row.contains("user_id") || row["user_id"].is_null());
    EXPECT_TRUE(!row.contains("auth_session_expires_at") || row["auth_session_expires_at"].is_null());
    // Run after the logout, this covers the log of the whole sign-in as well as the cleared row.
    expect_no_secret_at_rest();
}

} // namespace
} // namespace tarvex::testing
