// The manager with the fake connector: the status read and its corrections, the resume, the
// launch and its confirmation, the watcher, the stop, and where the secrets end up.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "im_fixture.hpp"
#include "im_runtime/manager/im_account_store.hpp"
#include "im_runtime/manager/im_accounts.hpp"
#include "im_runtime/manager/im_connector_launch.hpp"
#include "im_runtime/manager/im_manager_log.hpp"
#include "platform/child_process.hpp"
#include "support/time_net.hpp"

namespace tarvex::im_runtime::test {
namespace {

// Adds nothing to ImManagerTest: it names the suite and keeps the base's default timings, which
// ImSlowConfirmation below replaces. GoogleTest builds a new fixture object for each test, so
// every test links its own accounts and sets up its own fake connector.
class ImManager : public ImManagerTest {};

TEST_F(ImManager, FreshStatusWritesNothing)
{
    // With no account linked, a stopped process is a normal state, so no error code is reported.
    // The same read with a served account and no process gives im_runtime_process_not_running.
    auto status = go(read_im_runtime_status(*manager));
    ASSERT_TRUE(status) << format_app_error(status.error());
    EXPECT_EQ(status->install_status, "not_installed");
    EXPECT_EQ(status->process_status, "stopped");
    EXPECT_EQ(status->last_error_code, std::nullopt);
    EXPECT_TRUE(status->active_processes.empty());
    // The row and its commit are there before any start, so the read has nothing to create.
    EXPECT_EQ(text("SELECT upstream_commit FROM im_runtime_state"), "bb2d5334583799ccce364d58a6ff7ea20f258a94");
}

TEST_F(ImManager, StatusCorrectsTheRow)
{
    // An install under way is left as it stands. 'installed' and 'running' below are different:
    // nothing here bears them out, so the read takes them back to not_installed and stopped.
    exec("UPDATE im_runtime_state SET install_status = 'installing'");
    EXPECT_EQ(go(read_im_runtime_status(*manager))->install_status, "installing");
    exec("UPDATE im_runtime_state SET install_status = 'installed', process_status = 'running'");
    auto status = go(read_im_runtime_status(*manager));
    EXPECT_EQ(status->install_status, "not_installed");
    // The correction is stored, not only returned. The code stays empty because no account is
    // linked yet that would need a process.
    EXPECT_EQ(state_row(), std::make_tuple(std::string("not_installed"), std::string("stopped"), std::optional<std::string>()));
    // A served account without a process: the row says why.
    link(ImPlatform::Wechat, {{"allow_from", "u1"}}, {{"token", "tok-1"}});
    EXPECT_EQ(go(read_im_runtime_status(*manager))->last_error_code, "im_runtime_process_not_running");
    EXPECT_EQ(std::get<2>(state_row()), "im_runtime_process_not_running");
    // The read corrects a row but does not make one: without it the caller gets a storage error,
    // not a set of defaults.
    exec("DELETE FROM im_runtime_state");
    auto failed = go(read_im_runtime_status(*manager));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AppErrorKind::Storage);
}

TEST_F(ImManager, ResumeWithoutAccountsWritesTheConfigurationOnly)
{
    auto resumed = go(resume_connected_im_accounts(*manager));
    ASSERT_TRUE(resumed) << format_app_error(resumed.error());
    EXPECT_TRUE(resumed->empty());
    auto const config = read_text(im_home() / "config.toml");
    // 28 lines are the base text without a platform table, the same number
    // ConfigurationTextSelectsTheServedAccounts finds for an empty account list.
    EXPECT_EQ(std::ranges::count(config, '\n'), 28);
    // The mask keeps the nine permission bits, so the check is exact: the owner alone may read and
    // write the file, and the owner alone may enter the data folder.
    EXPECT_EQ(fs::status(im_home() / "config.toml").permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(fs::status(data()).permissions() & fs::perms::all, fs::perms(0700));
    // Writing the configuration is enough for 'installed'. With nobody to serve, the stopped
    // process carries no error.
    EXPECT_EQ(state_row(), std::make_tuple(std::string("installed"), std::string("stopped"), std::optional<std::string>()));
    EXPECT_FALSE(fs::exists(im_home() / "runtime"));
}

TEST_F(ImManager, ConfirmedLaunchServesTheAccountsWithTheirVariablesOnly)
{
    ::setenv("TARVEX_IM_TEST_SECRET", "held-by-us", 1);
    link(ImPlatform::Wechat, {{"allow_from", "u1"}}, {{"token", "tok-1"}});
    // Lark has both its secrets but "*" as its sender, so it is linked without being served: the
    // resume returns one account and the configuration has no feishu table, while its variables
    // are still passed to the connector.
    link(ImPlatform::Lark, {{"allow_from", "*"}}, {{"app_id", "id-1"}, {"app_secret", "sec-1"}});
    // Capture begins before the launch, since the connector's first lines may arrive while the
    // resume is still running.
    testing::CaptureLog log;
    control({{"serve", {{"lines", {"time=1 level=WARN msg=x", "plain line"}}}}});
    auto resumed = go(resume_connected_im_accounts(*manager));
    ASSERT_TRUE(resumed) << format_app_error(resumed.error());
    ASSERT_EQ(resumed->size(), 1u);
    EXPECT_EQ((*resumed)[0].id, "cc-connect-wechat");

    // What the fake saw from its own side: its arguments, folder, bridge settings and the
    // variables it was given.
    auto state = serve_state();
    EXPECT_EQ(state["argv"], json({"--config", (im_home() / "config.toml").string()}));
    EXPECT_EQ(state["cwd"], data().string());
    EXPECT_EQ(state["bridgeUrl"], "http://127.0.0.1:9");
    EXPECT_EQ(state["bridgeToken"], "bridge-token-1");
    auto const variables = state["variables"].get<std::vector<std::string>>();
    for (auto const* name : {"TARVEX_CC_WEIXIN_TOKEN", "TARVEX_CC_FEISHU_APP_ID", "TARVEX_CC_FEISHU_APP_SECRET",
                             "TARVEX_CC_CONNECT_BIN", "TARVEX_CC_DATA_DIR", "PATH", "HOME"})
        EXPECT_TRUE(std::ranges::find(variables, name) != variables.end()) << name;
    // The test put this variable into its own environment above, so a child that inherited
    // everything would show it. Its absence proves that the variables are selected.
    EXPECT_TRUE(std::ranges::find(variables, "TARVEX_IM_TEST_SECRET") == variables.end());
    EXPECT_TRUE(state["path"].get<std::string>().starts_with((directory / "data").string()));
    EXPECT_FALSE(bridge->authorization_window_open);

    auto const config = read_text(im_home() / "config.toml");
    // The file holds a reference and the environment holds the value, so the token itself must not
    // turn up in the text.
    EXPECT_NE(config.find("token = \"${TARVEX_CC_WEIXIN_TOKEN}\""), std::string::npos);
    EXPECT_EQ(config.find("tok-1"), std::string::npos);
    EXPECT_EQ(config.find("feishu"), std::string::npos); // "*" is no sender
    EXPECT_EQ(state_row(), std::make_tuple(std::string("installed"), std::string("running"), std::optional<std::string>()));

    // A running connector: the start changes nothing.
    exec("UPDATE im_runtime_state SET updated_at = '2000-01-01 00:00:00'");
    auto again = go(start_im_runtime(*manager));
    ASSERT_TRUE(again);
    // The old date is a marker: a write that stamps the row would replace it. The unchanged pid
    // then shows that the same process goes on.
    EXPECT_EQ(text("SELECT updated_at FROM im_runtime_state"), "2000-01-01 00:00:00");
    EXPECT_EQ(serve_state()["pid"], state["pid"]);

    // The output is read apart from the start, so its two lines may be logged after the resume has
    // returned. Without this wait the checks below could pass simply because the events had not
    // come yet.
    ASSERT_TRUE(eventually([&] {
        return std::ranges::count_if(log.events(), [](auto const& e) { return e.fields.contains("output_category"); }) >= 2;
    }));
    for (auto const& event : log.events()) {
        EXPECT_EQ(event.message.find("plain line"), std::string::npos);
        for (auto const& [name, value] : event.fields) {
            EXPECT_EQ(value.find("tok-1"), std::string::npos) << name;
            EXPECT_EQ(value.find("bridge-token-1"), std::string::npos) << name;
            EXPECT_EQ(value.find("plain line"), std::string::npos) << name;
        }
    }
    // One copy serves both the search and the end() it is compared with, and it keeps the found
    // event alive for the checks that follow.
    auto const events = log.events();
    auto warned = std::ranges::find_if(events, [](auto const& e) {
        return e.fields.contains("output_category") && e.fields.at("output_category") == "runtime_warning";
    });
    ASSERT_NE(warned, events.end());
    // The line "time=1 level=WARN msg=x" has 6 + 1 + 10 + 1 + 5 = 23 bytes; its newline is not
    // counted.
    EXPECT_EQ(warned->fields.at("output_bytes"), "23");
    EXPECT_EQ(warned->fields.at("source"), "stdout");
    ::unsetenv("TARVEX_IM_TEST_SECRET");
}

// A slow machine may take long to start Node: the fake must end inside the confirmation time.
ImRuntimeTimings slow_confirmation()
{
    auto timings = test_timings();
    // Only this value differs from the shared test timings. It is also the upper bound for the
    // check that a failed start answers early.
    timings.start_confirmation = std::chrono::milliseconds(3000);
    return timings;
}

class ImSlowConfirmation : public ImManagerTest {
protected:
    ImSlowConfirmation() : ImManagerTest(slow_confirmation()) {}
};

TEST_F(ImSlowConfirmation, AConnectorEndingBeforeConfirmationIsAFailedStart)
{
    link(ImPlatform::Wechat, {{"allow_from", "u1"}}, {{"token", "tok-1"}});
    // The fake ends by itself with code 1. That number comes back at the end of the error message
    // and in the log's exit_code field.
    control({{"serve", {{"exit", 1}}}});
    testing::CaptureLog log;
    auto const asked = std::chrono::steady_clock::now();
    auto started = go(start_im_runtime(*manager));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "im_runtime_cc_connect_exited:1");
    // The connector's end answers the start at once, not once the confirmation time is over.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, slow_confirmation().start_confirmation);
    // The caller's message carries the exit code, while the row gets a fixed code without it. The
    // install status is not undone by the failed start.
    EXPECT_EQ(state_row(), std::make_tuple(std::string("installed"), std::string("stopped"),
                                           std::optional<std::string>("im_runtime_process_exited")));
    auto events = log.with_target("tarvex::im_runtime::manager");
    EXPECT_TRUE(std::ranges::any_of(events, [](auto const& e) {
        // The order around && matters: at() throws for an absent key, so the field is read only
        // once the message has matched.
        return e.message == "cc-connect 在启动确认前退出" && e.fields.at("exit_code") == "1";
    }));
    EXPECT_TRUE(std::ranges::any_of(events, [](auto const& e) {
        return e.message == "cc-connect 本机接收服务启动失败" && e.fields.at("error_category") == "runtimeUnavailable";
    }));

    // Nothing to serve is a start failure of its own.
    exec("DELETE FROM im_accounts");
    // The row still holds im_runtime_process_exited from the start above, and this failure must
    // replace it. Without an account there is no allowed sender, which the caller is told exactly;
    // the row keeps only the general im_runtime_start_failed.
    auto nothing = go(start_im_runtime(*manager));
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message(), "im_runtime_allow_from_required");
    EXPECT_EQ(std::get<2>(state_row()), "im_runtime_start_failed");
}

