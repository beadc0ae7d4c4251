#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "config/settings.hpp"

namespace tarvex::config {
namespace {

// The seven keys that reading cannot make up.
json required_only()
{
    return json::parse(R"({"locale":"en-US","currency":"EUR","date_format":"DD.MM.YYYY","number_separator":".",)"
                       R"("decimal_separator":",","auto_process_on_file_drop":false,"max_concurrent_nodes":4})");
}

std::string with_member(std::string_view member)
{
    auto text = required_only().dump();
    text.pop_back();
    return text + "," + std::string(member) + "}";
}

// The required keys with one of them given another value.
std::string with_replaced(std::string const& key, json value)
{
    auto object = required_only();
    object[key] = std::move(value);
    return object.dump();
}

bool is_uuid_v4(std::string const& text)
{
    static std::regex const pattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return std::regex_match(text, pattern);
}

AppSettings full_record()
{
    AppSettings record = default_app_settings();
    record.settings_revision = std::numeric_limits<std::uint64_t>::max();
    record.locale = "en-US";
    record.date_format = "日期 \"quoted\" \\ \n\t\x01";
    record.device_token = "device-token";
    record.refresh_token = "";
    record.access_token_expires_at = std::numeric_limits<std::int64_t>::min();
    record.auth_session_expires_at = -1;
    record.user_email = "a@example.com";
    record.user_id = "u-1";
    record.display_name = "名字";
    record.onboarding_completed = true;
    record.post_signup_onboarding_completed = true;
    record.onboarding_first_action = "chat";
    record.auto_process_on_file_drop = false;
    record.agent_permission_mode = ChatPermissionMode::AutoReview;
    record.max_concurrent_nodes = std::numeric_limits<std::uint32_t>::max();
    return record;
}

TEST(SettingsRecord, InitialRecordWritesEveryKeyInDeclarationOrder)
{
    auto record = default_app_settings();
    ASSERT_TRUE(is_uuid_v4(record.install_id)) << record.install_id;
    auto expected = R"({"settings_revision":0,"install_id":")" + record.install_id +
                    R"(","locale":"zh-CN","currency":"USD","date_format":"YYYY-MM-DD","number_separator":",",)"
                    R"("decimal_separator":".","tarvex_proxy_url":"https://api.tarvex.app","device_token":null,)"
                    R"("refresh_token":null,"access_token_expires_at":null,"auth_session_expires_at":null,)"
                    R"("user_email":null,"user_id":null,"display_name":null,"display_name_confirmed_at":null,)"
                    R"("onboarding_completed":false,"post_signup_onboarding_required":false,)"
                    R"("post_signup_onboarding_completed":false,"onboarding_role":null,)"
                    R"("onboarding_primary_use_case":null,"onboarding_project_source":null,)"
                    R"("onboarding_first_action":null,"auto_process_on_file_drop":true,)"
                    R"("agent_permission_mode":"full_access","max_concurrent_nodes":16})";
    EXPECT_EQ(serialize_app_settings(record), expected);
    EXPECT_NE(default_app_settings().install_id, record.install_id);
}

TEST(SettingsRecord, WrittenRecordReadsBackEqualAsTextAndArray)
{
    auto record = full_record();
    auto text = serialize_app_settings(record);
    auto from_text = deserialize_app_settings(std::string_view(text));
    ASSERT_TRUE(from_text) << from_text.error();
    EXPECT_EQ(*from_text, record);

    // The array form: the same values by position.
    auto object = json::parse(text);
    json array = json::array();
    for (auto key : app_settings_keys)
        array.push_back(object.at(std::string(key)));
    auto from_array = deserialize_app_settings(array);
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(*from_array, record);
    auto from_array_text = deserialize_app_settings(std::string_view(array.dump()));
    ASSERT_TRUE(from_array_text) << from_array_text.error();
    EXPECT_EQ(*from_array_text, record);

    auto copy = clone_app_settings(record);
    EXPECT_EQ(copy, record);
}

