// The MCP configuration import and export commands end to end, with the real Secret Service
// (this program runs inside run_with_keyring.sh), the reference everything server on the managed
// Node runtime and the streamable HTTP fixture server.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <sqlite3.h>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"
#include "platform/credential_store.hpp"
#include "support/port_child.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the program as a separate process on lists of JSON commands and compares its answers with
// expected values and, in several tests, with the rows left in SQLite. The fixture gives a test
// its own program and data directories; repeated runs inside one test share them, so a later run
// meets the rows of an earlier one. An import takes two commands: prepare answers with a preview,
// and apply or discard names that preview by its id, which the helpers copy from one answer into a
// later command of the same run.
fs::path const app_resources = TARVEX_APP_RESOURCE_DIR;
fs::path const peers = TARVEX_MCP_PEERS;
fs::path const mcp_fixtures = TARVEX_MCP_FIXTURES;
fs::path const mcp_json_fixtures = TARVEX_MCP_JSON_FIXTURES;

// The first column of the first row, as text.
std::string read_single_text(fs::path const& database, std::string const& sql)
{
    // sqlite3_close and sqlite3_finalize both accept null, so the failure paths need no branches
    // of their own. A failed open or prepare, or a query without a row, gives an empty string.
    sqlite3* db = nullptr;
    std::string out;
    // Read-only mode without the create flag turns a missing database into a failed open instead
    // of a new empty file.
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        // The column text belongs to the statement, so it is copied into `out` before
        // sqlite3_finalize releases it.
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            out = reinterpret_cast<char const*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return out;
}

fs::path everything_entry() { return peers / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js"; }

// The streamable HTTP fixture on the reference servers' Node; it prints its port and ends when its
// standard input closes.
class HttpServer {
public:
    HttpServer()
        : child_({(peers.parent_path() / "bin" / "node").string(), (mcp_fixtures / "everything_http.mjs").string(),
                  peers.string(), "plain", (dir_.path() / "requests.log").string()})
    {
        // An ASSERT would return from the function, which a constructor does not allow, so a
        // failed start is only recorded here and the test goes on with port 0 in url().
        EXPECT_NE(child_.port(), 0) << "the fixture server did not start";
    }
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(child_.port()) + "/mcp"; }

private:
    // Declared before child_ because members are built in this order and the child's arguments
    // already need the directory for requests.log. Destruction runs the other way round, so child_
    // goes before the directory does.
    TempDir dir_;
    PortChild child_;
};

class McpImportEndToEnd : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so no test sees another's directories
    // or rows. The runtime and the keeper are linked into place, not copied.
    McpImportEndToEnd()
    {
        // The program finds its resources beside its own file.
        fs::create_directories(program_dir.path());
        place_program(tarvex_invoke_binary(), program());
        fs::create_directory_symlink(app_resources / "platform-node-runtime", program_dir.path() / "platform-node-runtime");
        fs::create_symlink(app_resources / "tarvex-keeper", program_dir.path() / "tarvex-keeper");
    }
    fs::path program() const { return program_dir.path() / "tarvex-invoke"; }
    fs::path database() const { return data.path() / "tarvex.db"; }
    // Answer i belongs to command i, which is why tests index the result by the command's place. A
    // function that returns a value cannot use ASSERT, so a wrong exit code or count is recorded
    // and the answers are returned all the same.
    std::vector<json> run(std::vector<json> const& commands)
    {
        auto ran = invoke_program(program(), data.path(), commands);
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
        EXPECT_EQ(ran.answers.size(), commands.size()) << ran.err;
        return ran.answers;
    }
    // The configuration travels as a string inside the request, not as nested JSON, so escapes and
    // malformed values in it reach the program's own import parsing unchanged.
    static json prepare_text(std::string const& text)
    {
        return command("mcp_config_prepare_import",
                       {{"request", {{"source", {{"kind", "json"}, {"mcpJson", text}}}, {"origin", "plugin"}}}});
    }
    std::string everything_server() const
    {
        // Callers splice the result into raw JSON text, so it is dumped here, which also escapes
        // the path. nlohmann reads the inner braces, two plain strings, as an array and the outer
        // name and value pairs as an object.
        return json{{"command", "node"}, {"args", {everything_entry().string(), "stdio"}}}.dump();
    }

    TempDir program_dir;
    TempDir data;
};

