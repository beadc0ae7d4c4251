// The bug reporter's lifetime: the process-wide logger and the reporter's report context only
// observe what they feed, so neither keeps program state alive past its owner.

#include <memory>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "bug_report/bug_reporter.hpp"
#include "config/settings_fixture.hpp"
#include "core/fault.hpp"
#include "core/log.hpp"
#include "core/version.hpp"

namespace tarvex::testing {
namespace {

// Checks the path of a log event into the bug reporter and from there to an automatic report.
// Events enter either through the process-wide logger and an installed sink, or directly through
// observe_collected; the reporter records them, recognises faults by their fields, applies a
// throttle and calls a launcher. The tests replace the outer ends: sinks that collect or throw, an
// injected clock, and a launcher that stores requests. Since the logger is shared by the whole
// process, a test that adds a sink must also remove it.
TEST(BugReportSinkTest, LoggerOutlivingTheReporterDropsEventsAndHoldsNothing)
{
    auto reporter = bug_report::create_bug_reporter("test");
    // A weak pointer sees the reporter end without prolonging its life. The sink was given the
    // same shared pointer, so expired() after the reset shows that neither the sink nor the logger
    // kept a share.
    std::weak_ptr<bug_report::BugReporter> observed = reporter;
    auto sink = std::make_shared<bug_report::BugReportSink>(reporter);
    log::add_sink(sink);

    log::warn("tarvex::bug_report_test", "before the reporter ends");
    ASSERT_EQ(reporter->recent_events().size(), 1u);
    EXPECT_NE(reporter->recent_events().front().message.find("before the reporter ends"), std::string::npos);

    // The program's owner lets go: the installed sink must not be what keeps it alive.
    reporter.reset();
    EXPECT_TRUE(observed.expired());
    // An event after that (as at exit, from a static's destructor) reaches no freed reporter.
    log::warn("tarvex::bug_report_test", "after the reporter ended");
    // Sinks are removed by address. The test's own shared pointer keeps that address valid until
    // the call is done, and later tests no longer feed this sink.
    log::remove_sink(sink.get());
}

class BugReporterContextTest : public SettingsTest {};

TEST_F(BugReporterContextTest, ReportContextEndsWithItsOwner)
{
    auto reporter = bug_report::create_bug_reporter("test");
    auto store = make_store(config::AppSettings{});
    std::weak_ptr<config::SettingsStore> observed = store;
    reporter->bind_report_context(store);
    // While the owner holds the store, the reporter hands out that very object; after the reset
    // the same call gives null. Users of report_context() therefore have to expect null at any
    // time.
    EXPECT_EQ(reporter->report_context(), store);

    // The store holds runtime resources: it must end with the managed state, before the
    // runtime, even though the reporter lives on.
    store.reset();
    EXPECT_TRUE(observed.expired());
    EXPECT_EQ(reporter->report_context(), nullptr);
}

} // namespace
} // namespace tarvex::testing

