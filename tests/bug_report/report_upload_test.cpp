// Report assembly and upload against a local stand-in for the cloud: the manual, automatic and
// system roads, their identity, probes and sections, and every way the upload can end.

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "bug_report/submit/report_upload.hpp"
#include "config/settings.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_database.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

// The extra key x stands for a field the reader does not know. The manual test writes the parsed
// response back and expects only the three known fields.
json accepted() { return {{"id", "r-1"}, {"status", "received"}, {"accepted_at", "2026-07-31T10:30:45Z"}, {"x", {1}}}; }

// Each test submits through the same path: the reporter supplies collected logs, API results and
// the page, the settings supply identity and the base URL, and the local cloud records what was
// sent. Tests then read the recorded requests instead of looking inside the report builder.
class ReportUploadTest : public ::testing::Test {
protected:
    ReportUploadTest()
    {
        settings.install_id = "install-1";
        settings.locale = "zh-CN";
        settings.currency = "CNY";
        // Both the probes and the upload take their base from this setting, which keeps them on
        // the local server.
        settings.tarvex_proxy_url = cloud.base();
        settings.device_token = "device-secret";
        settings.user_email = "a@b.io";
        // This page is the fallback: the manual report names no page and gets this one, while the
        // system report sends its own /p.
        reporter->set_current_page("/from-reporter");
        // A plain log entry beside a structured one lets the tests tell the roads apart: the
        // manual report carries both, the automatic one only the structured fault.
        reporter->observe_collected(log::Level::Warn, "tarvex::chat", "plain", json::object());
        reporter->observe_collected(log::Level::Error, "tarvex::contracts::desktop_fault", "m",
                                    {{"event", "desktop_structured_fault"},
                                     {"error_code", "TVX-AUTH-1001"},
                                     {"incident_id", "6f1d2c3b-4a5e-4f60-8a7b-123456789012"},
                                     {"operation", "auth.logout"},
                                     {"source_kind", "cloudApi"}});
        // One API result is recorded so that its absence from the automatic report shows it was
        // left out, not that there was none.
        reporter->report_api_result({5, "GET", "/me", std::nullopt, 200, true});
    }

    // The submission is taken by value and the copy is moved on, so a test can submit the same
    // object again, as the system and upload-ending tests do.
    Result<bug_report::BugReportResponse> submit(bug_report::BugReportSubmission submission)
    {
        return run(runtime, bug_report::submit_bug_report(runtime, std::move(submission), reporter, settings));
    }
    // Returns the first matching request, so after several uploads it still gives the earliest.
    // When there is none it records a failure and returns an empty request, and the test runs on
    // to its next check.
    CloudRequest upload() const
    {
        for (auto const& request : cloud.requests())
            if (request.target == "/bug-reports")
                return request;
        ADD_FAILURE() << "no upload";
        return {};
    }

    Runtime runtime{2, 2};
    // This default accepts the upload. A test that needs another ending assigns a new function
    // before it submits.
    std::function<CloudAnswer(CloudRequest const&)> answer = [](CloudRequest const&) {
        return json_answer(201, accepted());
    };
    // Only /bug-reports reaches the replaceable answer, so changing it leaves the probes alone.
    // The handler looks the answer up at request time through this, which is why answer is
    // declared before cloud: it exists before the server starts and is destroyed after it. The
    // fixed 503 for /version gives every probe run one failing endpoint.
    FakeCloud cloud{[this](CloudRequest const& request) {
        if (request.target != "/bug-reports")
            return request.target == "/version" ? CloudAnswer{503, "down"} : CloudAnswer{200, "{}"};
        return answer(request);
    }};
    config::AppSettings settings;
    std::shared_ptr<bug_report::BugReporter> reporter = bug_report::create_bug_reporter("0.5.1-rc.23");
};