// An account whose stored configuration does not read costs its own place: the other accounts
// are listed, and the damaged one is logged.
TEST_F(ImManager, AnAccountThatDoesNotReadIsLeftOutAlone)
{
    link(ImPlatform::Wechat, {{"allow_from", "u1"}}, {{"token", "tok-1"}});
    link(ImPlatform::Lark, {{"allow_from", "*"}}, {{"app_id", "id-1"}, {"app_secret", "sec-1"}});
    // The text breaks off after the colon and is no valid JSON. The row stays in the table, so the
    // listing does meet it.
    exec("UPDATE im_accounts SET config_json = '{\"allow_from\":' WHERE id = ?", {im_account_id(ImPlatform::Lark)});
    testing::CaptureLog log;
    auto listed = go(list_im_accounts(*manager));
    ASSERT_TRUE(listed) << format_app_error(listed.error());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, im_account_id(ImPlatform::Wechat));
    bool left_out = false;
    // The log must name the account by its id, so that the damaged row can be found. count() comes
    // before at(), which throws when an event has no such field.
    for (auto const& event : log.with_target(std::string(manager_log_target)))
        left_out = left_out || (event.fields.count("row") && event.fields.at("row") == im_account_id(ImPlatform::Lark));
    EXPECT_TRUE(left_out);
}

