// The runtime self-check of the real program under a private Xvfb server: the real runtime host's
// doctor on the managed Node, the canary against a local gateway, the report and the exit code,
// and no runtime process of the data directory left once the program has ended.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"
#include "support/fake_cloud.hpp"
#include "support/openai_sse.hpp"
#include "support/processes.hpp"
#include "support/xvfb.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Starts the real program in self-check mode on a private X display and judges it by its report,
// its exit code and its diagnostics log. The fixture builds a program folder out of links and a
// fake gateway that answers chat requests with one fixed stream, and self_check runs the program
// with its home and XDG folders inside a temporary folder. The tests go through a run without a
// token, a full pass with one, a broken runtime host and report paths that cannot be written. Each
// ends by checking that no process of the data folder is left.
fs::path const app_resources = TARVEX_APP_RESOURCE_DIR;
std::string const smoke_token = "smoke-token-7f3a";

// The pieces supply what the report is later checked for: a reasoning event, the answer "42" and a
// usage record, whose total of 15 is 10 plus 5. The finish reason comes after the content, and the
// end marker comes last.
CloudAnswer streamed_answer()
{
    CloudAnswer answer;
    answer.content_type = "text/event-stream";
    answer.pieces = {{reasoning_event("Adding")},
                     {content_event("42")},
                     {sse_data({{"id", "c1"},
                                {"object", "chat.completion.chunk"},
                                {"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}})},
                     {usage_event(10, 5, 15)},
                     {sse_done()}};
    return answer;
}

class SelfCheck : public ::testing::Test {
protected:
    // Other targets get a 404 with an empty object, so only the chat path can produce an answer.
    SelfCheck() : cloud([](CloudRequest const& request) {
                      if (!request.target.starts_with("/v1/chat/completions"))
                          return json_answer(404, json::object());
                      return streamed_answer();
                  })
    {
        auto started = xvfb.start();
        // An ASSERT macro returns from its function and cannot be used in a constructor, so a
        // failed start is recorded here and the display falls back to an empty string.
        EXPECT_TRUE(started) << "Xvfb did not start (is the xvfb package installed?)";
        display = started.value_or("");
        // The program beside its resources, as it ships.
        fs::create_directories(program_dir.path());
        place_program(tarvex_binary(), program());
        for (auto const* name : {"office-skills", "platform-node-runtime"})
            fs::create_directory_symlink(app_resources / name, program_dir.path() / name);
        fs::create_symlink(app_resources / "tarvex-keeper", program_dir.path() / "tarvex-keeper");
        // This folder is a real one with its entries linked one by one, unlike the folders linked
        // whole above. A test can then replace a single entry without touching the shared
        // resources.
        fs::create_directories(program_dir.path() / "agent-runtime");
        for (auto const& entry : fs::directory_iterator(app_resources / "agent-runtime"))
            fs::create_symlink(entry.path(), program_dir.path() / "agent-runtime" / entry.path().filename());
    }

    fs::path program() const { return program_dir.path() / "tarvex"; }
    fs::path data_dir() const { return home.path() / "data"; }
    fs::path logs() const { return home.path() / "logs"; }

    // Can be called several times in one test; the runs then share the home folder, the data
    // folder and the log.
    ProcessResult self_check(std::string const& report, std::optional<std::string> token = std::nullopt)
    {
        ProcessOptions options;
        options.args = {"--runtime-self-check-output", report};
        // Home and the XDG folders all lie in the temporary folder, so the run neither reads nor
        // changes the state of the user who runs the tests.
        options.env = {{"DISPLAY", display},
                       {"HOME", home.path().string()},
                       {"XDG_DATA_HOME", (home.path() / "xdg-data").string()},
                       {"XDG_STATE_HOME", (home.path() / "xdg-state").string()},
                       {"XDG_CONFIG_HOME", (home.path() / "xdg-config").string()},
                       {"XDG_CACHE_HOME", (home.path() / "xdg-cache").string()},
                       {"XDG_RUNTIME_DIR", (home.path() / "xdg-run").string()},
                       {"TARVEX_DIAGNOSTIC_LOG_DIR", logs().string()},
                       {"TARVEX_DESKTOP_RELEASE_SMOKE_DATA_DIR", data_dir().string()}};
        if (token)
            options.env.emplace("TARVEX_DESKTOP_RELEASE_SMOKE_ACCESS_TOKEN", *token);
        else
            options.unset_env.push_back("TARVEX_DESKTOP_RELEASE_SMOKE_ACCESS_TOKEN");
        options.time_limit = std::chrono::seconds(240);
        // The XDG runtime folder is expected to exist with access for its owner alone (0700), so
        // it is prepared before the program starts.
        fs::create_directories(home.path() / "xdg-run");
        fs::permissions(home.path() / "xdg-run", fs::perms::owner_all);
        return run_process(program(), options);
    }
    std::string diagnostics() const { return read_text_file(logs() / "tarvex-diagnostics.log"); }

    PrivateXvfb xvfb;
    std::string display;
    TempDir program_dir;
    TempDir home;
    TempDir out;
    FakeCloud cloud;
};

TEST_F(SelfCheck, WithoutATokenTheLocalCheckPassesAndTheCanaryIsSkipped)
{
    // Neither "new" nor "folder" exists yet, so the program has to create the report's parent
    // folders itself.
    auto const report_path = out.path() / "new" / "folder" / "report.json";
    auto ran = self_check(report_path.string());
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    auto const text = read_text_file(report_path);
    EXPECT_NE(text.back(), '\n');
    auto report = json::parse(text);
    EXPECT_EQ(report.at("ok"), true);
    EXPECT_EQ(report.at("schemaVersion"), 2);
    EXPECT_EQ(report.at("managedModelStatus"), "skipped_no_access_token");
    EXPECT_TRUE(report.at("managedModel").is_null());
    EXPECT_EQ(report.at("runtime").at("phase"), "ready");
    EXPECT_EQ(report.at("runtime").at("version"), "0.82.1");
    EXPECT_TRUE(report.at("runtime").at("lastErrorCode").is_null());
    EXPECT_EQ(report.at("runtime").at("capabilities").size(), 10u);
    // Checked on the raw text because parsing would hide it: two spaces of indentation, the order
    // of the two keys, and the null written out instead of the key being left off.
    EXPECT_TRUE(text.find("\n  \"managedModel\": null,\n  \"managedModelStatus\"") != std::string::npos) << text;
    EXPECT_TRUE(processes_under(data_dir()).empty());
}

TEST_F(SelfCheck, WithATokenBothCanariesPassAgainstTheGatewayAndTheTokenIsKeptOutOfEverything)
{
    // The data directory exists with the gateway's address, as a release machine's would.
    ASSERT_EQ(invoke_program(tarvex_invoke_binary(), data_dir(), {}).exit_code, 0);
    // The database has to exist before the address can be stored in it, so this follows the run
    // without commands and precedes the self-check.
    point_at_cloud(data_dir() / "tarvex.db", cloud.base());

    auto const report_path = out.path() / "report.json";
    auto ran = self_check(report_path.string(), smoke_token);
    ASSERT_EQ(ran.exit_code, 0) << ran.err << diagnostics();
    auto const text = read_text_file(report_path);
    auto report = json::parse(text);
    ASSERT_EQ(report.at("ok"), true) << text;
    EXPECT_EQ(report.at("managedModelStatus"), "passed");
    auto const& model = report.at("managedModel");
    EXPECT_EQ(model.at("model"), "deepseek-v4-flash");
    // The gateway sends the same stream to both requests, reasoning included, so a reasoning event
    // is expected even with thinking off.
    for (auto const* check : {"thinkingOff", "thinkingOn"}) {
        EXPECT_EQ(model.at(check).at("nonEmptyAnswer"), true) << check;
        EXPECT_EQ(model.at(check).at("usagePresent"), true) << check;
        EXPECT_EQ(model.at(check).at("reasoningEventPresent"), true) << check;
        // The duration varies from run to run, so only its type is checked: a whole number that is
        // not negative.
        EXPECT_TRUE(model.at(check).at("durationMs").is_number_unsigned()) << check;
    }

    // Both runs reached the gateway with the token; it is nowhere else.
    int chats = 0;
    for (auto const& request : cloud.requests())
        if (request.target.starts_with("/v1/chat/completions")) {
            // Requests to other targets are not counted, so the expected two are the chats alone,
            // one for each thinking mode.
            ++chats;
            EXPECT_EQ(request.header("authorization"), "Bearer " + smoke_token);
        }
    EXPECT_EQ(chats, 2);
    // The token is searched for as plain text in the places a run leaves output: the report, the
    // log, both output streams and the stored configuration.
    EXPECT_EQ(text.find(smoke_token), std::string::npos);
    EXPECT_EQ(diagnostics().find(smoke_token), std::string::npos);
    EXPECT_EQ(ran.out.find(smoke_token), std::string::npos);
    EXPECT_EQ(ran.err.find(smoke_token), std::string::npos);
    EXPECT_EQ(count_rows(data_dir() / "tarvex.db",
                         "SELECT COUNT(*) FROM node_config WHERE config LIKE '%" + smoke_token + "%'"),
              0);
    // The canary's sessions and runs stay; its runtime processes do not.
    EXPECT_EQ(count_rows(data_dir() / "tarvex.db", "SELECT COUNT(*) FROM agent_runs WHERE status = 'settled'"), 2);
    EXPECT_TRUE(processes_under(data_dir()).empty());
}

TEST_F(SelfCheck, AFailingDoctorGivesTheFailureShapeAndCodeTwo)
{
    // The entry is a link to the shared resource. Without removing it first, the stream would
    // write through the link and overwrite the real host file.
    fs::remove(program_dir.path() / "agent-runtime" / "host.mjs");
    std::ofstream(program_dir.path() / "agent-runtime" / "host.mjs")
        << "process.stderr.write('broken installation\\n', () => process.exit(1));\n";
    auto const report_path = out.path() / "report.json";
    // A token is given on purpose: the canary could run, so "not_run" and a gateway without
    // requests show that the failed doctor stopped the check before it.
    auto ran = self_check(report_path.string(), smoke_token);
    EXPECT_EQ(ran.exit_code, 2) << ran.err;
    auto report = json::parse(read_text_file(report_path));
    EXPECT_EQ(report.at("ok"), false);
    EXPECT_EQ(report.at("failureStage"), "local_runtime_prepare");
    EXPECT_EQ(report.at("localRuntimeStatus"), "failed");
    EXPECT_EQ(report.at("managedModelStatus"), "not_run");
    EXPECT_FALSE(report.contains("runtime"));
    EXPECT_EQ(report.at("fault").at("schemaVersion"), 1);
    EXPECT_TRUE(report.at("fault").at("code").get<std::string>().starts_with("TVX-")) << report.dump();
    EXPECT_FALSE(report.at("fault").contains("retryAfterSeconds"));
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_TRUE(processes_under(data_dir()).empty());
}

TEST_F(SelfCheck, AReportPathThatCannotBeWrittenEndsWithCodeTwo)
{
    // The root has no parent folder to write into, and a path ending in ".." has no usable file
    // name. The message is the error text that must not turn up in the log.
    struct Case {
        std::string path;
        std::string message;
    } const cases[] = {
        {"/", "环境检查输出路径缺少父目录"},
        {(out.path() / "sub" / "..").string(), "环境检查输出文件名非法"},
    };
    for (auto const& c : cases) {
        auto ran = self_check(c.path);
        EXPECT_EQ(ran.exit_code, 2) << c.path << ran.err;
        // The failure is logged under its operation; its text is the line's "error", user data
        // that the diagnostics log keeps out of the file.
        auto const log = diagnostics();
        auto const at = log.find("desktop.runtime_self_check.write");
        ASSERT_NE(at, std::string::npos) << c.path;
        // Cuts out the line around the match. If it is the log's first line, rfind gives npos, and
        // adding 1 wraps that to 0, the start of the text.
        auto const start = log.rfind('\n', at) + 1;
        auto const line = log.substr(start, log.find('\n', at) - start);
        EXPECT_NE(line.find(R"("error":"[REDACTED_USER_DATA]")"), std::string::npos) << line;
        // The whole log is searched, not just the line found above, so the text may not appear
        // under another operation either.
        EXPECT_EQ(log.find(c.message), std::string::npos) << c.path;
    }
    EXPECT_TRUE(processes_under(data_dir()).empty());
}

} // namespace
} // namespace tarvex::testing
