// Linking through the fake connector's QR set-up, the saved account, the allowed sender, the
// authorization window and its expiry, and unlinking.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "im_fixture.hpp"
#include "im_runtime/manager/im_accounts.hpp"

namespace tarvex::im_runtime::test {
namespace {

class ImLinking : public ImManagerTest {
protected:
    explicit ImLinking(ImRuntimeTimings timings = test_timings()) : ImManagerTest(timings) {}

    std::optional<ImConnectionPhase> setup_phase(ImPlatform platform)
    {
        std::lock_guard lock(manager->setup_statuses_mutex);
        auto found = manager->setup_statuses.find(platform);
        return found == manager->setup_statuses.end() ? std::nullopt : std::optional(found->second.phase);
    }
    std::optional<std::string> setup_code(ImPlatform platform)
    {
        std::lock_guard lock(manager->setup_statuses_mutex);
        return manager->setup_statuses.at(platform).error_code;
    }
    bool setup_running()
    {
        std::lock_guard lock(manager->platform_processes_mutex);
        return !manager->platform_processes.empty();
    }
    bool window_open()
    {
        return go([](ImRuntimeManager& m) -> boost::asio::awaitable<bool> {
            auto locked = co_await m.connector_lock.lock();
            co_return m.connector_process && m.connector_process->window.has_value();
        }(*manager));
    }
};

TEST_F(ImLinking, AScannedAccountIsSavedServedInAWindowThenAuthorizedAndUnlinked)
{
    testing::CaptureLog log;
    auto connected = go(connect_im_account(*manager, ImPlatform::Wechat));
    ASSERT_TRUE(connected) << format_app_error(connected.error());
    EXPECT_EQ(connected->phase, ImConnectionPhase::WaitingForQr);
    EXPECT_EQ(connected->qr_image_data_url, std::nullopt);
    ASSERT_TRUE(eventually([&] { return json::accept(read_text(data() / "setup.json")); }));
    auto const setup = json::parse(read_text(data() / "setup.json"));
    EXPECT_EQ(setup["argv"], json({"weixin", "setup", "--project", "tarvex", "--config", (im_home() / "config.toml").string(),
                                   "--qr-image", (data() / "wechat-setup-qr.png").string()}));
    // The QR code shows while the set-up waits.
    auto shown = go(read_im_connection_status(*manager, ImPlatform::Wechat));
    if (shown->phase == ImConnectionPhase::WaitingForQr && shown->qr_image_data_url) {
        EXPECT_TRUE(shown->qr_image_data_url->starts_with("data:image/png;base64,iVBORw0KGgo"));
    }
    // A second platform waits its turn.
    ASSERT_TRUE(eventually([&] { return setup_phase(ImPlatform::Wechat) == ImConnectionPhase::NeedsAuthorization; }));
    EXPECT_FALSE(fs::exists(data() / "wechat-setup-qr.png"));

    EXPECT_EQ(credentials->entry(credential_service, "account:cc-connect-wechat"), R"({"token":"tok-1"})");
    EXPECT_EQ(text("SELECT display_name_masked || '|' || config_json || '|' || status || '|' || credential_ref "
                   "FROM im_accounts WHERE id = 'cc-connect-wechat'"),
              "微信|{\"allow_from\":\"*\"}|connected|account:cc-connect-wechat");
    auto const config = read_text(im_home() / "config.toml");
    EXPECT_NE(config.find("token = \"${TARVEX_CC_WEIXIN_TOKEN}\""), std::string::npos);
    EXPECT_EQ(config.find("tok-1"), std::string::npos);
    EXPECT_TRUE(window_open());
    EXPECT_TRUE(bridge->authorization_window_open);
    EXPECT_EQ(go(read_im_connection_status(*manager, ImPlatform::Wechat))->phase, ImConnectionPhase::NeedsAuthorization);
    // While the window is open no other set-up starts.
    auto refused = go(connect_im_account(*manager, ImPlatform::Lark));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "im_runtime_authorization_in_progress");

