/*
 * Binds chat sessions to agent host processes and compares what each side saw: the launches and
 * commands the host logged, against the database rows, the control channel and the service's
 * session table. Most tests use a scripted host, steered through behave() and read back through
 * log_entries(). A failed or abandoned bind has to leave no process, channel or session entry, so
 * those tests check the remains as well as the error. Two derived fixtures rebuild the service,
 * one with a local cloud for managed credentials and one with the program's own resources for the
 * real host. The last test runs the credential preflight alone, without a host.
 */
#include "agent_runtime/agent_runtime_service.hpp"
#include "agent_runtime/binding_flow.hpp"
#include "agent_runtime/supervisor.hpp"
#include "agent_control/handlers.hpp"
#include "auth/auth_credential_store.hpp"
#include "auth/cloud_session.hpp"
#include "config/settings_store.hpp"
#include "core/runtime.hpp"
#include "llm/provider_fixture.hpp"
#include "platform/dialogs.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/headless_window.hpp"
#include "platform_node_runtime/fixture.hpp"
#include "support/capture_log.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "tools/registry/tool_registry.hpp"

#include "agent_runtime/binding_files.hpp"
#include "bound_session_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async.hpp"
#include "core/async_shared_mutex.hpp"
#include "core/oneshot.hpp"
#include "support/processes.hpp"

#include <csignal>
#include <fstream>
#include <thread>