// A command whose answer a later line reads (the tool keeps no other).
json kept(json line)
{
    line["keep_answer"] = true;
    return line;
}

// A command that takes the preview id from the answer of the command at `place`.
json with_preview_of(std::size_t place, json line, std::string_view pointer = "/previewId")
{
    // Places count from zero within one run: place 0 with the default pointer gives {"previewId":
    // "/0/previewId"}. The path starts inside the value under "ok", so it has no step for "ok"
    // itself.
    line["args_from_answer"] = {{"previewId", "/" + std::to_string(place) + std::string(pointer)}};
    return line;
}

// This line and the discard line below are meant to be wrapped in with_preview_of, which names the
// answer that supplies previewId.
json apply_line() { return command("mcp_config_apply_import", {{"previewId", ""}}); }
json discard_line() { return command("mcp_config_discard_import", {{"previewId", ""}}); }

// Takes one preview through prepare, apply, a second apply and a discard in a single run. Its
// three servers cover a stdio command, a literal header and a header whose variable has no value.
TEST_F(McpImportEndToEnd, PrepareApplyDiscardAndReimport)
{
    // Checked first so that a missing package shows up as just that, not as a server that failed
    // to start during the apply.
    ASSERT_TRUE(fs::exists(everything_entry()));
    // Must stay alive across the first run, because applying "web" connects to it. The second run
    // imports only the stdio server.
    HttpServer http;
    std::string const text = R"({"mcpServers": {"everything": )" + everything_server() + R"(,
        "web": {"url": ")" + http.url() + R"(", "headers": {"X-Team": "t1"}},
        "needs": {"url": ")" + http.url() + R"(", "headers": {"Authorization": "${TOKEN}"}}}})";
    auto answers = run({kept(prepare_text(text)), with_preview_of(0, apply_line()), with_preview_of(0, apply_line()),
                        with_preview_of(0, discard_line()), command("capability_node_list")});
    ASSERT_TRUE(answers[0].contains("ok")) << answers[0];
    // The preview lists servers by name, not in the order of the text: everything, needs, web. So
    // index 1 is "needs", although it is written last.
    auto const& preview = answers[0]["ok"];
    EXPECT_EQ(preview["servers"][0]["pluginId"], "everything");
    EXPECT_EQ(preview["servers"][1]["pluginId"], "needs");
    EXPECT_EQ(preview["servers"][1]["missingCredentialNames"], json::array({"TOKEN"}));
    EXPECT_EQ(preview["servers"][2]["transport"], "http");

    ASSERT_TRUE(answers[1].contains("ok")) << answers[1];
    // Apply answers with one row per server in the preview's order. The missing TOKEN stops only
    // "needs"; the call as a whole still succeeds and the other two are enabled.
    auto const& rows = answers[1]["ok"];
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["status"], "enabled") << rows[0];
    EXPECT_GT(rows[0]["toolCount"].get<int>(), 0);
    EXPECT_FALSE(rows[0].contains("failure"));
    EXPECT_EQ(rows[1]["status"], "needs_config");
    EXPECT_EQ(rows[1]["failure"]["kind"], "credential_missing");
    EXPECT_EQ(rows[2]["status"], "enabled") << rows[2];
    // The first apply used the preview up, so a second one is an error, while discarding it
    // afterwards is an ordinary answer of false.
    EXPECT_EQ(answers[2]["err"]["kind"], "preview_missing_or_consumed");
    EXPECT_EQ(answers[2]["err"]["code"], "TVX-MCP-6004");
    EXPECT_EQ(answers[3]["ok"], false);
    EXPECT_NE(answers[4].dump().find("mcp__everything__"), std::string::npos) << "the published tools are listed";

    // Rows, reference rows and events as written; no staging row is left.
    EXPECT_EQ(count_rows(database(), "SELECT count(*) FROM mcp_plugin_configs WHERE source_kind = 'mcp_json'"), 3);
    EXPECT_EQ(count_rows(database(), "SELECT count(*) FROM connector_credentials WHERE connector = 'mcp:web' AND "
                                     "id LIKE 'mcp-import:%' AND json_extract(encrypted_data, '$.key') = "
                                     "'HTTP_HEADER::X-Team'"),
              1);
    EXPECT_EQ(count_rows(database(), "SELECT count(*) FROM connector_credentials WHERE connector = 'mcp-import-staging'"), 0);
    // Two successes are "everything" and "web"; the single error event counted next is "needs".
    EXPECT_EQ(count_rows(database(), "SELECT count(*) FROM mcp_plugin_events WHERE action = 'config_import' AND "
                                     "status = 'ok'"),
              2);
    EXPECT_EQ(count_rows(database(), "SELECT count(*) FROM mcp_plugin_events WHERE action = 'config_import' AND "
                                     "status = 'error' AND message = 'TVX-MCP-6001:configuration:credential_missing'"),
              1);
    // Remembered for the second run, whose toolCount has to match this stored number.
    auto const tools = count_rows(database(), "SELECT tool_count FROM mcp_plugin_configs WHERE plugin_id = 'everything'");
    // The literal header lives in the Secret Service under its credential id, never in a row.
    EXPECT_EQ(count_rows(database(), "SELECT count(*) FROM connector_credentials WHERE encrypted_data LIKE '%t1%'"), 0);
    auto const store = platform::make_secret_service_store();
    std::string account;
    {
        auto const accounts = count_rows(database(), "SELECT count(*) FROM connector_credentials WHERE connector = 'mcp:web'");
        // With exactly one matching row, reading the first row without an ORDER BY is unambiguous.
        ASSERT_EQ(accounts, 1);
        account = read_single_text(database(), "SELECT id FROM connector_credentials WHERE connector = 'mcp:web'");
    }
    auto secret = store->lookup("tarvex.mcp", account);
    // The lookup has two layers: the outer one fails when the store itself reports an error, the
    // inner optional is empty when there is no such entry. The next comparison therefore checks
    // both presence and value.
    ASSERT_TRUE(secret) << format_app_error(secret.error());
    EXPECT_EQ(*secret, std::optional<std::string>("t1"));

    // The unchanged stdio server takes the shortcut in the next run: no write, the count kept.
    std::string const again = R"({"mcpServers": {"everything": )" + everything_server() + "}}";
    auto rerun = run({kept(prepare_text(again)), with_preview_of(0, apply_line())});
    ASSERT_TRUE(rerun[1].contains("ok")) << rerun[1];
    EXPECT_EQ(rerun[1]["ok"][0]["status"], "enabled");
    EXPECT_EQ(rerun[1]["ok"][0]["toolCount"].get<std::int64_t>(), tools);
    // Still the three events of the first run, two ok and one error; a full import here would have
    // made it four.
    EXPECT_EQ(count_rows(database(), "SELECT count(*) FROM mcp_plugin_events WHERE action = 'config_import'"), 3);
}