namespace tarvex::testing {
namespace {

using nlohmann::json;

// Collects each event's fields as the log layers see them.
class FieldsSink final : public log::Sink {
public:
    void write(log::Event const& event) override
    {
        std::lock_guard lock(mutex_);
        // Stores what collect_event_fields makes of the event rather than the raw fields, so the
        // tests see values after redaction.
        fields_.push_back(bug_report::collect_event_fields(event).fields);
    }
    std::vector<json> fields() const
    {
        std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, so the caller can read it while other threads go on
        // logging.
        return fields_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<json> fields_;
};

// The fields that the command failure path logs for one fault, read back as the log watcher
// reads them: the writer and the reader of the fault event are tested against each other.
json emitted_fault_fields(DesktopErrorCode code, std::optional<std::uint16_t> status, std::optional<std::int32_t> sqlite,
                          FaultPhase phase, std::optional<std::uint64_t> elapsed)
{
    auto sink = std::make_shared<FieldsSink>();
    log::add_sink(sink);
    (void)new_command_error(code, "chat.session.rename", "storage", status, sqlite, phase, elapsed, "disk full /home/x");
    log::remove_sink(sink.get());
    auto fields = sink->fields();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns json. The next line therefore has to cope with an empty list itself.
    EXPECT_EQ(fields.size(), 1u);
    return fields.empty() ? json::object() : fields.back();
}

TEST(ParseDesktopFault, ReadsBackWhatTheFaultEmitterLogs)
{
    // The first five members go into the emitter; the read_ members are what the parser must give
    // back. They differ where a number is absent or out of range.
    struct Case {
        DesktopErrorCode code;
        std::optional<std::uint16_t> status;
        std::optional<std::int32_t> sqlite;
        FaultPhase phase;
        std::optional<std::uint64_t> elapsed;
        std::optional<std::uint16_t> read_status;
        std::optional<std::int32_t> read_sqlite;
        std::uint64_t read_elapsed;
    };
    Case const cases[] = {
        {DesktopErrorCode::Storage4101, 503, 13, FaultPhase::Command, 1500, 503, 13, 1500},
        // Absent numbers are logged as 0 and -1: the status and the SQLite code read as absent.
        {DesktopErrorCode::Core9001, std::nullopt, std::nullopt, FaultPhase::Startup, std::nullopt, std::nullopt,
         std::nullopt, 0},
        {DesktopErrorCode::Auth1001, 600, -4, FaultPhase::Runtime, 90'000'000, std::nullopt, std::nullopt, 86'400'000},
    };
    for (auto const& c : cases) {
        auto fields = emitted_fault_fields(c.code, c.status, c.sqlite, c.phase, c.elapsed);
        // The cause is user data: the log layers never keep it.
        EXPECT_EQ(fields.value("cause", ""), "[REDACTED_USER_DATA]");
        auto fault = bug_report::parse_desktop_fault(fields);
        // ASSERT ends the test here on a failed parse, since the lines below dereference fault.
        ASSERT_TRUE(fault) << fields.dump();
        EXPECT_EQ(fault->error_code, desktop_error_code_text(c.code));
        EXPECT_EQ(fault->operation, "chat.session.rename");
        EXPECT_EQ(fault->source_kind, "storage");
        EXPECT_EQ(fault->phase, fault_phase_text(c.phase));
        EXPECT_EQ(fault->http_status, c.read_status);
        EXPECT_EQ(fault->sqlite_code, c.read_sqlite);
        EXPECT_EQ(fault->elapsed_ms, c.read_elapsed);
        EXPECT_EQ(fault->app_version, std::string(app_version));
        // The emitter was given no incident id, so the expected value is taken from the logged
        // fields instead of being fixed in the table.
        EXPECT_EQ(fault->incident_id, fields.at("incident_id").get<std::string>());
    }
}

TEST(ParseDesktopFault, FieldRulesTable)
{
    // The smallest set of fields these tests parse. The code is padded with spaces and the UUID is
    // in upper case, so the checks below show trimming and lower-casing. The phase is missing and
    // reads as "command"; the missing elapsed time stays empty.
    json const base = {{"event", "desktop_structured_fault"},
                       {"error_code", " TVX-STORAGE-4101 "},
                       {"incident_id", "6F1D2C3B-4A5E-4F60-8A7B-123456789012"},
                       {"operation", "chat.session.rename"},
                       {"source_kind", "storage"}};
    auto fault = bug_report::parse_desktop_fault(base);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->error_code, "TVX-STORAGE-4101");
    EXPECT_EQ(fault->incident_id, "6f1d2c3b-4a5e-4f60-8a7b-123456789012");
    EXPECT_EQ(fault->phase, "command");
    EXPECT_FALSE(fault->elapsed_ms);

