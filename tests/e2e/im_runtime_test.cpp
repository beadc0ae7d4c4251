// The IM connector commands end to end: the program as built (no connector bundle) and a copy of
// tarvex-invoke beside the program's resources and a test bundle around the fake connector, with
// the real Secret Service (this program runs inside run_with_keyring.sh).

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"
#include "platform/credential_store.hpp"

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
    std::optional<std::string> read_line(std::chrono::seconds limit)
    {
        auto const until = std::chrono::steady_clock::now() + limit;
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

// Every process whose executable or arguments name the data directory's connector.
std::vector<int> connector_processes(fs::path const& data_dir)
{
    std::vector<int> found;
    auto const needle = (data_dir / "im-runtime").string();
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto const name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
            continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline(std::istreambuf_iterator<char>(in), {});
        if (cmdline.find(needle) != std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

class ImRuntimeCommands : public ::testing::Test {
protected:
    ImRuntimeCommands()
    {
        fs::create_directories(program_dir.path());
        fs::create_hard_link(tarvex_invoke_binary(), program());
        for (auto const* name : {"agent-runtime", "office-skills", "platform-node-runtime"})
            fs::create_directory_symlink(app_resources / name, program_dir.path() / name);
        fs::create_symlink(app_resources / "tarvex-keeper", program_dir.path() / "tarvex-keeper");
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
    EXPECT_NE(logs.find("im_runtime_resource_missing"), std::string::npos);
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
        for (int i = 0; i < 40 && shown.is_null(); ++i) {
            auto status = live.call(command("im_runtime_connection_status", {{"platform", "wechat"}}));
            if (status["ok"]["qrImageDataUrl"].is_string())
                shown = status["ok"]["qrImageDataUrl"];
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(shown.is_string());
        EXPECT_TRUE(shown.get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));
        json phase;
        for (int i = 0; i < 200 && phase != "needs_authorization"; ++i) {
            phase = live.call(command("im_runtime_connection_status", {{"platform", "wechat"}}))["ok"]["phase"];
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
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
        for (int i = 0; i < 100 && status["processStatus"] != "running"; ++i) {
            status = live.call(command("im_runtime_status"))["ok"];
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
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

} // namespace
} // namespace tarvex::testing
