// The IM connector commands end to end: the program as built (no connector bundle) and a copy of
// tarvex-invoke beside the program's resources and a test bundle around the fake connector, with
// the real Secret Service (this program runs inside run_with_keyring.sh); and the IM agent bridge
// as that connector reaches it.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"
#include "platform/credential_store.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/loopback_socket.hpp"
#include "support/openai_sse.hpp"
#include "support/processes.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path const app_resources = TARVEX_APP_RESOURCE_DIR;
std::string const pin = TARVEX_CC_CONNECT_COMMIT;

// tarvex-invoke kept running: one command in, its answer out, for flows that wait on a child.
class LiveInvoke {
public:
    LiveInvoke(fs::path const& program, fs::path const& data_dir, fs::path const& home)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("TARVEX_DIAGNOSTIC_LOG_DIR", (data_dir / "logs").c_str(), 1);
            ::execl(program.c_str(), program.c_str(), "--data-dir", data_dir.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~LiveInvoke() { close(); }

    json call(json const& request)
    {
        auto line = request.dump() + "\n";
        if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return nullptr;
        while (true) {
            auto next = read_line(std::chrono::seconds(60));
            if (!next)
                return nullptr;
            auto parsed = json::parse(*next, nullptr, false);
            if (!parsed.is_discarded() && !parsed.contains("event"))
                return parsed;
        }
    }
    // Closes standard input and waits for the exit.
    int close()
    {
        if (pid_ <= 0)
            return exit_code_;
        ::close(input_);
        while (read_line(std::chrono::seconds(30))) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(output_);
        pid_ = 0;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_code_;
    }

private:
    // `limit` is a net, stretched by the time scale.
    std::optional<std::string> read_line(std::chrono::seconds limit)
    {
        auto const until = std::chrono::steady_clock::now() + test::time_net(limit);
        while (true) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                auto line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd readable{output_, POLLIN, 0};
            if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[4096];
            auto got = ::read(output_, chunk, sizeof chunk);
            if (got <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    pid_t pid_ = 0;
    int input_ = -1;
    int output_ = -1;
    int exit_code_ = -1;
    std::string buffer_;
};

std::vector<std::string> lines_of(fs::path const& file)
{
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Polls one platform's connection status until its set-up task has ended.
json settled_connection(LiveInvoke& live, std::string const& platform)
{
    json status;
    eventually(
        [&] {
            status = live.call(command("im_runtime_connection_status", {{"platform", platform}}))["ok"];
            auto const phase = status.value("phase", "");
            return phase != "waiting_for_qr" && phase != "connecting" && phase != "authorizing";
        },
        std::chrono::milliseconds(100));
    return status;
}

// The connector's record of its start, once it has written it: the start answers when the process
// runs, which may be before the record is there.
json connector_record(fs::path const& file)
{
    eventually([&] { return fs::exists(file); }, std::chrono::milliseconds(100));
    return json::parse(read_text_file(file), nullptr, false);
}

// One request to the bridge, as the connector sends it; its status and body.
struct BridgeReply {
    int status = 0;
    std::string body;
};

// A net far above any answer of the bridge: a prompt that starts the runtime host answers once
// the host is ready, which on a busy machine takes many seconds.
constexpr std::chrono::seconds bridge_answer_net{120};

BridgeReply bridge_request(std::uint16_t port, std::string const& method, std::string const& target,
                           std::string const& body, std::optional<std::string> const& token)
{
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (token)
        request += "Authorization: Bearer " + *token + "\r\n";
    request += "content-type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto const reply = exchange_on_loopback(port, request, bridge_answer_net).reply;
    BridgeReply read;
    if (reply.starts_with("HTTP/1.1 ") && reply.size() >= 12)
        read.status = std::stoi(reply.substr(9, 3));
    if (auto end = reply.find("\r\n\r\n"); end != std::string::npos)
        read.body = reply.substr(end + 4);
    return read;
}

// A request as the connector sends it, for the tests that hold its connection themselves.
std::string bridge_request_bytes(std::uint16_t port, std::string const& target, std::string const& body,
                                 std::string const& token)
{
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
           token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A new bridge session's id; empty when the bridge did not make one.
std::string new_bridge_session(std::uint16_t port, std::string const& token)
{
    auto const created = bridge_request(port, "POST", "/v1/acp/session/new", "{}", token);
    auto const reply = json::parse(created.body, nullptr, false);
    return reply.is_object() && reply.contains("result") ? reply["result"].value("sessionId", "") : "";
}

// Every process whose executable or arguments name the data directory's connector.
std::vector<int> connector_processes(fs::path const& data_dir)
{
    std::vector<int> found;
    auto const needle = (data_dir / "im-runtime").string();
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto const name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
            continue;
        if (proc_file(std::stoi(name), "cmdline").find(needle) != std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

class ImRuntimeCommands : public ::testing::Test {
protected:
    ImRuntimeCommands()
    {
        place_invoke_beside_resources(program_dir.path(), app_resources);
        fs::copy(TARVEX_IM_TEST_BUNDLE, program_dir.path() / "im-runtime", fs::copy_options::recursive);
        fs::create_directories(home.path());
    }
    fs::path program() const { return program_dir.path() / "tarvex-invoke"; }
    InvokeRun run(std::vector<json> const& commands)
    {
        auto ran = invoke_program(program(), data.path(), commands, {{"HOME", home.path().string()}});
        EXPECT_EQ(ran.answers.size(), commands.size()) << ran.err;
        return ran;
    }
    fs::path im_home() const { return data.path() / "im-runtime"; }
    // The runtime host played by the stand-in, which takes its behaviour from fake-host.json in
    // the agent runtime's data folder; the platform's Node runs it.
    void use_stand_in_host()
    {
        auto const runtime = program_dir.path() / "agent-runtime";
        fs::remove(runtime);
        fs::create_directories(runtime);
        fs::copy_file(fs::path(TARVEX_FAKE_HOST_DIR) / "fake_host.mjs", runtime / "host.mjs");
        fs::copy_file(fs::path(TARVEX_FAKE_HOST_DIR) / "fake_host_input.mjs", runtime / "fake_host_input.mjs");
        std::ofstream(runtime / "runtime-manifest.json") << R"({"version":"0.82.1"})";
    }

    // The bridge as the connector reaches it: a WeChat account with one allowed sender linked,
    // the connector started, and the address and token from the connector's own record. A port
    // of 0 when any step failed.
    struct ServedBridge {
        std::string url;
        std::string token;
        std::uint16_t port = 0;
    };
    ServedBridge serve_bridge(LiveInvoke& live)
    {
        fs::create_directories(im_home() / "data");
        std::ofstream(im_home() / "data/fake-control.json")
            << R"({"setup":{"delayMs":200,"options":{"token":"tok-1","allow_from":"u1"}}})";
        auto connected = live.call(command("im_runtime_connect", {{"request", {{"platform", "wechat"}}}}));
        EXPECT_EQ(connected["ok"]["phase"], "waiting_for_qr") << connected;
        settled_connection(live, "wechat");
        auto started = live.call(command("im_runtime_start"));
        EXPECT_EQ(started["ok"]["processStatus"], "running") << started;
        auto const serve = connector_record(im_home() / "data/serve.json");
        ServedBridge served{serve.value("bridgeUrl", ""), serve.value("bridgeToken", "")};
        std::string const prefix = "http://127.0.0.1:";
        EXPECT_TRUE(served.url.starts_with(prefix)) << served.url;
        if (served.url.starts_with(prefix))
            served.port = static_cast<std::uint16_t>(std::stoul(served.url.substr(prefix.size())));
        return served;
    }

    TempDir program_dir;
    TempDir data;
    TempDir home;
};

TEST(ImRuntimeWithoutBundle, StatusAndInstallAnswerTheMissingResource)
{
    TempDir data;
    auto ran = invoke(data.path(), {command("im_runtime_status"), command("im_runtime_install"),
                                    command("im_runtime_get_storage_consent")});
    ASSERT_EQ(ran.answers.size(), 3u) << ran.err;
    EXPECT_EQ(ran.answers[0]["err"]["code"], "TVX-RUNTIME-3001") << ran.answers[0];
    EXPECT_EQ(ran.answers[1]["err"]["code"], "TVX-RUNTIME-3001") << ran.answers[1];
    EXPECT_EQ(ran.answers[2]["ok"], json({{"rawMessageStorageEnabled", false}, {"retentionDays", 30}}));
    std::string logs;
    for (auto const& entry : fs::recursive_directory_iterator(data.path() / "logs"))
        if (entry.is_regular_file())
            logs += read_text_file(entry.path());
    // Each failure is logged under its operation with its fault code; the cause beside it is user
    // data, which the diagnostics log keeps out of the file.
    for (auto const* operation : {"im.runtime.status", "im.runtime.install"}) {
        auto const at = logs.find("\"operation\":\"" + std::string(operation) + "\"");
        ASSERT_NE(at, std::string::npos) << operation;
        auto const start = logs.rfind('\n', at) + 1;
        auto const line = logs.substr(start, logs.find('\n', at) - start);
        EXPECT_NE(line.find(R"("error_code":"TVX-RUNTIME-3001")"), std::string::npos) << line;
        EXPECT_NE(line.find(R"("cause":"[REDACTED_USER_DATA]")"), std::string::npos) << line;
    }
    EXPECT_EQ(logs.find("im_runtime_resource_missing"), std::string::npos);
}

TEST_F(ImRuntimeCommands, StatusConsentReceiptsAndConnectionStatus)
{
    auto ran = run({command("im_runtime_status"), command("im_runtime_diagnostics"),
                    command("im_runtime_get_storage_consent"),
                    command("im_runtime_set_storage_consent", {{"consent", {{"rawMessageStorageEnabled", true}, {"retentionDays", 14}}}}),
                    command("im_runtime_get_storage_consent"),
                    command("im_runtime_set_storage_consent", {{"consent", {{"rawMessageStorageEnabled", false}, {"retentionDays", 7}}}}),
                    command("im_runtime_migration_receipts"),
                    command("im_runtime_connection_status", {{"platform", "wechat"}}),
                    command("im_runtime_connection_status", {{"platform", "telegram"}}),
                    command("im_runtime_list_accounts"),
                    command("im_runtime_resume_connected_accounts")});
    ASSERT_EQ(ran.answers.size(), 11u);
    EXPECT_EQ(ran.answers[0], json::parse(R"({"ok":{"installStatus":"not_installed","processStatus":"stopped","localOnly":true,"upstreamCommit":")" + pin +
                                          R"(","runtimeVersion":"v1.4.1","baseUrl":null,"lastErrorCode":null,"activeProcesses":[]}})"));
    EXPECT_EQ(ran.answers[1].dump(), R"({"ok":{"agentType":"acp","localOnly":true,"ok":true,"processes":[],"singlePiRuntime":true,"status":"stopped","upstreamCommit":")" +
                                         pin + R"(","upstreamVersion":"v1.4.1","webAdminEnabled":false}})");
    EXPECT_EQ(ran.answers[2]["ok"], json({{"rawMessageStorageEnabled", false}, {"retentionDays", 30}}));
    EXPECT_EQ(ran.answers[3]["err"]["code"], "TVX-CORE-9001");
    EXPECT_EQ(ran.answers[4]["ok"], json({{"rawMessageStorageEnabled", false}, {"retentionDays", 30}}));
    EXPECT_EQ(ran.answers[5], json({{"ok", nullptr}}));
    auto const& receipts = ran.answers[6]["ok"];
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0]["id"], "social_channels_v1_to_local_im_v2");
    EXPECT_EQ(receipts[0]["accountCount"], 0);
    EXPECT_EQ(receipts[0]["requiresRebind"], true);
    auto const& wechat = ran.answers[7]["ok"];
    EXPECT_EQ(wechat["phase"], "disconnected");
    EXPECT_EQ(wechat["qrImageDataUrl"], nullptr);
    EXPECT_EQ(wechat["errorCode"], nullptr);
    EXPECT_TRUE(ran.answers[8].contains("err"));
    EXPECT_EQ(ran.answers[9], json({{"ok", json::array()}}));
    EXPECT_EQ(ran.answers[10], json({{"ok", json::array()}}));
    auto const config = lines_of(im_home() / "config.toml");
    ASSERT_EQ(config.size(), 28u);
    EXPECT_EQ(config[0], "language = \"zh\"");
    EXPECT_EQ(config[12], "disabled_commands = [\"shell\", \"restart\", \"upgrade\", \"commands\", \"cron\", \"timer\", \"relay\"]");
}