TEST_F(ImManager, AMissingCredentialFailsTheStartBeforeAnyProcess)
{
    // app_secret is left out on purpose. The sender is valid, so the missing credential is what
    // stops the start.
    link(ImPlatform::Lark, {{"allow_from", "u1"}}, {{"app_id", "id-1"}});
    auto started = go(start_im_runtime(*manager));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "im_runtime_credentials_missing");
    // serve.json stands for a connector that ran; its absence shows that the check comes before
    // the launch.
    EXPECT_FALSE(fs::exists(data() / "serve.json"));
}

// A credential store that does not answer holds only the launch that asked it for the accounts'
// secrets: the status read meanwhile takes the connector's lock and answers.
TEST_F(ImManager, ALaunchWaitingForTheCredentialStoreHoldsNoStatusRead)
{
    link(ImPlatform::Wechat, {{"allow_from", "u1"}}, {{"token", "tok-1"}});
    // This read comes before the hold, so what it needs from the store is known by the time the
    // store stops answering.
    ASSERT_TRUE(go(read_im_runtime_status(*manager))) << "the missing secrets are known";
    credentials->hold(true);
    // Spawned with a future, so the launch can hang in the store while the test thread goes on to
    // ask for the status.
    auto launch = boost::asio::co_spawn(runtime.io(), start_im_runtime(*manager), boost::asio::use_future);
    // The status read has to meet a launch that is already inside the store. Asked sooner, it
    // could answer before the launch got there, and the test would prove nothing.
    ASSERT_TRUE(eventually([&] { return credentials->held_calls() > 0; })) << "the launch reads the secrets";
    auto status = boost::asio::co_spawn(runtime.io(), read_im_runtime_status(*manager), boost::asio::use_future);
    // Far above a status read's work, far below a store that never answers.
    bool const answered = status.wait_for(tarvex::test::time_net(std::chrono::seconds(10))) == std::future_status::ready;
    // Released before the assertion: a failed ASSERT_TRUE returns from the test at once and would
    // leave the launch waiting.
    credentials->hold(false);
    ASSERT_TRUE(answered) << "the status read waited for the credential store";
    auto read = status.get();
    ASSERT_TRUE(read) << format_app_error(read.error());
    // The answer dates from the held launch, when no process was up yet. The launch then completes
    // and reports running.
    EXPECT_EQ(read->process_status, "stopped");
    auto started = launch.get();
    ASSERT_TRUE(started) << format_app_error(started.error());
    EXPECT_EQ(started->process_status, "running");
}

