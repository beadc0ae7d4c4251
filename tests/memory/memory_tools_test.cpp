// The agent's memory tools through the tool registry: their records, and calls with and without
// the trusted context of the calling chat session.

#include "memory/memory_tools.hpp"
#include "memory_fixture.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::memory::testing {
namespace {

// Registers the memory tools on the test's core and calls them through the registry by name. Tests
// pass a session id to get a call context, or nullopt to leave the context out.
class MemoryToolsTest : public MemoryTest {
protected:
    MemoryToolsTest()
    {
        exec("INSERT INTO chat_projects (id, name, root_path) VALUES ('p1', 'one', '/one'), ('p2', 'two', '/two')");
        exec("INSERT INTO chat_sessions (id, project_id) VALUES ('s1', 'p1'), ('s2', 'p2')");
        exec("INSERT INTO chat_sessions (id) VALUES ('s-none')");
        exec("INSERT INTO chat_sessions (id, owner_user_id, project_id) VALUES ('s-other', 'u-2', 'p1')");
        // All three messages contain tea, so the scope and not the query decides what is found.
        // The third shares project p1 with the first but belongs to another account.
        exec("INSERT INTO chat_messages (id, session_id, role, content) VALUES ('m1', 's1', 'user', 'alpha tea'), "
             "('m2', 's2', 'user', 'green tea'), ('m3', 's-other', 'user', 'their tea')");
        auto built = run(runtime, build_memory_tool_definitions(registry, core));
        EXPECT_TRUE(built) << failure_of(built.error());
    }
    tools::ToolExecutionResult call(std::string name, json arguments, std::optional<std::string> session)
    {
        std::optional<tools::ToolCallContext> context;
        // Without a session the context stays empty, which is how a call from outside a chat
        // session looks to the tool.
        if (session)
            context = tools::ToolCallContext{*session, "call-1", nullptr, true};
        auto result = run(runtime, registry.execute_registered_tool(std::move(name), "call-1", std::move(arguments),
                                                                    std::move(context)));
        // A tool that refuses its input still gives a result, with success false and an error
        // text. This check fails only when the registry itself returns an error.
        EXPECT_TRUE(result) << failure_of(result.error());
        return result.value_or(tools::ToolExecutionResult{});
    }
    std::vector<std::string> found(tools::ToolExecutionResult const& result)
    {
        std::vector<std::string> out;
        if (result.output.is_array())
            for (auto const& hit : result.output)
                out.push_back(hit.at("messageId").get<std::string>());
        // Sorted because the tests compare which messages were found, not their ranking. Output
        // that is not an array gives an empty list.
        std::sort(out.begin(), out.end());
        return out;
    }
    // As a member of the derived class it is destroyed before the members of the base, so the
    // registered tools go before the core they were built on.
    tools::ToolRegistry registry;
};

using Ids = std::vector<std::string>;

TEST_F(MemoryToolsTest, ExactlyTwoToolsWithTheirSchemasAndFlags)
{
    auto listed = registry.list_tools();
    ASSERT_EQ(listed.size(), 2u);
    auto memory = registry.get_tool("memory");
    auto search = registry.get_tool("session_search");
    ASSERT_TRUE(memory && search);
    EXPECT_TRUE(memory->requires_approval);
    EXPECT_FALSE(search->requires_approval);
    EXPECT_EQ(memory->source, tools::ToolSource(tools::ProviderToolSource{"tarvex.memory.v2"}));
    // The exact byte lengths pin the description texts, so rewording one normally means changing
    // its number here.
    EXPECT_EQ(memory->description.size(), 179u);
    EXPECT_EQ(search->description.size(), 163u);
    auto const& operation = memory->input_schema.at("properties").at("operations");
    EXPECT_EQ(memory->input_schema.dump().substr(0, 60),
              R"({"additionalProperties":false,"properties":{"idempotencyKey")");
    EXPECT_EQ(operation.at("minItems"), 1);
    EXPECT_EQ(operation.at("maxItems"), 100);
    // The json type iterates object members in key order, so the expected names are listed
    // alphabetically, not in the order of the schema's source.
    std::vector<std::string> members;
    for (auto const& [key, value] : operation.at("items").at("properties").items())
        members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"confidence", "content", "expectedRevision", "expectedRevisions", "id",
                                                 "ids", "keepId", "kind", "operation", "permanent", "removeIds",
                                                 "sourceIds"}));
    EXPECT_EQ(operation.at("items").at("properties").at("operation").at("enum"),
              json::array({"add", "replace", "delete", "merge", "deduplicate", "compact"}));
    EXPECT_EQ(operation.at("items").at("properties").at("expectedRevisions").dump(),
              R"({"additionalProperties":{"minimum":1,"type":"integer"},"type":"object"})");
    // With no required list, session_search accepts an object that leaves out any of its
    // arguments.
    EXPECT_FALSE(search->input_schema.contains("required"));
    EXPECT_EQ(search->input_schema.at("properties").at("before").dump(),
              R"({"maximum":50,"minimum":0,"type":"integer"})");
}

