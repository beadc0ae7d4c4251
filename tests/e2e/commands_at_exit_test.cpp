// Front-end commands still under way when the program ends: each is held by a peer that never
// answers (a stand-in runtime host silent on one command, a local cloud that answers late or keeps
// a sign-in pending), and standard input closes meanwhile, as a window closes with a page's call
// out. The exit may cut the command; the program ends with 0 within its bounds, never by a signal.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "e2e/process_runner.hpp"
#include "e2e/stand_in_program.hpp"
#include "e2e/stored_data.hpp"
#include "support/fake_cloud.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path const host_sources = TARVEX_FAKE_HOST_DIR;
fs::path const app_dir = TARVEX_APP_DIR;

json const managed_route = {{"accessMode", "managed"}, {"providerId", "tarvex"}, {"modelId", "deepseek-v4-flash"}};

json bind_s1()
{
    return command("agent_session_bind",
                   {{"request", {{"sessionId", "s1"}, {"modelRoute", managed_route}, {"responseLocale", "zh-CN"}}}});
}

class CommandsAtExit : public ::testing::Test {
protected:
    CommandsAtExit()
        : cloud([this](CloudRequest const& request) {
              FakeCloud::Handler row;
              {
                  std::lock_guard lock(row_mutex);
                  row = row_cloud;
              }
              return row ? row(request) : json_answer(404, json::object());
          })
    {
        place_invoke_beside_stand_in_host(dir.path() / "program", host_sources, app_dir);
        user_folders = private_user_folders(dir.path());
        EXPECT_EQ(run({}).exit_code, 0);
        execute_sql(data() / "tarvex.db", "INSERT INTO chat_sessions (id, adapter_kind) VALUES ('s1', 'desktop')");
    }
    fs::path program() const { return dir.path() / "program" / "tarvex-invoke"; }
    fs::path data() const { return dir.path() / "data"; }
    InvokeRun run(std::vector<json> const& commands, std::map<std::string, std::string> env = {})
    {
        env.insert(user_folders.begin(), user_folders.end());
        if (!commands.empty())
            sign_in_at_cloud(data() / "tarvex.db", cloud.base());
        return invoke_program(program(), data(), commands, std::move(env));
    }
    std::string host_log() const { return read_text_file(data() / "agent-runtime" / "fake-host.log"); }

    void answer_cloud_with(FakeCloud::Handler handler)
    {
        std::lock_guard lock(row_mutex);
        row_cloud = std::move(handler);
    }
    bool cloud_was_asked(std::string const& target) const
    {
        auto const seen = cloud.requests();
        return std::any_of(seen.begin(), seen.end(), [&](CloudRequest const& r) { return r.target.starts_with(target); });
    }

    TempDir dir;
    std::map<std::string, std::string> user_folders; // the environment of every run
    std::mutex row_mutex;
    FakeCloud::Handler row_cloud; // the cloud's answers in one row; 404 without it
    FakeCloud cloud;
};

TEST_F(CommandsAtExit, ACommandHeldByASilentPeerIsCutAndTheProgramEnds)
{
    struct Row {
        char const* held;
        char const* host;    // the stand-in host's fake-host.json
        char const* reached; // what the host has read once the command is held, if a host holds it
        std::vector<json> lines;
        char const* late = ""; // the cloud targets that hold it (a late answer, or a sign-in pending)
        std::map<std::string, std::string> env = {};
    };
    auto at_exit = [](json line) {
        line["detach"] = "at_exit";
        return line;
    };
    auto run_s1 = command("agent_runtime_run", {{"request",
                                                 {{"sessionId", "s1"},
                                                  {"prompt", "hi"},
                                                  {"modelRoute", managed_route},
                                                  {"clientUserMessageId", "u1"},
                                                  {"clientAssistantMessageId", "a1"}}}});
    Row const rows[] = {
        {"a binding in its host's readiness", R"({"silent":["get_state"]})", "get_state", {at_exit(bind_s1())}},
        {"a run in its prompt", R"({"silent":["prompt"]})", "prompt", {bind_s1(), at_exit(run_s1)}},
        {"a cloud request answered late", "{}", nullptr, {at_exit(command("referrals_get_me"))}, "/referrals/me"},
        {"a sign-in polling between its waits", "{}", nullptr, {at_exit(command("auth_wechat_login"))}, "/auth/wechat/"},
        {"a sign-in polling while a run streams", R"({"reply":{"prompt":{"success":true}}})", "prompt",
         {bind_s1(), run_s1, at_exit(command("auth_wechat_login"))}, "/auth/wechat/"},
        {"a download's manifest answered late", "{}", nullptr, {at_exit(command("hot_content_update"))}, "/latest.json",
         {{"TARVEX_HOT_CONTENT_MANIFEST", cloud.base() + "/latest.json"}}},
        // Last: from here on the plugin is enabled, and every start connects it.
        {"an MCP server's connection answered late", "{}", nullptr,
         {at_exit(command("mcp_plugin_enable", {{"request", {{"pluginId", "remote"}, {"inputValues", json::object()},
                                                             {"autoConnect", true}}}}))},
         "/mcp"},
    };
    // A remote MCP server without credentials, at the local cloud.
    execute_sql(data() / "tarvex.db",
                "INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, category, provider, "
                "official_status, auth_type, transport, command, args_json, non_secret_inputs_json, approval_policy, "
                "risk_level, source_kind) VALUES ('remote', 'remote', 'remote', 'custom', 'user', 'custom', 'none', "
                "'http', NULL, '[]', '" + json{{"remote_url", cloud.base() + "/mcp"}}.dump() +
                    "', 'all_ask', 'high', 'mcp_json')");
    for (auto const& row : rows) {
        SCOPED_TRACE(row.held);
        fs::create_directories(data() / "agent-runtime");
        std::ofstream(data() / "agent-runtime" / "fake-host.json", std::ios::trunc) << row.host;
        fs::remove(data() / "agent-runtime" / "fake-host.log");
        answer_cloud_with([&row](CloudRequest const& request) {
            if (*row.late == '\0' || !request.target.starts_with(row.late))
                return json_answer(404, json::object());
            if (request.target.starts_with("/auth/wechat/start"))
                return json_answer(200, {{"authorization_url", "https://sign-in.invalid/"}, {"session", "w"}, {"poll_token", "p"}});
            if (request.target.starts_with("/auth/wechat/poll"))
                return json_answer(200, {{"status", "pending"}});
            auto late = json_answer(404, json::object());
            late.delay = std::chrono::seconds(120);
            return late;
        });
        auto lines = row.lines;
        lines.push_back({{"sleep_ms", 3000}});
        auto const started = std::chrono::steady_clock::now();
        auto ran = run(lines, row.env);
        auto const took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(ran.end_signal, 0) << ran.err.substr(ran.err.size() > 4000 ? ran.err.size() - 4000 : 0);
        EXPECT_EQ(ran.exit_code, 0);
        EXPECT_LT(took, test::time_net(std::chrono::seconds(40)));
        // The row held what it names: the host had read its command, the cloud had been asked.
        if (row.reached != nullptr) {
            EXPECT_NE(host_log().find(std::string(R"("type":")") + row.reached + '"'), std::string::npos)
                << "the stand-in never read " << row.reached;
        }
        if (*row.late != '\0') {
            EXPECT_TRUE(cloud_was_asked(row.late)) << "the cloud was never asked for " << row.late;
        }
    }
}

} // namespace
} // namespace tarvex::testing