TEST_F(ImRuntimeCommands, InstallAndAChangedExecutable)
{
    auto ran = run({command("im_runtime_install")});
    ASSERT_EQ(ran.answers[0]["ok"]["installStatus"], "installed") << ran.answers[0];
    std::size_t files = 0;
    for (auto const& entry : fs::directory_iterator(im_home() / "runtime"))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 8u);

    auto const executable = program_dir.path() / "im-runtime/bin/linux-amd64/cc-connect";
    auto bytes = read_text_file(executable);
    bytes[bytes.size() / 2] ^= 1;
    std::ofstream(executable, std::ios::binary | std::ios::trunc) << bytes;
    // A fresh data directory: the install fails at the executable's hash and says so in the row
    // (read while the program runs: the exit's stop records the connector stopped and installed).
    TempDir fresh;
    LiveInvoke live(program(), fresh.path(), home.path());
    // The start-up's resume writes the state row once the managed Node is ready; this one waits
    // for the same.
    EXPECT_EQ(live.call(command("im_runtime_resume_connected_accounts")), json({{"ok", json::array()}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto failed = live.call(command("im_runtime_install"));
    EXPECT_EQ(failed["err"]["code"], "TVX-RUNTIME-3003") << failed;
    EXPECT_EQ(count_rows(fresh.path() / "tarvex.db",
                         "SELECT COUNT(*) FROM im_runtime_state WHERE install_status = 'error' AND "
                         "process_status = 'stopped' AND last_error_code = 'runtimeIntegrity'"),
              1);
    auto status = live.call(command("im_runtime_status"))["ok"];
    EXPECT_EQ(status["installStatus"], "error");
    EXPECT_EQ(status["lastErrorCode"], "runtimeIntegrity");
    EXPECT_EQ(live.close(), 0);
}

TEST_F(ImRuntimeCommands, LinkAuthorizeAndUnlinkAWechatAccount)
{
    fs::create_directories(im_home() / "data");
    std::ofstream(im_home() / "data/fake-control.json")
        << R"({"setup":{"delayMs":1500,"options":{"token":"tok-1","allow_from":"*"}}})";
    {
        LiveInvoke live(program(), data.path(), home.path());
        auto connected = live.call(command("im_runtime_connect", {{"request", {{"platform", "wechat"}}}}));
        ASSERT_EQ(connected["ok"]["phase"], "waiting_for_qr") << connected;
        json shown;
        eventually(
            [&] {
                auto status = live.call(command("im_runtime_connection_status", {{"platform", "wechat"}}));
                if (status["ok"]["qrImageDataUrl"].is_string())
                    shown = status["ok"]["qrImageDataUrl"];
                return shown.is_string();
            },
            std::chrono::milliseconds(50));
        ASSERT_TRUE(shown.is_string());
        EXPECT_TRUE(shown.get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));
        json phase;
        eventually(
            [&] {
                phase = live.call(command("im_runtime_connection_status", {{"platform", "wechat"}}))["ok"]["phase"];
                return phase == "needs_authorization";
            },
            std::chrono::milliseconds(100));
        ASSERT_EQ(phase, "needs_authorization");
        auto accounts = live.call(command("im_runtime_list_accounts"))["ok"];
        ASSERT_EQ(accounts.size(), 1u) << accounts;
        EXPECT_EQ(accounts[0]["id"], "cc-connect-wechat");
        EXPECT_EQ(accounts[0]["displayNameMasked"], "微信");
        EXPECT_EQ(accounts[0]["status"], "connected");
        EXPECT_EQ(accounts[0]["configured"], true);
        EXPECT_EQ(accounts[0]["config"], json({{"allow_from", "*"}}));
        auto const secret = platform::make_secret_service_store()->lookup("tarvex.im.v1", "account:cc-connect-wechat");
        ASSERT_TRUE(secret && *secret);
        EXPECT_EQ(**secret, R"({"token":"tok-1"})");
        auto const config = read_text_file(im_home() / "config.toml");
        EXPECT_NE(config.find("token = \"${TARVEX_CC_WEIXIN_TOKEN}\""), std::string::npos);
        EXPECT_EQ(config.find("tok-1"), std::string::npos);

        auto allowed = live.call(command("im_runtime_set_allow_from", {{"request", {{"platform", "wechat"}, {"userId", " u1 "}}}}));
        EXPECT_EQ(allowed["ok"]["phase"], "connected") << allowed;
        EXPECT_EQ(count_rows(data.path() / "tarvex.db",
                             "SELECT COUNT(*) FROM im_accounts WHERE config_json = '{\"allow_from\":\"u1\"}'"),
                  1);
        auto status = live.call(command("im_runtime_status"))["ok"];
        EXPECT_EQ(status["processStatus"], "running");
        EXPECT_EQ(status["activeProcesses"],
                  json::parse(R"([{"id":"cc-connect-wechat","platform":"wechat","modelAlias":"tarvex"}])"));
        auto refused = live.call(command("im_runtime_set_allow_from", {{"request", {{"platform", "wechat"}, {"userId", "a,b"}}}}));
        EXPECT_TRUE(refused.contains("err"));
        EXPECT_FALSE(connector_processes(data.path()).empty());
        EXPECT_EQ(live.close(), 0);
    }
    // Closing standard input left nothing of the connector.
    EXPECT_TRUE(connector_processes(data.path()).empty());

    {
        LiveInvoke live(program(), data.path(), home.path());
        // The start-up's resume brings the authorized account back.
        json status;
        eventually(
            [&] {
                status = live.call(command("im_runtime_status"))["ok"];
                return status["processStatus"] == "running";
            },
            std::chrono::milliseconds(100));
        EXPECT_EQ(status["processStatus"], "running");
        auto gone = live.call(command("im_runtime_disconnect", {{"platform", "wechat"}}));
        EXPECT_EQ(gone["ok"]["phase"], "disconnected") << gone;
        EXPECT_EQ(live.call(command("im_runtime_status"))["ok"]["processStatus"], "stopped");
        EXPECT_EQ(live.close(), 0);
    }
    EXPECT_EQ(count_rows(data.path() / "tarvex.db", "SELECT COUNT(*) FROM im_accounts"), 0);
    auto const secret = platform::make_secret_service_store()->lookup("tarvex.im.v1", "account:cc-connect-wechat");
    ASSERT_TRUE(secret);
    EXPECT_FALSE(*secret);
    // The token is in no log, configuration or database.
    for (auto const& entry : fs::recursive_directory_iterator(data.path())) {
        // The fake connector's own script and the test's script of it name the token.
        auto const name = entry.path().filename();
        if (!entry.is_regular_file() || name == "fake-control.json" || name == "cc-connect")
            continue;
        EXPECT_EQ(read_text_file(entry.path()).find("tok-1"), std::string::npos) << entry.path();
    }
}

// The bridge as the connector sees it: its address and token from the connector's own record, a
// WeChat account with one allowed sender, and a Lark account whose authorization window is open.
TEST_F(ImRuntimeCommands, TheBridgeAnswersTheConnectorAndClosesAtExit)
{
    auto const database = data.path() / "tarvex.db";
    std::string url, token;
    std::uint16_t port = 0;
    {
        LiveInvoke live(program(), data.path(), home.path());
        auto served = serve_bridge(live);
        ASSERT_NE(served.port, 0);
        url = served.url;
        token = served.token;
        port = served.port;
        auto const call = [&](std::string const& target, std::string const& body) {
            return bridge_request(port, "POST", target, body, token);
        };
        auto const invalid = R"({"error":{"code":"im_acp_invalid_request","message":"im_acp_invalid_request"},"ok":false})";
        auto const not_found = R"({"error":{"code":"not_found","message":"not_found"},"ok":false})";

        // 1-2: no token, another method, a query part.
        auto refused = bridge_request(port, "POST", "/v1/acp/session/list", "{}", std::nullopt);
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.body, R"({"error":{"code":"unauthorized","message":"unauthorized"},"ok":false})");
        auto got = bridge_request(port, "GET", "/v1/acp/session/list", "", token);
        EXPECT_EQ(got.status, 404);
        EXPECT_EQ(got.body, not_found);
        auto queried = call("/v1/acp/session/list?x=1", "{}");
        EXPECT_EQ(queried.status, 404);
        EXPECT_EQ(queried.body, not_found);

        // 3: a new session is an active chat session of the connector's kind, and lists.
        auto created = call("/v1/acp/session/new", "{}");
        ASSERT_EQ(created.status, 200) << created.body;
        auto const session = json::parse(created.body, nullptr, false)["result"].value("sessionId", "");
        ASSERT_FALSE(session.empty()) << created.body;
        ASSERT_EQ(session.find_first_not_of("0123456789abcdef-"), std::string::npos) << session;
        EXPECT_EQ(created.body,
                  R"({"ok":true,"result":{"modes":{"availableModes":[{"description":"使用桌面当前 Agent 配置；敏感操作仍在原聊天确认","id":"default","name":"默认"},)"
                  R"({"description":"先规划，不执行会修改电脑的操作","id":"plan","name":"计划"}],"currentModeId":"default"},"sessionId":")" +
                      session + R"("}})");
        EXPECT_EQ(count_rows(database, "SELECT COUNT(*) FROM chat_sessions WHERE id = '" + session +
                                           "' AND status = 'active' AND adapter_kind = 'cc-connect-acp' AND title = '社媒会话'"),
                  1);
        auto listed = call("/v1/acp/session/list", "{}");
        EXPECT_EQ(listed.status, 200);
        auto sessions = json::parse(listed.body, nullptr, false);
        ASSERT_EQ(sessions["result"]["sessions"].size(), 1u) << listed.body;
        auto item = sessions["result"]["sessions"][0];
        EXPECT_TRUE(item["updatedAt"].is_string()) << listed.body;
        item.erase("updatedAt");
        EXPECT_EQ(item, json({{"cwd", ""}, {"sessionId", session}, {"title", "社媒会话"}}));
        EXPECT_EQ(sessions["ok"], true);

        // 4: the cursor of a bridge session only.
        auto cursor = call("/v1/acp/events/cursor", json{{"sessionId", session}}.dump());
        EXPECT_EQ(cursor.status, 200);
        auto const cursor_reply = json::parse(cursor.body, nullptr, false);
        EXPECT_TRUE(cursor_reply["result"]["cursor"].is_number_unsigned()) << cursor.body;
        EXPECT_EQ(cursor_reply["ok"], true);
        for (auto const* body : {R"({"sessionId":"x"})", "{}"}) {
            auto other = call("/v1/acp/events/cursor", body);
            EXPECT_EQ(other.status, 400) << body;
            EXPECT_EQ(other.body, invalid) << body;
        }

        // 5: mode ids are exact.
        auto upper = call("/v1/acp/session/set-mode", json{{"sessionId", session}, {"modeId", "Plan"}}.dump());
        EXPECT_EQ(upper.status, 400);
        EXPECT_EQ(upper.body, invalid);
        auto plan = call("/v1/acp/session/set-mode", json{{"sessionId", session}, {"modeId", "plan"}}.dump());
        EXPECT_EQ(plan.body, R"({"ok":true,"result":{"modeId":"plan"}})");

        // 6: a blank prompt, a file outside the connector's data folder (twice: nothing is left
        // reserved), and a prompt while an authorization window is open.
        auto blank = call("/v1/acp/session/prompt", json{{"sessionId", session}, {"prompt", "   "}}.dump());
        EXPECT_EQ(blank.status, 400);
        EXPECT_EQ(blank.body, invalid);
        auto const outside = json{{"sessionId", session}, {"prompt", "hi"}, {"fileReferences", {"/etc/hostname"}}}.dump();
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto attached = call("/v1/acp/session/prompt", outside);
            EXPECT_EQ(attached.status, 400) << attempt;
            EXPECT_EQ(attached.body, R"({"error":{"code":"im_acp_attachment_invalid","message":"im_acp_attachment_invalid"},"ok":false})")
                << attempt;
        }
        // WeChat has an allowed sender, so its begin-authorization opens no window; Lark, linked
        // without one, gets a window from its linking and again from its begin-authorization.
        auto wechat = live.call(command("im_runtime_begin_authorization", {{"platform", "wechat"}}));
        EXPECT_EQ(wechat["ok"]["phase"], "connected") << wechat;
        // Without a window the prompt goes on to the model route, which this data directory lacks.
        auto unrouted = call("/v1/acp/session/prompt", json{{"sessionId", session}, {"prompt", "hi"}}.dump());
        EXPECT_EQ(unrouted.body,
                  R"({"error":{"code":"im_acp_model_route_unavailable","message":"im_acp_model_route_unavailable"},"ok":false})");
        std::ofstream(im_home() / "data/fake-control.json", std::ios::trunc) << R"({"setup":{"delayMs":200}})";
        auto lark = live.call(command("im_runtime_connect", {{"request", {{"platform", "lark"}}}}));
        ASSERT_EQ(lark["ok"]["phase"], "waiting_for_qr") << lark;
        EXPECT_EQ(settled_connection(live, "lark")["phase"], "needs_authorization");
        auto window = live.call(command("im_runtime_begin_authorization", {{"platform", "lark"}}));
        EXPECT_EQ(window["ok"]["phase"], "needs_authorization") << window;
        EXPECT_EQ(json::parse(read_text_file(im_home() / "data/serve.json")).at("bridgeToken"), token);
        auto pending = call("/v1/acp/session/prompt", json{{"sessionId", session}, {"prompt", "hi"}}.dump());
        EXPECT_EQ(pending.status, 400);
        EXPECT_EQ(pending.body, invalid);
        EXPECT_EQ(count_rows(database, "SELECT COUNT(*) FROM chat_messages WHERE session_id = '" + session + "'"), 0);
        EXPECT_EQ(count_rows(database, "SELECT COUNT(*) FROM agent_runs"), 0);

        // 7: a permission request the bridge never saw.
        auto foreign = call("/v1/acp/permission/respond", R"({"id":"project-trust:x","allowed":true})");
        EXPECT_EQ(foreign.status, 400);
        EXPECT_EQ(foreign.body, invalid);

        // 8: a request without a length gets no answer at all.
        auto const unframed = "POST /v1/acp/session/list HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
        EXPECT_EQ(exchange_on_loopback(port, unframed, std::chrono::seconds(5)).reply, "");
        EXPECT_EQ(live.close(), 0);
    }

    // 9: the exit stops the connector and the bridge before the agent runtime, and the listener
    // is gone.
    auto const log = read_text_file(data.path() / "logs" / "tarvex-diagnostics.log");
    EXPECT_NE(log.find("本地 IM ACP bridge 请求失败"), std::string::npos);
    auto const im_stopped = log.find("本地 IM Runtime 与通道进程已停止");
    auto const agent_stopped = log.find("Agent runtime sidecar 和私有控制通道已停止");
    ASSERT_NE(im_stopped, std::string::npos);
    ASSERT_NE(agent_stopped, std::string::npos);
    EXPECT_LT(im_stopped, agent_stopped);
    EXPECT_EQ(log.find(token), std::string::npos) << "the capability token reached the log";
    EXPECT_TRUE(exchange_on_loopback(port, "x").refused) << url << " outlived the program";
    EXPECT_TRUE(connector_processes(data.path()).empty());
}

