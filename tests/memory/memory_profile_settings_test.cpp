// Profiles of an account (list, create, switch) and the settings save with its range rule.

#include "memory/memory_profile.hpp"
#include "memory/memory_settings.hpp"
#include "memory_fixture.hpp"

namespace tarvex::memory::testing {
namespace {

// Runs the profile calls directly on the engine and turns a listing into short strings, so that
// order and active mark can be compared in one step.
class ProfileTest : public MemoryTest {
protected:
    std::vector<std::string> listed(std::string account = "__local__")
    {
        auto profiles = run(runtime, list_memory_profiles(*engine, std::move(account)));
        EXPECT_TRUE(profiles) << profiles.error().message();
        std::vector<std::string> out;
        // Gives each id in listing order with a star behind the active one, such as "default*".
        // After a failed call the fallback is an empty vector, so the failure is reported above
        // and the loop does not touch a missing value.
        for (auto const& profile : profiles.value_or(std::vector<MemoryProfile>{}))
            out.push_back(profile.id + (profile.active ? "*" : ""));
        return out;
    }
};

using Names = std::vector<std::string>;

// Checks that the limit of 80 applies to characters after trimming and not to bytes.
TEST_F(ProfileTest, NamesAreTrimmedAndCountedInCharacters)
{
    // Each of these characters takes three bytes in UTF-8, so 80 of them are 240 bytes and still
    // accepted. A limit on bytes would refuse them, and the ASCII cases alone would not notice.
    auto chinese = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += "记";
        return s;
    };
    struct Case {
        std::string name;
        bool ok;
        std::string stored = {};
    };
    // Both sides of the limit are tried in both scripts. Trimming covers the ideographic space, so
    // a name made only of those is empty and refused, while the line feed inside "a\nb" is kept.
    Case const cases[] = {
        {"  Work  ", true, "Work"},
        {chinese(80), true, chinese(80)},
        {chinese(81), false},
        {std::string(80, 'a'), true, std::string(80, 'a')},
        {std::string(81, 'a'), false},
        {"   ", false},
        {"\u3000\u3000", false},
        {"a\nb", true, "a\nb"},
    };
    for (auto const& c : cases) {
        auto created = run(runtime, create_memory_profile(*engine, "__local__", c.name));
        // Stops the test on a mismatch, since the lines below read either the error or the value
        // depending on this outcome.
        ASSERT_EQ(created.has_value(), c.ok) << c.name;
        if (!created) {
            EXPECT_EQ(created.error().message(), "Profile 名称必须为 1 到 80 个字符");
            continue;
        }
        EXPECT_EQ(created->name, c.stored);
        // A new profile does not become the active one; that takes a switch.
        EXPECT_FALSE(created->active);
        EXPECT_TRUE(created->created_at.ends_with("+00:00")) << created->created_at;
        EXPECT_EQ(created->id.size(), 36u);
    }
    // Creating profiles makes no "default" for the account.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM memory_v2_profiles WHERE profile_id = 'default'"), 0);
}

TEST_F(ProfileTest, TheActiveProfileComesFirstAfterEachSwitch)
{
    // The first listing of an account with no profile of its own shows an active "default". The
    // update on the next line works on what is stored by then, so this call has to come before it.
    EXPECT_EQ(listed(), Names{"default*"});
    exec("UPDATE memory_v2_profiles SET created_at = '2026-01-01 00:00:00'");
    auto work = run(runtime, create_memory_profile(*engine, "__local__", "Work"));
    ASSERT_TRUE(work);
    EXPECT_EQ(listed(), (Names{"default*", work->id}));
    ASSERT_TRUE(run(runtime, switch_memory_profile(*engine, "__local__", work->id)));
    EXPECT_EQ(listed(), (Names{work->id + "*", "default"}));
    ASSERT_TRUE(run(runtime, switch_memory_profile(*engine, "__local__", "default")));
    EXPECT_EQ(listed(), (Names{"default*", work->id}));

    auto foreign = run(runtime, create_memory_profile(*engine, "u-2", "Theirs"));
    ASSERT_TRUE(foreign);
    // Three ids that must not match: one that exists under another account, one that exists
    // nowhere, and "default" with a blank in front. The last shows that ids are compared as given,
    // while profile names are trimmed.
    for (auto const& id : {foreign->id, std::string("unknown"), std::string(" default")}) {
        auto refused = run(runtime, switch_memory_profile(*engine, "__local__", id));
        ASSERT_FALSE(refused) << id;
        // The text is the same for a foreign profile and an unknown one, so the answer does not
        // tell whether the id exists elsewhere.
        EXPECT_EQ(refused.error().message(), "Profile 不存在或不属于当前账户");
        EXPECT_EQ(refused.error().kind(), AppErrorKind::Validation);
    }
    // After three refusals the active profile and the order are as before.
    EXPECT_EQ(listed(), (Names{"default*", work->id}));
}

TEST_F(ProfileTest, SettingsOutsideTheirRangeAreRefusedBeforeAnyWrite)
{
    struct Case {
        std::string name;
        // A plain function pointer is enough because the lambdas capture nothing. Each one alters
        // a single field of otherwise default settings, so a refusal can only come from that
        // field.
        void (*change)(MemorySettings&);
        bool ok;
    };
    Case const cases[] = {
        {"interval 1", [](MemorySettings& s) { s.review_turn_interval = 1; }, true},
        {"interval 100", [](MemorySettings& s) { s.review_turn_interval = 100; }, true},
        {"interval 0", [](MemorySettings& s) { s.review_turn_interval = 0; }, false},
        {"interval 101", [](MemorySettings& s) { s.review_turn_interval = 101; }, false},
        {"interval -5", [](MemorySettings& s) { s.review_turn_interval = -5; }, false},
        {"user 100000", [](MemorySettings& s) { s.user_capacity_chars = 100000; }, true},
        {"user 100001", [](MemorySettings& s) { s.user_capacity_chars = 100001; }, false},
        {"memory 0", [](MemorySettings& s) { s.memory_capacity_chars = 0; }, false},
        {"level Brief", [](MemorySettings& s) { s.notification_level = "Brief"; }, false},
        {"level empty", [](MemorySettings& s) { s.notification_level = ""; }, false},
        {"level detailed", [](MemorySettings& s) { s.notification_level = "detailed"; }, true},
    };
    // Counts the accepted saves so far. Comparing it with the audit rows after each case shows
    // both that a save adds one row and that a refusal adds none.
    std::int64_t audits = 0;
    for (auto const& c : cases) {
        MemorySettings settings;
        // The caller's time must not be stored: an accepted save has to come back with another
        // one.
        settings.updated_at = "whatever the caller sent";
        c.change(settings);
        auto saved = run(runtime, save_memory_settings(*core, settings));
        ASSERT_EQ(saved.has_value(), c.ok) << c.name;
        if (c.ok) {
            ++audits;
            ASSERT_TRUE(saved->updated_at.has_value());
            EXPECT_NE(*saved->updated_at, "whatever the caller sent");
        } else {
            EXPECT_EQ(failure_of(saved.error()), "非法输入: 记忆设置超出允许范围") << c.name;
        }
        EXPECT_EQ(integer("SELECT COUNT(*) FROM audit_log WHERE action = 'memory.v2.settings_updated'"), audits)
            << c.name;
    }
    // Four cases are accepted, yet one row remains, so later saves replace the settings of the
    // same scope.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM memory_v2_settings"), 1);
}

} // namespace
} // namespace tarvex::memory::testing
