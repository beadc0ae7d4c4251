// The bug report commands end to end through tarvex-invoke against a local stand-in for the
// cloud: the diagnostics log's lines and rotation, a captured front-end fault and its throttle,
// manual and system reports, the report history and support messages.

#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/crypto.hpp"
#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"
#include "support/fake_cloud.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json accepted() { return {{"id", "r-1"}, {"status", "received"}, {"accepted_at", "2026-07-31T10:30:45Z"}}; }

class BugReportEndToEnd : public ::testing::Test {
protected:
    BugReportEndToEnd()
    {
        // HOME and the XDG directories lie inside the temporary directory, so a run neither reads
        // nor changes the settings of the user who runs the tests. The bus address names a socket
        // that nothing creates, so no session bus can be reached.
        env = {{"HOME", (dir.path() / "home").string()},
               {"XDG_CONFIG_HOME", (dir.path() / "home" / "config").string()},
               {"XDG_DATA_HOME", (dir.path() / "home" / "data").string()},
               {"XDG_STATE_HOME", (dir.path() / "home" / "state").string()},
               {"XDG_RUNTIME_DIR", (dir.path() / "home" / "run").string()},
               {"TARVEX_DIAGNOSTIC_LOG_DIR", logs().string()},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()}};
        fs::create_directories(dir.path() / "home" / "run");
        // create_directories follows the umask, so the runtime directory is narrowed to its owner
        // explicitly.
        fs::permissions(dir.path() / "home" / "run", fs::perms::owner_all);
        // One run reads the settings and a second saves them back unchanged, so the database
        // exists with saved settings before it is edited below.
        auto first = invoke(data(), {command("get_settings")}, env);
        // A constructor cannot use the ASSERT macros, which return from the function. With no
        // answer, at(0) on the next line throws and the test still fails.
        EXPECT_EQ(first.answers.size(), 1u) << first.err;
        auto saved = invoke(data(), {command("save_settings", {{"settings", first.answers.at(0).at("ok")}})}, env);
        EXPECT_EQ(saved.answers.size(), 1u) << saved.err;
        point_at_cloud(data() / "tarvex.db", cloud.base());
    }

    fs::path data() const { return dir.path() / "data"; }
    fs::path logs() const { return dir.path() / "logs"; }

    // Runs the commands and keeps the program up until the cloud has seen `uploads` reports, then
    // ends it: an automatic report is a detached task that exit abandons.
    InvokeRun run_until_uploads(std::vector<json> const& commands, std::size_t uploads)
    {
        // Taken before the program starts, so the 20 seconds below include its startup.
        auto started = std::chrono::steady_clock::now();
        return invoke(data(), commands, env,
                      ProcessOptions::Signal{SIGTERM, [this, uploads, started](std::string const&) {
                                                 // The count covers the whole test, not this run: a
                                                 // second run that should send one more report has to
                                                 // pass 2. The time limit ends a run whose report
                                                 // never comes, so the test fails on its own count
                                                 // instead of hanging.
                                                 return count_uploads() >= uploads ||
                                                        std::chrono::steady_clock::now() - started >
                                                            std::chrono::seconds(20);
                                             }});
    }
    std::size_t count_uploads() const
    {
        std::size_t n = 0;
        // The comparison adds 1 or 0. The target must match exactly, so the history request
        // "/bug-reports?install_id=..." is not counted.
        for (auto const& request : cloud.requests())
            n += request.method == "POST" && request.target == "/bug-reports";
        return n;
    }
    std::vector<CloudRequest> uploads() const
    {
        std::vector<CloudRequest> found;
        for (auto const& request : cloud.requests())
            if (request.method == "POST" && request.target == "/bug-reports")
                found.push_back(request);
        return found;
    }

    // Reads the id straight from the database, so a test can compare what was sent with what was
    // stored. A missing row, a null value or a failed prepare all give an empty string, which the
    // caller has to check.
    std::string stored_install_id() const
    {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open((data() / "tarvex.db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT json_extract(config, '$.install_id') FROM node_config WHERE node_id = '__app__'",
                           -1, &statement, nullptr);
        std::string id;
        // The text belongs to the statement and is gone after sqlite3_finalize, so it is copied
        // into the string first.
        if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
            id = reinterpret_cast<char const*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return id;
    }

    TempDir dir;
    std::map<std::string, std::string> env;
    std::mutex mutex;
    // Default behaviour: a report is accepted with 201, and other targets, such as the
    // connectivity probes, get 200 with an empty object.
    std::function<CloudAnswer(CloudRequest const&)> answer = [](CloudRequest const& request) {
        if (request.target == "/bug-reports")
            return json_answer(201, accepted());
        return CloudAnswer{200, "{}"};
    };
    FakeCloud cloud{[this](CloudRequest const& request) {
        // Held during the call as well, so an answer function must not lock the mutex itself.
        std::lock_guard lock(mutex);
        return answer(request);
    }};
};

