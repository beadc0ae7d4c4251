// The runtime package commands end to end: the real package bridge on the managed Node with the
// bundled runtime's package manager, a local package folder as the source (nothing is fetched),
// and a BYOK binding whose runtime process is replaced after a package change (this program runs
// inside run_with_keyring.sh for the account's key).

#include <gtest/gtest.h>

#include <fstream>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"
#include "support/fake_cloud.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path const app_resources = TARVEX_APP_RESOURCE_DIR;

void write(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class RealPackages : public ::testing::Test {
protected:
    RealPackages() : cloud([](CloudRequest const&) { return json_answer(404, json::object()); })
    {
        place_invoke_beside_resources(program_dir.path(), app_resources);
        EXPECT_EQ(invoke_program(program(), data.path(), {}).exit_code, 0);
        execute_sql(database(), "INSERT INTO chat_sessions (id, adapter_kind) VALUES ('s1', 'desktop')");
        // A package of the runtime: one extension in a local folder.
        write(package_dir() / "package.json",
              R"({"name":"demo-package","version":"1.0.0","pi":{"extensions":["./extensions"]}})");
        write(package_dir() / "extensions" / "demo.js", "export default function (pi) {}\n");
    }
    fs::path program() const { return program_dir.path() / "tarvex-invoke"; }
    fs::path database() const { return data.path() / "tarvex.db"; }
    fs::path package_dir() const { return sources.path() / "demo-package"; }
    std::string package_id() const { return "user:" + package_dir().string(); }
    InvokeRun run(std::vector<json> const& commands)
    {
        auto ran = invoke_binding_program(program(), data.path(), commands);
        EXPECT_EQ(ran.answers.size(), commands.size()) << ran.err;
        return ran;
    }
    json install(std::string scope, bool trusted, std::optional<std::string> session = std::nullopt) const
    {
        json request{{"source", package_dir().string()}, {"scope", std::move(scope)}, {"trustConfirmed", trusted}};
        if (session)
            request["sessionId"] = *session;
        return command("agent_package_install", {{"request", std::move(request)}});
    }
    static std::vector<json> package_events(InvokeRun const& ran)
    {
        std::vector<json> out;
        for (auto const& line : ran.events)
            if (line.at("event") == "agent:package-event")
                out.push_back(line.at("payload"));
        return out;
    }

    TempDir program_dir;
    TempDir data;
    TempDir sources;
    FakeCloud cloud;
};

json const* ok_of(json const& answer) { return answer.contains("ok") ? &answer.at("ok") : nullptr; }

TEST_F(RealPackages, InstallListToggleAndRemoveAUserPackage)
{
    auto ran = run({install("user", true), command("agent_package_list"),
                    command("agent_package_set_enabled", {{"request", {{"packageId", package_id()}, {"enabled", false}}}}),
                    command("agent_package_set_enabled", {{"request", {{"packageId", package_id()}, {"enabled", true}}}}),
                    command("agent_package_remove", {{"request", {{"packageId", package_id()}}}}),
                    command("agent_package_list", {{"sessionId", nullptr}})});
    ASSERT_EQ(ran.answers.size(), 6u) << ran.err;
    auto const* installed = ok_of(ran.answers.at(0));
    ASSERT_TRUE(installed) << ran.answers.at(0).dump() << ran.err;
    EXPECT_EQ(installed->dump(), json({{"packageId", package_id()},
                                       {"source", package_dir().string()},
                                       {"scope", "user"},
                                       {"enabled", true},
                                       {"filtered", false},
                                       {"installedPath", package_dir().string()},
                                       {"compatibility", "unchecked"}})
                                     .dump());
    ASSERT_TRUE(ok_of(ran.answers.at(1))) << ran.answers.at(1).dump();
    ASSERT_EQ(ran.answers[1]["ok"].size(), 1u);
    EXPECT_EQ(ran.answers[1]["ok"][0].at("compatibility"), "unchecked");
    EXPECT_EQ(ran.answers[1]["ok"][0].at("packageId"), package_id());
    ASSERT_TRUE(ok_of(ran.answers.at(2))) << ran.answers.at(2).dump();
    EXPECT_EQ(ran.answers[2]["ok"].at("enabled"), false);
    ASSERT_TRUE(ok_of(ran.answers.at(3))) << ran.answers.at(3).dump();
    EXPECT_EQ(ran.answers[3]["ok"].at("enabled"), true);
    EXPECT_EQ(ran.answers.at(4), json({{"ok", nullptr}}));
    EXPECT_EQ(ran.answers.at(5), json({{"ok", json::array()}}));

    auto events = package_events(ran);
    ASSERT_EQ(events.size(), 4u);
    std::vector<std::string> operations;
    for (auto const& event : events)
        operations.push_back(event.at("operation"));
    EXPECT_EQ(operations, (std::vector<std::string>{"installed", "disabled", "enabled", "removed"}));
    EXPECT_EQ(events[0].at("version"), "agent.package_event.v1");
    EXPECT_EQ(events[3].at("packageId"), package_id());
    EXPECT_TRUE(events[3].at("record").is_null());
    // The package manager's own settings, in the runtime host's agent folder.
    EXPECT_TRUE(fs::exists(data.path() / "agent-runtime" / "pi-agent" / "settings.json"));
}

TEST_F(RealPackages, ProjectScopeUsesTheSessionsWorkspace)
{
    TempDir project;
    execute_sql(database(), "INSERT INTO chat_projects (id, name, root_path) VALUES ('p1', 'p', '" +
                                project.path().string() + "')");
    execute_sql(database(), "UPDATE chat_sessions SET project_id = 'p1' WHERE id = 's1'");
    auto ran = run({install("project", true, "s1"), command("agent_package_list", {{"sessionId", "s1"}}),
                    command("agent_package_list")});
    ASSERT_TRUE(ok_of(ran.answers.at(0))) << ran.answers.at(0).dump() << ran.err;
    EXPECT_EQ(ran.answers[0]["ok"].at("scope"), "project");
    EXPECT_TRUE(fs::exists(project.path() / ".pi" / "settings.json"));
    ASSERT_TRUE(ok_of(ran.answers.at(1)));
    EXPECT_EQ(ran.answers[1]["ok"].size(), 1u);
    EXPECT_EQ(ran.answers.at(2), json({{"ok", json::array()}})) << "the user scope has no package";
}

TEST_F(RealPackages, RefusedRequestsStartNoBridge)
{
    auto ran = run({install("user", false), install("project", true),
                    command("agent_package_remove", {{"request", {{"packageId", "user:a\nb"}}}}),
                    command("agent_package_set_enabled",
                            {{"request", {{"packageId", "project:" + package_dir().string()}, {"enabled", true}}}}),
                    command("agent_package_install", {{"request", {{"source", "x"}, {"scope", "global"},
                                                                   {"trustConfirmed", true}}}})});
    for (std::size_t i = 0; i < 4; ++i)
        ASSERT_TRUE(ran.answers.at(i).contains("err")) << i << ran.answers.at(i).dump();
    EXPECT_EQ(ran.answers[0]["err"].at("code"), "TVX-CORE-9001") << ran.answers[0].dump();
    // The shell refuses an unknown scope word before the command runs.
    EXPECT_TRUE(ran.answers.at(4).at("err").is_string()) << ran.answers.at(4).dump();
    EXPECT_TRUE(package_events(ran).empty());
    EXPECT_FALSE(fs::exists(data.path() / "agent-runtime" / "package-workspace")) << "no bridge ran";
}

TEST_F(RealPackages, AChangedPackageSetStartsANewRuntimeProcessAtTheNextBinding)
{
    cloud.set_handler([](CloudRequest const&) {
        return json_answer(200, {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "OK"}}}}}}});
    });
    auto created = run({command("llm_provider_account_upsert",
                                {{"request",
                                  {{"providerId", "openai_compatible"}, {"displayName", "local"}, {"authKind", "api_key"},
                                   {"nonSecretConfig", {{"baseUrl", cloud.base() + "/v1"}}},
                                   {"secretValues", {{"apiKey", "sk-e2e-packages-0123456789"}}}}}})});
    ASSERT_TRUE(ok_of(created.answers.at(0))) << created.answers.at(0).dump();
    json const route{{"accessMode", "byok"},
                     {"providerId", "openai_compatible"},
                     {"accountId", created.answers[0]["ok"].at("id")},
                     {"modelId", "m1"}};
    auto bind = command("agent_session_bind",
                        {{"request", {{"sessionId", "s1"}, {"modelRoute", route}, {"responseLocale", "en-US"}}}});
    auto tested = command("llm_provider_account_test", {{"accountId", route.at("accountId")}, {"modelId", "m1"}});
    auto ran = run({tested, bind, bind, install("user", true), bind});
    for (std::size_t i = 1; i < 5; ++i)
        ASSERT_TRUE(ok_of(ran.answers.at(i))) << i << ran.answers.at(i).dump() << ran.err;
    auto const first = ran.answers[1]["ok"].at("snapshotSha256");
    EXPECT_EQ(ran.answers[2]["ok"].at("snapshotSha256"), first) << "nothing changed: the same process";
    EXPECT_EQ(ran.answers[2]["ok"].at("boundAt"), ran.answers[1]["ok"].at("boundAt"));
    EXPECT_NE(ran.answers[4]["ok"].at("snapshotSha256"), first) << "the package set changed: a new process";
}

} // namespace
} // namespace tarvex::testing