TEST_F(ReportUploadTest, ManualReportProbesAndCarriesTheUsersIdentity)
{
    // The locale is given and the page is not, so this one submission covers both an explicit
    // value and a fallback.
    bug_report::BugReportSubmission submission{"manual_feedback", "t", "d", std::nullopt, "en", std::nullopt,
                                               std::nullopt, true};
    auto response = submit(submission);
    ASSERT_TRUE(response) << format_app_error(response.error());
    // Unlike the upload body, the response is written in field order, with id before status and
    // accepted_at, and without the unknown x.
    EXPECT_EQ(bug_report::write_bug_report_response(*response).dump(),
              R"({"id":"r-1","status":"received","accepted_at":"2026-07-31T10:30:45Z"})");
    // Each probe endpoint is called exactly once, so a retry or a duplicate probe would fail here.
    EXPECT_EQ(cloud.count("/healthz"), 1u);
    EXPECT_EQ(cloud.count("/version"), 1u);
    EXPECT_EQ(cloud.count("/me"), 1u);
    auto request = upload();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("authorization"), "Bearer device-secret");
    EXPECT_EQ(request.header("content-type"), "application/json");
    auto body = request.json();
    EXPECT_EQ(body.dump(), request.body); // compact, keys sorted at every level
    EXPECT_EQ(body.at("install_id"), "install-1");
    EXPECT_EQ(body.at("user_email"), "a@b.io");
    EXPECT_EQ(body.at("source"), "manual");
    // The locale of the submission wins over the zh-CN in the settings.
    EXPECT_EQ(body.at("locale"), "en");
    EXPECT_EQ(body.at("platform"), "linux-x86_64");
    EXPECT_EQ(body.at("current_page"), "/from-reporter");
    EXPECT_EQ(body.at("server_base_url"), cloud.base());
    auto const& diagnostics = body.at("diagnostics");
    auto const& connectivity = diagnostics.at("connectivity");
    // The probes are reported in a fixed order, which the indexes below rely on: /healthz,
    // /version, /me.
    ASSERT_EQ(connectivity.size(), 3u);
    EXPECT_EQ(connectivity[0].at("endpoint"), cloud.base() + "/healthz");
    EXPECT_EQ(connectivity[0].at("ok"), true);
    // A failing probe is recorded with its status and does not stop the report from being sent.
    EXPECT_EQ(connectivity[1].at("status_code"), 503);
    EXPECT_EQ(connectivity[1].at("error"), "HTTP 503 Service Unavailable");
    EXPECT_EQ(connectivity[2].at("endpoint"), cloud.base() + "/me");
    EXPECT_EQ(diagnostics.at("logs").size(), 2u);
    EXPECT_EQ(diagnostics.at("api_results").size(), 1u);
    // The snapshot tells whether a token exists, not what it is.
    EXPECT_EQ(diagnostics.at("settings_snapshot").at("has_device_token"), true);
    EXPECT_EQ(diagnostics.at("auth_state").at("user_email"), "a@b.io");
    EXPECT_EQ(diagnostics.at("observability").at("event_source"), "manual");
    EXPECT_TRUE(diagnostics.at("system_log_bundle").is_null());
    // The token is never in the body.
    EXPECT_EQ(request.body.find("device-secret"), std::string::npos);
}

