// The MCP plugin commands through tarvex-invoke with the real Secret Service (this program runs
// inside run_with_keyring.sh) and the managed Node runtime beside a hard link of tarvex-invoke:
// enable of an imported stdio plugin, its reconnection at the next start, disable, a remote
// plugin whose one stored key becomes its bearer, and the classified failure answer. The
// secret must reach the server's environment and nothing else.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"
#include "mcp/mcp_fixture.hpp"
#include "platform/credential_store.hpp"
#include "support/processes.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using mcp::testing::HttpFixture;

fs::path const app_resources = TARVEX_APP_RESOURCE_DIR;
// Process environments and raw files are searched for this text, so it has to be distinctive
// enough not to turn up by chance. It has no quote or backslash, so it reads the same inside JSON
// and SQL.
std::string const secret = "sk-e2e-plugin-secret-5150";

// Processes whose environment holds API_KEY=<secret>.
std::vector<int> secret_holders() { return processes_with_environment("API_KEY=" + secret); }

// A run here starts the linked program from program_dir, with the managed runtime placed beside
// it. Runs share nothing but the data directory and the keyring, so whatever a later run knows
// about a plugin was stored there by an earlier one or by seed().
class McpPluginsEndToEnd : public ::testing::Test {
protected:
    McpPluginsEndToEnd()
    {
        // This has to come before the first run, since program() names the link that is made here.
        place_invoke_beside_resources(program_dir.path(), app_resources);
        auto keyring = platform::make_secret_service_store();
        // These are the accounts that successful enables in this file store. A new case that
        // stores a key for another plugin id needs its account added here, or the key stays in the
        // keyring for the cases that follow.
        for (auto const* account : {"mcp:everything:API_KEY", "mcp:remote:API_KEY"})
            EXPECT_TRUE(keyring->remove("tarvex.mcp", account));
        // Creates the database and its tables, which seed() and rows() rely on.
        auto first = run({command("get_settings")});
        EXPECT_EQ(first.exit_code, 0) << first.err;
    }
    fs::path program() const { return program_dir.path() / "tarvex-invoke"; }
    fs::path database() const { return data / "tarvex.db"; }
    // With a signal, the predicate is given the program's output so far, and the signal goes out
    // once it returns true. That lets a case look at child processes while the program is still
    // alive.
    InvokeRun run(std::vector<json> const& commands, std::optional<ProcessOptions::Signal> signal = std::nullopt)
    {
        auto ran = invoke_program(program(), data, commands, {{"TARVEX_DIAGNOSTIC_LOG_DIR", (data / "logs").string()}},
                                  std::move(signal));
        // Kept over all runs of the case for everything_written().
        transcript += ran.err;
        for (auto const& answer : ran.answers)
            transcript += answer.dump();
        return ran;
    }
    void seed(std::string const& id, std::string const& transport, std::optional<std::string> command_text,
              json args, json inputs)
    {
        // A missing command must become the SQL keyword without quotes: "node" gives 'node',
        // nullopt gives NULL and not the text 'NULL'.
        std::string command_sql = command_text ? "'" + *command_text + "'" : "NULL";
        // The id is also stored as server name and display name, which is why the enable answer
        // can be checked for serverName "everything".
        execute_sql(database(),
                    "INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, category, provider, "
                    "official_status, auth_type, transport, command, args_json, non_secret_inputs_json, "
                    "approval_policy, risk_level, source_kind) VALUES ('" + id + "', '" + id + "', '" + id +
                        "', 'custom', 'user', 'custom', 'api_key', '" + transport + "', " + command_sql + ", '" +
                        args.dump() + "', '" + inputs.dump() + "', 'all_ask', 'high', 'mcp_json')");
    }
    static json enable(std::string const& id, std::string const& key)
    {
        // The key travels under the name API_KEY, the one that the seeded missing_credentials asks
        // for. autoConnect is true, and the reconnection at the next start depends on it.
        return command("mcp_plugin_enable",
                       {{"request", {{"pluginId", id}, {"inputValues", {{"API_KEY", key}}}, {"autoConnect", true}}}});
    }
    std::string everything_written()
    {
        std::string all = transcript;
        for (auto const& entry : fs::recursive_directory_iterator(data))
            if (entry.is_regular_file())
                all += read_file(entry.path());
        return all;
    }
    std::int64_t rows(std::string sql) { return count_rows(database(), std::move(sql)); }