    struct Change {
        std::string key;
        json value;
        bool parses;
    };
    // Each row replaces one field of a fresh copy of base. The event name must match exactly, so a
    // trailing space fails, although the error code may be padded. An operation may have 96
    // characters but not 97, and no space inside. The UUID is also accepted with a urn prefix, in
    // braces or without hyphens.
    Change const changes[] = {
        {"event", "desktop_structured_fault ", false},
        {"event", "desktop_startup_window_timeout", true},
        {"error_code", "TVX-NOPE-0001", false},
        {"error_code", 9001, false},
        {"incident_id", "not-a-uuid", false},
        {"incident_id", "urn:uuid:6f1d2c3b-4a5e-4f60-8a7b-123456789012", true},
        {"incident_id", "{6f1d2c3b-4a5e-4f60-8a7b-123456789012}", true},
        {"incident_id", "6f1d2c3b4a5e4f608a7b123456789012", true},
        {"operation", std::string(97, 'a'), false},
        {"operation", std::string(96, 'a'), true},
        {"operation", "chat session", false},
        {"source_kind", "", false},
    };
    for (auto const& change : changes) {
        auto fields = base;
        fields[change.key] = change.value;
        EXPECT_EQ(bug_report::parse_desktop_fault(fields).has_value(), change.parses) << change.key << change.value;
    }

    struct Number {
        std::string key;
        json value;
        std::optional<std::int64_t> read;
    };
    // A bad number does not reject the fault; it only leaves that field empty. Text is trimmed and
    // may carry a plus sign, so " +5 " gives 5. A too large elapsed time is capped, 90,000,000 to
    // 86,400,000, while an HTTP status of 600 is dropped.
    Number const numbers[] = {
        {"elapsed_ms", "+1500", 1500}, {"elapsed_ms", 90'000'000, 86'400'000}, {"elapsed_ms", -1, std::nullopt},
        {"elapsed_ms", 1.5, std::nullopt}, {"http_status", 600, std::nullopt}, {"http_status", "404", 404},
        {"http_status", "x", std::nullopt}, {"sqlite_code", -1, std::nullopt}, {"sqlite_code", " +5 ", 5},
    };
    for (auto const& number : numbers) {
        auto fields = base;
        fields[number.key] = number.value;
        auto read = bug_report::parse_desktop_fault(fields);
        ASSERT_TRUE(read) << number.key;
        // The three fields have different integer types, so the value read is widened to one
        // signed type for the comparison. It stays empty when the parser left the field empty,
        // which is what std::nullopt in the table expects.
        std::optional<std::int64_t> got;
        if (number.key == "elapsed_ms" && read->elapsed_ms)
            got = static_cast<std::int64_t>(*read->elapsed_ms);
        if (number.key == "http_status" && read->http_status)
            got = *read->http_status;
        if (number.key == "sqlite_code" && read->sqlite_code)
            got = *read->sqlite_code;
        EXPECT_EQ(got, number.read) << number.key << number.value;
    }