// The fixture's own runs have already written the log, so its lines are checked without another
// command.
TEST_F(BugReportEndToEnd, DiagnosticsLogLinesAndRotationAtStart)
{
    auto log_file = logs() / "tarvex-diagnostics.log";
    ASSERT_TRUE(fs::exists(log_file));
    std::ifstream in(log_file);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        // A line that is not valid JSON throws here and fails the test.
        auto value = json::parse(line);
        EXPECT_EQ(value.dump(), line); // compact, keys in byte order
        std::vector<std::string> keys;
        for (auto const& [key, member] : value.items())
            keys.push_back(key);
        // Compares the whole key list, so an added key fails as much as a missing one.
        EXPECT_EQ(keys, (std::vector<std::string>{"event_id", "fields", "level", "message", "schema_version", "service",
                                                  "target", "timestamp"}));
        EXPECT_EQ(value.at("schema_version"), "tarvex.diagnostics.v1");
        EXPECT_EQ(value.at("service"), "desktop");
        EXPECT_TRUE(value.at("timestamp").get<std::string>().ends_with("+00:00"));
    }
    // Without this an empty log would pass, as the loop would check nothing.
    EXPECT_GT(lines, 0u);

    // Sets the log to exactly 5 * 1024 * 1024 = 5,242,880 bytes, filling up with zero bytes. The
    // next start has to rotate at this size, not just above it.
    fs::resize_file(log_file, 5'242'880);
    auto ran = invoke(data(), {command("get_settings")}, env);
    ASSERT_EQ(ran.answers.size(), 1u) << ran.err;
    // The unchanged size shows that the old log was moved aside before the new run wrote a line to
    // it.
    EXPECT_EQ(fs::file_size(logs() / "tarvex-diagnostics.1.log"), 5'242'880u);
    EXPECT_TRUE(fs::exists(log_file));
    EXPECT_LT(fs::file_size(log_file), 5'242'880u);
}

TEST_F(BugReportEndToEnd, CapturedFrontendFaultSendsOneReducedReport)
{
    json const req = {{"current_page", "/x"}, {"message", "m"}};
    // The same fault is captured twice in one run, and the throttle must let one report through.
    auto ran = run_until_uploads({command("bug_report_capture_frontend_error", {{"req", req}}),
                                  command("bug_report_capture_frontend_error", {{"req", req}}),
                                  command("bug_report_track_page", {{"page", "/y"}})},
                                 1);
    ASSERT_EQ(ran.answers.size(), 3u) << ran.err;
    // The throttled capture answers the same as the one that was sent, so the front end sees no
    // difference.
    for (auto const& answer : ran.answers)
        EXPECT_EQ(answer, json({{"ok", nullptr}}));
    auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("authorization"), "");
    auto body = sent[0].json();
    EXPECT_EQ(body.at("trigger_kind"), "frontend_unhandled_error");
    auto install = body.at("install_id").get<std::string>();
    EXPECT_TRUE(install.starts_with("auto:")) << install;
    // "auto:" is 5 characters and 24 lowercase hexadecimal digits follow, 29 in all. The search
    // below starts at index 5 to skip the prefix, whose letters are not all hexadecimal.
    EXPECT_EQ(install.size(), 5u + 24u);
    EXPECT_EQ(install.find_first_not_of("0123456789abcdef", 5), std::string::npos);
    EXPECT_EQ(body.at("diagnostics").at("connectivity"), json::array());
    EXPECT_TRUE(body.at("user_email").is_null());
    EXPECT_EQ(body.at("current_page"), "/x");
    // Automatic reports send no probes.
    EXPECT_EQ(cloud.requests().size(), 1u);
    // The message is discarded.
    EXPECT_EQ(sent[0].body.find("\"m\""), std::string::npos);

    // A new run: a fresh throttle, and the page redacted.
    json const secret = {{"current_page", "mail a@b.com at 2026-07-31 10:30:45 token=quietly-kept-word"}, {"message", "m"}};
    auto again = run_until_uploads({command("bug_report_capture_frontend_error", {{"req", secret}})}, 2);
    ASSERT_EQ(again.answers.size(), 1u) << again.err;
    sent = uploads();
    ASSERT_EQ(sent.size(), 2u);
    auto redacted = sent[1].json();
    // The address and the token's value are replaced, while the date and time between them must
    // survive.
    EXPECT_EQ(redacted.at("current_page"), "mail [REDACTED_EMAIL] at 2026-07-31 10:30:45 token=[REDACTED]");
    // The page is sent in two places, and both must carry the redacted text.
    EXPECT_EQ(redacted.at("diagnostics").at("observability").at("current_page"), redacted.at("current_page"));
    // Searched with its quotes, since a bare m also occurs in words such as "mail".
    EXPECT_EQ(sent[1].body.find("\"m\""), std::string::npos);
    // Not hexadecimal, so no random id of the report can hold it by chance.
    EXPECT_EQ(sent[1].body.find("quietly-kept-word"), std::string::npos);

    // Bad input fails before the command runs.
    auto refused = invoke(data(), {command("bug_report_capture_frontend_error", {{"req", {{"message", "m"}}}})}, env);
    // The request has a message but no current_page.
    ASSERT_EQ(refused.answers.size(), 1u) << refused.err;
    EXPECT_TRUE(refused.answers[0].contains("err")) << refused.answers[0].dump();
}