    // The program has a directory of its own, outside data, so everything_written() does not read
    // the binary and its resources.
    TempDir program_dir;
    TempDir dir;
    // Initialized from dir, so it must stay declared after it.
    fs::path data = dir.path() / "data";
    std::string transcript;
};

TEST_F(McpPluginsEndToEnd, EnableReconnectAndDisableAStdioPlugin)
{
    seed("everything", "stdio", "node",
         json::array({mcp::testing::peer_entry("server-everything").string(), "stdio"}),
         {{"missing_credentials", {"API_KEY"}}});

    // Enable, then look for the server while the program still runs.
    std::vector<int> holders;
    // The look at the processes has to happen inside the predicate: once run() returns, the
    // program has ended and its server should be gone as well.
    auto enabled = run({enable("everything", secret)},
                       ProcessOptions::Signal{SIGTERM, [&holders](std::string const& out) {
                                                  // Either kind of answer ends the wait. If only "ok"
                                                  // did, a refused enable would keep the program
                                                  // waiting instead of reaching the checks below.
                                                  if (out.find("\"ok\"") == std::string::npos &&
                                                      out.find("\"err\"") == std::string::npos)
                                                      return false;
                                                  // The pids are kept, so it can be checked afterwards
                                                  // that these very processes have ended.
                                                  holders = secret_holders();
                                                  return true;
                                              }});
    ASSERT_EQ(enabled.answers.size(), 1U) << enabled.err;
    ASSERT_TRUE(enabled.answers[0].contains("ok")) << enabled.answers[0].dump();
    // A reference into enabled.answers, so enabled must not be changed while result is in use.
    auto const& result = enabled.answers[0]["ok"];
    // The number of tools is taken from the answer and compared with the rows later on, so the
    // case does not depend on how many tools the server has.
    auto const tools = result["toolCount"].get<std::int64_t>();
    EXPECT_GT(tools, 0);
    EXPECT_EQ(result["serverName"], "everything");
    EXPECT_EQ(result["plugin"]["status"], "enabled");
    // env_credential_refs maps the variable name to a keyring account; the key's value has no
    // place in the row.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM mcp_plugin_configs WHERE plugin_id = 'everything' AND status = 'enabled' "
                   "AND auto_connect = 1 AND tool_count = " + std::to_string(tools) +
                   " AND env_credential_refs = '{\"API_KEY\":\"mcp:everything:API_KEY\"}'"),
              1);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM mcp_plugin_events WHERE plugin_id = 'everything' AND action = 'enable' "
                   "AND status = 'ok' AND message = 'MCP 插件已启用'"),
              1);
    // Despite the column's name, the text expected here is plain JSON that points to the keyring
    // entry by service and account. It is compared as a string, so the order of its members
    // counts.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM connector_credentials WHERE id = 'mcp:everything:API_KEY' AND connector = "
                   "'mcp:everything' AND encrypted_data = '{\"account\":\"mcp:everything:API_KEY\",\"key\":\"API_KEY\","
                   "\"plugin_id\":\"everything\",\"provider\":\"system_keyring\",\"service\":\"tarvex.mcp\"}'"),
              1);
    auto stored = platform::make_secret_service_store()->lookup("tarvex.mcp", "mcp:everything:API_KEY");
    // Both layers are checked before the double dereference: that the lookup worked, and that the
    // entry exists.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, secret);
    // Needed before the next checks: with no pids the loop would run zero times and would prove
    // nothing.
    ASSERT_FALSE(holders.empty()) << "no server process holds the secret in its environment";
    for (int pid : holders)
        EXPECT_EQ(proc_file(pid, "cmdline").find(secret), std::string::npos);
    EXPECT_TRUE(mcp::testing::all_gone(holders)) << "the server outlived the program";
    // Counted after the enable and compared after the restart, so an event written by the
    // reconnection would show as a difference.
    auto const events = rows("SELECT COUNT(*) FROM mcp_plugin_events");

    // The next start reconnects it on its own, writing no event.
    std::vector<int> reconnected;
    // No command is sent, so there is no answer to wait for and the output is ignored. The
    // predicate holds the signal back until a process with the secret exists; since no request
    // carries the key in this run, it must have come from storage.
    auto restarted = run({}, ProcessOptions::Signal{SIGTERM, [&reconnected](std::string const&) {
                                                        reconnected = secret_holders();
                                                        return !reconnected.empty();
                                                    }});
    EXPECT_FALSE(reconnected.empty()) << restarted.err;
    EXPECT_TRUE(mcp::testing::all_gone(reconnected));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM mcp_plugin_events"), events);
    // The reconnection leaves the row as the enable wrote it, with the same number of tools.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM mcp_plugin_configs WHERE status = 'enabled' AND tool_count = " +
                   std::to_string(tools)),
              1);

    // Disable: the entry comes back, the row is a draft again and no server is left.
    std::optional<std::vector<int>> after_disable;
    // The optional keeps two outcomes apart: nullopt means that the predicate never got to look,
    // an empty list that it looked and found no process.
    auto disabled = run({command("mcp_plugin_disable", {{"pluginId", "everything"}})},
                        ProcessOptions::Signal{SIGTERM, [&after_disable](std::string const& out) {
                                                   if (out.find("\"ok\"") == std::string::npos &&
                                                       out.find("\"err\"") == std::string::npos)
                                                       return false;
                                                   after_disable = secret_holders();
                                                   return true;
                                               }});
    ASSERT_EQ(disabled.answers.size(), 1U) << disabled.err;
    ASSERT_TRUE(disabled.answers[0].contains("ok")) << disabled.answers[0].dump();
    EXPECT_EQ(disabled.answers[0]["ok"]["id"], "everything");
    ASSERT_TRUE(after_disable);
    // A server that was still shutting down when the list was taken gets 100 milliseconds to end.
    EXPECT_TRUE(mcp::testing::all_gone(*after_disable, std::chrono::milliseconds(100)));
    // Disabling resets the tool count as well as the status. The row is the one seeded above, so
    // no plugin id is needed.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM mcp_plugin_configs WHERE status = 'draft' AND tool_count = 0"), 1);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM mcp_plugin_events WHERE action = 'disable' AND status = 'ok'"), 1);

    // The transcript and the data directory cover all three runs of this case.
    EXPECT_EQ(everything_written().find(secret), std::string::npos) << "the secret leaked into a row, answer or log";
}

