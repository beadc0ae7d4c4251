// The agent's skill tools over a real database: the scope comes from the calling session's row,
// the folders searched are the user's listing's at the time of the call, and a proposal's source
// is that session whatever the arguments claim.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "agent_runtime/installed_plugins.hpp"
#include "installed_plugins/plugin_locks.hpp"
#include "installed_plugins/plugin_runtime.hpp"
#include "installed_plugins/plugin_paths.hpp"
#include "installed_plugins/plugin_records.hpp"
#include "skills/procedural/skill_tools.hpp"
#include "skills/skill_store_config.hpp"
#include "storage/storage.hpp"
#include "support/files.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::skills {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Blocks the test thread until the coroutine has finished on the runtime's `io()` context, then
// returns its value; an exception thrown inside the task comes out of `get()`. Call it from the
// test thread and not from a handler running on that context, since waiting there could hold up
// the very work being waited for.
template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(runtime.io(), std::move(task), boost::asio::use_future).get();
}

// Each test gets its own folder, database and runtime, so no rows or skill files carry over. The
// database lies in `directory` itself and the skill folders under `directory / "data"`. The
// helpers below run the tool coroutines to their end, so a test reads as plain sequential calls.
class SkillToolsTest : public ::testing::Test {
protected:
    SkillToolsTest()
    {
        static std::atomic<unsigned> counter{0};
        // The process id keeps test processes running side by side apart, and the counter keeps
        // fixtures within one process apart. A folder left by an earlier process that had the same
        // id is cleared before use.
        directory = fs::temp_directory_path() / ("tarvex-skill-tools-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(counter++));
        fs::remove_all(directory);
        fs::create_directories(directory);
        auto opened = storage::StorageEngine::open_in_directory(runtime, directory);
        if (!opened)
            throw std::runtime_error(format_app_error(opened.error()));
        engine = *opened;
        // Two sessions cover both kinds of scope: `s-other` has an owner and a profile, while
        // `s-local` names neither, and the tests expect its skills under account `__local__` and
        // profile `default`.
        exec("INSERT INTO chat_sessions (id, owner_user_id) VALUES ('s-other', 'u-2')");
        // The session keeps the profile that was active when it was made, whatever is active now.
        exec("UPDATE chat_sessions SET memory_profile_id = 'other' WHERE id = 's-other'");
        exec("INSERT INTO chat_sessions (id) VALUES ('s-local')");
    }
    ~SkillToolsTest() override
    {
        // The engine is closed before its folder is removed, because its database files lie there.
        // The removal takes an error code so that a failed cleanup cannot throw out of the
        // destructor.
        engine->close();
        std::error_code ignored;
        fs::remove_all(directory, ignored);
    }

    // Returns void because `ASSERT_TRUE` needs it. A failed statement is recorded as a test
    // failure but leaves only this function, so the caller goes on.
    void exec(std::string sql)
    {
        auto done = run(runtime, engine->writer().exec_raw_with_params(std::move(sql), {}));
        ASSERT_TRUE(done) << format_app_error(done.error());
    }

    // The shared skills folder is "data/skills".
    SkillToolContext context() const { return {{std::nullopt, std::nullopt, directory / "data"}, directory / "data", engine}; }
    // Account and profile appear in the path only as short hashes. A test has to build the path
    // here, with the same two values the session's row resolves to, or the tools will not find its
    // files.
    fs::path profile_skills(std::string const& account, std::string const& profile) const
    {
        return directory / "data" / "memory-profiles" / short_sha256_hex(account) / short_sha256_hex(profile) / "skills";
    }
    // Optional so that its result and `std::nullopt`, a call with no context at all, can both be
    // passed to `list`.
    static std::optional<tools::ToolCallContext> call(std::string session)
    {
        tools::ToolCallContext context;
        context.chat_session_id = std::move(session);
        return context;
    }
    Result<json> list(std::optional<tools::ToolCallContext> call, json arguments = json::object())
    {
        return run(runtime, run_skills_list_tool(context(), std::move(arguments), std::move(call)));
    }
    Result<json> view(json arguments, std::string session = "s-other")
    {
        return run(runtime, run_skill_view_tool(context(), std::move(arguments), call(std::move(session))));
    }
    Result<json> manage(json arguments, std::string session = "s-other")
    {
        return run(runtime, run_skill_manage_tool(context(), std::move(arguments), call(std::move(session))));
    }

    // Declared before `engine` and so destroyed after it: the engine was opened on this runtime.
    Runtime runtime{2, 2};
    fs::path directory;
    std::shared_ptr<storage::StorageEngine> engine;
};

// Skills are laid out for both accounts plus one shared, so a listing that took the wrong scope
// would show a wrong name or count.
TEST_F(SkillToolsTest, ScopeComesFromTheSessionRow)
{
    tarvex::testing::write_file(profile_skills("u-2", "other") / "theirs" / "SKILL.md", "---\nname: Theirs\n---\nBody");
    tarvex::testing::write_file(profile_skills("__local__", "default") / "mine" / "SKILL.md", "---\nname: Mine\n---\nBody");
    tarvex::testing::write_file(directory / "data" / "skills" / "shared-one" / "SKILL.md", "---\nname: Shared\n---\nBody");

    // A query that is not a string filters nothing: 5 still lists both the shared skill and the
    // profile's.
    auto listed = list(call("s-other"), json{{"query", 5}});
    ASSERT_TRUE(listed) << format_app_error(listed.error());
    ASSERT_EQ(listed->at("skills").size(), 2u);
    EXPECT_EQ(listed->at("skills")[0].at("name"), "Shared");
    EXPECT_EQ(listed->at("skills")[1].at("name"), "Theirs");
    // The match ignores case and accepts part of a name: "MIN" finds "Mine" and drops "Shared",
    // which this session could otherwise see.
    auto local = list(call("s-local"), json{{"query", "MIN"}});
    ASSERT_TRUE(local);
    ASSERT_EQ(local->at("skills").size(), 1u);
    EXPECT_EQ(local->at("skills")[0].at("name"), "Mine");

    struct Case {
        std::optional<tools::ToolCallContext> call;
        std::string message;
    };
    // A blank id counts as no scope at all. Any other id is looked up exactly as given, so "
    // s-other" is an unknown session and is not trimmed into the real one.
    std::vector<Case> const refused = {
        {std::nullopt, "Skill 工具缺少会话作用域"},
        {call("   "), "Skill 工具缺少会话作用域"},
        {call(" s-other"), "Skill 工具会话不存在"},
        {call("nope"), "Skill 工具会话不存在"},
    };
    for (auto const& c : refused) {
        auto failed = list(c.call);
        ASSERT_FALSE(failed) << c.message;
        EXPECT_EQ(failed.error().kind(), AppErrorKind::InvalidInput);
        EXPECT_EQ(failed.error().message(), c.message);
    }
}

// The tools form the folders they search at each call, as the user's listing does: a plugin's
// skills enabled after the tools were made are seen by the next call, and a name held by the
// shared folder and the profile's is the profile's copy, listed once.
TEST_F(SkillToolsTest, EachCallSearchesTheFoldersOfTheListing)
{
    // Made once, before the plugin is installed, and cloned for each call. Folders fixed when the
    // context was made would leave "Helping" out of the second listing.
    auto const tools = context();
    // The description is joined to the name because it tells which copy was listed: "Both profile"
    // or "Both shared". A failed listing gives an empty vector, which then fails the comparison.
    auto const names = [&](std::string const& session) {
        auto listed = run(runtime, run_skills_list_tool(clone_skill_tool_context(tools), json::object(), call(session)));
        std::vector<std::string> out;
        if (listed)
            for (auto const& skill : listed->at("skills"))
                out.push_back(skill.at("name").get<std::string>() + " " + skill.at("description").get<std::string>());
        return out;
    };
    tarvex::testing::write_file(directory / "data" / "skills" / "both" / "SKILL.md",
                                "---\nname: Both\ndescription: shared\n---\nBody");
    tarvex::testing::write_file(profile_skills("__local__", "default") / "both" / "SKILL.md",
                                "---\nname: Both\ndescription: profile\n---\nBody");
    EXPECT_EQ(names("s-local"), (std::vector<std::string>{"Both profile"}));

    // Installed as an install leaves it, its projection built, where a run reads its skills.
    agent_runtime::test::FixturePlugin const helper{
        .id = "helper@official",
        .name = "helper",
        .files = {{"skills/helping/SKILL.md", "---\nname: Helping\ndescription: plugin\n---\nBody"}}};
    auto const plugin = agent_runtime::test::install_fixture_plugin(directory / "data", helper);
    ASSERT_TRUE(installed_plugins::project_plugin_runtime(directory / "data", plugin, agent_runtime::test::fixture_lock(helper)));

    EXPECT_EQ(names("s-local"), (std::vector<std::string>{"Both profile", "Helping plugin"}));
    // Viewing has to find the plugin's skill as well, not just the listing.
    auto viewed = run(runtime, run_skill_view_tool(clone_skill_tool_context(tools), json{{"skill", "Helping"}}, call("s-local")));
    ASSERT_TRUE(viewed) << format_app_error(viewed.error());
    EXPECT_EQ(viewed->at("summary").at("description"), "plugin");
}

TEST_F(SkillToolsTest, ViewNeedsAStringSkill)
{
    tarvex::testing::write_file(profile_skills("u-2", "other") / "theirs" / "SKILL.md", "---\nname: Theirs\n---\nBody");
    // A number, a null and a missing key are all refused with the same message.
    for (auto const& arguments : {json{{"skill", 3}}, json{{"skill", nullptr}}, json::object()}) {
        auto failed = view(arguments);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "skill 必填");
    }
    // A `path` that is not a string is ignored and the view falls back to SKILL.md. The body comes
    // back without its front matter.
    auto shown = view(json{{"skill", "theirs"}, {"path", true}});
    ASSERT_TRUE(shown) << format_app_error(shown.error());
    EXPECT_EQ(shown->at("filePath"), "SKILL.md");
    EXPECT_EQ(shown->at("body"), "Body");
    auto missing = view(json{{"skill", "absent"}});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("未找到 Skill")) << missing.error().message();
}