TEST_F(ImManager, TheWatcherRecordsADeathOnce)
{
    link(ImPlatform::Wechat, {{"allow_from", "u1"}}, {{"token", "tok-1"}});
    // The 1200 ms must outlast the confirmation, or the start itself would fail. After that the
    // connector ends with nobody waiting on a call, so the watcher has to notice it.
    control({{"serve", {{"exit", 3}, {"exitAfterMs", 1200}}}});
    ASSERT_TRUE(go(start_im_runtime(*manager)));
    // Lark is not linked and is in the middle of its set-up. The connector's death must leave this
    // phase alone.
    set_im_setup_status(*manager, ImPlatform::Lark, ImConnectionPhase::WaitingForQr, std::nullopt);
    testing::CaptureLog log;
    ASSERT_TRUE(eventually([&] { return std::get<2>(state_row()) == "im_runtime_process_exited"; }));
    EXPECT_EQ(std::get<1>(state_row()), "stopped");
    // The row is already right here. The extra half second gives a second record time to appear
    // before the exits are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto exits = std::ranges::count_if(log.events(), [](auto const& e) {
        return e.fields.contains("operation") && e.fields.at("operation") == "im.runtime.cc_connect.exit";
    });
    EXPECT_EQ(exits, 1);
    // The map is shared with the manager's own work, so it is read under its mutex. at() throws
    // for an absent platform, so this also demands an entry for both.
    std::lock_guard lock(manager->setup_statuses_mutex);
    EXPECT_EQ(manager->setup_statuses.at(ImPlatform::Wechat).phase, ImConnectionPhase::Failed);
    EXPECT_EQ(manager->setup_statuses.at(ImPlatform::Wechat).error_code, "im_runtime_process_exited");
    EXPECT_EQ(manager->setup_statuses.at(ImPlatform::Lark).phase, ImConnectionPhase::WaitingForQr);
}