TEST_F(McpPluginsEndToEnd, ARemotePluginSendsItsOneKeyAsBearer)
{
    HttpFixture server("normal");
    // A remote plugin has no command and an empty argument list; its address lies in the same JSON
    // as the names of the missing credentials.
    seed("remote", "http", std::nullopt, json::array(),
         {{"missing_credentials", {"API_KEY"}}, {"remote_url", server.url("/mcp")}});
    // The request gives the value just as API_KEY and says nothing about a header, so the bearer
    // checked below is the program's own use of the key.
    auto ran = run({enable("remote", "sk-remote-key")});
    ASSERT_EQ(ran.answers.size(), 1U) << ran.err;
    ASSERT_TRUE(ran.answers[0].contains("ok")) << ran.answers[0].dump();
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // Requests other than POST are passed over. A POST without the header reads as "" and fails
    // the comparison.
    for (auto const& request : requests)
        if (request.value("method", "") == "POST") {
            EXPECT_EQ(request.value("authorization", ""), "Bearer sk-remote-key") << request;
        }
}

TEST_F(McpPluginsEndToEnd, FailuresAnswerTheClassifiedRecord)
{
    // Node started with these arguments evaluates 0 and exits without speaking MCP. The record
    // expected below names the missing credential instead, so the key is checked before the
    // server's behaviour can matter.
    seed("empty-key", "stdio", "node", json::array({"-e", "0"}), {{"missing_credentials", {"API_KEY"}}});
    // In order: an unknown plugin, a key of white space only, a number where inputValues needs a
    // string, and disabling an unknown plugin.
    auto ran = run({enable("nobody", "k"), enable("empty-key", "   "),
                    command("mcp_plugin_enable", {{"request", {{"pluginId", "x"}, {"inputValues", {{"K", 1}}},
                                                               {"autoConnect", false}}}}),
                    command("mcp_plugin_disable", {{"pluginId", "nobody"}})});
    ASSERT_EQ(ran.answers.size(), 4U) << ran.err;
    auto const& unknown = ran.answers[0]["err"];
    ASSERT_TRUE(unknown.is_object()) << ran.answers[0].dump();
    // The answer is the record itself (its member order is the dispatcher's, tested there).
    std::vector<std::string> keys;
    // items() walks a plain json object in sorted key order, so the list below is alphabetical
    // whatever order the answer had. An added or missing member fails the comparison.
    for (auto const& [key, value] : unknown.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"code", "incidentId", "kind", "retryable", "safeParams", "stage"}));
    EXPECT_EQ(unknown["code"], "TVX-MCP-6002");
    // The unknown plugin is reported under process_startup, while the blank key further down
    // belongs to the configuration stage.
    EXPECT_EQ(unknown["stage"], "process_startup");

    auto const& missing = ran.answers[1]["err"];
    EXPECT_EQ(missing["code"], "TVX-MCP-6001");
    EXPECT_EQ(missing["kind"], "credential_missing");
    EXPECT_EQ(missing["retryable"], false);
    EXPECT_EQ(missing["safeParams"], json::object());
    // The row keeps four members of the record, code, incidentId, kind and stage; retryable and
    // safeParams appear in the answer alone. The incident id is the same one that the user is
    // given.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM mcp_plugin_configs WHERE plugin_id = 'empty-key' AND status = 'needs_config' "
                   "AND last_error = '{\"code\":\"TVX-MCP-6001\",\"incidentId\":\"" +
                   missing["incidentId"].get<std::string>() + "\",\"kind\":\"credential_missing\",\"stage\":"
                   "\"configuration\"}'"),
              1);
    // The event's own id is the incident id, so an answer leads straight to its row. The message
    // joins code, stage and kind with colons.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM mcp_plugin_events WHERE id = '" + missing["incidentId"].get<std::string>() +
                   "' AND action = 'enable' AND status = 'error' AND message = "
                   "'TVX-MCP-6001:configuration:credential_missing'"),
              1);
    // That row is the failure's one record.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM mcp_plugin_events WHERE plugin_id = 'empty-key'"), 1);

    // Arguments of the wrong type give a plain string and not the record. The check fixes which
    // argument and which command are named and leaves the reason after them open.
    ASSERT_TRUE(ran.answers[2]["err"].is_string()) << ran.answers[2].dump();
    EXPECT_TRUE(ran.answers[2]["err"].get<std::string>().starts_with("invalid args `request` for command "
                                                                     "`mcp_plugin_enable`"))
        << ran.answers[2].dump();
    // Disabling an unknown plugin also answers with a string, unlike enabling one, which answers
    // with the record.
    EXPECT_EQ(ran.answers[3].dump(), R"({"err":"MCP 插件不存在: nobody"})");
}