namespace tarvex::agent_runtime {
namespace {

namespace fs = std::filesystem;
namespace node = platform_node_runtime;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

class BindingFlow : public test::BoundSessionFixture {};

TEST_F(BindingFlow, FirstBindingLaunchesSetsTheModelAndWritesTheRows)
{
    // The scripted host builds its session id from its own pid, so process 4242 reports "rs-4242".
    // A match therefore shows that the returned binding came from the very process that was
    // launched.
    auto bound = bind(request());
    ASSERT_TRUE(bound) << bound.error().message();
    auto const pid = last_pid();
    EXPECT_EQ(bound->runtime_session_id, "rs-" + std::to_string(pid));
    EXPECT_EQ(bound->status, "ready");
    // On a first binding both times are the same; the suffix fixes the text form to a UTC offset.
    EXPECT_EQ(bound->bound_at, bound->last_used_at);
    EXPECT_TRUE(bound->bound_at.ends_with("+00:00"));

    auto launch = log_entries("launch").back().at("env");
    // The variable's value is itself JSON in a string, so it is parsed again before the
    // comparison.
    EXPECT_EQ(json::parse(launch.at("TARVEX_PROVIDER_ACCOUNT_MAP").get<std::string>()), (json{{"openai_compatible", "acc"}}));
    auto configs = json::parse(launch.at("TARVEX_PROVIDER_CONFIGS").get<std::string>());
    EXPECT_EQ(configs.at("openai_compatible").at("baseUrl"), "http://127.0.0.1:9/v1");
    // The route here is an account of the user's own, so the managed configuration must be absent,
    // not merely empty. ManagedBinding below covers the opposite case.
    EXPECT_FALSE(launch.contains("TARVEX_MANAGED_PROVIDER_CONFIG"));
    EXPECT_EQ(launch.at("TARVEX_PERMISSION_MODE"), "full_access");
    EXPECT_EQ(launch.at("TARVEX_RESPONSE_LOCALE"), "en-US");
    EXPECT_EQ(log_entries("launch").back().at("resourcePaths").at("TARVEX_ADDITIONAL_SKILL_PATHS").size(), 4u);
    auto const control = log_entries("launch").back().at("control");
    EXPECT_TRUE(control.at("endpoint").get<std::string>().starts_with("unix://"));
    auto const token = control.at("token").get<std::string>();
    EXPECT_EQ(token.size(), 64u);
    // The token the host received is nowhere that /proc shows the user's other processes.
    for (auto const* part : {"environ", "cmdline"}) {
        // An empty read would make both searches below pass without testing anything, so the text
        // must first be non-empty.
        auto const text = testing::proc_file(pid, part);
        EXPECT_FALSE(text.empty()) << part;
        EXPECT_EQ(text.find(token), std::string::npos) << "the control token is readable in /proc/<host>/" << part;
        EXPECT_EQ(text.find("CONTROL_TOKEN"), std::string::npos) << part;
    }
    // No project: the shared fallback workspace.
    EXPECT_EQ(log_entries("launch").back().at("cwd"),
              (directory.path() / "data" / "agent-runtime" / "workspaces" / "legacy").string());

    auto commands = log_entries("command");
    ASSERT_EQ(commands.size(), 2u); // readiness, then the model
    auto const& set_model = commands[1].at("command");
    EXPECT_EQ(set_model.at("type"), "set_model");
    EXPECT_EQ(set_model.at("provider"), "openai_compatible");
    EXPECT_EQ(set_model.at("modelId"), "m1");
    EXPECT_TRUE(set_model.at("id").get<std::string>().starts_with("set_model-"));

    // The rows are compared with the returned binding, not only with constants: session id and
    // snapshot hash must be the same in the answer and in the table, because a later read may be
    // served from the row.
    EXPECT_EQ(row("status"), "ready");
    EXPECT_EQ(row("runtime_version"), "0.82.1");
    EXPECT_EQ(row("runtime_session_id"), bound->runtime_session_id);
    EXPECT_EQ(row("account_id"), "acc");
    EXPECT_EQ(row("resource_snapshot_hash"), bound->snapshot_sha256);
    EXPECT_EQ(session_model("s1"), "m1");
    EXPECT_TRUE(*run(agent->has_control_channel("s1")));
}

// A bound session leaves a spare host; the next launch makes it its host with everything a
// direct start would have given it, and a control channel of its own.
TEST_F(BindingFlow, TheNextLaunchTakesTheSpareWithItsOwnSettings)
{
    ASSERT_TRUE(bind(request()));
    auto const first = log_entries("launch").back();
    // The spare's pid is kept before the second bind, as that bind uses it up. The launch count
    // stays at 1 because a host logs its launch only once it is given a session.
    auto const spare = agent->supervisor()->spare_pid();
    ASSERT_TRUE(spare) << "a bound session leaves a spare host";
    EXPECT_EQ(log_entries("launch").size(), 1u) << "a spare is no session's host before it is taken";

    // The changed model is what forces a new process; an equal request would reuse the bound host
    // and leave the spare waiting.
    auto changed = bind(request("m2"));
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(last_pid(), *spare);
    EXPECT_EQ(changed->runtime_session_id, "rs-" + std::to_string(*spare));
    auto const second = log_entries("launch").back();
    EXPECT_EQ(second.at("cwd"), first.at("cwd"));
    // Goes through the names the directly started host had. The two descriptor variables must be
    // missing from the spare and the others present. Only names are compared here; the permission
    // mode and the account map have their values checked below.
    for (auto const& [name, value] : first.at("env").items()) {
        if (name == "TARVEX_AGENT_CONTROL_FD" || name == "TARVEX_AGENT_RESOURCE_PATHS_FD")
            EXPECT_FALSE(second.at("env").contains(name)) << "the spare's settings came on its input";
        else
            EXPECT_TRUE(second.at("env").contains(name)) << name;
    }
    EXPECT_EQ(second.at("resourcePaths"), first.at("resourcePaths"));
    EXPECT_EQ(second.at("resourcePaths").at("TARVEX_ADDITIONAL_SKILL_PATHS").size(), 4u);
    EXPECT_EQ(second.at("env").at("TARVEX_PERMISSION_MODE"), "full_access");
    EXPECT_EQ(second.at("env").at("TARVEX_PROVIDER_ACCOUNT_MAP"), first.at("env").at("TARVEX_PROVIDER_ACCOUNT_MAP"));
    EXPECT_EQ(second.at("control").at("endpoint").get<std::string>().substr(0, 7), "unix://");
    // Endpoint and token are handed over when the spare is taken, so the second session launch
    // must not repeat the first one's token.
    EXPECT_NE(second.at("control").at("token"), first.at("control").at("token")) << "each session has its own channel";
    EXPECT_TRUE(*run(agent->has_control_channel("s1")));
    EXPECT_EQ(session_model("s1"), "m2");
}

// Start-up leaves a spare only where sessions ran before and the managed Node is ready for
// reuse; the run's first binding then takes it.
TEST_F(BindingFlow, AStartWhereSessionsRanBeforeLeavesTheFirstSessionASpare)
{
    // Each of the first three calls lacks a different condition: no runtime folder, then a folder
    // but no prepared Node, then a supervisor already shut down. The absence of a spare thus has
    // one cause at a time.
    run(start_first_spare_host(*agent));
    EXPECT_FALSE(agent->supervisor()->spare_pid()) << "no session ever ran here";
    // The folder alone stands for earlier sessions here; nothing has been launched in it.
    fs::create_directories(runtime_dir());
    run(start_first_spare_host(*agent));
    EXPECT_FALSE(agent->supervisor()->spare_pid()) << "the Node runtime is not prepared";
    EXPECT_FALSE(fs::exists(directory.path() / "data" / "platform-node-runtime")) << "start-up prepares nothing";

    // A run with a session, then the program's next run on the same data folder.
    ASSERT_TRUE(bind(request()));
    // This bind also prepares the Node runtime on disk, which is the condition the second call
    // lacked. Shutting down then ends the hosts but keeps the data folder.
    ASSERT_TRUE(run(shutdown_runtime_processes(*agent->supervisor(), std::chrono::seconds(1))));
    run(start_first_spare_host(*agent));
    EXPECT_FALSE(agent->supervisor()->spare_pid()) << "a spare started after the end is not kept";
    // A new service over the same storage and data folder plays the next run of the program. It
    // has a new supervisor, so the shutdown above no longer holds it back.
    agent = std::make_unique<AgentRuntimeService>(*app, directory.path() / "data",
                                                  AgentRuntimeServiceParts{service.storage, providers, settings,
                                                                           std::make_shared<tools::ToolRegistry>(), nullptr});
    run(start_first_spare_host(*agent));
    auto const spare = agent->supervisor()->spare_pid();
    ASSERT_TRUE(spare) << "the run's first session finds a spare";
    // Calling it again must be harmless: the same pid shows that the waiting process was neither
    // ended nor doubled.
    run(start_first_spare_host(*agent));
    EXPECT_EQ(agent->supervisor()->spare_pid(), spare) << "a waiting spare is kept, not replaced";

    auto bound = bind(request());
    ASSERT_TRUE(bound) << bound.error().message();
    EXPECT_EQ(last_pid(), *spare);
    EXPECT_EQ(bound->runtime_session_id, "rs-" + std::to_string(*spare));
    EXPECT_EQ(session_model("s1"), "m1");
}

TEST_F(BindingFlow, ReuseSendsNothingAndAChangedModelStartsANewProcess)
{
    auto first = bind(request());
    ASSERT_TRUE(first) << first.error().message();
    auto const first_pid = last_pid();
    auto const id = row("id");

    // Full equality covers the times too, so reuse may not refresh them. The counts stay at one
    // launch and two commands, which means the host was not even asked whether it is ready.
    auto again = bind(request());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first); // the same boundAt
    EXPECT_EQ(log_entries("launch").size(), 1u);
    EXPECT_EQ(log_entries("command").size(), 2u);

