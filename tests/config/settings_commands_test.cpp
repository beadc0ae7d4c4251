#include <gtest/gtest.h>

#include "config/commands/settings_commands.hpp"
#include "dispatch/dispatcher.hpp"
#include "platform/shell/app_handle.hpp"
#include "settings_fixture.hpp"
#include "support/capture_log.hpp"

namespace tarvex::config::commands {
namespace {

using testing::run;

class SettingsCommandsTest : public testing::SettingsTest {
protected:
    SettingsCommandsTest()
    {
        shell::AppServices services;
        services.runtime = &runtime;
        app = std::make_shared<shell::AppHandle>(std::move(services));
    }

    void manage(std::shared_ptr<config::SettingsStore> store)
    {
        ASSERT_TRUE(app->state().manage(std::move(store)));
    }

    // The handler's outcome as the page receives it: the failure in its entry's form.
    std::expected<nlohmann::ordered_json, nlohmann::ordered_json> call(std::string_view name, json args)
    {
        shell::CallArgs call_args = std::move(args);
        dispatch::CommandContext context(name, call_args, app);
        auto handler = name == "get_settings" ? &handle_get_settings : &handle_save_settings;
        auto outcome = run(runtime, handler(context));
        if (outcome)
            return std::move(*outcome);
        auto const& table = config_commands();
        auto entry = std::find_if(table.begin(), table.end(), [&](auto const& e) { return e.name == name; });
        return std::unexpected(dispatch::failure_answer(outcome.error(), entry->failure));
    }

    static config::AppSettings signed_in()
    {
        auto record = config::default_app_settings();
        record.device_token = "access";
        record.refresh_token = "refresh";
        record.access_token_expires_at = 100;
        record.auth_session_expires_at = 200;
        record.user_id = "user-1";
        record.user_email = "me@example.com";
        return record;
    }

    static void expect_hidden(nlohmann::ordered_json const& view)
    {
        EXPECT_EQ(view.at("install_id"), "");
        for (auto key : {"device_token", "refresh_token", "user_id", "access_token_expires_at", "auth_session_expires_at"})
            EXPECT_TRUE(view.at(key).is_null()) << key;
    }

    std::shared_ptr<shell::AppHandle> app;
};

TEST_F(SettingsCommandsTest, GetSettingsHidesTheProgramFieldsInRecordOrder)
{
    manage(make_store(signed_in()));
    auto answer = call("get_settings", json::object());
    ASSERT_TRUE(answer);
    expect_hidden(*answer);
    EXPECT_EQ(answer->at("user_email"), "me@example.com");
    EXPECT_EQ(answer->size(), config::app_settings_field_count);
    EXPECT_EQ(answer->begin().key(), "settings_revision");

    // A raw byte payload does not matter to a command without JSON arguments.
    shell::CallArgs bytes = shell::RawBytes{1, 2, 3};
    dispatch::CommandContext context("get_settings", bytes, app);
    EXPECT_TRUE(run(runtime, handle_get_settings(context)));
}

TEST_F(SettingsCommandsTest, SaveSettingsKeepsProgramFieldsAndAnswersTheView)
{
    // The store's tokens are those of its entries, as start-up leaves them.
    ASSERT_TRUE(keyring->store(auth::auth_credential_service, "device_token", "access"));
    auto store = make_store(signed_in());
    manage(store);
    auto before = store->read_app_settings();

    auto sent = config::public_settings_view(before);
    sent.currency = "CNY";
    sent.tarvex_proxy_url = "https://elsewhere.example";
    sent.user_email = "other@example.com";
    sent.install_id = "forged-id";
    sent.user_id = "user-2";
    sent.device_token = "forged-token";
    sent.locale = "en-US";
    sent.display_name = "Name";
    sent.max_concurrent_nodes = 2;
    auto answer = call("save_settings", {{"settings", json::parse(config::serialize_app_settings(sent))}});
    ASSERT_TRUE(answer) << answer.error().dump();
    expect_hidden(*answer);
    EXPECT_EQ(answer->at("settings_revision"), 1);
    EXPECT_EQ(answer->at("locale"), "en-US");

    auto after = store->read_app_settings();
    EXPECT_EQ(after.settings_revision, 1u);
    EXPECT_EQ(after.currency, before.currency);
    EXPECT_EQ(after.tarvex_proxy_url, before.tarvex_proxy_url);
    EXPECT_EQ(after.user_email, before.user_email);
    EXPECT_EQ(after.install_id, before.install_id);
    EXPECT_EQ(after.user_id, before.user_id);
    EXPECT_EQ(after.device_token, "access");
    EXPECT_EQ(after.locale, "en-US");
    EXPECT_EQ(after.display_name, "Name");
    EXPECT_EQ(after.max_concurrent_nodes, 2u);
    EXPECT_EQ(credential("device_token"), "access");
}

TEST_F(SettingsCommandsTest, SaveSettingsTakesTheModeAsAnObject)
{
    auto store = make_store(signed_in());
    manage(store);
    auto sent = json::parse(config::serialize_app_settings(config::public_settings_view(store->read_app_settings())));
    for (auto [mode, expected] : {std::pair{"custom", config::ChatPermissionMode::Custom},
                                  std::pair{"full_access", config::ChatPermissionMode::FullAccess}}) {
        sent["agent_permission_mode"] = json::object({{mode, nullptr}});
        sent["settings_revision"] = store->read_app_settings().settings_revision;
        auto answer = call("save_settings", {{"settings", sent}});
        ASSERT_TRUE(answer) << answer.error().dump();
        EXPECT_EQ(answer->at("agent_permission_mode"), mode);
        EXPECT_EQ(store->read_app_settings().agent_permission_mode, expected);
    }
}

TEST_F(SettingsCommandsTest, SaveSettingsFailuresAnswerTheStorageFault)
{
    testing::CaptureLog log;
    auto store = make_store(signed_in());
    manage(store);
    auto before = store->read_app_settings();
    auto sent = json::parse(config::serialize_app_settings(config::public_settings_view(before)));

    // A stale revision is a conflict, reported with the same code.
    auto stale = sent;
    stale["settings_revision"] = 9;
    auto conflict = call("save_settings", {{"settings", stale}});
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().at("code"), "TVX-STORAGE-4103");
    EXPECT_EQ(conflict.error().size(), 3u); // schema version, code, incident id: no text