// A failure record that cannot be written is logged with the failure's incident id; the answer
// is still the classified record.
TEST_F(McpPluginsEndToEnd, AFailureRecordThatCannotBeWrittenIsLogged)
{
    seed("empty-key", "stdio", "node", json::array({"-e", "0"}), {{"missing_credentials", {"API_KEY"}}});
    // A trigger is part of the database schema, so it also acts on the program's own connection.
    // It aborts inserts with status 'error' and lets other events through.
    execute_sql(database(), "CREATE TRIGGER refuse_error BEFORE INSERT ON mcp_plugin_events WHEN NEW.status = 'error' "
                            "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    auto ran = run({enable("empty-key", "   ")});
    ASSERT_EQ(ran.answers.size(), 1U) << ran.err;
    auto const& missing = ran.answers[0]["err"];
    ASSERT_TRUE(missing.is_object()) << ran.answers[0].dump();
    EXPECT_EQ(missing["code"], "TVX-MCP-6001");
    // Zero rows show that the trigger did refuse the record; otherwise the log line below would
    // prove nothing.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM mcp_plugin_events WHERE plugin_id = 'empty-key'"), 0);
    auto const at = ran.err.find("MCP 启用失败记录写入失败");
    ASSERT_NE(at, std::string::npos) << ran.err;
    auto const start = ran.err.rfind('\n', at);
    // Cuts out the whole line around the message. In "a\nb X\n" with X at 4, the newline before it
    // is at 1 and the one after it at 5, so 3 characters from 2 give "b X". With no newline before
    // the message the line starts at 0; with none after it the length is huge and substr stops at
    // the end of the text.
    auto const line = ran.err.substr(start == std::string::npos ? 0 : start + 1,
                                     ran.err.find('\n', at) - (start == std::string::npos ? 0 : start + 1));
    // The incident id and the plugin id must be in the same line as the message, not just
    // somewhere in the log.
    EXPECT_NE(line.find(missing["incidentId"].get<std::string>()), std::string::npos) << line;
    EXPECT_NE(line.find("empty-key"), std::string::npos) << line;
}

} // namespace
} // namespace tarvex::testing