TEST_F(ImManager, TheStopEndsAConnectorThatIgnoresSigtermAndItsChild)
{
    link(ImPlatform::Wechat, {{"allow_from", "u1"}}, {{"token", "tok-1"}});
    // With SIGTERM ignored, a polite request is not enough to end the connector, and the child
    // would outlive a stop that reached its parent alone.
    control({{"serve", {{"ignoreSigterm", true}, {"spawnChild", true}}}});
    ASSERT_TRUE(go(start_im_runtime(*manager)));
    auto const state = serve_state();
    int const pid = state["pid"];
    int const child = state["childPid"];
    // Both must be seen alive first; otherwise the check after the stop would also pass for
    // processes that had not run at all.
    ASSERT_TRUE(process_alive(pid));
    ASSERT_TRUE(process_alive(child));
    auto stopped = go(stop_im_runtime(*manager));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->process_status, "stopped");
    // Polled, because a killed process can stay visible for a moment after the stop has returned.
    EXPECT_TRUE(eventually([&] { return !process_alive(pid) && !process_alive(child); }));
    // The stop stores no code; its status read then says why the served account is not served.
    EXPECT_EQ(state_row(), std::make_tuple(std::string("installed"), std::string("stopped"),
                                           std::optional<std::string>("im_runtime_process_not_running")));
}

TEST_F(ImManager, AnUnlinkWhoseSecretStaysKeepsTheRowThatFindsIt)
{
    link(ImPlatform::Wechat, {{"allow_from", "u1"}}, {{"token", "tok-1"}});
    // The store now refuses to delete. The unlink must fail as a whole: were the row removed
    // first, nothing would point to the secret left behind, and the second try below could not
    // clear it.
    credentials->fail_writes(true);
    auto refused = go(disconnect_im_account(*manager, ImPlatform::Wechat));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "im_keychain_delete_failed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM im_accounts WHERE id = 'cc-connect-wechat'"), 1);
    credentials->fail_writes(false);
    auto gone = go(disconnect_im_account(*manager, ImPlatform::Wechat));
    ASSERT_TRUE(gone) << format_app_error(gone.error());
    EXPECT_EQ(count("SELECT COUNT(*) FROM im_accounts"), 0);
    // The retry removes both halves, the row and the secret.
    EXPECT_EQ(credentials->size(), 0u);
    // Unlinking what is not linked succeeds and touches nothing.
    EXPECT_EQ(go(disconnect_im_account(*manager, ImPlatform::Lark))->phase, ImConnectionPhase::Disconnected);
    // A platform that is not enabled is refused outright; it does not count as merely not linked.
    EXPECT_EQ(go(disconnect_im_account(*manager, ImPlatform::Telegram)).error().message(), "im_platform_not_enabled_in_v1");
}