    auto changed = bind(request("m2"));
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_NE(last_pid(), first_pid);
    // Ending a process takes time, so the test waits for the pid to vanish before it asserts that
    // it is gone.
    wait_gone(first_pid);
    EXPECT_FALSE(alive(first_pid));
    EXPECT_NE(changed->runtime_session_id, first->runtime_session_id);
    // Rebinding updates the session's existing row instead of adding one, so whatever refers to
    // the row id stays valid.
    EXPECT_EQ(row("id"), id); // the row keeps its id
    EXPECT_EQ(session_model("s1"), "m2");
    // The settled check went to the old process before it was stopped.
    auto commands = log_entries("command");
    // Commands 0 and 1 belong to the first bind (readiness and model), so index 2 is the first one
    // the rebind caused. Its pid must be the old host's: asking the new one would say nothing
    // about work still in progress.
    EXPECT_TRUE(commands[2].at("command").at("id").get<std::string>().starts_with("settled-check-"));
    EXPECT_EQ(commands[2].at("pid"), first_pid);
}

TEST_F(BindingFlow, RebindRefusedWhileBusy)
{
    ASSERT_TRUE(bind(request()));
    auto const pid = last_pid();

    // Two separate checks can refuse a rebind. This one is the service's own lookup of active
    // runs; the messages differ ("agent run" and "Pi run"), which shows which check answered.
    agent->set_active_run_lookup([](std::string) -> boost::asio::awaitable<bool> { co_return true; });
    auto running = bind(request("m2"));
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error().kind(), AppErrorKind::Validation);
    EXPECT_EQ(running.error().message(), "wait for the current agent run to settle before changing route or plugins");

    // The lookup is removed first, as it would otherwise refuse again before the host's own
    // streaming state mattered.
    agent->set_active_run_lookup({});
    behave({{"streaming", true}});
    auto streaming = bind(request("m2"));
    ASSERT_FALSE(streaming);
    EXPECT_EQ(streaming.error().message(), "wait for the current Pi run to settle before changing route or plugins");