TEST_F(McpImportEndToEnd, AServerImportedUnderACatalogueIdIsListedAsWhatRuns)
{
    // "memory" is a curated catalogue id; the user's server under it runs the user's command.
    std::string const text = R"({"mcpServers": {"memory": )" + everything_server() + "}}";
    // The list and the connection test come after the apply because both are expected to describe
    // the row it has just written.
    auto answers = run({kept(prepare_text(text)), with_preview_of(0, apply_line()), command("mcp_plugin_list_installed"),
                        command("mcp_plugin_test_connection", {{"pluginId", "memory"}})});
    ASSERT_TRUE(answers[1].contains("ok")) << answers[1];
    ASSERT_TRUE(answers[2].contains("ok")) << answers[2];
    // Stays null when no entry has the id, so the is_object check reports a missing server before
    // its fields are compared.
    json listed;
    for (auto const& entry : answers[2]["ok"])
        if (entry["id"] == "memory")
            listed = entry;
    ASSERT_TRUE(listed.is_object()) << answers[2];
    EXPECT_EQ(listed["displayName"], "memory MCP"); // the import's own name, not the catalogue's "Memory"
    EXPECT_EQ(listed["officialStatus"], "custom");
    EXPECT_EQ(listed["provider"], "user");
    EXPECT_EQ(listed["commandPreview"], "node " + everything_entry().string() + " stdio");
    // The list must repeat the status the apply reported, whatever it was; this test does not
    // require the server to be enabled.
    EXPECT_EQ(listed["status"], answers[1]["ok"][0]["status"]);
    EXPECT_EQ(answers[3]["ok"]["commandPreview"], listed["commandPreview"]) << answers[3];
}