TEST_F(BugReportEndToEnd, SystemReportCarriesTheBundleAndAnswersTheCloudsRecord)
{
    json const req = {{"title", "t"}, {"description", "d"}, {"current_page", "/p"}, {"report_kind", "system"}};
    // A plain invoke is enough here: the command's answer is the cloud's reply, so the upload is
    // finished before the run ends.
    auto ran = invoke(data(), {command("bug_report_submit_manual", {{"req", req}})}, env);
    ASSERT_EQ(ran.answers.size(), 1u) << ran.err;
    EXPECT_EQ(ran.answers[0], json({{"ok", accepted()}}));
    auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    auto body = sent[0].json();
    EXPECT_TRUE(body.at("install_id").get<std::string>().starts_with("system:"));
    auto const& bundle = body.at("diagnostics").at("system_log_bundle");
    EXPECT_EQ(bundle.at("encoding"), "gzip+base64+jsonl");
    EXPECT_GE(bundle.at("line_count").get<int>(), 1);
    auto bytes = base64_decode(bundle.at("content_base64").get<std::string>());
    ASSERT_TRUE(bytes);
    // The checksum covers the decoded but still compressed bytes, not the log lines inside them.
    EXPECT_EQ(hex_lower(sha256(std::span<std::uint8_t const>(*bytes))), bundle.at("sha256"));
    // A manual report probes "/healthz" and "/version" (no device token, so no "/me").
    EXPECT_EQ(cloud.count("/healthz"), 1u);
    EXPECT_EQ(cloud.count("/version"), 1u);
    EXPECT_EQ(cloud.count("/me"), 0u);
    // One entry for each of the two probes counted above.
    EXPECT_EQ(body.at("diagnostics").at("connectivity").size(), 2u);
}

TEST_F(BugReportEndToEnd, ManualReportRefusesASessionOfAnotherProject)
{
    // Session s2 belongs to project p2, while the request below names p1 with s2.
    execute_sql(data() / "tarvex.db",
                "INSERT INTO chat_projects (id, name, root_path, status) VALUES ('p1', 'One', '/a', 'active'), "
                "('p2', 'Two', '/b', 'active'); INSERT INTO chat_sessions (id, project_id, status, adapter_kind) "
                "VALUES ('s2', 'p2', 'active', 'agent')");
    json const req = {{"title", "t"},
                      {"description", "d"},
                      {"current_page", "/p"},
                      {"context", {{"project_id", "p1"}, {"session_id", "s2"}, {"include_logs", true}}}};
    // A null title fails as input; the test asks only for a text error, not its wording.
    json const broken = {{"title", nullptr}, {"description", "d"}, {"current_page", "/p"}};
    auto ran = invoke(data(), {command("bug_report_submit_manual", {{"req", req}}),
                               command("bug_report_submit_manual", {{"req", broken}})},
                      env);
    ASSERT_EQ(ran.answers.size(), 2u) << ran.err;
    EXPECT_EQ(ran.answers[0], json({{"err", "非法输入: 选择的对话不属于该项目"}}));
    EXPECT_TRUE(ran.answers[1].at("err").is_string());
    // Both refusals come before any upload.
    EXPECT_EQ(count_uploads(), 0u);
}