    // A refusal must leave the old binding whole: same process, no second launch, the old model in
    // the row and the channel still open.
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(log_entries("launch").size(), 1u);
    EXPECT_EQ(session_model("s1"), "m1");
    EXPECT_TRUE(*run(agent->has_control_channel("s1")));
}

TEST_F(BindingFlow, AfterTheHostDiesBindingAgainWorks)
{
    ASSERT_TRUE(bind(request()));
    auto const pid = last_pid();
    ::kill(pid, SIGKILL);
    // The pid being gone is not enough. The supervisor learns of the death separately, and until
    // it does, its entry could still pass for a running host and be reused. An entry already
    // removed is as good as one marked stopped.
    wait_gone(pid);
    ASSERT_TRUE(tarvex::testing::eventually([&] { // the output reader marks the entry stopped
        auto found = agent->supervisor()->find(run(agent->find_session("s1"))->value().process_key);
        return !found || (*found)->state() == RuntimeSessionState::Stopped;
    }));
    auto again = bind(request());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_NE(last_pid(), pid);
    EXPECT_TRUE(alive(last_pid()));
}

TEST_F(BindingFlow, RefusedModelStopsTheNewProcessAndDropsItsChannel)
{
    // No bind has run yet, so the test makes the runtime folder itself before it sets the host's
    // behaviour.
    fs::create_directories(runtime_dir());
    behave({{"rejectSetModel", true}});
    // The refusal comes after the launch and after the control channel exists, so the bind has to
    // undo both. The checks below go through each trace it could leave: process, channel, agent
    // row, the chat session's model and the table entry.
    auto refused = bind(request());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppErrorKind::RuntimeUnavailable);
    EXPECT_EQ(refused.error().message(), "Pi rejected official RPC command: set_model");
    wait_gone(last_pid());
    EXPECT_FALSE(alive(last_pid()));
    EXPECT_FALSE(*run(agent->has_control_channel("s1")));
    EXPECT_FALSE(row("id"));
    EXPECT_FALSE(session_model("s1"));
    EXPECT_FALSE(run(agent->find_session("s1"))->has_value());
}

TEST_F(BindingFlow, FailedRouteWriteBackStopsTheNewProcess)
{
    // The trigger makes each update of chat_sessions fail, so the host starts and accepts its
    // model before the route cannot be stored. The missing agent row shows that the two tables do
    // not end up half written.
    sql("CREATE TRIGGER refuse_route BEFORE UPDATE ON chat_sessions BEGIN SELECT RAISE(ABORT, 'no'); END;");
    auto refused = bind(request());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppErrorKind::Storage);
    wait_gone(last_pid());
    EXPECT_FALSE(alive(last_pid()));
    EXPECT_FALSE(*run(agent->has_control_channel("s1")));
    EXPECT_FALSE(row("id"));
}

TEST_F(BindingFlow, FailedAgentSessionWriteStopsTheNewProcess)
{
    // Only inserts are refused, which is enough because this session has no agent row yet. A host
    // that cannot be recorded would be running with nothing to find it by, so it has to be
    // stopped.
    sql("CREATE TRIGGER refuse_agent_session BEFORE INSERT ON agent_sessions BEGIN SELECT RAISE(ABORT, 'no'); END;");
    auto refused = bind(request());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppErrorKind::Storage);
    wait_gone(last_pid());
    EXPECT_FALSE(alive(last_pid()));
    EXPECT_FALSE(*run(agent->has_control_channel("s1")));
    EXPECT_FALSE(run(agent->find_session("s1"))->has_value());
}

// The bind, raced with a stop the test sends; the index of the side that finished first.
asio::awaitable<std::size_t> bind_until_stopped(AgentRuntimeService& agent, SessionBindRequest request,
                                                OneShotReceiver<void> stop)
{
    // Index 0 is the bind and 1 the stop. The operator cancels the side that loses and resumes
    // only when both have ended, so the bind has unwound by the time an index is returned. A bind
    // that returns an error still counts as finished, since errors travel as values here.
    auto raced = co_await serialized(ensure_session_bound(agent, std::move(request)) || stop.receive());
    co_return raced.index();
}

// Carries the guard out of the coroutine, so the test thread owns the lock until it unlocks or
// drops the guard. An empty result means that the lock was not obtained.
asio::awaitable<std::optional<AsyncSharedMutex::Guard>> hold(AsyncSharedMutex& lock)
{
    auto locked = co_await lock.lock();
    if (!locked)
        co_return std::nullopt;
    co_return std::move(*locked);
}