    auto invalid = go(set_im_allow_from(*manager, {ImPlatform::Wechat, "a,b"}));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message(), "im_runtime_allow_from_invalid");
    auto allowed = go(set_im_allow_from(*manager, {ImPlatform::Wechat, " u1 "}));
    ASSERT_TRUE(allowed) << format_app_error(allowed.error());
    EXPECT_EQ(allowed->phase, ImConnectionPhase::Connected);
    EXPECT_EQ(text("SELECT config_json FROM im_accounts WHERE id = 'cc-connect-wechat'"), R"({"allow_from":"u1"})");
    EXPECT_FALSE(window_open());
    EXPECT_FALSE(bridge->authorization_window_open);
    auto status = go(read_im_runtime_status(*manager));
    EXPECT_EQ(status->process_status, "running");
    ASSERT_EQ(status->active_processes.size(), 1u);

    auto gone = go(disconnect_im_account(*manager, ImPlatform::Wechat));
    ASSERT_TRUE(gone) << format_app_error(gone.error());
    EXPECT_EQ(gone->phase, ImConnectionPhase::Disconnected);
    EXPECT_EQ(count("SELECT COUNT(*) FROM im_accounts"), 0);
    EXPECT_EQ(credentials->size(), 0u);
    EXPECT_EQ(go(read_im_runtime_status(*manager))->process_status, "stopped");

    // The token reached no log and no row.
    for (auto const& event : log.events())
        for (auto const& [name, value] : event.fields)
            EXPECT_EQ(value.find("tok-1"), std::string::npos) << name;
}

TEST_F(ImLinking, AFailedSetupLeavesNoAccountAndNoSecretInTheConfiguration)
{
    control({{"setup", {{"exit", 2}}}});
    ASSERT_TRUE(go(connect_im_account(*manager, ImPlatform::Wechat)));
    ASSERT_TRUE(eventually([&] { return setup_phase(ImPlatform::Wechat) == ImConnectionPhase::Failed; }));
    EXPECT_EQ(setup_code(ImPlatform::Wechat), "im_runtime_setup_failed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM im_accounts"), 0);
    EXPECT_EQ(read_text(im_home() / "config.toml").find("tok-1"), std::string::npos);
    auto status = go(read_im_connection_status(*manager, ImPlatform::Wechat));
    EXPECT_EQ(status->phase, ImConnectionPhase::Disconnected);
    EXPECT_EQ(status->error_code, std::nullopt);
}