TEST_F(ReportUploadTest, AutomaticReportSendsAReducedIdentityAndNoProbes)
{
    // Neither page nor locale is given, and the fault brings its own message and fields, which
    // must reach the top level of the body as well as its error context.
    bug_report::BugReportSubmission submission{
        "frontend_unhandled_error", "前端未处理异常", "desktop operation failed", std::nullopt, std::nullopt,
        bug_report::StructuredFault{"desktop operation failed",
                                    {{"event", "desktop_structured_fault"},
                                     {"error_code", "TVX-CORE-9001"},
                                     {"incident_id", "6f1d2c3b-4a5e-4f60-8a7b-123456789012"},
                                     {"operation", "frontend.window_error"},
                                     {"source_kind", "frontend_state"}}},
        std::nullopt, false};
    auto response = submit(submission);
    ASSERT_TRUE(response) << format_app_error(response.error());
    // A total of one request proves that no probe ran, whatever its path might be.
    EXPECT_EQ(cloud.requests().size(), 1u);
    auto request = upload();
    EXPECT_EQ(request.header("authorization"), "");
    auto body = request.json();
    // The install id is replaced by a prefix and the first 24 of the 64 hex digits of its SHA-256.
    // The same installation therefore gives the same value each time without sending the plain id.
    EXPECT_EQ(body.at("install_id"), "auto:" + hex_lower(sha256(std::string("install-1"))).substr(0, 24));
    EXPECT_TRUE(body.at("user_email").is_null());
    EXPECT_TRUE(body.at("server_base_url").is_null());
    // Without a locale in the submission, the one from the settings is used.
    EXPECT_EQ(body.at("locale"), "zh-CN");
    EXPECT_EQ(body.at("error_code"), "TVX-CORE-9001");
    EXPECT_EQ(body.at("operation"), "frontend.window_error");
    auto const& diagnostics = body.at("diagnostics");
    // Omitted lists are sent as empty arrays, whereas omitted objects below are null, so the keys
    // are present in both cases.
    EXPECT_EQ(diagnostics.at("connectivity"), json::array());
    EXPECT_EQ(diagnostics.at("api_results"), json::array());
    EXPECT_TRUE(diagnostics.at("settings_snapshot").is_null());
    EXPECT_TRUE(diagnostics.at("selected_context").is_null());
    EXPECT_TRUE(diagnostics.at("auth_state").at("user_email").is_null());
    // The reduced identity drops the address but still tells that a token is set.
    EXPECT_EQ(diagnostics.at("auth_state").at("has_device_token"), true);
    // Only structured faults stay in the logs.
    ASSERT_EQ(diagnostics.at("logs").size(), 1u);
    EXPECT_EQ(diagnostics.at("logs")[0].at("fields").at("event"), "desktop_structured_fault");
    EXPECT_EQ(diagnostics.at("error_context").at("message"), "desktop operation failed");
}

TEST_F(ReportUploadTest, SystemReportCarriesTheLogBundle)
{
    TempDirectory logs("tarvex-report-logs");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the report reads the folder.
    std::ofstream(logs.path() / "tarvex-diagnostics.log") << R"({"message":"mail a@b.io"})" << "\n";
    ::setenv("TARVEX_DIAGNOSTIC_LOG_DIR", logs.path().c_str(), 1);
    bug_report::BugReportSubmission submission{"system_report", "t", "d", "/p", std::nullopt, std::nullopt,
                                               std::nullopt, true};
    auto response = submit(submission);
    ASSERT_TRUE(response) << format_app_error(response.error());
    auto request = upload();
    EXPECT_EQ(request.header("authorization"), "");
    auto body = request.json();
    // The hash is cut the same way as in the automatic report, and only the prefix differs. The
    // two kinds can be told apart while sharing the same 24 digits.
    EXPECT_EQ(body.at("install_id"), "system:" + hex_lower(sha256(std::string("install-1"))).substr(0, 24));
    EXPECT_TRUE(body.at("user_email").is_null());
    EXPECT_EQ(body.at("current_page"), "/p");
    auto const& bundle = body.at("diagnostics").at("system_log_bundle");
    EXPECT_EQ(bundle.at("encoding"), "gzip+base64+jsonl");
    EXPECT_EQ(bundle.at("file_count"), 1);
    EXPECT_EQ(bundle.at("line_count"), 1);
    auto bytes = base64_decode(bundle.at("content_base64").get<std::string>());
    ASSERT_TRUE(bytes);
    // The checksum covers the bytes obtained after base64 decoding, not the base64 text and not
    // the log lines.
    EXPECT_EQ(hex_lower(sha256(std::span<std::uint8_t const>(*bytes))), bundle.at("sha256"));
    // Unlike the automatic report, this road keeps the settings snapshot and runs all three
    // probes, although it too sends no token or address.
    EXPECT_TRUE(body.at("diagnostics").at("settings_snapshot").is_object());
    EXPECT_EQ(body.at("diagnostics").at("connectivity").size(), 3u);

    // Without a log directory nothing is sent.
    ::setenv("TARVEX_DIAGNOSTIC_LOG_DIR", " ", 1);
    // The value is copied into a string because the pointer from getenv may not survive a change
    // of the environment. The null check is needed since a string cannot be built from a null
    // pointer.
    auto saved_home = std::string(std::getenv("HOME") ? std::getenv("HOME") : "");
    ::unsetenv("HOME");
    ::unsetenv("XDG_STATE_HOME");
    // The first submission has already uploaded once, so the count is taken here and compared
    // instead of being expected to be zero.
    auto uploads = cloud.count("/bug-reports");
    auto failed = submit(submission);
    ::setenv("HOME", saved_home.c_str(), 1);
    ::unsetenv("TARVEX_DIAGNOSTIC_LOG_DIR");
    // An ASSERT leaves the test at once, so it stands after HOME has been put back.
    ASSERT_FALSE(failed);
    EXPECT_EQ(format_app_error(failed.error()), "诊断日志目录不可用");
    EXPECT_EQ(cloud.count("/bug-reports"), uploads);
}