// A bind abandoned by its caller while it waits to record the session ends the host it started.
TEST_F(BindingFlow, ABindAbandonedAfterItsLaunchEndsTheHostItStarted)
{
    fs::create_directories(runtime_dir());
    // The model's answer waits until the test holds the session table's lock.
    behave({{"heldUntil", {{"set_model", "model-answers"}}}});
    auto [stop, stopped] = make_oneshot<void>();
    auto binding = asio::co_spawn(runtime.io(), bind_until_stopped(*agent, request(), std::move(stopped)),
                                  asio::use_future);
    // The second command is set_model, whose answer is held back, so from here the bind stands
    // still at a known point. The result of the wait is ignored because the assertion below
    // reports a timeout.
    tarvex::testing::eventually([&] { return log_entries("command").size() >= 2; });
    ASSERT_EQ(log_entries("command").size(), 2u) << "the host never got its model";
    // Taken while the bind is still waiting for the model's answer, so it cannot have recorded the
    // session yet.
    auto held = run(hold(agent->sessions_lock()));
    ASSERT_TRUE(held);
    // The file's appearance releases the answer; the bind then goes on until it needs the lock
    // held here.
    tarvex::testing::write_file(runtime_dir() / "model-answers", "");
    // The agent session's row is written just before the session is recorded.
    tarvex::testing::eventually([&] { return row("id").has_value(); });
    ASSERT_TRUE(row("id"));
    // Nothing visible marks the step from the written row to waiting on the lock, so the bind is
    // given a short time to get there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)stop.send(Result<void>{});
    // The result arrives while the test still holds the lock, so the bind was ended by the stop
    // and did not slip through by getting the lock. For the same reason the unlock comes only
    // afterwards.
    EXPECT_EQ(binding.get(), 1u);
    held->unlock();
    auto const host = log_entries("command")[1].at("pid").get<int>();
    wait_gone(host);
    EXPECT_FALSE(alive(host)) << "the host outlived its abandoned bind";
    EXPECT_FALSE(*run(agent->has_control_channel("s1")));
    EXPECT_FALSE(run(agent->find_session("s1"))->has_value());
}

TEST_F(BindingFlow, RefusedRequestsStartNothing)
{
    // Each edit spoils one field of an otherwise valid request, so the message can be traced to
    // that field. The lambdas capture nothing, which lets them convert to plain function pointers.
    struct Case {
        char const* name;
        void (*edit)(SessionBindRequest&);
        std::string message;
    };
    Case const cases[] = {
        {"blank id", [](SessionBindRequest& r) { r.session_id = "  "; }, "invalid chat session id"},
        {"locale", [](SessionBindRequest& r) { r.response_locale = "en"; }, "agent response locale must be zh-CN or en-US"},
        {"model", [](SessionBindRequest& r) { r.model_route.model_id = " "; }, "模型 ID 不能为空"},
        {"namespace", [](SessionBindRequest& r) { r.preferred_plugin_ids = {"x"}; },
         "Agent plugin ids must use bundle:, mcp:, or skill: namespaces"},
        {"unknown session", [](SessionBindRequest& r) { r.session_id = "nope"; }, "chat session does not exist"},
    };
    for (auto const& c : cases) {
        // A fresh request for each case keeps one edit from leaking into the next.
        auto r = request();
        c.edit(r);
        auto refused = bind(r);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().message(), c.message) << c.name;
    }
    // Checked once after the loop: a launch by any of the cases would have left the log file
    // behind.
    EXPECT_FALSE(fs::exists(runtime_dir() / "fake-host.log"));
    EXPECT_FALSE(row("id"));
}

TEST_F(BindingFlow, PreflightOfTheSelectedProvider)
{
    // Only the secret is removed, and the account stays configured, so the refusal comes from the
    // credential check. The missing host log shows that this check runs before a launch.
    ASSERT_TRUE(keyring->remove("tarvex.llm.v1", "provider-account:acc"));
    auto missing = bind(request());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppErrorKind::RuntimeUnavailable);
    EXPECT_EQ(missing.error().message(), "selected provider credential is unavailable");
    EXPECT_FALSE(fs::exists(runtime_dir() / "fake-host.log"));
}