TEST_F(McpImportEndToEnd, FileSourcesAndRefusals)
{
    fs::copy_file(mcp_json_fixtures / "utf16le_bom.mcp.json", data.path() / "utf16.mcp.json");
    // Passes the path on as written, so "relative.json" arrives still relative and is refused for
    // that.
    auto file = [](fs::path const& path) {
        return command("mcp_config_prepare_import",
                       {{"request", {{"source", {{"kind", "file"}, {"path", path.string()}}}, {"origin", "plugin"}}}});
    };
    auto answers = run({file(data.path() / "utf16.mcp.json"), file("/dev/zero"), file("relative.json"),
                        prepare_text(R"({"mcpServers": {"s": {"command": "node; rm -rf /"}}})"),
                        command("mcp_config_prepare_import",
                                {{"request", {{"source", {{"kind", "json"}, {"mcpJson", R"({"mcpServers": {"s":
                                    {"command": "node", "env": {"K": "literal"}}}})"}}}, {"origin", "agent"}}}}),
                        command("mcp_config_prepare_import", {{"request", {{"source", {{"kind", "url"}}}}}}),
                        prepare_text(R"({"mcpServers": {"s": {"url": "http://127.0.0.1:99999/"}}})"),
                        prepare_text(R"({"mcpServers": {"s": {"command": "node", "env": {"K": "a\u0000b"}}}})")});
    ASSERT_TRUE(answers[0].contains("ok")) << answers[0];
    EXPECT_EQ(answers[0]["ok"]["servers"][0]["serverName"], "files");
    EXPECT_EQ(answers[1]["err"]["kind"], "config_file_unreadable");
    EXPECT_EQ(answers[2]["err"]["kind"], "relative_config_path");
    EXPECT_EQ(answers[3]["err"]["kind"], "shell_command_rejected");
    EXPECT_EQ(answers[4]["err"]["kind"], "agent_literal_credential_rejected");
    EXPECT_EQ(answers[4]["err"].size(), 6u);
    // This refusal is a plain string, not an object with a kind, because the request already fails
    // while its arguments are being decoded.
    EXPECT_TRUE(answers[5]["err"].get<std::string>().starts_with("invalid args `request` for command "
                                                                  "`mcp_config_prepare_import`: "))
        << answers[5];
    EXPECT_EQ(answers[6]["err"]["kind"], "invalid_url") << answers[6];
    EXPECT_EQ(answers[7]["err"]["kind"], "invalid_credential_value") << answers[7];
    // Even the accepted file leaves no row, since preparing alone writes no configuration.
    EXPECT_EQ(count_rows(database(), "SELECT count(*) FROM mcp_plugin_configs"), 0);
}

TEST_F(McpImportEndToEnd, ExportOfTheWorkedExample)
{
    // The input is deliberately out of order, "remote" before "files" and B before A, so the
    // expected text shows the sorting of server and environment names.
    json const configs = json::parse(R"([
        {"name": "remote", "auto_connect": false,
         "transport": {"type": "streamable_http", "url": "https://mcp.example.com/mcp", "auth_token": "tok",
                       "headers": {"X-Team": "t1"}}},
        {"name": "files", "auto_connect": true, "env": {"B": "2", "A": "1"},
         "transport": {"type": "stdio", "command": "npx", "args": ["-y", "pkg"], "cwd": "/srv/files"}}])");
    auto answers = run({command("mcp_config_export_json", {{"configs", configs}}),
                        command("mcp_config_export_json", {{"configs", json::array({{{"name", "x"}}})}})});
    // The whole text is compared, so indentation, field order and the absence of a final newline
    // all count. The auth_token "tok" comes out as the header "Bearer tok", and the cwd of "files"
    // does not appear.
    EXPECT_EQ(answers[0]["ok"],
              "{\n  \"mcpServers\": {\n    \"files\": {\n      \"command\": \"npx\",\n      \"args\": [\n        \"-y\",\n"
              "        \"pkg\"\n      ],\n      \"env\": {\n        \"A\": \"1\",\n        \"B\": \"2\"\n      },\n"
              "      \"transport\": \"stdio\",\n      \"autoConnect\": true\n"
              "    },\n    \"remote\": {\n"
              "      \"url\": \"https://mcp.example.com/mcp\",\n      \"transport\": \"streamable_http\",\n"
              "      \"headers\": {\n        \"Authorization\": \"Bearer tok\",\n        \"X-Team\": \"t1\"\n      },\n"
              "      \"autoConnect\": false\n    }\n  }\n}");
    EXPECT_TRUE(answers[1]["err"].get<std::string>().starts_with("invalid args `configs`")) << answers[1];
}

// The program's own export is a file its import takes: export, then prepare an import of that text.
TEST_F(McpImportEndToEnd, AnExportIsImportedAgain)
{
    json const configs = json::parse(R"([
        {"name": "remote", "auto_connect": true,
         "transport": {"type": "streamable_http", "url": "http://127.0.0.1:9/mcp", "headers": {"X-Team": "t1"}}},
        {"name": "events", "auto_connect": true, "transport": {"type": "sse", "url": "http://127.0.0.1:9/sse"}},
        {"name": "files", "auto_connect": true, "transport": {"type": "stdio", "command": "node", "args": ["s.js"]}},
        {"name": "playwright", "auto_connect": true, "transport": {"type": "stdio", "command": "npx", "args": []}}])");
    auto prepare = prepare_text("");
    // The key is a pointer to a nested argument, and "/0" takes the whole first answer, here the
    // exported text, as the mcpJson string.
    prepare["args_from_answer"] = {{"/request/source/mcpJson", "/0"}};
    auto answers = run({kept(command("mcp_config_export_json", {{"configs", configs}})), prepare});
    ASSERT_TRUE(answers[0].contains("ok")) << answers[0];
    ASSERT_TRUE(answers[1].contains("ok")) << answers[1] << "\n" << answers[0]["ok"].get<std::string>();
    std::vector<std::string> ids;
    for (auto const& server : answers[1]["ok"]["servers"])
        ids.push_back(server["pluginId"].get<std::string>());
    // Sorted by name again, though the input began with "remote"; "playwright" is absent here and
    // must turn up in the skipped list instead.
    EXPECT_EQ(ids, (std::vector<std::string>{"events", "files", "remote"}));
    // The server only the program itself may make costs itself alone, named in the preview.
    EXPECT_EQ(answers[1]["ok"]["skipped"], json::parse(R"([{"name":"playwright","reason":"managed_identity_reserved"}])"));
}

TEST_F(McpImportEndToEnd, StartUpRemovesOrphanedImportCredentials)
{
    // A run without commands creates the database and its tables, which the INSERT below needs.
    EXPECT_EQ(invoke_program(program(), data.path(), {}).exit_code, 0);
    // The first credential is still marked as staging and no configuration names it. The second is
    // referenced from env_credential_refs of the "kept" row, so the next start must leave it
    // alone.
    execute_sql(database(),
                "INSERT INTO connector_credentials (id, connector, encrypted_data) VALUES "
                "('mcp-import:00000000-0000-4000-8000-000000000001', 'mcp-import-staging', '{}'), "
                "('mcp-import:00000000-0000-4000-8000-000000000002', 'mcp:kept', '{}'); "
                "INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, transport, approval_policy, "
                "risk_level, env_credential_refs) VALUES ('kept', 'kept', 'kept', 'stdio', 'all_ask', 'high', "
                "'{\"K\": \"mcp-import:00000000-0000-4000-8000-000000000002\"}')");
    auto ran = invoke_program(program(), data.path(), {});
    EXPECT_EQ(ran.exit_code, 0);
    EXPECT_NE(ran.err.find("已清理崩溃遗留的 MCP 临时凭证"), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find("removed_count=1"), std::string::npos) << ran.err;
    // One row left in total and one row ending in 0002 together prove that the staging credential
    // went and the referenced one stayed.
    EXPECT_EQ(count_rows(database(), "SELECT count(*) FROM connector_credentials"), 1);
    EXPECT_EQ(count_rows(database(), "SELECT count(*) FROM connector_credentials WHERE id LIKE '%0002'"), 1);
}

} // namespace
} // namespace tarvex::testing