// A connector keeps a long poll open, so the exit usually finds one waiting: the program still
// ends with 0, and the poll is answered or cut at the exit instead of waiting out its 25 seconds.
TEST_F(ImRuntimeCommands, TheExitEndsAWaitingLongPoll)
{
    LiveInvoke live(program(), data.path(), home.path());
    auto const served = serve_bridge(live);
    ASSERT_NE(served.port, 0);
    auto const session = new_bridge_session(served.port, served.token);
    ASSERT_FALSE(session.empty());

    auto const poll_text =
        bridge_request_bytes(served.port, "/v1/acp/events", json{{"sessionId", session}}.dump(), served.token);
    auto poll = std::async(std::launch::async,
                           [&] { return exchange_on_loopback(served.port, poll_text, std::chrono::seconds(40)); });
    // Nothing outside shows the poll waiting; a second is ample for the request to be read.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(poll.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the poll did not wait";

    auto const closing = std::chrono::steady_clock::now();
    EXPECT_EQ(live.close(), 0);
    ASSERT_EQ(poll.wait_for(test::time_net(std::chrono::seconds(30))), std::future_status::ready) << "the poll outlived the exit";
    auto const ended = poll.get();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, test::time_net(std::chrono::seconds(20)));
    EXPECT_FALSE(ended.refused);
    EXPECT_TRUE(ended.reply.empty() || ended.reply.starts_with("HTTP/1.1 200")) << ended.reply;
}