TEST_F(BindingFlow, UnbindStateAndStoredBinding)
{
    auto bound = bind(request());
    ASSERT_TRUE(bound);
    auto const pid = last_pid();

    auto state = run(read_session_runtime_state(*agent, "s1"));
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(state->current_leaf_entry_id, "e2");
    EXPECT_EQ(state->thinking_level, "medium");
    EXPECT_FALSE(state->name);
    EXPECT_TRUE(state->auto_retry_enabled);
    // The position matters as well as the presence: "binding" has to be the first key of the
    // serialized state.
    EXPECT_EQ(agent_session_state_json(*state).begin().key(), "binding");

    EXPECT_EQ(*run(read_session_binding(*agent, "s1")), bound); // from memory

    ASSERT_TRUE(run(unbind_session(*agent, "s1")));
    wait_gone(pid);
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(*run(agent->has_control_channel("s1")));
    // Unbinding a session without a binding succeeds, so callers need not check first. Reading its
    // runtime state is an error, however, because no host is left to ask.
    ASSERT_TRUE(run(unbind_session(*agent, "s1"))); // twice is fine
    auto not_bound = run(read_session_runtime_state(*agent, "s1"));
    ASSERT_FALSE(not_bound);
    EXPECT_EQ(not_bound.error().message(), "agent session is not bound");

    // With the host gone the answer comes from the database. The outer result tells whether the
    // read worked, the inner optional whether a binding is stored.
    auto stored = run(read_session_binding(*agent, "s1"));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->status, "ready");
    EXPECT_EQ((*stored)->snapshot_id, bound->snapshot_id);
    EXPECT_EQ((*stored)->model_route, bound->model_route);
    // A stored status is not simply repeated. "ready" came back as it was, but "busy" with no live
    // host behind it is reported as "stale".
    sql("UPDATE agent_sessions SET status = 'busy'");
    EXPECT_EQ((*run(read_session_binding(*agent, "s1")))->status, "stale");
    sql("UPDATE chat_sessions SET llm_access_mode = NULL"); // the table refuses any other text
    EXPECT_EQ(run(read_session_binding(*agent, "s1")).error().message(), "chat session has no model route");
    // A session with no stored binding is an empty answer, unlike the row without a route above,
    // which is an error.
    EXPECT_FALSE(*run(read_session_binding(*agent, "other")));
}

// The managed route with the account layer's session against a local stand-in for the cloud: the
// preflight reads the device token, renewing it first when it is near its end.
class ManagedBinding : public BindingFlow {
protected:
    // Builds the chain from the bottom up: cloud, settings that point at its address, a session
    // over those settings, and last the service that uses the session. The expiry is relative, so
    // 100 means a token that runs out 100 seconds from now. Each call replaces the earlier cloud
    // and service, and request counts start afresh.
    void sign_in(std::string token, std::int64_t expires_in, testing::FakeCloud::Handler handler)
    {
        cloud = std::make_unique<testing::FakeCloud>(std::move(handler));
        config::AppSettings stored;
        stored.tarvex_proxy_url = cloud->base();
        stored.device_token = std::move(token);
        stored.refresh_token = "refresh-0";
        stored.access_token_expires_at = testing::now_seconds() + expires_in;
        stored.user_id = "u-1";
        auto credentials = std::make_shared<auth::AuthCredentialStore const>(keyring, directory.path() / "stale-mark");
        settings = std::make_shared<config::SettingsStore>(runtime, service.storage->writer(), credentials, stored);
        auto session = std::make_shared<auth::CloudSession>(runtime, settings, nullptr);
        agent = std::make_unique<AgentRuntimeService>(
            *app, directory.path() / "data",
            AgentRuntimeServiceParts{service.storage, providers, settings, std::make_shared<tools::ToolRegistry>(), session});
    }
    // Differs from the other tests' request in the model route alone, so a different outcome is
    // due to the route.
    SessionBindRequest managed_request() const
    {
        auto r = request();
        r.model_route = {llm::provider::LlmAccessMode::Managed, "tarvex", std::nullopt, "deepseek-v4-flash"};
        return r;
    }
    std::unique_ptr<testing::FakeCloud> cloud;
};