TEST_F(ImManager, ConsentAndReceipts)
{
    auto consent = go(get_im_storage_consent(*manager));
    ASSERT_TRUE(consent);
    // Raw message storage is off until it is asked for, with 30 days as the initial retention.
    EXPECT_FALSE(consent->raw_message_storage_enabled);
    EXPECT_EQ(consent->retention_days, 30);
    // The allowed periods are fixed values and not a range: 14 is refused although it lies between
    // the accepted 7 and the default 30.
    for (std::int64_t days : {0, 1, 14, 60, 365, -7}) {
        auto refused = go(set_im_storage_consent(*manager, {true, days}));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "im_retention_invalid");
    }
    // The refused calls asked for storage to be switched on as well; the stored retention is still
    // the initial one.
    EXPECT_EQ(go(get_im_storage_consent(*manager))->retention_days, 30);
    ASSERT_TRUE(go(set_im_storage_consent(*manager, {true, 7})));
    EXPECT_EQ(go(get_im_storage_consent(*manager))->retention_days, 7);
    EXPECT_TRUE(go(get_im_storage_consent(*manager))->raw_message_storage_enabled);
    // No period at all is accepted too and is stored as such, without falling back to 30 or to the
    // earlier 7.
    ASSERT_TRUE(go(set_im_storage_consent(*manager, {false, std::nullopt})));
    EXPECT_EQ(go(get_im_storage_consent(*manager))->retention_days, std::nullopt);
    auto receipts = go(list_im_migration_receipts(*manager));
    ASSERT_TRUE(receipts);
    // The receipt is there without any migration being run by the test, and it asks for the
    // accounts to be linked again.
    ASSERT_EQ(receipts->size(), 1u);
    EXPECT_EQ((*receipts)[0].id, "social_channels_v1_to_local_im_v2");
    EXPECT_EQ((*receipts)[0].source, "local_social_channels_v1");
    EXPECT_TRUE((*receipts)[0].requires_rebind);
}

// The connector's output is read to its end whatever a line holds: a line that is not UTF-8 or is
// over the limit is passed over, so the connector, which blocks once its pipe is full, goes on.
TEST(ImConnectorOutput, AnUnreadableLineDoesNotStopTheReading)
{
    struct Case {
        std::string_view name;
        std::string_view first;
    };
    // The octal bytes 377 and 376 do not occur in UTF-8. The long cases write 2 MiB of the letter
    // x, once followed by a newline from echo and once without one of their own.
    Case const cases[] = {
        {"a line that is not UTF-8", "printf 'level=warn \\377\\376\\n'"},
        {"a line over the limit", "head -c 2097152 /dev/zero | tr '\\0' x; echo"},
        {"a last line over the limit", "head -c 2097152 /dev/zero | tr '\\0' x"},
    };
    for (auto const& c : cases) {
        Runtime runtime(2, 2);
        child::ChildSpec connector;
        connector.program = "/bin/sh";
        // After the line, far more than a pipe holds: the program ends only if it is all read.
        connector.arguments = {"-c", std::string(c.first) + "; yes 'level=info running' | head -c 1048576"};
        // The child gets this environment alone, so PATH must be given for the shell to find head,
        // tr and yes.
        connector.environment = {"PATH=/usr/bin:/bin"};
        connector.standard_output = child::StreamMode::Pipe;
        auto started = platform::start_child(runtime.io().get_executor(), connector);
        ASSERT_TRUE(started) << c.name;
        // Shared ownership: the watching coroutine and the test, which later waits for the exit,
        // both hold the process.
        std::shared_ptr<child::Child> process = std::move(*started);
        auto watched = boost::asio::co_spawn(runtime.io(), watch_cc_connect_output(process, child::OutputStream::Standard),
                                             boost::asio::use_future);
        // The reading is awaited before the exit, as the program cannot finish until its pipe is
        // drained. The limit turns a stalled reader into a failure that names its case.
        ASSERT_EQ(watched.wait_for(tarvex::test::time_net(std::chrono::seconds(30))), std::future_status::ready) << c.name;
        auto ended = boost::asio::co_spawn(runtime.io(), process->wait(), boost::asio::use_future);
        ASSERT_EQ(ended.wait_for(tarvex::test::time_net(std::chrono::seconds(30))), std::future_status::ready) << c.name;
        auto status = ended.get();
        ASSERT_TRUE(status) << c.name;
        // A shell pipeline ends with the status of its last command, here head. Had the reader
        // closed the pipe early, head could not have written its full 1 MiB and the status would
        // not be a success; that yes is cut off does not count.
        EXPECT_TRUE(status->success()) << c.name;
    }
}

} // namespace
} // namespace tarvex::im_runtime::test