TEST_F(ReportUploadTest, EveryEndOfTheUpload)
{
    // Only the start of a failure is compared, because parser and network errors add text of their
    // own after it.
    struct Case {
        CloudAnswer answer;
        std::string failure_prefix; // empty: accepted
    };
    // Status 299 is treated as success and fails only in parsing, and so does the 200 with a
    // missing field. The 400 case shows that the echoed body is redacted. The last case delays a
    // valid 201 by 10.5 seconds, so it fails only if the upload gives up before that; this row
    // makes the test slow.
    Case const cases[] = {
        {json_answer(201, accepted()), ""},
        {CloudAnswer{400, R"({"detail":"bad mail a@b.io"})"},
         R"(bug report 接口返回 400 Bad Request: {"detail":"bad mail [REDACTED_EMAIL]"})"},
        {CloudAnswer{500, "boom"}, "bug report 接口返回 500 Internal Server Error: boom"},
        {CloudAnswer{299, "[]"}, "bug report 响应解析失败: "},
        {json_answer(200, {{"id", "r"}, {"status", "s"}}), "bug report 响应解析失败: missing field `accepted_at`"},
        {CloudAnswer{.status = 200, .close_without_answer = true}, "bug report 上传失败: "},
        {CloudAnswer{.status = 201, .body = accepted().dump(), .delay = std::chrono::milliseconds(10'500)},
         "bug report 上传失败: "},
    };
    bug_report::BugReportSubmission automatic{"desktop_structured_fault", "t", "d", std::nullopt, std::nullopt,
                                              std::nullopt, std::nullopt, false};
    for (auto const& c : cases) {
        // The server reads this function when the upload arrives, so it has to be replaced before
        // submit in each turn.
        answer = [&](CloudRequest const&) { return c.answer; };
        auto response = submit(automatic);
        if (c.failure_prefix.empty()) {
            ASSERT_TRUE(response) << format_app_error(response.error());
            EXPECT_EQ(response->id, "r-1");
            continue;
        }
        ASSERT_FALSE(response) << c.failure_prefix;
        // Refusal, unreadable answer, broken connection and timeout all share one error kind; only
        // the message tells them apart.
        EXPECT_EQ(response.error().kind(), AppErrorKind::CloudApi);
        EXPECT_TRUE(response.error().message().starts_with(c.failure_prefix)) << response.error().message();
    }
}

TEST(BugReportResponse, ReaderTable)
{
    struct Case {
        std::string body;
        bool reads;
    };
    // An object may have its keys in any order and carry unknown ones, but not a key twice. An
    // array is also read, by position as id, status, accepted_at, and must have exactly three
    // elements. Trailing text after a complete value is refused. The 200 nested arrays must come
    // back as an ordinary refusal.
    Case const cases[] = {
        {R"( {"status":"s","accepted_at":"a","id":"i","more":[1]} )", true},
        {R"(["i","s","a"])", true},
        {R"(["i","s"])", false},
        {R"(["i","s","a","x"])", false},
        {R"({"id":"i","status":1,"accepted_at":"a"})", false},
        {R"({"id":"i","id":"j","status":"s","accepted_at":"a"})", false},
        {R"({"id":"i","status":"s","accepted_at":"a"} x)", false},
        {R"("text")", false},
        {std::string(200, '[') + std::string(200, ']'), false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(bug_report::read_bug_report_response(c.body).has_value(), c.reads) << c.body;
    }
    // The error gives the number of elements found, here 1, beside the expected 3.
    EXPECT_EQ(bug_report::read_bug_report_response(R"(["i"])").error(),
              "invalid length 1, expected struct BugReportResponse with 3 elements");
}

} // namespace
} // namespace tarvex::testing