TEST_F(ManagedBinding, PreflightReadsTheCloudSessionsToken)
{
    auto const renewed = [](testing::CloudRequest const&) {
        return testing::json_answer(200, testing::session_answer("u-1", 3600, "refresh-1"));
    };
    auto const refused = [](testing::CloudRequest const&) {
        return testing::json_answer(401, json{{"error", "expired"}});
    };
    // The expiry claim uses the same number of seconds that sign_in() stores, so the token and the
    // settings agree on when it ends.
    auto const jwt = [](std::int64_t expires_in) {
        return testing::make_jwt({{"exp", testing::now_seconds() + expires_in}, {"sub", "u-1"}});
    };
    // The refusal has three forms: none means the bind succeeds, a text must match the message
    // exactly, and an empty text leaves the message unchecked and compares only the kind.
    struct Case {
        char const* name;
        std::string token;
        std::int64_t expires_in;
        testing::FakeCloud::Handler cloud;
        std::size_t refreshes;
        std::optional<std::string> refusal; // none: bound
        AppErrorKind kind = AppErrorKind::RuntimeUnavailable;
    };
    // With 3600 seconds left no renewal is sent; with 100 left exactly one is, and the bind goes
    // on with its result. A blank token counts as signed out and causes no renewal, although a
    // refresh token is stored. A refused renewal is tried once and keeps its own error kind.
    std::vector<Case> const cases = {
        {"fresh token", jwt(3600), 3600, renewed, 0, std::nullopt},
        {"token near its end, renewed", jwt(100), 100, renewed, 1, std::nullopt},
        {"signed out", "  ", 3600, renewed, 0, "managed provider credential is unavailable"},
        // The renewal's own failure passes through unchanged.
        {"renewal refused", jwt(10), 10, refused, 1, "", AppErrorKind::AuthSessionExpired},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Ends the previous case's hosts before sign_in() replaces the service that supervises
        // them. The rows and the host log are cleared too, so the checks below see this case
        // alone.
        if (agent)
            (void)run(shutdown_runtime_processes(*agent->supervisor(), std::chrono::seconds(1)));
        sql("DELETE FROM agent_sessions");
        fs::remove(runtime_dir() / "fake-host.log");
        sign_in(c.token, c.expires_in, c.cloud);
        auto bound = bind(managed_request());
        EXPECT_EQ(cloud->count("/auth/refresh"), c.refreshes);
        if (!c.refusal) {
            ASSERT_TRUE(bound) << bound.error().message();
            EXPECT_EQ(row("status"), "ready");
            auto launch = log_entries("launch").back().at("env");
            auto managed = json::parse(launch.at("TARVEX_MANAGED_PROVIDER_CONFIG").get<std::string>());
            EXPECT_NE(managed.dump().find(cloud->base() + "/v1"), std::string::npos) << managed.dump();
            // The token is read from the settings after the bind, so in the renewal case the
            // search is for the one stored by then, not for the one the case started with.
            EXPECT_EQ(managed.dump().find(*settings->read_app_settings().device_token), std::string::npos)
                << "the token travels over the control channel only";
            continue;
        }
        ASSERT_FALSE(bound);
        EXPECT_EQ(bound.error().kind(), c.kind) << app_error_kind_name(bound.error());
        if (!c.refusal->empty()) {
            EXPECT_EQ(bound.error().message(), *c.refusal);
        }
        // A refused credential must stop the bind before a launch, so neither a log entry nor a
        // row may exist.
        EXPECT_TRUE(log_entries("launch").empty());
        EXPECT_FALSE(row("status"));
    }
}

// The real runtime host on the managed Node, with the program's own resources: the account's
// provider is registered with the agent, its key comes over the control channel, and the agent
// accepts the model.
class RealHostBinding : public BindingFlow {
protected:
    // Runs after the base fixture's constructor and reuses its runtime, folders and storage. Only
    // the resource folder changes, but the app handle is given it at construction, so both the app
    // and the service built over it are made anew, in that order.
    RealHostBinding()
    {
        app = std::make_shared<shell::AppHandle>(shell::AppServices{
            .runtime = &runtime,
            .windows = std::make_shared<shell::HeadlessWindowHost>(),
            .dialogs = std::make_shared<platform::HeadlessDialogs>(),
            .data_dir = directory.path() / "data",
            .resource_dir = fs::path(TARVEX_TEST_APP_DIR),
        });
        agent = std::make_unique<AgentRuntimeService>(
            *app, directory.path() / "data",
            AgentRuntimeServiceParts{service.storage, providers, settings, std::make_shared<tools::ToolRegistry>(), nullptr});
    }
};

TEST_F(RealHostBinding, BindsGetsStateAndUnbinds)
{
    auto bound = bind(request());
    ASSERT_TRUE(bound) << bound.error().message();
    EXPECT_FALSE(bound->runtime_session_id.empty());
    EXPECT_EQ(row("runtime_version"), "0.82.1");
    EXPECT_EQ(row("status"), "ready");
    // The second request is equal to the first, so it has to give back the same binding, times
    // included.
    EXPECT_EQ(*bind(request()), *bound); // reused

    auto state = run(read_session_runtime_state(*agent, "s1"));
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(state->binding, *bound);

    // The pid is taken from the supervisor's entry, and before the unbind, which ends both the
    // session's binding and the process.
    auto key = run(agent->find_session("s1"))->value().process_key;
    auto process = agent->supervisor()->find(key);
    ASSERT_TRUE(process);
    auto const pid = (*process)->child()->pid();
    ASSERT_TRUE(run(unbind_session(*agent, "s1")));
    wait_gone(pid);
    EXPECT_FALSE(alive(pid));
}