// A prompt still in its route when the program ends, held there by a stand-in host that never
// answers, longer than the exit waits: in its binding's readiness wait, or in its run's start.
// The exit cuts it and the program ends with 0; the prompt is answered that the bridge stopped, or its
// connection closed, never left open.
TEST_F(ImRuntimeCommands, TheExitCutsAPromptHeldInItsRoute)
{
    struct Row {
        char const* held;
        char const* behaviour; // the stand-in's fake-host.json
        char const* reached;   // the command the stand-in records before it goes silent
    };
    Row const rows[] = {
        {"in its binding", R"({"silent":["get_state"]})", "get_state"},
        {"in its run's start", R"({"silent":["prompt"]})", "prompt"},
    };
    FakeCloud cloud([](CloudRequest const&) { return json_answer(404, json::object()); });
    run({});
    auto const database = data.path() / "tarvex.db";
    execute_sql(database, "UPDATE llm_preferences SET access_mode = 'managed', provider_id = 'tarvex', "
                          "account_id = NULL, model_id = 'deepseek-v4-flash' WHERE singleton_id = 1");
    use_stand_in_host();
    auto const host_dir = data.path() / "agent-runtime";
    for (auto const& row : rows) {
        SCOPED_TRACE(row.held);
        fs::create_directories(host_dir);
        std::ofstream(host_dir / "fake-host.json", std::ios::trunc) << row.behaviour;
        fs::remove(host_dir / "fake-host.log");
        sign_in_at_cloud(database, cloud.base());

        LiveInvoke live(program(), data.path(), home.path());
        auto const served = serve_bridge(live);
        ASSERT_NE(served.port, 0);
        auto const session = new_bridge_session(served.port, served.token);
        ASSERT_FALSE(session.empty());
        auto const prompt_text = bridge_request_bytes(
            served.port, "/v1/acp/session/prompt", json{{"sessionId", session}, {"prompt", "hi"}}.dump(), served.token);
        auto prompt = std::async(std::launch::async, [&] {
            return exchange_on_loopback(served.port, prompt_text, std::chrono::seconds(60));
        });
        // The stand-in records each command as it reads it: the prompt is held once it has this one.
        auto const needle = std::string(R"("type":")") + row.reached + '"';
        bool const held = eventually(
            [&] {
                std::ifstream log(host_dir / "fake-host.log");
                return std::string(std::istreambuf_iterator<char>(log), {}).find(needle) != std::string::npos;
            },
            std::chrono::milliseconds(100));
        ASSERT_TRUE(held) << "the stand-in never read " << row.reached;
        ASSERT_EQ(prompt.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the prompt was not held";

        auto const closing = std::chrono::steady_clock::now();
        EXPECT_EQ(live.close(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - closing, test::time_net(std::chrono::seconds(20)));
        ASSERT_EQ(prompt.wait_for(test::time_net(std::chrono::seconds(30))), std::future_status::ready) << "the prompt outlived the exit";
        auto const ended = prompt.get();
        EXPECT_FALSE(ended.refused);
        EXPECT_TRUE(ended.reply.empty() || (ended.reply.starts_with("HTTP/1.1 400") &&
                                            ended.reply.find("im_acp_pi_unavailable") != std::string::npos))
            << ended.reply;
    }
}

// A connector that follows one chat: prompt after prompt through the bridge, each run answered by
// the real runtime host over the managed route (the local cloud plays the gateway), each one's
// events read until it settled before the next is sent. Meanwhile nobody reads the program's own
// output: what a run emits to the page must never wait for that reader.
TEST_F(ImRuntimeCommands, SequentialBridgePromptsAllSettle)
{
    FakeCloud cloud([](CloudRequest const& request) {
        if (!request.target.starts_with("/v1/chat/completions"))
            return json_answer(404, json::object());
        CloudAnswer answer;
        answer.content_type = "text/event-stream";
        answer.pieces = {{content_event("Hello")}, {finish_event()}, {usage_event(10, 5, 15)}, {sse_done()}};
        return answer;
    });
    run({});
    auto const database = data.path() / "tarvex.db";
    sign_in_at_cloud(database, cloud.base());
    execute_sql(database, "UPDATE llm_preferences SET access_mode = 'managed', provider_id = 'tarvex', "
                          "account_id = NULL, model_id = 'deepseek-v4-flash' WHERE singleton_id = 1");

    LiveInvoke live(program(), data.path(), home.path());
    auto const served = serve_bridge(live);
    ASSERT_NE(served.port, 0);
    auto const call = [&](std::string const& target, json const& body) {
        auto reply = bridge_request(served.port, "POST", target, body.dump(), served.token);
        auto parsed = json::parse(reply.body, nullptr, false);
        return parsed.is_discarded() ? json{{"unanswered", target}} : parsed;
    };

    auto const session = call("/v1/acp/session/new", json::object())["result"].value("sessionId", "");
    ASSERT_FALSE(session.empty());
    constexpr int prompts = 50;
    std::uint64_t after = 0;
    for (int turn = 0; turn < prompts; ++turn) {
        auto const prompt = [&] {
            return call("/v1/acp/session/prompt", {{"sessionId", session}, {"prompt", "hi " + std::to_string(turn)}});
        };
        auto prompted = prompt();
        // The first prompt binds the session: the runtime host's own 20 seconds to get ready,
        // which no test can set, a busy machine can pass. Asked once more then, as a binding is.
        auto const error = prompted.find("error");
        if (turn == 0 && error != prompted.end() && error->is_object() && error->value("code", "") == "im_acp_timeout") {
            std::cerr << "the first prompt met the runtime host's own readiness time-out on a busy machine; it is "
                         "asked once more\n";
            prompted = prompt();
        }
        ASSERT_EQ(prompted["ok"], true) << "turn " << turn << ": " << prompted.dump();
        auto const execution_id = prompted["result"].value("executionId", "");
        bool settled = false;
        for (int poll = 0; poll < 20 && !settled; ++poll) {
            auto events = call("/v1/acp/events", {{"sessionId", session}, {"executionId", execution_id}, {"after", after}});
            ASSERT_EQ(events["ok"], true) << "turn " << turn << ": " << events.dump();
            after = events["result"].value("cursor", after);
            for (auto const& item : events["result"]["events"])
                settled = settled || item["payload"]["event"].value("kind", "") == "settled";
        }
        ASSERT_TRUE(settled) << "turn " << turn << " never settled";
    }
    EXPECT_EQ(live.close(), 0);
    EXPECT_EQ(count_rows(database, "SELECT COUNT(*) FROM agent_runs WHERE status = 'settled'"), prompts);
}

} // namespace
} // namespace tarvex::testing