    // The write actor has ended.
    engine->close();
    auto closed = call("save_settings", {{"settings", sent}});
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().at("code"), "TVX-STORAGE-4103");
    EXPECT_EQ(store->read_app_settings(), before);
    auto view = call("get_settings", json::object());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->at("settings_revision"), before.settings_revision);

    auto faults = log.with_target(std::string(desktop_fault_target));
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[0].fields.at("source_kind"), "validation");
    EXPECT_EQ(faults[1].fields.at("source_kind"), "writeActorClosed");
    for (auto const& fault : faults) {
        EXPECT_EQ(fault.fields.at("operation"), "settings.save");
        EXPECT_EQ(fault.fields.at("error_code"), "TVX-STORAGE-4103");
        EXPECT_EQ(fault.fields.at("sqlite_code"), "-1");
    }
}

TEST_F(SettingsCommandsTest, SaveSettingsReportsTheDatabaseCode)
{
    testing::CaptureLog log;
    auto store = make_store(config::default_app_settings());
    manage(store);
    ASSERT_TRUE(run(runtime, engine->writer().raw_sql("DROP TABLE node_config")));
    auto sent = json::parse(config::serialize_app_settings(store->read_app_settings()));
    auto failed = call("save_settings", {{"settings", sent}});
    ASSERT_FALSE(failed);
    auto faults = log.with_target(std::string(desktop_fault_target));
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].fields.at("source_kind"), "storage");
    EXPECT_EQ(faults[0].fields.at("sqlite_code"), "1"); // SQLITE_ERROR: no such table
}

TEST_F(SettingsCommandsTest, ArgumentIsDecodedBeforeTheState)
{
    // No store registered: a bad argument still answers the argument error first.
    auto bad = call("save_settings", {{"settings", json::object()}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid args `settings` for command `save_settings`: missing field `locale`");
    auto missing = call("save_settings", json::object());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().get<std::string>().find("invalid args `settings`"), std::string::npos);
    auto unregistered = call("save_settings",
                             {{"settings", json::parse(config::serialize_app_settings(config::default_app_settings()))}});
    ASSERT_FALSE(unregistered);
    EXPECT_NE(unregistered.error().get<std::string>().find("`config`"), std::string::npos);
}

TEST(SettingsCommandTable, BothCommandsRunAsTasks)
{
    auto table = config_commands();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].name, "get_settings");
    EXPECT_EQ(table[1].name, "save_settings");
    for (auto const& entry : table)
        EXPECT_TRUE(std::holds_alternative<dispatch::TaskHandler>(entry.handler)) << entry.name;
}

} // namespace
} // namespace tarvex::config::commands