TEST_F(BugReportEndToEnd, HistoryFailuresAnswerTheClientFault)
{
    {
        // The inner block releases the mutex before the run starts; held longer, it would block
        // the handler and the program would get no reply.
        std::lock_guard lock(mutex);
        answer = [](CloudRequest const& request) {
            if (request.target.starts_with("/bug-reports?"))
                return json_answer(401, {{"detail", "unauthorized"}});
            return CloudAnswer{200, "{}"};
        };
    }
    auto ran = invoke(data(), {command("bug_report_list_history")}, env);
    ASSERT_EQ(ran.answers.size(), 1u) << ran.err;
    auto install = stored_install_id();
    ASSERT_FALSE(install.empty());
    // The error is an object with a code and a schema version here, not plain text as in the
    // refused manual report.
    auto const& fault = ran.answers[0].at("err");
    EXPECT_EQ(fault.at("code"), "TVX-CORE-9001");
    EXPECT_EQ(fault.at("schemaVersion"), 1);
    // The failure's fault event may start an automatic report of its own; the history is the GET.
    std::vector<CloudRequest> requests;
    for (auto const& request : cloud.requests())
        if (request.method == "GET")
            requests.push_back(request);
    ASSERT_EQ(requests.size(), 1u);
    // The id in the query must be the one the program stored in its database.
    EXPECT_EQ(requests[0].target, "/bug-reports?install_id=" + install + "&limit=50");
    EXPECT_EQ(requests[0].header("authorization"), "");

    {
        std::lock_guard lock(mutex);
        // The item has no title and one unknown field. The listed entry must show title as null
        // and drop extra.
        answer = [](CloudRequest const&) {
            return json_answer(200, {{"items", json::array({{{"id", "r"}, {"source", "manual"}, {"trigger_kind", "k"},
                                                               {"status", "s"}, {"created_at", "c"}, {"updated_at", "u"},
                                                               {"extra", 1}}})}});
        };
    }
    auto listed = invoke(data(), {command("bug_report_list_history")}, env);
    ASSERT_EQ(listed.answers.size(), 1u) << listed.err;
    EXPECT_EQ(listed.answers[0], json::parse(R"({"ok":[{"id":"r","title":null,"source":"manual","trigger_kind":"k",
                                                 "status":"s","created_at":"c","updated_at":"u"}]})"));
}

TEST_F(BugReportEndToEnd, SupportMessageFailureIsTheCloudsFirstFiveHundredCharacters)
{
    std::string const long_body = std::string(1000, 'a') + std::string(1000, 'b');
    {
        std::lock_guard lock(mutex);
        // Captures a copy, because the fixture keeps the function longer than this local string
        // lives.
        answer = [long_body](CloudRequest const&) { return CloudAnswer{500, long_body}; };
    }
    json const req = {{"title", " t "}, {"description", "d"}, {"current_page", "/p"}};
    auto ran = invoke(data(), {command("support_message_submit", {{"req", req}})}, env);
    ASSERT_EQ(ran.answers.size(), 1u) << ran.err;
    // The body is 1000 times a, then 1000 times b, so the quoted part is 500 times a and shows
    // that the text is cut.
    EXPECT_EQ(ran.answers[0], json({{"err", "客服反馈接口返回 500 Internal Server Error: " + long_body.substr(0, 500)}}));
    auto requests = cloud.requests();
    // The failed message makes one request in all: no retry and no connectivity probes.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/support/messages");
    auto body = requests[0].json();
    // The title was sent as " t ", so the surrounding spaces are trimmed.
    EXPECT_EQ(body.at("subject"), "t");
    EXPECT_EQ(body.at("source"), "desktop");
    EXPECT_TRUE(body.at("sender_email").is_null());
    EXPECT_EQ(body.at("metadata").at("has_device_token"), false);
    EXPECT_EQ(requests[0].header("authorization"), "");

    {
        std::lock_guard lock(mutex);
        answer = [](CloudRequest const&) { return json_answer(201, accepted()); };
    }
    auto sent = invoke(data(), {command("support_message_submit", {{"req", req}})}, env);
    ASSERT_EQ(sent.answers.size(), 1u) << sent.err;
    EXPECT_EQ(sent.answers[0], json({{"ok", accepted()}}));
}

} // namespace
} // namespace tarvex::testing
