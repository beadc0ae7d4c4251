// The bug reporter's lifetime: the process-wide logger and the reporter's report context only
// observe what they feed, so neither keeps program state alive past its owner.

#include <memory>

#include <gtest/gtest.h>

#include "bug_report/bug_reporter.hpp"
#include "config/settings_fixture.hpp"
#include "core/log.hpp"

namespace tarvex::testing {
namespace {

TEST(BugReportSinkTest, LoggerOutlivingTheReporterDropsEventsAndHoldsNothing)
{
    auto reporter = bug_report::create_bug_reporter("test");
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
    log::remove_sink(sink.get());
}

class BugReporterContextTest : public SettingsTest {};

TEST_F(BugReporterContextTest, ReportContextEndsWithItsOwner)
{
    auto reporter = bug_report::create_bug_reporter("test");
    auto store = make_store(config::AppSettings{});
    std::weak_ptr<config::SettingsStore> observed = store;
    reporter->bind_report_context(store);
    EXPECT_EQ(reporter->report_context(), store);

    // The store holds runtime resources: it must end with the managed state, before the
    // runtime, even though the reporter lives on.
    store.reset();
    EXPECT_TRUE(observed.expired());
    EXPECT_EQ(reporter->report_context(), nullptr);
}

} // namespace
} // namespace tarvex::testing