TEST_F(MemoryToolsTest, MemoryNeedsItsContextAndAnswersIdsAndReplayed)
{
    // The arguments are unusable as well, yet the missing context is reported, so the context is
    // checked first.
    auto without = call("memory", "not even an object", std::nullopt);
    EXPECT_FALSE(without.success);
    EXPECT_NE(without.error.value_or("").find("memory 工具缺少受信运行时上下文"), std::string::npos);

    // The literal becomes a JSON string value, because constructing a json from text does not
    // parse it. The refusal does not use up the key: k1 is accepted for the request below.
    auto bad = call("memory", R"({"idempotencyKey":"k1","operations":[]})", std::string("s1"));
    EXPECT_FALSE(bad.success);
    EXPECT_NE(bad.error.value_or("").find("memory 参数无效: "), std::string::npos) << bad.error.value_or("");

    json request{{"idempotencyKey", "k1"},
                 {"operations", json::array({{{"operation", "add"}, {"kind", "user"}, {"content", "mail a@b.com"}}})}};
    auto first = call("memory", request, std::string("s1"));
    ASSERT_TRUE(first.success) << first.error.value_or("");
    ASSERT_EQ(first.output.at("ids").size(), 1u);
    EXPECT_EQ(first.output.at("replayed"), false);
    // Calling again with the same key and operations gives the same ids and leaves the journey at
    // one row.
    auto again = call("memory", request, std::string("s1"));
    EXPECT_EQ(again.output.at("ids"), first.output.at("ids"));
    EXPECT_EQ(again.output.at("replayed"), true);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM memory_v2_journey"), 1);
}

TEST_F(MemoryToolsTest, SessionSearchStaysInTheCallingSessionsScope)
{
    // Without a projectId the search covers the account's other projects too: s1 belongs to p1 and
    // still finds m2 from p2. Message m3 stays hidden because its session belongs to u-2.
    EXPECT_EQ(found(call("session_search", {{"query", "tea"}}, std::string("s1"))), (Ids{"m1", "m2"}));
    EXPECT_EQ(found(call("session_search", {{"query", "tea"}, {"projectId", "p1"}}, std::string("s1"))), Ids{"m1"});
    // Naming another account or profile changes nothing.
    EXPECT_EQ(found(call("session_search", {{"query", "tea"}, {"accountId", "u-2"}, {"profileId", "x"}},
                         std::string("s1"))),
              (Ids{"m1", "m2"}));

    struct Case {
        std::string name;
        json arguments;
        std::optional<std::string> session;
        std::string failure;
    };
    // The number 42 is not a usable argument object. The first two cases report the context or the
    // session instead, which shows that both are checked before the arguments. A projectId is
    // compared as given, so a leading blank makes p1 a different project. The unbalanced quote
    // passes the argument checks and fails in the full-text query.
    Case const cases[] = {
        {"no context", 42, std::nullopt, "session_search 缺少受信运行时上下文"},
        {"gone session", 42, std::string("s-gone"), "工具会话不存在或已失效"},
        {"bad arguments", 42, std::string("s1"), "session_search 参数无效: "},
        {"limit as text", {{"limit", "20"}}, std::string("s1"), "session_search 参数无效: "},
        {"another project", {{"projectId", "p2"}}, std::string("s1"), "只能显式限制到当前会话项目"},
        {"project with blanks", {{"projectId", " p1"}}, std::string("s1"), "只能显式限制到当前会话项目"},
        {"no project of its own", {{"projectId", "p1"}}, std::string("s-none"), "只能显式限制到当前会话项目"},
        {"unbalanced quote", {{"query", "\"tea"}}, std::string("s1"), "FTS5 查询语法错误: "},
    };
    for (auto const& c : cases) {
        auto result = call("session_search", c.arguments, c.session);
        EXPECT_FALSE(result.success) << c.name;
        // Looks for part of the error, since several messages end in a colon followed by details
        // that vary.
        EXPECT_NE(result.error.value_or("").find(c.failure), std::string::npos) << c.name << ": "
                                                                               << result.error.value_or("");
    }
}

} // namespace
} // namespace tarvex::memory::testing