TEST(SettingsRecord, RequiredKeysAloneTakeTheDefaults)
{
    AppSettingsReadNotes notes;
    auto read = deserialize_app_settings(required_only(), &notes);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->settings_revision, 0u);
    EXPECT_TRUE(is_uuid_v4(read->install_id));
    EXPECT_TRUE(notes.install_id_made);
    EXPECT_EQ(read->tarvex_proxy_url, default_proxy_url());
    EXPECT_EQ(read->locale, "en-US");
    EXPECT_EQ(read->max_concurrent_nodes, 4u);
    EXPECT_FALSE(read->auto_process_on_file_drop);
    EXPECT_FALSE(read->device_token || read->refresh_token || read->access_token_expires_at ||
                 read->auth_session_expires_at || read->user_email || read->user_id || read->display_name ||
                 read->display_name_confirmed_at || read->onboarding_role || read->onboarding_primary_use_case ||
                 read->onboarding_project_source || read->onboarding_first_action);
    EXPECT_FALSE(read->onboarding_completed || read->post_signup_onboarding_required ||
                 read->post_signup_onboarding_completed);
    EXPECT_EQ(read->agent_permission_mode, ChatPermissionMode::FullAccess);

    // Every reading without the key makes a new id; a given id is kept and noted as such.
    auto text = required_only().dump();
    auto first = deserialize_app_settings(std::string_view(text));
    auto second = deserialize_app_settings(std::string_view(text));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->install_id, second->install_id);
    AppSettingsReadNotes kept_notes;
    auto kept = deserialize_app_settings(std::string_view(with_member(R"("install_id":"fixed")")), &kept_notes);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->install_id, "fixed");
    EXPECT_FALSE(kept_notes.install_id_made);
}

struct ReadCase {
    char const* name;
    std::string text;
    // Empty: the reading succeeds.
    std::string error;
};

TEST(SettingsRecord, ReadingCases)
{
    std::vector<ReadCase> const cases = {
        {"empty object", "{}", "missing field `locale`"},
        {"required keys checked in declaration order",
         R"({"locale":"x","currency":"x","date_format":"x","number_separator":"x","decimal_separator":"x"})",
         "missing field `auto_process_on_file_drop`"},
        {"key differing in case is unknown", R"({"Locale":"x"})", "missing field `locale`"},
        {"duplicate key", R"({"locale":"a","locale":"b"})", "duplicate field `locale`"},
        {"duplicate key with equal values", with_member(R"("locale":"en-US")"), "duplicate field `locale`"},
        {"first failing member ends reading", R"({"locale":5,"locale":"a"})",
         R"(invalid type: integer `5`, expected a string)"},
        {"duplicate before a later bad value", R"({"currency":"a","currency":"a","locale":5})",
         "duplicate field `currency`"},
        {"unknown keys skipped whatever they hold",
         with_member(R"("extra":{"locale":1,"locale":2},"more":[1,{"x":null}],"none":null)"), ""},
        {"not an object or array", R"("settings")", R"(invalid type: string "settings", expected struct AppSettings)"},
        {"null", "null", "invalid type: null, expected struct AppSettings"},
        {"max_concurrent_nodes above u32", with_replaced("max_concurrent_nodes", 4294967296ULL),
         "invalid value: integer `4294967296`, expected u32"},
        {"max_concurrent_nodes 0", with_replaced("max_concurrent_nodes", 0), ""},
        {"max_concurrent_nodes as float", R"({"max_concurrent_nodes":16.0})",
         "invalid type: floating point `16.0`, expected u32"},
        {"negative revision", with_member(R"("settings_revision":-1)"), "invalid value: integer `-1`, expected u64"},
        {"largest revision", with_member(R"("settings_revision":18446744073709551615)"), ""},
        {"negative expiry", with_member(R"("access_token_expires_at":-1)"), ""},
        {"expiry as text", with_member(R"("access_token_expires_at":"1")"),
         R"(invalid type: string "1", expected i64)"},
        {"null for a boolean", with_member(R"("onboarding_completed":null)"),
         "invalid type: null, expected a boolean"},
        {"null for an optional text", with_member(R"("user_email":null)"), ""},
        {"empty texts accepted", with_member(R"("install_id":"","tarvex_proxy_url":"")"), ""},
        {"mode as name", with_member(R"("agent_permission_mode":"custom")"), ""},
        {"mode as object", with_member(R"("agent_permission_mode":{"custom":null})"), ""},
        {"mode in other case", with_member(R"("agent_permission_mode":"Full_Access")"),
         "unknown variant `Full_Access`, expected one of `default`, `auto_review`, `full_access`, `custom`"},
        {"mode object with unknown name", with_member(R"("agent_permission_mode":{"all":null})"),
         "unknown variant `all`, expected one of `default`, `auto_review`, `full_access`, `custom`"},
        {"mode null", with_member(R"("agent_permission_mode":null)"),
         "invalid type: null, expected enum ChatPermissionMode"},
        {"mode object with a value", with_member(R"("agent_permission_mode":{"custom":1})"),
         "invalid type: integer `1`, expected unit variant"},
        {"mode object with two members", with_member(R"("agent_permission_mode":{"custom":null,"default":null})"),
         "invalid value: map, expected map with a single key"},
        {"mode object with a repeated member", with_member(R"("agent_permission_mode":{"custom":null,"custom":null})"),
         "invalid value: map, expected map with a single key"},
        {"mode empty object", with_member(R"("agent_permission_mode":{})"),
         "invalid value: map, expected map with a single key"},
        {"empty array", "[]", "invalid length 2, expected struct AppSettings with 26 elements"},
        {"array reaching position 2", R"([3])", "invalid length 2, expected struct AppSettings with 26 elements"},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto read = deserialize_app_settings(std::string_view(test.text));
        if (test.error.empty()) {
            EXPECT_TRUE(read) << read.error();
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), test.error);
        }
    }
}