    auto fields = base;
    // Phase names are case-sensitive: "Startup" is not recognised and falls back to the same
    // "command" as a missing phase.
    fields["phase"] = "Startup";
    EXPECT_EQ(bug_report::parse_desktop_fault(fields)->phase, "command");
    // base has no app_version, so the second argument decides: blank text becomes "unknown" and
    // other text is trimmed.
    EXPECT_EQ(bug_report::desktop_fault_to_json(*fault, "").at("app_version"), "unknown");
    EXPECT_EQ(bug_report::desktop_fault_to_json(*fault, " 1.2 ").at("app_version"), "1.2");
}

TEST(AutoReportableCodes, ExactTextOnly)
{
    EXPECT_TRUE(bug_report::is_auto_reportable_code("TVX-STORAGE-4101"));
    // Unlike parse_desktop_fault, this check does not trim, so callers must pass the code as the
    // parser returns it.
    EXPECT_FALSE(bug_report::is_auto_reportable_code(" TVX-STORAGE-4101"));
    EXPECT_FALSE(bug_report::is_auto_reportable_code("TVX-AUTH-1001"));
}

TEST(BugReporterThrottle, OneReportPerKeyEveryFiveMinutesOnAnInjectedClock)
{
    std::int64_t now = 1'000'000;
    // The clock lambda reads now by reference, so the test moves time by changing the variable.
    // The first report stamps its key at 1,000,000.
    bug_report::BugReporter reporter("1.0", [&] { return now; });
    EXPECT_TRUE(reporter.allow_automatic_report("TVX-CORE-9001:op:1.0"));
    now += 299;
    EXPECT_FALSE(reporter.allow_automatic_report("TVX-CORE-9001:op:1.0"));
    EXPECT_TRUE(reporter.allow_automatic_report("TVX-CORE-9001:other:1.0"));
    // Exactly 300 seconds after the stamp the key is free again. The refused try at 299 did not
    // renew the stamp, or this one would be refused too. The stamp is now 1,000,300, so after the
    // clock goes back to 999,300 the key is blocked.
    now += 1;
    EXPECT_TRUE(reporter.allow_automatic_report("TVX-CORE-9001:op:1.0"));
    // A clock set back keeps the key blocked until it passes the stamp by 300 seconds.
    now -= 1000;
    EXPECT_FALSE(reporter.allow_automatic_report("TVX-CORE-9001:op:1.0"));
}

TEST(BugReporterRings, KeepTheNewestInOrder)
{
    auto reporter = bug_report::create_bug_reporter("1.0");
    // One event more than the 100 kept: "event 0" falls out and "event 1" becomes the oldest. The
    // API results below do the same with 21 entries for 20 places, using the loop index as latency
    // to show which one was dropped.
    for (int i = 0; i < 101; ++i)
        reporter->observe_collected(log::Level::Warn, "other", "event " + std::to_string(i), json::object());
    for (int i = 0; i < 21; ++i)
        reporter->report_api_result({std::uint64_t(i), "GET", "/me?token=abc", std::nullopt, 200, true});
    reporter->set_current_page("");
    auto snapshot = reporter->snapshot();
    ASSERT_EQ(snapshot.events.size(), 100u);
    EXPECT_EQ(snapshot.events.front().message, "event 1");
    EXPECT_EQ(snapshot.events.back().message, "event 100");
    ASSERT_EQ(snapshot.api_results.size(), 20u);
    EXPECT_EQ(snapshot.api_results.front().latency_ms, 1u);
    EXPECT_EQ(snapshot.api_results.back().endpoint, "/me?token=[REDACTED]");
    EXPECT_EQ(snapshot.current_page, "");
    // Foreign INFO events are not of interest.
    reporter->observe_collected(log::Level::Info, "hyper::client", "x", json::object());
    // The program's own INFO events are kept. The loop above shows that events of other targets
    // are kept too when they are warnings.
    reporter->observe_collected(log::Level::Info, "tarvex::chat", "mine", json::object());
    EXPECT_EQ(reporter->recent_events().back().message, "mine");
}

class RecordingLauncher final : public bug_report::AutomaticReportLauncher {
public:
    // Takes no lock: the tests read requests on the same thread, right after the call that should
    // have launched a report.
    void launch(bug_report::AutomaticReportRequest request) override { requests.push_back(std::move(request)); }
    std::vector<bug_report::AutomaticReportRequest> requests;
};

class LogWatcherTest : public SettingsTest {
protected:
    // The code is padded and the incident id is in upper case, so a test can tell the recorded,
    // normalised values from the ones passed in.
    json fault_fields(std::string code = "TVX-STORAGE-4101") const
    {
        return {{"event", "desktop_structured_fault"},
                {"error_code", " " + code + " "},
                {"incident_id", "6F1D2C3B-4A5E-4F60-8A7B-123456789012"},
                {"operation", "chat.session.rename"},
                {"source_kind", "storage"},
                {"cause", "[REDACTED_USER_DATA]"}};
    }
    // Declared before the reporter, whose clock reads it through this. Members are destroyed in
    // reverse order, so now also outlasts the fixture's share of the reporter.
    std::int64_t now = 5'000'000;
    std::shared_ptr<bug_report::BugReporter> reporter =
        std::make_shared<bug_report::BugReporter>("0.5.1-rc.23", [this] { return now; });
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
};

TEST_F(LogWatcherTest, ReportableErrorFaultStartsOneThrottledReport)
{
    auto store = make_store(config::AppSettings{});
    reporter->set_automatic_report_launcher(launcher);

    // Without a context the key is stamped all the same.
    reporter->observe_collected(log::Level::Error, std::string(desktop_fault_target), "m", fault_fields());
    // Nothing is launched without a context, yet the key is stamped at 5,000,000. That is why the
    // try at 299 seconds is still refused with a context bound, and the one at 300 goes through.
    EXPECT_TRUE(launcher->requests.empty());
    reporter->bind_report_context(store);
    now += 299;
    reporter->observe_collected(log::Level::Error, std::string(desktop_fault_target), "m", fault_fields());
    EXPECT_TRUE(launcher->requests.empty());
    now += 1;
    reporter->observe_collected(log::Level::Error, std::string(desktop_fault_target), "m", fault_fields());
    ASSERT_EQ(launcher->requests.size(), 1u);

    auto const& request = launcher->requests.front();
    EXPECT_EQ(request.trigger_kind, "desktop_structured_fault");
    EXPECT_EQ(request.title, "桌面结构化故障");
    EXPECT_EQ(request.context, store);
    // A named copy, so that the reference taken from it stays valid until the end of the test.
    auto const recent = reporter->recent_events();
    auto const& event = recent.back();
    // The message "m" passed in is replaced by a fixed text, and the fields are rebuilt from the
    // parsed fault, which is why the cause is missing from them.
    EXPECT_EQ(event.message, "desktop operation failed");
    EXPECT_EQ(event.fields.at("error_code"), "TVX-STORAGE-4101");
    EXPECT_EQ(event.fields.at("incident_id"), "6f1d2c3b-4a5e-4f60-8a7b-123456789012");
    EXPECT_EQ(event.fields.at("phase"), "command");
    EXPECT_FALSE(event.fields.contains("cause"));
    EXPECT_EQ(request.fault.details.at("event_id"), event.event_id);
    // The throttle holds back reports, not records: all three faults are in the ring, though just
    // one was launched.
    EXPECT_EQ(reporter->recent_events().size(), 3u);
}

TEST_F(LogWatcherTest, WhatNeverReports)
{
    auto store = make_store(config::AppSettings{});
    reporter->set_automatic_report_launcher(launcher);
    reporter->bind_report_context(store);
    struct Case {
        log::Level level;
        std::string target;
        json fields;
    };
    auto bad_operation = fault_fields();
    bad_operation["operation"] = "chat session";
    // One reason per row: a level below Error, a code that is not auto-reportable, two targets
    // belonging to the reporting code itself, and a fault that does not parse because its
    // operation contains a space.
    Case const cases[] = {
        {log::Level::Warn, std::string(desktop_fault_target), fault_fields()},
        {log::Level::Error, std::string(desktop_fault_target), fault_fields("TVX-AUTH-1001")},
        {log::Level::Error, "tarvex::bug_report", fault_fields()},
        {log::Level::Error, "tarvex::diagnostics_log", fault_fields()},
        {log::Level::Error, std::string(desktop_fault_target), bad_operation},
    };
    for (auto const& c : cases) {
        reporter->observe_collected(c.level, c.target, "own message", c.fields);
        EXPECT_TRUE(launcher->requests.empty()) << c.target << c.fields.dump();
    }
    // Every one was recorded; the unparsable fault as an ordinary event.
    EXPECT_EQ(reporter->recent_events().size(), 5u);
    // The original message and operation survive because this fault did not parse; a parsed one
    // would read "desktop operation failed".
    EXPECT_EQ(reporter->recent_events().back().message, "own message");
    EXPECT_EQ(reporter->recent_events().back().fields.at("operation"), "chat session");
}

TEST_F(LogWatcherTest, StartupEventsBecomeStartupFaults)
{
    auto store = make_store(config::AppSettings{});
    reporter->set_automatic_report_launcher(launcher);
    reporter->bind_report_context(store);
    for (std::string name : {"desktop_startup_window_timeout", "desktop_macos_reopen_failed"}) {
        // These events come under the plain "tarvex" target and carry no error code or operation.
        // The reporter fills both in: a fixed code, and the event's name as the operation. The
        // text "+20" is recorded as the number 20.
        reporter->observe_collected(log::Level::Error, "tarvex", "m", {{"event", name}, {"elapsed_ms", "+20"}});
        auto const recent = reporter->recent_events();
        auto const& event = recent.back();
        EXPECT_EQ(event.fields.at("error_code"), "TVX-CORE-9001");
        EXPECT_EQ(event.fields.at("operation"), name);
        EXPECT_EQ(event.fields.at("source_kind"), "startup");
        EXPECT_EQ(event.fields.at("phase"), name == "desktop_macos_reopen_failed" ? "runtime" : "startup");
        EXPECT_EQ(event.fields.at("elapsed_ms"), 20);
        EXPECT_EQ(event.fields.at("event"), "desktop_structured_fault");
        // Ends the test before back() is called on an empty vector, which would be undefined.
        ASSERT_FALSE(launcher->requests.empty());
        EXPECT_EQ(launcher->requests.back().trigger_kind, name);
    }
    // The clock has not moved, yet both faults were launched: they share an error code but differ
    // in operation, like the two keys in the throttle test.
    EXPECT_EQ(launcher->requests.size(), 2u);
    // Only structured faults stay on the automatic road.
    auto events = reporter->recent_events();
    // Two events that must go: one with the raw startup name and one with no event name. The two
    // recorded above stay, because their event field was rewritten to desktop_structured_fault, so
    // 2 of 4 remain.
    events.push_back({"", "", "", "", "", "", "", json{{"event", "desktop_startup_window_timeout"}}});
    events.push_back({"", "", "", "", "", "", "", json::object()});
    bug_report::keep_structured_fault_events(events);
    EXPECT_EQ(events.size(), 2u);
}

// A sink that throws loses its own write only.
class ThrowingSink final : public log::Sink {
public:
    void write(log::Event const&) override { throw std::runtime_error("sink failed"); }
};

TEST(LogEmit, AThrowingSinkDoesNotStopTheOthers)
{
    auto thrower = std::make_shared<ThrowingSink>();
    auto sink = std::make_shared<FieldsSink>();
    // The throwing sink goes in first, so the collecting sink is the one that would miss the event
    // if the exception ended delivery.
    log::add_sink(thrower);
    log::add_sink(sink);
    auto const before = log::failed_sink_write_count();
    EXPECT_NO_THROW(log::warn("tarvex::test", "still delivered", {{"n", 1}}));
    // Both sinks are removed before the first ASSERT, which could return early and leave the
    // throwing one installed for later tests.
    log::remove_sink(thrower.get());
    log::remove_sink(sink.get());
    ASSERT_EQ(sink->fields().size(), 1u);
    EXPECT_EQ(sink->fields().front().at("n"), 1);
    // The counter belongs to the whole process, so the test compares it with the value read before
    // instead of with 1.
    EXPECT_EQ(log::failed_sink_write_count(), before + 1);
}

} // namespace
} // namespace tarvex::testing