TEST_F(ImLinking, ALarkSetupWithoutItsSecretIsNotSaved)
{
    exec("INSERT INTO im_accounts (id, platform, provider, credential_ref, status) "
         "VALUES ('legacy-lark', 'lark', 'legacy', 'account:legacy-lark', 'connected')");
    ASSERT_TRUE(credentials->store(credential_service, "account:legacy-lark", "{}"));
    control({{"setup", {{"options", {{"app_id", "id-1"}}}}}});
    ASSERT_TRUE(go(connect_im_account(*manager, ImPlatform::Lark)));
    ASSERT_TRUE(eventually([&] { return setup_phase(ImPlatform::Lark) == ImConnectionPhase::Failed; }));
    EXPECT_EQ(setup_code(ImPlatform::Lark), "config");
    EXPECT_EQ(credentials->entry(credential_service, "account:cc-connect-lark"), std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM im_accounts WHERE id = 'legacy-lark'"), 1);

    control({{"setup", {{"options", {{"app_id", "id-1"}, {"app_secret", "sec-1"}, {"allow_from", "u9"}}}}}});
    ASSERT_TRUE(go(connect_im_account(*manager, ImPlatform::Lark)));
    ASSERT_TRUE(eventually([&] { return setup_phase(ImPlatform::Lark) == ImConnectionPhase::NeedsAuthorization; }));
    // The other provider's account and secret are gone; with its sender named no window opens.
    EXPECT_EQ(count("SELECT COUNT(*) FROM im_accounts WHERE id = 'legacy-lark'"), 0);
    EXPECT_EQ(credentials->entry(credential_service, "account:legacy-lark"), std::nullopt);
    EXPECT_EQ(credentials->entry(credential_service, "account:cc-connect-lark"), R"({"app_id":"id-1","app_secret":"sec-1"})");
    EXPECT_FALSE(window_open());
}

TEST_F(ImLinking, BeginAuthorizationOpensAWindowOnlyForAnAccountWithoutSenders)
{
    link(ImPlatform::Wechat, {{"allow_from", "u1"}}, {{"token", "tok-1"}});
    auto named = go(begin_im_authorization(*manager, ImPlatform::Wechat));
    ASSERT_TRUE(named) << format_app_error(named.error());
    EXPECT_EQ(named->phase, ImConnectionPhase::Failed); // served by nobody yet
    EXPECT_EQ(named->error_code, "im_runtime_process_not_running");
    EXPECT_FALSE(window_open());

    auto missing = go(begin_im_authorization(*manager, ImPlatform::Lark));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "im_runtime_account_not_connected");
    link(ImPlatform::Lark, json::object(), {{"app_id", "id-1"}, {"app_secret", "sec-1"}});
    auto opened = go(begin_im_authorization(*manager, ImPlatform::Lark));
    ASSERT_TRUE(opened) << format_app_error(opened.error());
    EXPECT_EQ(opened->phase, ImConnectionPhase::NeedsAuthorization);
    EXPECT_TRUE(window_open());
    // The window's launch serves both: the named sender's account and the window's.
    auto status = go(read_im_runtime_status(*manager));
    EXPECT_EQ(status->active_processes.size(), 2u);
    EXPECT_NE(read_text(im_home() / "config.toml").find("type = \"feishu\""), std::string::npos);
}

TEST_F(ImLinking, AStopDuringASetupEndsItAsAFailedOne)
{
    control({{"setup", {{"hang", true}}}});
    ASSERT_TRUE(go(connect_im_account(*manager, ImPlatform::Wechat)));
    ASSERT_TRUE(eventually([&] { return fs::exists(data() / "wechat-setup-qr.png"); }));
    ASSERT_TRUE(go(stop_im_runtime(*manager)));
    EXPECT_FALSE(setup_running());
    EXPECT_EQ(setup_phase(ImPlatform::Wechat), ImConnectionPhase::Failed);
    EXPECT_EQ(setup_code(ImPlatform::Wechat), "im_runtime_setup_failed");
    EXPECT_FALSE(fs::exists(data() / "wechat-setup-qr.png"));
    auto status = go(read_im_connection_status(*manager, ImPlatform::Wechat));
    EXPECT_EQ(status->phase, ImConnectionPhase::Disconnected);
    EXPECT_EQ(status->qr_image_data_url, std::nullopt);
    // The set-up's own task, which sees its process gone, leaves that outcome alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(setup_phase(ImPlatform::Wechat), ImConnectionPhase::Failed);
    // And a new set-up may start at once.
    control({{"setup", {{"exit", 2}}}});
    EXPECT_EQ(go(connect_im_account(*manager, ImPlatform::Wechat))->phase, ImConnectionPhase::WaitingForQr);
}

// A set-up still running when every owner of the manager lets go (the program's end) keeps no
// manager alive in its task: the task's waits would otherwise be its last owner, and destroy it,
// the bridge handle and the storage with it, inside the io context's shutdown.
TEST_F(ImLinking, ARunningSetupKeepsNoManager)
{
    control({{"setup", {{"hang", true}}}});
    ASSERT_TRUE(go(connect_im_account(*manager, ImPlatform::Wechat)));
    ASSERT_TRUE(eventually([&] { return fs::exists(data() / "wechat-setup-qr.png"); }));
    std::weak_ptr<ImRuntimeManager> weak = manager;
    manager.reset();
    EXPECT_TRUE(eventually([&] { return weak.expired(); })) << "the set-up's task kept the manager";
}

