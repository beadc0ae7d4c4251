// The settings commands end to end: the front-end view, a save with the revision check, and
// a stale revision refused with the storage fault while nothing changes.

#include <gtest/gtest.h>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

TEST(SettingsTest, SaveChecksTheRevisionAndKeepsProgramFields)
{
    TempDir dir;
    auto first = invoke(dir.path(), {command("get_settings")});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    auto view = first.answers.at(0).at("ok");
    EXPECT_EQ(view.at("install_id"), "");
    auto install_id = json::parse(stored_settings_row(dir.path() / "tarvex.db").value_or("")).at("install_id").get<std::string>();
    EXPECT_EQ(install_id.size(), 36u) << "the first start persists one install id";

    auto changed = view;
    changed["locale"] = "en-US";
    changed["currency"] = "EUR";       // only the program sets it
    changed["install_id"] = "forged";  // likewise
    auto stale = view;
    stale["locale"] = "fr-FR";
    auto run = invoke(dir.path(), {
        command("save_settings", {{"settings", changed}}),
        command("save_settings", {{"settings", stale}}),
        command("save_settings", {{"settings", {{"locale", 5}}}}),
        command("get_settings"),
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), 4u);
    auto saved = run.answers[0].at("ok");
    EXPECT_EQ(saved.at("locale"), "en-US");
    EXPECT_EQ(saved.at("currency"), "USD");
    EXPECT_EQ(saved.at("settings_revision"), view.at("settings_revision").get<std::uint64_t>() + 1);
    EXPECT_EQ(run.answers[1].at("err").at("code"), "TVX-STORAGE-4103");
    EXPECT_TRUE(run.answers[2].at("err").get<std::string>().starts_with("invalid args `settings` for command `save_settings`: "));
    EXPECT_EQ(run.answers[3].at("ok"), saved);

    auto row = json::parse(stored_settings_row(dir.path() / "tarvex.db").value_or(""));
    EXPECT_EQ(row.at("locale"), "en-US");
    EXPECT_EQ(row.at("install_id"), install_id);
    EXPECT_TRUE(row.at("device_token").is_null());
}

} // namespace
} // namespace tarvex::testing