TEST(SettingsRecord, ModeIsReadOnBothInputs)
{
    for (auto member : {R"("agent_permission_mode":"custom")", R"("agent_permission_mode":{"custom":null})"}) {
        auto text = with_member(member);
        auto from_text = deserialize_app_settings(std::string_view(text));
        auto from_value = deserialize_app_settings(json::parse(text));
        ASSERT_TRUE(from_text && from_value);
        EXPECT_EQ(from_text->agent_permission_mode, ChatPermissionMode::Custom);
        EXPECT_EQ(from_value->agent_permission_mode, ChatPermissionMode::Custom);
    }
    auto zero = deserialize_app_settings(json::parse(with_member(R"("settings_revision":7)")));
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->settings_revision, 7u);
}

TEST(SettingsRecord, UnknownKeysAreNotWrittenBack)
{
    auto read = deserialize_app_settings(std::string_view(with_member(R"("extra":{"nested":[1,2]})")));
    ASSERT_TRUE(read);
    auto written = json::parse(serialize_app_settings(*read));
    EXPECT_FALSE(written.contains("extra"));
    EXPECT_EQ(written.size(), app_settings_field_count);
}

TEST(SettingsRecord, ArrayLengths)
{
    auto values = json::parse(serialize_app_settings(full_record()));
    json array = json::array();
    for (auto key : app_settings_keys)
        array.push_back(values.at(std::string(key)));

    auto short_array = array;
    short_array.erase(short_array.end() - 1);
    auto read_short = deserialize_app_settings(short_array);
    ASSERT_FALSE(read_short);
    EXPECT_EQ(read_short.error(), "invalid length 25, expected struct AppSettings with 26 elements");

    auto long_array = array;
    long_array.push_back(1);
    auto read_long = deserialize_app_settings(long_array);
    ASSERT_FALSE(read_long);
    EXPECT_EQ(read_long.error(), "invalid length 27, expected struct AppSettings with 26 elements");

    // A wrong value by position fails with its field's type.
    auto wrong = array;
    wrong[25] = -3;
    auto read_wrong = deserialize_app_settings(wrong);
    ASSERT_FALSE(read_wrong);
    EXPECT_EQ(read_wrong.error(), "invalid value: integer `-3`, expected u32");
}

TEST(SettingsRecord, FieldKeysAreExact)
{
    EXPECT_EQ(app_settings_field_key("settings_revision"), 0u);
    EXPECT_EQ(app_settings_field_key("max_concurrent_nodes"), 25u);
    EXPECT_FALSE(app_settings_field_key("Locale"));
    EXPECT_FALSE(app_settings_field_key("locale "));
    EXPECT_FALSE(app_settings_field_key(""));
}

TEST(SettingsRecord, SyntaxErrorsFail)
{
    for (std::string_view text : {"", "{", R"({"locale":"x",})", "{} {}"}) {
        auto read = deserialize_app_settings(text);
        EXPECT_FALSE(read) << text;
    }
}

} // namespace
} // namespace tarvex::config