// The preflight's three outcomes per route kind, through a stand-in adapter.
class ScriptedCredentials final : public agent_control::CredentialAdapter {
public:
    explicit ScriptedCredentials(Result<std::optional<json>> outcome) : outcome_(std::move(outcome)) {}
    agent_control::Task<std::optional<json>> read_credential(agent_control::CredentialRoute) override
    {
        co_return outcome_;
    }
    agent_control::Task<std::vector<agent_control::CredentialListEntry>>
    list_credentials(std::vector<agent_control::CredentialRoute>) override
    {
        co_return std::vector<agent_control::CredentialListEntry>{};
    }
    agent_control::Task<void> commit_credential(agent_control::CredentialRoute, json) override { co_return Result<void>{}; }
    agent_control::Task<void> delete_credential(agent_control::CredentialRoute) override { co_return Result<void>{}; }

private:
    Result<std::optional<json>> outcome_;
};

TEST(CredentialPreflight, OutcomesByRoute)
{
    Runtime runtime{1, 1};
    agent_control::CredentialRoute const managed{"tarvex", "__tarvex_managed__"};
    // Differs from the managed route only in the case of one letter. The expected messages below
    // are those of a user's own account, so the provider id is matched exactly.
    agent_control::CredentialRoute const capital{"Tarvex", "__tarvex_managed__"};
    agent_control::CredentialRoute const byok{"openai", "acc"};
    json const credential{{"type", "api_key"}, {"key", "k"}};
    struct Case {
        agent_control::CredentialRoute route;
        Result<std::optional<json>> outcome;
        std::optional<std::string> message; // none: success
        std::optional<std::string> warned_kind;
    };
    // A missing credential is an expected state and gives no warning on either kind of route. A
    // failed read depends on the route: the managed one passes the error through, so an expired
    // session stays recognisable, while the others replace it with a general message and log the
    // original kind.
    std::vector<Case> const cases = {
        {managed, std::optional<json>(credential), std::nullopt, std::nullopt},
        {managed, std::optional<json>(), "managed provider credential is unavailable", std::nullopt},
        {managed, std::unexpected(AppError::auth_session_expired()), "", std::nullopt}, // passed through
        {byok, std::optional<json>(credential), std::nullopt, std::nullopt},
        {byok, std::optional<json>(), "selected provider credential is unavailable", std::nullopt},
        {byok, std::unexpected(AppError::invalid_input("LLM Provider 账号不存在")),
         "selected provider credential cannot be read from the system credential store", "invalidInput"},
        {capital, std::unexpected(AppError::security_violation("x")),
         "selected provider credential cannot be read from the system credential store", "securityViolation"},
    };
    for (auto const& c : cases) {
        // A new capture for each case, so a warning from an earlier one cannot be counted again.
        testing::CaptureLog log;
        ScriptedCredentials adapter(c.outcome);
        auto checked = testing::run(runtime, preflight_provider_credential(adapter, c.route));
        auto warnings = log.with_target(std::string(credential_preflight_target));
        if (!c.message) {
            EXPECT_TRUE(checked);
        } else if (c.message->empty()) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().kind(), AppErrorKind::AuthSessionExpired);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().kind(), AppErrorKind::RuntimeUnavailable);
            EXPECT_EQ(checked.error().message(), *c.message);
        }
        // Exactly one warning where the error was replaced, and none elsewhere. Its source_kind is
        // the only place where the original cause can still be seen, as the returned error is
        // RuntimeUnavailable in both such cases.
        ASSERT_EQ(warnings.size(), c.warned_kind ? 1u : 0u) << c.route.provider_id;
        if (c.warned_kind) {
            EXPECT_EQ(warnings[0].fields.at("source_kind"), *c.warned_kind);
            EXPECT_EQ(warnings[0].fields.at("operation"), "agent.runtime.credential_preflight");
            EXPECT_EQ(warnings[0].message, "selected provider credential preflight failed");
        }
    }
}

} // namespace
} // namespace tarvex::agent_runtime
