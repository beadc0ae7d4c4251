// The capability node commands end to end: the built-in tools' nodes after a start, an unknown
// id, and a stored capability whose tool no longer registers.

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The order of the keys in this text does not matter, because nlohmann's default object sorts its
// keys when it parses. Two equal schemas therefore also print alike, which the hash check below
// relies on.
json const search_schema = json::parse(
    R"({"additionalProperties":false,"properties":{"max_results":{"description":"返回结果数量，默认 5，最多 10",)"
    R"("maximum":10,"minimum":1,"type":"integer"},"query":{"description":"要搜索的关键词。不要包含用户上传附件里的敏感原文",)"
    R"("type":"string"}},"required":["query"],"type":"object"})");

// Gives a copy of the first node with that capabilityId, or a null json when none matches. Calling
// at() on the null throws and so fails the test; callers that want a readable failure assert
// is_object() first.
json node_of(json const& nodes, std::string const& capability_id)
{
    for (auto const& node : nodes)
        if (node.at("capabilityId") == capability_id)
            return node;
    return nullptr;
}

TEST(ToolsTest, BuiltinToolsShowAsCapabilityNodes)
{
    TempDir dir;
    // All four commands go to one process, and answers[i] belongs to the i-th command.
    auto run = invoke(dir.path(), {
        command("capability_node_list"),
        command("capability_node_get", {{"capabilityId", "internet_search"}}),
        command("capability_node_get", {{"capabilityId", "no_such_tool"}}),
        command("capability_node_get"),
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Fatal, because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(run.answers.size(), 4u) << run.err;
    auto const& nodes = run.answers[0].at("ok");
    ASSERT_TRUE(nodes.is_array());

    auto search = node_of(nodes, "internet_search");
    ASSERT_TRUE(search.is_object()) << nodes.dump();
    EXPECT_EQ(search.at("nodeId"), "tool:internet_search");
    EXPECT_EQ(search.at("inputSchema"), search_schema);
    // Comparing the text as well catches what == lets through: nlohmann treats 10 and 10.0 as
    // equal, but they print differently and would give another schemaHash.
    EXPECT_EQ(search.at("inputSchema").dump(), search_schema.dump());
    std::vector<std::string> ports;
    for (auto const& port : search.at("inputPorts"))
        ports.push_back(port.at("id"));
    // One port for each schema property, in sorted key order, so the optional max_results comes
    // before the required query.
    EXPECT_EQ(ports, (std::vector<std::string>{"max_results", "query"}));
    // The three hints must be present and null, which is not the same as false; only
    // requiresApproval has a definite value.
    EXPECT_EQ(search.at("safety"),
              json({{"readOnly", nullptr}, {"destructive", nullptr}, {"idempotent", nullptr}, {"requiresApproval", false}}));
    EXPECT_EQ(search.at("source"), json({{"category", "builtin"}, {"providerId", "tarvex.builtins"}}));
    EXPECT_EQ(search.at("availability"), json({{"status", "available"}}));
    // The hash covers the compact text of both schemas under sorted keys, and a missing output
    // schema still counts as "output":null. Leaving that key out would change the hash.
    auto hashed = json{{"input", search_schema}, {"output", nullptr}}.dump();
    EXPECT_EQ(search.at("schemaHash"), hex_lower(sha256(hashed)));
    EXPECT_EQ(run.answers[1].at("ok"), search);

    auto ask = node_of(nodes, "ask_user");
    ASSERT_TRUE(ask.is_object());
    EXPECT_EQ(ask.at("nodeId"), "tool:ask_user");

    // An unknown id is a normal answer of null, while leaving the argument out is an error given
    // as a plain string.
    EXPECT_EQ(run.answers[2], json({{"ok", nullptr}}));
    EXPECT_TRUE(run.answers[3].at("err").is_string()) << run.answers[3].dump();
}

TEST(ToolsTest, StoredCapabilityWithoutItsToolIsUnavailable)
{
    // Both runs share this directory, so the second one starts on the database that the first one
    // left and the test has edited.
    TempDir dir;
    auto first = invoke(dir.path(), {command("capability_node_list")});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    auto database = dir.path() / "tarvex.db";
    // Start-up wrote the snapshot of every capability it registered.
    EXPECT_EQ(count_rows(database, "SELECT COUNT(*) FROM tool_capability_snapshots WHERE is_current = 1"),
              static_cast<std::int64_t>(first.answers[0].at("ok").size()));
    // A copy of the search tool's snapshot under another name: a capability that no tool of
    // this program registers.
    execute_sql(database,
                "INSERT INTO tool_capability_snapshots (capability_id, capability_version, schema_hash, llm_alias, "
                "source_tag, availability, descriptor_json, node_json, is_current) "
                "SELECT 'ghost_search', capability_version, schema_hash, 'ghost_search', source_tag, availability, "
                "replace(descriptor_json, 'internet_search', 'ghost_search'), "
                "replace(node_json, 'internet_search', 'ghost_search'), 1 "
                "FROM tool_capability_snapshots WHERE capability_id = 'internet_search' AND is_current = 1");
    // INSERT ... SELECT succeeds even when its SELECT finds no row, so this proves that the copy
    // exists before the second start depends on it.
    ASSERT_EQ(count_rows(database, "SELECT COUNT(*) FROM tool_capability_snapshots WHERE capability_id = 'ghost_search'"), 1);

    auto second = invoke(dir.path(), {command("capability_node_get", {{"capabilityId", "ghost_search"}}),
                                      command("capability_node_list")});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    auto ghost = second.answers[0].at("ok");
    ASSERT_TRUE(ghost.is_object()) << second.answers[0].dump();
    EXPECT_EQ(ghost.at("nodeId"), "tool:ghost_search");
    // The copied row took over the availability of a tool that was registered, so "unavailable"
    // cannot come from the copy. It is worked out after the restart, when no tool claims the name.
    EXPECT_EQ(ghost.at("availability"),
              json({{"status", "unavailable"}, {"reason", "runtime_not_registered_after_restart"}}));
    // The row that served as the model is not affected by its copy.
    EXPECT_EQ(node_of(second.answers[1].at("ok"), "internet_search").at("availability"),
              json({{"status", "available"}}));
}

} // namespace
} // namespace tarvex::testing