TEST_F(SkillToolsTest, ProposalsNameTheCallingSession)
{
    // Has no `idempotencyKey`, so each proposal below adds its own.
    json const base{{"operation", "create"}, {"skill", "My PDF Tool"}, {"reason", "r"}};
    auto forged = base;
    forged["idempotencyKey"] = "k1";
    forged["sessionId"] = "someone-else";
    forged["messageId"] = "m-forged";
    auto proposed = manage(forged);
    ASSERT_TRUE(proposed) << format_app_error(proposed.error());
    EXPECT_EQ(proposed->at("status"), "pending");
    EXPECT_EQ(proposed->at("skillFolder"), "my-pdf-tool");
    // The claimed session gives way to the calling one, and the message id that came with it is
    // dropped too, since it was claimed for another session.
    EXPECT_EQ(proposed->at("source").at("sessionId"), "s-other");
    EXPECT_TRUE(proposed->at("source").at("messageId").is_null());
    // The proposal is only pending, so nothing may appear in the profile's skills folder yet.
    EXPECT_FALSE(fs::exists(profile_skills("u-2", "other") / "my-pdf-tool"));

    auto own = base;
    own["idempotencyKey"] = "k2";
    own["skill"] = "Second";
    // With no foreign session claimed beside it, the message id is kept.
    own["messageId"] = "m-own";
    auto kept = manage(own);
    ASSERT_TRUE(kept) << format_app_error(kept.error());
    EXPECT_EQ(kept->at("source").at("sessionId"), "s-other");
    EXPECT_EQ(kept->at("source").at("messageId"), "m-own");

    // Sending key "k1" again returns the first proposal's id instead of making a second one.
    auto replayed = manage(forged);
    ASSERT_TRUE(replayed);
    EXPECT_EQ(replayed->at("id"), proposed->at("id"));

    auto no_reason = base;
    no_reason.erase("reason");
    // Fresh keys keep these two from being answered as replays of the proposals above, so the
    // arguments themselves are checked.
    no_reason["idempotencyKey"] = "k3";
    auto rename = base;
    rename["operation"] = "rename";
    rename["idempotencyKey"] = "k4";
    for (auto const& arguments : {no_reason, rename}) {
        auto failed = manage(arguments);
        ASSERT_FALSE(failed) << arguments.dump();
        EXPECT_EQ(failed.error().kind(), AppErrorKind::InvalidInput);
        EXPECT_TRUE(failed.error().message().starts_with("skill_manage 参数无效: ")) << failed.error().message();
    }
}

TEST_F(SkillToolsTest, RegistersThreeToolsWithoutApproval)
{
    tools::ToolRegistry registry;
    auto registered = run(runtime, build_skill_tool_definitions(registry, context()));
    ASSERT_TRUE(registered) << format_app_error(registered.error());
    std::vector<std::string> names;
    for (auto const& tool : registry.list_tools()) {
        // Only tools registered under this provider are counted.
        if (tool.source != tools::ToolSource(tools::ProviderToolSource{"tarvex.skills"}))
            continue;
        names.push_back(tool.name);
        EXPECT_FALSE(tool.requires_approval);
        EXPECT_EQ(tool.input_schema.at("additionalProperties"), false);
    }
    // Sorted so that the check does not depend on the registry's order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"skill_manage", "skill_view", "skills_list"}));
    for (auto const& tool : registry.list_tools())
        if (tool.name == "skill_manage") {
            // JSON arrays compare in order, so reordering the required names fails here too. The
            // count below has to change whenever a property is added or removed.
            EXPECT_EQ(tool.input_schema.at("required"), json::array({"operation", "skill", "idempotencyKey", "reason"}));
            EXPECT_EQ(tool.input_schema.at("properties").size(), 13u);
        }
}

} // namespace
} // namespace tarvex::skills
