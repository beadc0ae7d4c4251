// Front-end fault capture and the manual report's linked fault: the closed vocabulary, its
// defaults, the throttle key and what the request reader refuses.

#include <gtest/gtest.h>

#include "bug_report/submit/frontend_capture.hpp"
#include "core/json.hpp"
#include "core/version.hpp"

namespace tarvex::bug_report {
namespace {

using nlohmann::json;

FrontendErrorReportRequest read(json const& value)
{
    auto request = read_frontend_error_request(value);
    EXPECT_TRUE(request) << value.dump() << (request ? "" : request.error());
    return request ? *request : FrontendErrorReportRequest{};
}

TEST(FrontendCapture, DefaultsAndTheThrottle)
{
    std::int64_t now = 1'000;
    BugReporter reporter("0.5.1-rc.23", [&] { return now; });
    auto request = read({{"current_page", "mail a@b.com at 2026-07-31 10:30:45 token=abc"}, {"message", "m"}});
    auto automatic = capture_frontend_error(request, reporter);
    ASSERT_TRUE(automatic);
    EXPECT_EQ(automatic->trigger_kind, "frontend_unhandled_error");
    EXPECT_EQ(automatic->title, "前端未处理异常");
    EXPECT_EQ(automatic->current_page, "mail [REDACTED_EMAIL] at 2026-07-31 10:30:45 token=[REDACTED]");
    auto const& details = automatic->fault.details;
    EXPECT_EQ(details.at("error_code"), "TVX-CORE-9001");
    EXPECT_EQ(details.at("operation"), "frontend.window_error");
    EXPECT_EQ(details.at("source_kind"), "frontend_state");
    EXPECT_EQ(details.at("phase"), "frontend");
    EXPECT_EQ(details.at("event_type"), "desktop_client_fault");
    EXPECT_EQ(details.at("platform"), std::string(platform_text));
    EXPECT_TRUE(details.at("frontend_trace_id").is_null());
    EXPECT_TRUE(details.at("elapsed_ms").is_null());
    EXPECT_EQ(details.size(), 12u);
    EXPECT_EQ(details.dump().find("\"m\""), std::string::npos);

    // Another event type with the same code and operation is the same key.
    EXPECT_FALSE(capture_frontend_error(read({{"current_page", "/"}, {"message", "m"}, {"event_type", "window_error"}}),
                                        reporter));
    // A well-formed code that is not reportable touches nothing.
    auto auth = read({{"current_page", "/"}, {"message", "m"}, {"error_code", "TVX-AUTH-1001"}});
    EXPECT_FALSE(capture_frontend_error(auth, reporter));
    EXPECT_TRUE(reporter.allow_automatic_report("TVX-AUTH-1001:frontend.window_error:" + std::string(app_version)));
    now += 300;
    EXPECT_TRUE(capture_frontend_error(request, reporter));
}

TEST(FrontendCapture, VocabularyTable)
{
    struct Case {
        json fields;
        std::string key;
        json expected;
    };
    auto const uuid = "6f1d2c3b-4a5e-4f60-8a7b-123456789012";
    Case const cases[] = {
        {{{"event_type", " updater_error "}}, "event_type", "updater_error"},
        {{{"event_type", "Updater_error"}}, "event_type", "desktop_client_fault"},
        {{{"error_code", "TVX-AB-1234"}}, "error_code", "TVX-CORE-9001"}, // well formed, not reportable: no report
        {{{"trace_id", "frontend-"}}, "frontend_trace_id", nullptr},
        {{{"trace_id", "frontend-a.b_c-1"}}, "frontend_trace_id", "frontend-a.b_c-1"},
        {{{"trace_id", "frontend-" + std::string(88, 'a')}}, "frontend_trace_id", nullptr},
        {{{"trace_id", "frontend-é"}}, "frontend_trace_id", nullptr},
        {{{"trace_id", "6F1D2C3B-4A5E-4F60-8A7B-123456789012"}}, "frontend_trace_id", uuid},
        {{{"incident_id", "6F1D2C3B4A5E4F608A7B123456789012"}}, "incident_id", uuid},
        {{{"phase", "startup"}}, "phase", "startup"},
        {{{"startup_phase", "Startup"}}, "phase", "frontend"},
        {{{"elapsed_ms", 90'000'000}}, "elapsed_ms", 86'400'000},
        {{{"elapsed_ms", 0}}, "elapsed_ms", 0},
        {{{"operation", " chat.session.rename "}}, "operation", "chat.session.rename"},
        {{{"operation", "chat.unknown"}}, "operation", "frontend.window_error"},
        {{{"source_kind", "shell_ipc"}}, "source_kind", "shell_ipc"},
    };
    for (auto const& c : cases) {
        BugReporter reporter("0.5.1-rc.23");
        json fields = c.fields;
        fields["current_page"] = "/";
        fields["message"] = "m";
        auto automatic = capture_frontend_error(read(fields), reporter);
        if (c.key == "error_code") {
            EXPECT_FALSE(automatic);
            continue;
        }
        ASSERT_TRUE(automatic) << fields.dump();
        EXPECT_EQ(automatic->fault.details.at(c.key), c.expected) << fields.dump();
    }
    // A blank around the incident id makes a new one here.
    BugReporter reporter("0.5.1-rc.23");
    auto automatic = capture_frontend_error(
        read({{"current_page", "/"}, {"message", "m"}, {"incident_id", std::string(" ") + uuid}}), reporter);
    ASSERT_TRUE(automatic);
    EXPECT_NE(automatic->fault.details.at("incident_id"), uuid);
}

TEST(FrontendCapture, WellFormedErrorCodes)
{
    for (std::string code : {"TVX-AB-1234", "TVX-ABCDEFGHIJKLMNOP-1234", "TVX-CORE-9001"})
        EXPECT_TRUE(is_well_formed_error_code(code)) << code;
    for (std::string code : {"TVX-Ab-1234", "TVX-A-1234", "TVX-ABCDEFGHIJKLMNOPQ-1234", "TVX-AB-123", "TVX-AB-1234-5",
                             "TVY-AB-1234", "TVX-AB-12a4"})
        EXPECT_FALSE(is_well_formed_error_code(code)) << code;
}

TEST(FrontendCapture, RequestReaderRefusals)
{
    json const refused[] = {
        {{"message", "m"}},
        {{"current_page", nullptr}, {"message", "m"}},
        {{"current_page", "/"}, {"message", "m"}, {"lineno", -1}},
        {{"current_page", "/"}, {"message", "m"}, {"colno", 4294967296}},
        {{"current_page", "/"}, {"message", "m"}, {"elapsed_ms", 1.5}},
        {{"current_page", "/"}, {"message", "m"}, {"stack", 1}},
        {{"current_page", "/"}, {"message", "m"}, {"phase", "x"}, {"startup_phase", "y"}},
    };
    for (auto const& value : refused)
        EXPECT_FALSE(read_frontend_error_request(value)) << value.dump();
}

TEST(ManualSubmission, LinkedFaultOnlyFromAWholeValidReference)
{
    auto request = read_manual_report_request({{"title", " t "},
                                               {"description", " d "},
                                               {"current_page", " /p "},
                                               {"incident_id", " 6F1D2C3B-4A5E-4F60-8A7B-123456789012 "},
                                               {"error_code", " TVX-AUTH-1001 "},
                                               {"operation", "auth.logout"},
                                               {"source_kind", "shell_ipc"},
                                               {"report_kind", "System"}});
    ASSERT_TRUE(request) << request.error();
    auto submission = build_manual_report_submission(*request, false, std::nullopt);
    EXPECT_EQ(submission.trigger_kind, "manual_feedback");
    EXPECT_EQ(submission.title, "t");
    EXPECT_EQ(submission.current_page, " /p ");
    EXPECT_TRUE(submission.manual);
    ASSERT_TRUE(submission.fault);
    EXPECT_EQ(submission.fault->details.at("incident_id"), "6f1d2c3b-4a5e-4f60-8a7b-123456789012");
    EXPECT_EQ(submission.fault->details.at("phase"), "command");
    EXPECT_EQ(submission.fault->details.size(), 9u);

    auto partial = *request;
    partial.source_kind = std::nullopt;
    EXPECT_FALSE(build_manual_report_submission(partial, true, std::nullopt).fault);
    auto foreign = *request;
    foreign.source_kind = "elsewhere";
    EXPECT_FALSE(build_manual_report_submission(foreign, true, std::nullopt).fault);
    EXPECT_EQ(build_manual_report_submission(foreign, true, std::nullopt).trigger_kind, "system_report");

    json const refused[] = {
        {{"title", nullptr}, {"description", "d"}, {"current_page", "/"}},
        {{"title", "t"}, {"description", "d"}, {"currentPage", "/"}},
        {{"title", "t"}, {"description", "d"}, {"current_page", "/"}, {"context", {{"include_logs", nullptr}}}},
        {{"title", "t"}, {"description", "d"}, {"current_page", "/"}, {"locale", 1}},
    };
    for (auto const& value : refused)
        EXPECT_FALSE(read_manual_report_request(value)) << value.dump();
    auto with_null_locale =
        read_manual_report_request({{"title", "t"}, {"description", "d"}, {"current_page", "/"}, {"locale", nullptr}});
    ASSERT_TRUE(with_null_locale);
    EXPECT_FALSE(with_null_locale->locale);
}

} // namespace
} // namespace tarvex::bug_report