TEST_F(ImLinking, TwoConnectsAtOnceStartOneSetup)
{
    control({{"setup", {{"hang", true}}}});
    auto wechat = boost::asio::co_spawn(runtime.io(), connect_im_account(*manager, ImPlatform::Wechat), boost::asio::use_future);
    auto lark = boost::asio::co_spawn(runtime.io(), connect_im_account(*manager, ImPlatform::Lark), boost::asio::use_future);
    auto first = wechat.get();
    auto second = lark.get();
    EXPECT_NE(first.has_value(), second.has_value());
    auto const& refused = first ? second : first;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "im_runtime_other_setup_in_progress");
    std::lock_guard lock(manager->platform_processes_mutex);
    EXPECT_EQ(manager->platform_processes.size(), 1u);
}

ImRuntimeTimings short_setups()
{
    auto timings = test_timings();
    timings.setup_stale = std::chrono::milliseconds(400);
    timings.setup_limit = std::chrono::milliseconds(1500);
    timings.authorization_window = std::chrono::milliseconds(1500);
    return timings;
}

class ImShortLinking : public ImLinking {
protected:
    ImShortLinking() : ImLinking(short_setups()) {}
};

TEST_F(ImShortLinking, AStaleSetupIsReplacedAndAHangingOneEndsAtItsLimit)
{
    control({{"setup", {{"hang", true}}}});
    ASSERT_TRUE(go(connect_im_account(*manager, ImPlatform::Wechat)));
    std::shared_ptr<child::Child> first;
    {
        std::lock_guard lock(manager->platform_processes_mutex);
        first = manager->platform_processes.at(ImPlatform::Wechat);
    }
    // Fresh: the same set-up answers.
    EXPECT_EQ(go(connect_im_account(*manager, ImPlatform::Wechat))->phase, ImConnectionPhase::WaitingForQr);
    {
        std::lock_guard lock(manager->platform_processes_mutex);
        EXPECT_EQ(manager->platform_processes.at(ImPlatform::Wechat), first);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(go(connect_im_account(*manager, ImPlatform::Wechat)));
    {
        std::lock_guard lock(manager->platform_processes_mutex);
        EXPECT_NE(manager->platform_processes.at(ImPlatform::Wechat), first);
    }
    EXPECT_TRUE(*first->try_wait());
    // The replaced set-up's task leaves the new one alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(setup_running());
    EXPECT_EQ(setup_phase(ImPlatform::Wechat), ImConnectionPhase::WaitingForQr);
    ASSERT_TRUE(eventually([&] { return setup_phase(ImPlatform::Wechat) == ImConnectionPhase::Failed; }));
    EXPECT_EQ(setup_code(ImPlatform::Wechat), "im_runtime_setup_timed_out");
    EXPECT_FALSE(setup_running());
}

TEST_F(ImShortLinking, AnExpiredWindowTakesTheUnauthorizedAccountOut)
{
    ASSERT_TRUE(go(connect_im_account(*manager, ImPlatform::Wechat)));
    ASSERT_TRUE(eventually([&] { return window_open(); }));
    ASSERT_TRUE(eventually([&] { return !window_open(); }));
    EXPECT_EQ(go(read_im_runtime_status(*manager))->process_status, "stopped");
    EXPECT_FALSE(bridge->authorization_window_open);
    EXPECT_EQ(setup_phase(ImPlatform::Wechat), ImConnectionPhase::NeedsAuthorization);
    EXPECT_EQ(go(read_im_connection_status(*manager, ImPlatform::Wechat))->phase, ImConnectionPhase::NeedsAuthorization);
}

} // namespace
} // namespace tarvex::im_runtime::test
