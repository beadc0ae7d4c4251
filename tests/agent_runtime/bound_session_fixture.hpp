#pragma once
// A bound-session fixture: an application with a stand-in runtime host (a script run on the
// machine's Node), a provider account, a chat session "s1" and the agent runtime service.

#include "agent_runtime/agent_runtime_service.hpp"
#include "agent_runtime/binding_files.hpp"
#include "agent_runtime/binding_flow.hpp"
#include "agent_runtime/supervisor.hpp"
#include "agent_control/handlers.hpp"
#include "auth/auth_credential_store.hpp"
#include "config/settings_store.hpp"
#include "core/runtime.hpp"
#include "llm/provider_fixture.hpp"
#include "platform/dialogs.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/headless_window.hpp"
#include "platform_node_runtime/fixture.hpp"
#include "support/capture_log.hpp"
#include "support/eventually.hpp"
#include "support/processes.hpp"
#include "tools/registry/tool_registry.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

namespace tarvex::agent_runtime::test {


namespace fs = std::filesystem;
namespace node = platform_node_runtime;
using nlohmann::json;

inline std::string read_text(fs::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class BoundSessionFixture : public tarvex::testing::ProviderServiceTest {
protected:
    explicit BoundSessionFixture(std::filesystem::path host_script = TARVEX_FAKE_HOST)
    {
        auto root = directory.path();
        node::test::install_resources(root / "res" / "platform-node-runtime",
                                      node::test::layout_entries(node::test::host_running_node_script));
        fs::create_directories(root / "res" / "agent-runtime");
        fs::copy_file(host_script, root / "res" / "agent-runtime" / "host.mjs");
        fs::copy_file(host_script.parent_path() / "fake_host_input.mjs", root / "res" / "agent-runtime" / "fake_host_input.mjs");
        write(root / "res" / "agent-runtime" / "runtime-manifest.json", R"({"version":"0.82.1"})");
        // The keeper that holds the host's tree ships beside the program's resources.
        fs::create_symlink(fs::path(TARVEX_TEST_APP_DIR) / child::keeper_program_name, root / "res" / child::keeper_program_name);
        for (auto name : {"docx", "xlsx", "pptx", "pdf"})
            write(root / "res" / "office-skills" / name / "SKILL.md", std::string("---\nname: ") + name + "\ndescription: the office " + name + "\n---\nx");
        fs::create_directories(root / "data");
        app = std::make_shared<shell::AppHandle>(shell::AppServices{
            .runtime = &runtime,
            .windows = std::make_shared<shell::HeadlessWindowHost>(
                [this](std::string_view event, json const& payload) {
                    std::lock_guard lock(front_end_mutex);
                    front_end_events.emplace_back(std::string(event), payload);
                }),
            .dialogs = std::make_shared<platform::HeadlessDialogs>(),
            .data_dir = root / "data",
            .resource_dir = root / "res",
        });
        auto credentials = std::make_shared<auth::AuthCredentialStore const>(keyring, root / "stale-mark");
        settings = std::make_shared<config::SettingsStore>(runtime, service.storage->writer(), credentials,
                                                           config::AppSettings{});
        providers = std::make_shared<llm::provider::LlmProviderService>(service);
        agent = std::make_unique<AgentRuntimeService>(
            *app, root / "data",
            AgentRuntimeServiceParts{service.storage, providers, settings, std::make_shared<tools::ToolRegistry>(), nullptr});

        sql("INSERT INTO chat_sessions (id, adapter_kind) VALUES ('s1', 'desktop')");
        account("acc", "verified", 1, "openai_compatible", R"({"baseUrl":"http://127.0.0.1:9/v1"})");
        store_key("acc", "sk-test");
    }
    ~BoundSessionFixture() override
    {
        if (agent)
            (void)run(shutdown_runtime_processes(*agent->supervisor(), std::chrono::seconds(1)));
    }

    SessionBindRequest request(std::string model = "m1") const
    {
        SessionBindRequest r;
        r.session_id = "s1";
        r.model_route = {llm::provider::LlmAccessMode::Byok, "openai_compatible", std::string("acc"), std::move(model)};
        r.response_locale = "en-US";
        return r;
    }
    Result<AgentSessionBinding> bind(SessionBindRequest r) { return run(ensure_session_bound(*agent, std::move(r))); }

    fs::path runtime_dir() const { return directory.path() / "data" / "agent-runtime"; }
    std::vector<json> log_entries(std::string const& kind) const
    {
        std::vector<json> out;
        std::ifstream in(runtime_dir() / "fake-host.log");
        for (std::string line; std::getline(in, line);) {
            auto entry = json::parse(line);
            if (entry.at("kind") == kind)
                out.push_back(entry);
        }
        return out;
    }
    // Replaced by a rename: the host reads the file for every command, also while a test changes it.
    void behave(json behaviour)
    {
        auto const target = runtime_dir() / "fake-host.json";
        write(runtime_dir() / ".fake-host.json.tmp", behaviour.dump());
        std::filesystem::rename(runtime_dir() / ".fake-host.json.tmp", target);
    }
    std::optional<std::string> row(std::string const& column)
    {
        std::function<Result<std::optional<std::string>>(storage::Connection&)> query =
            [column](storage::Connection& c) -> Result<std::optional<std::string>> {
            auto found = TRY(c.query_row("SELECT " + column + " FROM agent_sessions WHERE chat_session_id = 's1'"));
            if (!found)
                return std::optional<std::string>();
            return found->optional_text(column);
        };
        return *run(service.storage->read<std::optional<std::string>>(std::move(query)));
    }
    static bool alive(int pid) { return ::kill(pid, 0) == 0; }
    static void wait_gone(int pid)
    {
        tarvex::testing::eventually([&] { return !alive(pid); });
    }
    int last_pid() const { return log_entries("launch").back().at("pid").get<int>(); }

    // What reached the front-end, in order.
    std::vector<std::pair<std::string, json>> emitted(std::string_view name) const
    {
        std::lock_guard lock(front_end_mutex);
        std::vector<std::pair<std::string, json>> matching;
        for (auto const& event : front_end_events)
            if (event.first == name)
                matching.push_back(event);
        return matching;
    }

    mutable std::mutex front_end_mutex;
    std::vector<std::pair<std::string, json>> front_end_events;
    std::shared_ptr<shell::AppHandle> app;
    std::shared_ptr<config::SettingsStore> settings;
    std::shared_ptr<llm::provider::LlmProviderService> providers;
    std::unique_ptr<AgentRuntimeService> agent;
};

} // namespace tarvex::agent_runtime::test
