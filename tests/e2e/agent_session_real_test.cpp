// The session binding commands end to end with the real runtime host on the managed Node: a copy
// of tarvex-invoke sits beside the program's own resources, the local cloud signs the user in for
// the managed route, and a provider account with its key in the credential store serves the BYOK
// route (this program runs inside run_with_keyring.sh).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "e2e/process_runner.hpp"
#include "support/eventually.hpp"
#include "e2e/stored_data.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_doc_ai.hpp"
#include "support/file_mode.hpp"
#include "support/openai_sse.hpp"
#include "support/private_tmpfs.hpp"
#include "support/processes.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path const app_resources = TARVEX_APP_RESOURCE_DIR;

class RealRuntimeSession : public ::testing::Test {
protected:
    RealRuntimeSession() : cloud([](CloudRequest const&) { return json_answer(404, json::object()); })
    {
        // The program finds its resources beside its own file: a hard link of tarvex-invoke with
        // the built resources next to it.
        place_invoke_beside_resources(program_dir.path(), app_resources);
        EXPECT_EQ(invoke_program(program(), data.path(), {}).exit_code, 0);
        execute_sql(database(), "INSERT INTO chat_sessions (id, adapter_kind) VALUES ('s1', 'desktop')");
    }
    fs::path program() const { return program_dir.path() / "tarvex-invoke"; }
    fs::path database() const { return data.path() / "tarvex.db"; }
    void sign_in() { device_token = sign_in_at_cloud(database(), cloud.base()); }
    InvokeRun run(std::vector<json> const& commands, std::optional<ProcessOptions::Signal> signal = std::nullopt)
    {
        auto ran = invoke_binding_program(program(), data.path(), commands, {}, std::move(signal));
        EXPECT_EQ(ran.answers.size(), commands.size()) << ran.err;
        return ran;
    }
    // An OpenAI-compatible account on the local cloud with the key in the credential store.
    json create_account(std::string const& secret) const
    {
        return command("llm_provider_account_upsert",
                       {{"request",
                         {{"providerId", "openai_compatible"}, {"displayName", "local"}, {"authKind", "api_key"},
                          {"nonSecretConfig", {{"baseUrl", cloud.base() + "/v1"}}},
                          {"secretValues", {{"apiKey", secret}}}}}});
    }
    bool has_row(std::string const& condition)
    {
        return count_rows(database(), "SELECT COUNT(*) FROM agent_sessions WHERE chat_session_id = 's1' AND " +
                                          condition) == 1;
    }

    TempDir program_dir;
    TempDir data;
    FakeCloud cloud;
    std::string device_token;
};

// The runtime host processes (Node's) among those of the data directory: the sessions' hosts, or the
// spare that waits for the next session in the agent's data folder (a spare that a session took
// works in that session's folder).
std::set<int> host_processes(fs::path const& data_dir, bool waiting_spares = false)
{
    std::set<int> found;
    for (int pid : processes_under(data_dir)) {
        auto const command_line = proc_file(pid, "cmdline");
        // The keeper that holds each host names it too, but stays where the host started.
        if (command_line.find("host.mjs") == std::string::npos || command_line.find("tarvex-keeper") != std::string::npos)
            continue;
        auto const cwd = process_cwd(pid);
        if (cwd && (*cwd == fs::weakly_canonical(data_dir / "agent-runtime")) == waiting_spares)
            found.insert(pid);
    }
    return found;
}

json bind(json route)
{
    return command("agent_session_bind",
                   {{"request", {{"sessionId", "s1"}, {"modelRoute", std::move(route)}, {"responseLocale", "en-US"}}}});
}

json without_times(json binding)
{
    binding.erase("boundAt");
    binding.erase("lastUsedAt");
    return binding;
}

json const managed_route{{"accessMode", "managed"}, {"providerId", "tarvex"}, {"modelId", "deepseek-v4-flash"}};

TEST_F(RealRuntimeSession, ManagedRouteBindsAnswersFromTheRuntimeAndLeavesNoProcess)
{
    // Not signed in: the preflight refuses before any launch.
    auto refused = run({bind(managed_route)});
    ASSERT_TRUE(refused.answers.at(0).contains("err")) << refused.answers.at(0).dump();
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM agent_sessions"), 0);
    EXPECT_TRUE(processes_under(data.path()).empty());

    sign_in();
    // Bound, state read from the runtime, then standard input closes with the process still bound.
    auto first = run({bind(managed_route), command("agent_session_get_state", {{"sessionId", "s1"}}),
                      command("agent_session_binding", {{"sessionId", "s1"}})});
    ASSERT_TRUE(first.answers.at(0).contains("ok")) << first.answers.at(0).dump() << first.err;
    auto const binding = first.answers[0]["ok"];
    EXPECT_FALSE(binding.at("runtimeSessionId").get<std::string>().empty());
    EXPECT_EQ(binding.at("modelRoute").at("accessMode"), "managed");
    EXPECT_EQ(binding.at("status"), "ready");
    ASSERT_TRUE(first.answers.at(1).contains("ok")) << first.answers.at(1).dump();
    EXPECT_EQ(first.answers[1]["ok"].at("binding"), binding);
    // The runtime's own view: the model set at binding, mapped back to the route.
    EXPECT_EQ(first.answers[1]["ok"].at("modelRoute"), binding.at("modelRoute")) << first.answers[1].dump();
    EXPECT_TRUE(first.answers[1]["ok"].at("thinkingLevel").is_string()) << first.answers[1].dump();
    EXPECT_EQ(first.answers.at(2).at("ok"), binding);
    EXPECT_TRUE(has_row("status = 'ready' AND runtime_version = '0.82.1' AND runtime_session_id = '" +
                        binding.at("runtimeSessionId").get<std::string>() + "'"));
    EXPECT_TRUE(processes_under(data.path()).empty()) << "standard input closed: no runtime process remains";

    // After the restart the binding comes from the row, stale once the row is not ready.
    // The row's times are its SQLite datetime texts, not the RFC 3339 times of the live binding.
    auto restarted = run({command("agent_session_binding", {{"sessionId", "s1"}})});
    auto from_row = restarted.answers.at(0).at("ok");
    EXPECT_EQ(from_row.at("boundAt").get<std::string>().size(), 19u) << from_row.dump();
    EXPECT_EQ(without_times(from_row), without_times(binding));
    execute_sql(database(), "UPDATE agent_sessions SET status = 'busy'");
    auto stale = run({command("agent_session_binding", {{"sessionId", "s1"}})});
    EXPECT_EQ(stale.answers.at(0).at("ok").at("status"), "stale");

    // Bound again and unbound: the process runs while bound (the unbinding waits until the test
    // has looked) and is gone before the program ends.
    std::set<int> while_bound;
    std::optional<std::vector<std::string>> after_unbind; // the command lines
    auto const answered = [](std::string const& out) { return read_invoke_output(out).answers.size(); };
    auto second = invoke_binding_program(
        program(), data.path(), {bind(managed_route)},
        {{[&](std::string const& out) {
              if (answered(out) < 1)
                  return false;
              while_bound = processes_under(data.path());
              return true;
          },
          {command("agent_session_unbind", {{"sessionId", "s1"}}), command("agent_session_binding", {{"sessionId", "s1"}})}}},
        ProcessOptions::Signal{SIGTERM, [&](std::string const& out) {
                                   if (answered(out) < 3)
                                       return false;
                                   after_unbind.emplace();
                                   for (int pid : processes_under(data.path()))
                                       after_unbind->push_back(proc_file(pid, "cmdline"));
                                   return true;
                               }});
    ASSERT_EQ(second.answers.size(), 3u) << second.err;
    EXPECT_FALSE(while_bound.empty()) << "the bound runtime is seen as a process of the data directory";
    ASSERT_TRUE(second.answers.at(0).contains("ok")) << second.answers.at(0).dump() << second.err;
    EXPECT_NE(second.answers[0]["ok"].at("runtimeSessionId"), binding.at("runtimeSessionId"));
    EXPECT_EQ(second.answers.at(1), json({{"ok", nullptr}}));
    // The row outlives the binding.
    EXPECT_EQ(second.answers.at(2).at("ok").at("runtimeSessionId"), second.answers[0]["ok"].at("runtimeSessionId"));
    // What remains once unbound is the spare host left for the next session, and it ends with the
    // program.
    ASSERT_TRUE(after_unbind) << "the processes were listed after the unbinding";
    for (auto const& command_line : *after_unbind)
        EXPECT_NE(command_line.find("--spare"), std::string::npos) << command_line;
    EXPECT_TRUE(processes_under(data.path()).empty());
}

// Where a session ran before, start-up leaves a spare host, and the run's first session takes it:
// its host is a spare working in the session's folder, and a new spare waits for the next one.
TEST_F(RealRuntimeSession, TheFirstSessionOfARunTakesTheSpareStartUpLeft)
{
    sign_in();
    auto first = run({bind(managed_route)});
    ASSERT_TRUE(first.answers.at(0).contains("ok")) << first.answers.at(0).dump() << first.err;

    std::optional<std::string> host; // the session host's command line
    std::set<int> waiting;
    // The binding comes once start-up has started its spare.
    auto second = invoke_binding_program(
        program(), data.path(), {},
        {{[&](std::string const&) { return !host_processes(data.path(), true).empty(); }, {bind(managed_route)}}},
        ProcessOptions::Signal{SIGTERM, [&](std::string const& out) {
                                   // The binding's answer (events may come before it).
                                   if (read_invoke_output(out).answers.empty())
                                       return false;
                                   auto const hosts = host_processes(data.path());
                                   if (hosts.size() == 1)
                                       host = proc_file(*hosts.begin(), "cmdline");
                                   waiting = host_processes(data.path(), true);
                                   return true;
                               }});
    ASSERT_EQ(second.answers.size(), 1u) << second.err;
    ASSERT_TRUE(second.answers.at(0).contains("ok")) << second.answers.at(0).dump() << second.err;
    ASSERT_TRUE(host) << "one session host";
    EXPECT_NE(host->find("--spare"), std::string::npos) << "the session's host is the spare start-up left: " << *host;
    EXPECT_EQ(waiting.size(), 1u) << "the next session's spare waits";
    EXPECT_TRUE(processes_under(data.path()).empty());
}

// Each renaming appends an entry under the last one: the tree of such a session nests far deeper
// than the runtime's frames may, and still comes whole while the runtime stays.
TEST_F(RealRuntimeSession, TheTreeOfALongSessionComesWholeAndTheRuntimeStays)
{
    sign_in();
    int const renamings = 100;
    std::vector<json> commands{bind(managed_route)};
    for (int i = 0; i < renamings; ++i)
        commands.push_back(
            command("agent_session_set_name", {{"request", {{"sessionId", "s1"}, {"name", "name " + std::to_string(i)}}}}));
    commands.push_back(command("agent_session_get_tree", {{"sessionId", "s1"}}));
    commands.push_back(command("agent_session_get_state", {{"sessionId", "s1"}}));
    auto ran = run(commands);
    ASSERT_EQ(ran.answers.size(), commands.size()) << ran.err;
    for (auto const& answer : ran.answers)
        ASSERT_TRUE(answer.contains("ok")) << answer.dump() << ran.err;

    auto const tree = ran.answers[renamings + 1].at("ok");
    ASSERT_EQ(tree.size(), 1u) << tree.dump();
    std::vector<std::string> names;
    for (auto const* node = &tree[0];; node = &node->at("children")[0]) {
        if (node->at("kind") == "session_info")
            names.push_back(node->at("preview").get<std::string>());
        if (node->at("children").empty()) {
            EXPECT_EQ(node->at("isCurrentLeaf"), true);
            break;
        }
        ASSERT_EQ(node->at("children").size(), 1u);
    }
    ASSERT_EQ(names.size(), std::size_t(renamings));
    EXPECT_EQ(names.back(), "name " + std::to_string(renamings - 1));
    EXPECT_EQ(ran.answers.back()["ok"].at("binding").at("runtimeSessionId"),
              ran.answers[0]["ok"].at("runtimeSessionId"));
    EXPECT_TRUE(processes_under(data.path()).empty());
}

// The folders a binding creates in the data directory, the runtime host's among them, are the
// owner's alone whatever the umask: they hold the agent's transcripts and the Node it runs.
TEST_F(RealRuntimeSession, BindingCreatesPrivateFoldersWhateverTheUmask)
{
    sign_in();
    mode_t const saved = ::umask(0);
    auto bound = run({bind(managed_route)});
    ::umask(saved);
    ASSERT_TRUE(bound.answers.at(0).contains("ok")) << bound.answers.at(0).dump() << bound.err;
    for (auto const* folder : {"agent-runtime", "agent-runtime/workspaces", "agent-runtime/workspaces/legacy",
                               "agent-runtime/sessions", "agent-runtime/pi-agent", "platform-node-runtime",
                               "platform-node-runtime/installations"})
        EXPECT_EQ(mode_of(data.path() / folder), 0700u) << folder;
}

TEST_F(RealRuntimeSession, ByokRouteBindsWithTheKeyOverTheControlChannelOnly)
{
    std::string const secret = "sk-e2e-binding-secret-0123456789";
    cloud.set_handler([](CloudRequest const&) {
        return json_answer(200, {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "OK"}}}}}}});
    });
    auto created = run({create_account(secret)});
    ASSERT_TRUE(created.answers.at(0).contains("ok")) << created.answers.at(0).dump();
    auto const account = created.answers[0]["ok"].at("id").get<std::string>();
    json const route{{"accessMode", "byok"}, {"providerId", "openai_compatible"}, {"accountId", account}, {"modelId", "m1"}};

    auto bound = run({command("llm_provider_account_test", {{"accountId", account}, {"modelId", "m1"}}), bind(route),
                      command("agent_session_get_state", {{"sessionId", "s1"}}),
                      command("agent_session_unbind", {{"sessionId", "s1"}})});
    ASSERT_TRUE(bound.answers.at(1).contains("ok")) << bound.answers.at(1).dump() << bound.err;
    EXPECT_EQ(bound.answers[1]["ok"].at("modelRoute"), route);
    ASSERT_TRUE(bound.answers.at(2).contains("ok")) << bound.answers.at(2).dump();
    EXPECT_EQ(bound.answers[2]["ok"].at("modelRoute"), route);
    EXPECT_EQ(bound.answers.at(3), json({{"ok", nullptr}}));
    EXPECT_TRUE(has_row("status = 'ready' AND runtime_version = '0.82.1' AND provider_id = 'openai_compatible'"));
    EXPECT_TRUE(processes_under(data.path()).empty());

    std::string written;
    for (auto const& entry : fs::recursive_directory_iterator(data.path()))
        if (entry.is_regular_file() && entry.path().filename() != "tarvex.db")
            written += read_text_file(entry.path());
    EXPECT_EQ(written.find(secret), std::string::npos) << "the key is never written to a file";
}

// Runs of the bound session on the managed route: the local cloud plays the gateway's chat stream.
class RealRuntimeRun : public RealRuntimeSession {
protected:
    RealRuntimeRun()
    {
        sign_in();
        execute_sql(database(), "UPDATE chat_sessions SET owner_user_id = 'u-1' WHERE id = 's1'");
    }
    static json run_command(std::string const& id = "1")
    {
        return command("agent_runtime_run", {{"request",
                                              {{"sessionId", "s1"},
                                               {"prompt", "hi"},
                                               {"modelRoute", managed_route},
                                               {"clientUserMessageId", "u" + id},
                                               {"clientAssistantMessageId", "a" + id}}}});
    }
    static json wait_for(std::string const& kind, int timeout_ms = 60'000)
    {
        return json{{"wait_event", "agent:event"}, {"where", {{"/event/kind", kind}}}, {"timeout_ms", timeout_ms}};
    }
    // The gateway's chat requests seen by the local cloud.
    std::vector<CloudRequest> chat_requests() const
    {
        std::vector<CloudRequest> found;
        for (auto const& request : cloud.requests())
            if (request.target.starts_with("/v1/chat/completions"))
                found.push_back(request);
        return found;
    }
    // The settled event's payload, from the answer of its wait.
    static json settled_of(json const& waited)
    {
        EXPECT_TRUE(waited.contains("waited")) << waited.dump();
        return waited.contains("waited") ? waited["waited"].at("payload") : json::object();
    }
    // The same, and where the run stood when the wait gave up: the kinds of the agent events in
    // order (a repeat counted) and the program's last log lines.
    static json settled_of(InvokeRun const& ran, std::size_t index)
    {
        auto const& waited = ran.answers.at(index);
        if (waited.contains("waited"))
            return waited["waited"].at("payload");
        std::string kinds;
        std::string last;
        int repeats = 0;
        for (auto const& line : ran.events) {
            if (line.at("event") != "agent:event")
                continue;
            auto const& event = line.at("payload").at("event");
            auto kind = event.value("kind", "?") + "/" + event.value("deltaType", event.value("sourceType", ""));
            if (kind == last) {
                ++repeats;
                continue;
            }
            if (repeats > 0)
                kinds += " x" + std::to_string(repeats + 1);
            kinds += (kinds.empty() ? "" : ", ") + kind;
            last = std::move(kind);
            repeats = 0;
        }
        if (repeats > 0)
            kinds += " x" + std::to_string(repeats + 1);
        ADD_FAILURE() << waited.dump() << "\nthe run's events: " << kinds << "\nthe program's last log lines:\n"
                      << ran.err.substr(ran.err.size() - std::min<std::size_t>(ran.err.size(), 6000));
        return json::object();
    }
};

CloudAnswer chat_stream(std::vector<BodyPiece> pieces, StreamEnding ending = StreamEnding::Finish)
{
    CloudAnswer answer;
    answer.content_type = "text/event-stream";
    answer.pieces = std::move(pieces);
    answer.ending = ending;
    return answer;
}

// A thought, "Hello world" in two deltas, the finish, the usage and the closing marker.
CloudAnswer answered_stream()
{
    return chat_stream({{reasoning_event("Thinking")},
                        {content_event("Hello ")},
                        {content_event("world")},
                        {sse_data({{"id", "c1"},
                                   {"object", "chat.completion.chunk"},
                                   {"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}})},
                        {usage_event(10, 5, 15)},
                        {sse_done()}});
}

TEST_F(RealRuntimeRun, ManagedRunStreamsSettlesAndIsKeptInHistory)
{
    cloud.set_handler([](CloudRequest const& request) {
        if (!request.target.starts_with("/v1/chat/completions"))
            return json_answer(404, json::object());
        return answered_stream();
    });
    auto ran = run({bind(managed_route), run_command(), wait_for("settled"),
                    command("chat_load_history", {{"sessionId", "s1"}, {"limit", 50}}),
                    command("agent_session_binding", {{"sessionId", "s1"}})});
    ASSERT_TRUE(ran.answers.at(0).contains("ok")) << ran.answers.at(0).dump() << ran.err;
    ASSERT_TRUE(ran.answers.at(1).contains("ok")) << ran.answers.at(1).dump() << ran.err;
    auto const execution = ran.answers[1]["ok"].at("executionId").get<std::string>();
    auto const settled = settled_of(ran.answers.at(2));

    // The gateway saw the device token and the chat session.
    auto const chats = chat_requests();
    ASSERT_EQ(chats.size(), 1u);
    auto const authorization = chats[0].header("authorization");
    EXPECT_EQ(authorization, "Bearer " + device_token);
    EXPECT_EQ(chats[0].header("x-tarvex-session-id"), "s1");

    // The events of the run in sequence order: the session start, the thinking and text deltas, then
    // the settled event with its counters.
    std::vector<json> events;
    for (auto const& line : ran.events)
        if (line.at("event") == "agent:event" && line.at("payload").at("executionId") == execution)
            events.push_back(line.at("payload"));
    ASSERT_FALSE(events.empty());
    for (std::size_t i = 1; i < events.size(); ++i)
        EXPECT_LT(events[i - 1].at("sequence"), events[i].at("sequence")) << events[i].dump();
    auto position = [&](std::string const& kind, std::string const& delta) {
        auto found = std::find_if(events.begin(), events.end(), [&](json const& e) {
            return e.at("event").at("kind") == kind && (delta.empty() || e.at("event").value("deltaType", "") == delta);
        });
        return found - events.begin();
    };
    auto const count = static_cast<std::ptrdiff_t>(events.size());
    EXPECT_LT(position("session", ""), position("thinking", "thinking_delta"));
    EXPECT_LT(position("thinking", "thinking_delta"), position("message", "text_delta"));
    EXPECT_LT(position("message", "text_delta"), count - 1);
    std::string streamed;
    for (auto const& e : events)
        if (e.at("event").at("kind") == "message" && e.at("event").value("deltaType", "") == "text_delta")
            streamed += e.at("event").at("text").get<std::string>();
    EXPECT_EQ(streamed, "Hello world");
    EXPECT_EQ(events.back(), settled);
    EXPECT_GE(settled.at("sequence").get<std::uint64_t>(), 10000u) << settled.dump();
    auto const& summary = settled.at("event").at("summary");
    EXPECT_EQ(settled.at("event").at("status"), "completed") << settled.dump();
    EXPECT_EQ(summary.at("stopReason"), "stop") << summary.dump();
    EXPECT_EQ(summary.at("usage").at("totalTokens"), 15) << summary.dump();
    EXPECT_EQ(settled.at("sequence").get<std::uint64_t>(), 10000u + summary.at("messageCount").get<std::uint64_t>());

    // History: the prompt and the answer with the run's summary.
    ASSERT_TRUE(ran.answers.at(3).contains("ok")) << ran.answers.at(3).dump();
    auto const& history = ran.answers[3]["ok"];
    auto message = [&](std::string const& id) {
        for (auto const& m : history)
            if (m.at("id") == id)
                return m;
        ADD_FAILURE() << id << " not in " << history.dump();
        return json::object();
    };
    auto const user = message("u1");
    auto const assistant = message("a1");
    EXPECT_EQ(user.value("role", ""), "user");
    EXPECT_EQ(user.value("content", ""), "hi");
    EXPECT_EQ(assistant.value("role", ""), "assistant");
    EXPECT_EQ(assistant.value("content", ""), "Hello world");
    auto const kept = assistant.value("metadata", json::object()).value("agentRunSummary", json::object());
    EXPECT_EQ(kept.value("executionId", ""), execution) << assistant.dump();
    EXPECT_EQ(kept.value("status", ""), "completed") << assistant.dump();
    EXPECT_EQ(kept.value("usage", json::object()).value("totalTokens", 0), 15) << assistant.dump();

    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM agent_runs WHERE status = 'settled' AND "
                                     "json_extract(usage_json, '$.totalTokens') = 15"),
              1);
    EXPECT_TRUE(has_row("status = 'ready'"));
    EXPECT_EQ(ran.answers.at(4).at("ok").at("status"), "ready");
    EXPECT_TRUE(processes_under(data.path()).empty()) << "standard input closed: no process of the data directory remains";
}

TEST_F(RealRuntimeRun, FailedKilledAndCancelledRunsSettle)
{
    struct Case {
        std::string name;
        CloudAnswer answer;
        bool kill_host = false; // SIGKILL the host once the first text delta arrived
        bool cancel = false;    // cancel once the first text delta arrived
        std::string status;
        std::string stored_status; // of the run's row
        std::string stop_reason;
        std::string code;       // of the run's fault, empty for none
        std::string category;   // stored with the run, empty for none
        std::string kept_text;  // the assistant message's text after the settle
    };
    auto stalled = chat_stream({{content_event("Hello ")}}, StreamEnding::Hang);
    std::vector<Case> const cases = {
        {"refused token", json_answer(401, {{"error", {{"message", "invalid token"}, {"type", "invalid_request_error"}}}}),
         false, false, "failed", "failed", "error", "TVX-LLM-2202", "authentication", ""},
        {"host killed mid-stream", stalled, true, false, "failed", "failed", "unexpected_exit", "TVX-AGENT-3103",
         "unexpected_exit", "Hello "},
        {"cancelled mid-stream", stalled, false, true, "cancelled", "aborted", "aborted", "", "cancelled", "Hello "},
    };
    int n = 0;
    for (auto const& one : cases) {
        SCOPED_TRACE(one.name);
        auto const id = std::to_string(++n);
        cloud.set_handler([answer = one.answer](CloudRequest const& request) {
            return request.target.starts_with("/v1/chat/completions") ? answer : json_answer(404, json::object());
        });
        std::vector<json> commands{bind(managed_route), run_command(id)};
        if (one.kill_host || one.cancel)
            commands.push_back(
                {{"wait_event", "agent:event"}, {"where", {{"/event/deltaType", "text_delta"}}}, {"timeout_ms", 60'000}});
        if (one.cancel)
            commands.push_back({{"cmd", "agent_runtime_cancel"}, {"args", json::object()},
                                {"args_from_waited", {{"executionId", "/executionId"}}}});
        commands.push_back(wait_for("settled"));
        // The host is killed from outside once the delta is seen; the program then ends as usual.
        std::optional<ProcessOptions::Signal> signal;
        if (one.kill_host) {
            signal = ProcessOptions::Signal{SIGTERM, [&, killed = false](std::string const& out) mutable {
                if (!killed && out.find("\"waited\"") != std::string::npos) {
                    auto hosts = host_processes(data.path());
                    EXPECT_FALSE(hosts.empty());
                    for (int pid : hosts)
                        ::kill(pid, SIGKILL);
                    killed = true;
                }
                // Ended once the second wait, the one for the settled event, answered.
                auto first = out.find("{\"waited\"");
                return first != std::string::npos && out.find("{\"waited\"", first + 1) != std::string::npos;
            }};
        }
        auto ran = invoke_binding_program(program(), data.path(), commands, {}, std::move(signal));
        ASSERT_EQ(ran.answers.size(), commands.size()) << ran.err;
        ASSERT_TRUE(ran.answers.at(1).contains("ok")) << ran.answers.at(1).dump() << ran.err;
        auto const execution = ran.answers[1]["ok"].at("executionId").get<std::string>();
        if (one.cancel) {
            EXPECT_TRUE(ran.answers.at(3).contains("ok")) << ran.answers.at(3).dump();
        }
        auto const settled = settled_of(ran.answers.back());
        EXPECT_EQ(settled.value("executionId", ""), execution);
        auto const& summary = settled.at("event").at("summary");
        EXPECT_EQ(settled.at("event").at("status"), one.status) << settled.dump();
        EXPECT_EQ(summary.at("stopReason"), one.stop_reason) << summary.dump();
        if (one.code.empty())
            EXPECT_TRUE(summary.at("fault").is_null()) << summary.dump();
        else
            EXPECT_EQ(summary.at("fault").value("code", ""), one.code) << summary.dump();
        EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM agent_runs WHERE id = '" + execution +
                                             "' AND status = '" + one.stored_status +
                                             "' AND IFNULL(error_category, '') = '" + one.category + "'"),
                  1)
            << rows_text(database(), "SELECT id, status, stop_reason, error_category FROM agent_runs WHERE id = '" +
                                         execution + "'");
        EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM chat_messages WHERE id = 'a" + id + "' AND content = '" +
                                             one.kept_text + "'"),
                  1)
            << rows_text(database(), "SELECT id, role, content FROM chat_messages WHERE id = 'a" + id + "'");
        EXPECT_TRUE(processes_under(data.path()).empty());
    }
}

// A long reply reaches the program whole, however small its pieces: every text delta reaches the
// front-end, the assistant message keeps every byte, and a reply past the channel's frame limit
// settles completed by the deltas it streamed, the host's closing frames no longer carrying its
// text. Many small deltas outrun the program's reading of them, which must not lose any.
TEST_F(RealRuntimeRun, ALongReplyKeepsEveryDeltaAndOnePastTheFrameLimitSettlesCompleted)
{
    struct Case {
        std::string name;
        std::size_t delta_bytes;
        std::size_t deltas;
    };
    std::vector<Case> const cases = {
        {"16 MiB in 64 KiB deltas", 64 << 10, 256},
        {"20 MiB in 1 KiB deltas", 1 << 10, 20 << 10},
        {"4 MiB in 1 KiB deltas", 1 << 10, 4 << 10},
    };
    int n = 0;
    for (auto const& one : cases) {
        SCOPED_TRACE(one.name);
        auto const id = std::to_string(++n);
        std::string const delta(one.delta_bytes, 'x');
        std::vector<BodyPiece> pieces;
        for (std::size_t i = 0; i < one.deltas; ++i)
            pieces.push_back({content_event(delta)});
        pieces.push_back({finish_event()});
        pieces.push_back({usage_event(10, 5, 15)});
        pieces.push_back({sse_done()});
        cloud.set_handler([answer = chat_stream(std::move(pieces))](CloudRequest const& request) {
            return request.target.starts_with("/v1/chat/completions") ? answer : json_answer(404, json::object());
        });
        auto ran = run({bind(managed_route), run_command(id), wait_for("settled")});
        ASSERT_EQ(ran.answers.size(), 3u) << ran.err;
        ASSERT_TRUE(ran.answers.at(1).contains("ok")) << ran.answers.at(1).dump() << ran.err;
        ASSERT_TRUE(ran.answers.at(2).contains("waited")) << "the run never settled: " << ran.answers.at(2).dump();
        auto const settled = settled_of(ran.answers.at(2));
        auto const total = one.deltas * delta.size();

        std::size_t streamed = 0;
        std::size_t text_deltas = 0;
        for (auto const& line : ran.events)
            if (line.at("event") == "agent:event" &&
                line.at("payload").at("event").value("deltaType", "") == "text_delta") {
                streamed += line.at("payload").at("event").at("text").get_ref<std::string const&>().size();
                ++text_deltas;
            }
        // Deltas that queued up while the program was busy reach the page together.
        EXPECT_GE(text_deltas, 1u);
        EXPECT_LE(text_deltas, one.deltas);
        EXPECT_EQ(streamed, total);
        EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM chat_messages WHERE id = 'a" + id +
                                             "' AND length(content) = " + std::to_string(total)),
                  1);
        EXPECT_EQ(settled.at("event").at("status"), "completed") << settled.dump();
        EXPECT_EQ(settled.at("event").at("summary").at("stopReason"), "stop") << settled.dump();
        EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM agent_runs WHERE assistant_message_id = 'a" + id +
                                             "' AND status = 'settled' AND error_category IS NULL"),
                  1);
        EXPECT_TRUE(processes_under(data.path()).empty());
    }
}

// The data directory moved onto a small file system of the test's own (a tmpfs in a mount
// namespace that only this test and its children see), which fill() fills to the last byte.
class FullDiskRun : public RealRuntimeRun {
protected:
    FullDiskRun()
    {
        TempDir kept;
        fs::copy(data.path(), kept.path() / "data", fs::copy_options::recursive);
        disk.emplace(data.path(), "512m");
        if (disk->mounted())
            fs::copy(kept.path() / "data", data.path(), fs::copy_options::recursive);
        mounted = disk->mounted();
        skipped = disk->skipped();
    }
    void fill() { disk->fill(); }
    void free_space() { disk->free_space(); }

    std::optional<PrivateTmpfs> disk;
    bool mounted = false;
    std::string skipped;
};

TEST_F(FullDiskRun, ARunWhoseWritesFailSettlesFailedAndTheSessionStartsAgain)
{
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
    ASSERT_TRUE(mounted);
    // 1,200 deltas; the disk fills once the first has reached the front-end.
    std::vector<BodyPiece> pieces{{content_event("word ")}, {content_event("word "), std::chrono::milliseconds(1500)}};
    for (int i = 2; i < 1200; ++i)
        pieces.push_back({content_event("word ")});
    pieces.push_back({sse_data({{"id", "c1"},
                                {"object", "chat.completion.chunk"},
                                {"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}})});
    pieces.push_back({sse_done()});
    std::atomic<bool> first_run = true;
    cloud.set_handler([&](CloudRequest const& request) {
        if (!request.target.starts_with("/v1/chat/completions"))
            return json_answer(404, json::object());
        return first_run.exchange(false) ? chat_stream(pieces) : answered_stream();
    });
    std::vector<json> const commands{
        bind(managed_route),
        run_command("1"),
        {{"wait_event", "agent:event"}, {"where", {{"/event/deltaType", "text_delta"}}}, {"timeout_ms", 60'000}},
        wait_for("settled", 30'000),
    };
    // Written once the space came back: the runtime's process ended with the run, a new one starts.
    std::vector<json> const after_the_space{bind(managed_route), run_command("2"), wait_for("settled")};
    auto const waits = [](std::string const& out) {
        int n = 0;
        for (auto at = out.find("{\"waited\""); at != std::string::npos; at = out.find("{\"waited\"", at + 1))
            ++n;
        return n;
    };
    // Standard input stays open; the program is told to end once the second run has settled.
    bool filled = false;
    ProcessOptions::Signal steps{SIGTERM, [&](std::string const& out) {
        if (waits(out) >= 1 && !filled) {
            fill();
            filled = true;
        }
        return waits(out) >= 3;
    }};
    LaterCommands freed{[&](std::string const& out) {
                            if (waits(out) < 2)
                                return false;
                            free_space();
                            return true;
                        },
                        after_the_space};
    auto ran = invoke_binding_program(program(), data.path(), commands, {freed}, steps);
    ASSERT_EQ(ran.answers.size(), commands.size() + after_the_space.size()) << ran.err;
    ASSERT_TRUE(ran.answers.at(1).contains("ok")) << ran.answers.at(1).dump() << ran.err;
    auto const execution = ran.answers[1]["ok"].at("executionId").get<std::string>();

    // The first run settles failed with the storage fault, promptly.
    auto const settled = settled_of(ran.answers.at(3));
    EXPECT_EQ(settled.value("executionId", ""), execution);
    EXPECT_EQ(settled.at("event").at("status"), "failed") << settled.dump();
    EXPECT_EQ(settled.at("event").at("summary").at("fault").value("code", ""), "TVX-STORAGE-4103") << settled.dump();

    // The session starts again, and its run settles as usual.
    ASSERT_TRUE(ran.answers.at(4).contains("ok")) << ran.answers.at(4).dump() << ran.err;
    ASSERT_TRUE(ran.answers.at(5).contains("ok")) << ran.answers.at(5).dump() << ran.err;
    auto const second = settled_of(ran.answers.at(6));
    EXPECT_EQ(second.value("executionId", ""), ran.answers[5]["ok"].at("executionId").get<std::string>());
    EXPECT_EQ(second.at("event").at("status"), "completed") << second.dump();
    std::string streamed;
    for (auto const& line : ran.events)
        if (line.at("event") == "agent:event" && line.at("payload").value("executionId", "") == second.value("executionId", "") &&
            line.at("payload").at("event").value("deltaType", "") == "text_delta")
            streamed += line.at("payload").at("event").at("text").get<std::string>();
    EXPECT_EQ(streamed, "Hello world") << ran.err;
    EXPECT_EQ(chat_requests().size(), 2u);

    // Nothing written before the disk filled is lost.
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM chat_messages WHERE id = 'u1' AND content = 'hi'"), 1);
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM agent_runs WHERE id = '" + execution + "'"), 1);
}

// A reply that calls the tool `name` with `arguments` and ends.
CloudAnswer tool_call(std::string const& name, json const& arguments)
{
    json const call{{"index", 0},
                    {"id", "call-1"},
                    {"type", "function"},
                    {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
    return chat_stream({{sse_data(delta_chunk({{"role", "assistant"}, {"tool_calls", json::array({call})}}))},
                        {sse_data({{"id", "c1"},
                                   {"object", "chat.completion.chunk"},
                                   {"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}}}})},
                        {sse_done()}});
}

// A reply that calls the agent's bash tool with `command_line` and ends.
CloudAnswer bash_tool_call(std::string const& command_line) { return tool_call("bash", {{"command", command_line}}); }

// The processes of the data directory whose command line is exactly `argv` (NUL-separated).
std::set<int> running(fs::path const& data_dir, std::string const& argv)
{
    std::set<int> found;
    for (int pid : processes_under(data_dir)) {
        if (proc_file(pid, "cmdline") == argv)
            found.insert(pid);
    }
    return found;
}

TEST_F(RealRuntimeRun, NothingTheHostsToolStartedOutlivesAKilledProgram)
{
    cloud.set_handler([](CloudRequest const& request) {
        return request.target.starts_with("/v1/chat/completions") ? bash_tool_call("sleep 304")
                                                                  : json_answer(404, json::object());
    });
    std::string const sleeper{"sleep\0" "304\0", 10};
    // The program is SIGKILLed once the tool's sleep runs: the host's parent-death signal alone
    // would leave the tool's detached shell and its sleep to init.
    ProcessOptions::Signal kill_program{SIGKILL, [&](std::string const&) { return !running(data.path(), sleeper).empty(); }};
    auto ran = invoke_binding_program(program(), data.path(), {bind(managed_route), run_command(), wait_for("settled")}, {},
                                      kill_program);
    EXPECT_EQ(ran.end_signal, SIGKILL) << ran.err;

    tarvex::testing::eventually([&] { return processes_under(data.path()).empty(); });
    auto const left = processes_under(data.path());
    EXPECT_TRUE(left.empty()) << left.size() << " processes outlived the program, " << running(data.path(), sleeper).size()
                              << " of them the tool's sleep";
    for (int pid : left)
        ::kill(pid, SIGKILL);
}

// The tool answer that ends a chat request's messages, parsed; null when the request does not
// end with one (the model has yet to call the tool).
json trailing_tool_answer(CloudRequest const& request)
{
    auto const messages = request.json().value("messages", json::array());
    if (messages.empty() || messages.back().value("role", "") != "tool")
        return nullptr;
    auto const& content = messages.back().at("content");
    std::string text;
    if (content.is_string())
        text = content.get<std::string>();
    else
        for (auto const& part : content)
            text += part.value("text", "");
    return json::parse(text, nullptr, false);
}

TEST_F(RealRuntimeRun, TheProgramsMemoryToolWritesThroughTheAgentAndReplaysItsKey)
{
    json const arguments{{"idempotencyKey", "k1"},
                         {"operations", json::array({{{"operation", "add"}, {"kind", "user"}, {"content", "mail a@b.com"}}})}};
    // The model calls the tool, then answers once the tool's result came back.
    cloud.set_handler([&arguments](CloudRequest const& request) {
        if (!request.target.starts_with("/v1/chat/completions"))
            return json_answer(404, json::object());
        return trailing_tool_answer(request).is_null() ? tool_call("memory", arguments) : answered_stream();
    });
    for (auto const* id : {"1", "2"}) {
        SCOPED_TRACE(std::string("run ") + id);
        auto ran = run({bind(managed_route), run_command(id), wait_for("settled")});
        EXPECT_EQ(settled_of(ran.answers.at(2)).at("event").at("status"), "completed") << ran.answers.at(2).dump();
    }
    auto const chats = chat_requests();
    ASSERT_EQ(chats.size(), 4u);
    auto const listed = chats[0].json().value("tools", json::array()).dump();
    EXPECT_NE(listed.find("\"memory\""), std::string::npos) << "the runtime offers the program's tool to the model";
    auto const first = trailing_tool_answer(chats[1]);
    auto const again = trailing_tool_answer(chats[3]);
    ASSERT_TRUE(first.contains("ids")) << chats[1].body;
    EXPECT_EQ(first.at("ids").size(), 1u);
    EXPECT_EQ(first.at("replayed"), false);
    EXPECT_EQ(again, json({{"ids", first["ids"]}, {"replayed", true}})) << chats[3].body;
    auto const id = first["ids"][0].get<std::string>();
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM memory_v2_entries WHERE id = '" + id +
                                         "' AND content = 'mail [邮箱已脱敏]' AND provenance = 'agent_memory_tool'"),
              1);
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM memory_v2_entries"), 1);
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM memory_v2_journey"), 1) << "the replay adds no journey row";
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM memory_v2_journey WHERE event_type = "
                                     "'agent_memory_batch_committed' AND actor = 'agent'"),
              1);
    EXPECT_TRUE(processes_under(data.path()).empty());
}

// The files below `root` whose path contains `part`.
std::vector<fs::path> files_with(fs::path const& root, std::string_view part)
{
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        if (it->is_regular_file() && it->path().string().find(part) != std::string::npos)
            found.push_back(it->path());
    return found;
}

TEST_F(RealRuntimeRun, TheAgentsSkillProposalWaitsForReviewUnderTheRunsSession)
{
    json const arguments{{"operation", "create"},
                         {"skill", "My PDF Tool"},
                         {"idempotencyKey", "k1"},
                         {"reason", "r"},
                         {"sessionId", "other"}};
    cloud.set_handler([&arguments](CloudRequest const& request) {
        if (!request.target.starts_with("/v1/chat/completions"))
            return json_answer(404, json::object());
        return trailing_tool_answer(request).is_null() ? tool_call("skill_manage", arguments) : answered_stream();
    });
    auto ran = run({bind(managed_route), run_command(), wait_for("settled")});
    EXPECT_EQ(settled_of(ran.answers.at(2)).at("event").at("status"), "completed") << ran.answers.at(2).dump();

    auto const profiles = data.path() / "memory-profiles";
    auto const candidates = files_with(profiles, "/skill-review/candidates/");
    ASSERT_EQ(candidates.size(), 1u) << "one proposal, in the profile of the run's session";
    auto const candidate = json::parse(read_text_file(candidates[0]));
    EXPECT_EQ(candidate.at("status"), "pending");
    EXPECT_EQ(candidate.at("operation"), "create");
    EXPECT_EQ(candidate.at("skillFolder"), "my-pdf-tool");
    EXPECT_EQ(candidate.at("origin"), "agent_created");
    EXPECT_EQ(candidate.at("source").at("sessionId"), "s1") << "the run's session, not the one the model named";
    ASSERT_EQ(candidate.at("changes").size(), 1u);
    EXPECT_EQ(candidate["changes"][0].at("path"), "SKILL.md");
    EXPECT_EQ(candidate["changes"][0].at("after"),
              "---\nname: My PDF Tool\ndescription: \n---\n## Instructions\n- Follow this workflow safely.\n");
    EXPECT_TRUE(files_with(profiles, "/skills/").empty()) << "nothing is installed before review";

    auto const chats = chat_requests();
    ASSERT_EQ(chats.size(), 2u);
    auto const answered = trailing_tool_answer(chats[1]);
    EXPECT_NE(answered.dump().find(candidate.at("id").get<std::string>()), std::string::npos) << chats[1].body;
    EXPECT_TRUE(processes_under(data.path()).empty());
}

// One skill never stops the others, and the list says what the run does: each form a skill
// cloned from a repository takes, beside a plain skill, leaves the bind answering and the run
// completing with the plain skill offered, and the form is in the run's prompt exactly when the
// user's list says it is offered.
TEST_F(RealRuntimeRun, ASkillFolderOfAnyFormCostsOnlyItselfAndTheListSaysWhatTheRunDoes)
{
    auto const skills = data.path() / "skills";
    std::string const form_md = "---\nname: form\ndescription: The form under test\n---\nBody";
    write_file(skills / "plain" / "SKILL.md", "---\nname: plain\ndescription: A plain one\n---\nBody");
    write_file(skills / "common" / "guide.md", "shared between the repository's skills");
    // Each form is made in a folder that holds the skill's SKILL.md.
    struct Form {
        char const* name;
        void (*make)(fs::path const& folder);
        bool offered;
    };
    Form const forms[] = {
        {"SKILL.md a link",
         [](auto const& f) {
             fs::rename(f / "SKILL.md", f.parent_path().parent_path() / "elsewhere.md");
             fs::create_symlink("../../elsewhere.md", f / "SKILL.md");
         },
         true},
        {"a shared folder linked in", [](auto const& f) { fs::create_directory_symlink("../common", f / "references"); },
         true},
        {"a FIFO", [](auto const& f) { ASSERT_EQ(::mkfifo((f / "pipe").c_str(), 0600), 0); }, true},
        {"a link back to itself", [](auto const& f) { fs::create_directory_symlink(".", f / "again"); }, false},
        {"513 files",
         [](auto const& f) {
             for (int i = 0; i < 512; ++i)
                 write_file(f / "references" / std::to_string(i), "x");
         },
         false},
        {"past 20 MiB",
         [](auto const& f) {
             write_file(f / "references" / "big", "");
             fs::resize_file(f / "references" / "big", 20 << 20);
         },
         false},
    };
    cloud.set_handler([](CloudRequest const& request) {
        if (!request.target.starts_with("/v1/chat/completions"))
            return json_answer(404, json::object());
        return answered_stream();
    });
    int round = 0;
    for (auto const& form : forms) {
        SCOPED_TRACE(form.name);
        auto const folder = skills / "form";
        fs::remove_all(folder);
        write_file(folder / "SKILL.md", form_md);
        form.make(folder);
        auto const asked_before = chat_requests().size();
        auto const id = std::to_string(++round);
        auto ran = run({command("skill_list"), bind(managed_route), run_command(id), wait_for("settled")});

        auto const listed = ran.answers.at(0).value("ok", json::array());
        auto const entry = std::find_if(listed.begin(), listed.end(), [](json const& e) { return e.at("name") == "form"; });
        ASSERT_NE(entry, listed.end()) << ran.answers.at(0).dump();
        EXPECT_EQ(entry->at("offered"), form.offered) << entry->dump();
        EXPECT_EQ(entry->at("notOfferedReason").is_string(), !form.offered) << entry->dump();

        ASSERT_TRUE(ran.answers.at(1).contains("ok")) << ran.answers.at(1).dump() << ran.err;
        ASSERT_TRUE(ran.answers.at(2).contains("ok")) << ran.answers.at(2).dump() << ran.err;
        EXPECT_EQ(settled_of(ran, 3).at("event").at("status"), "completed");
        auto const chats = chat_requests();
        ASSERT_GT(chats.size(), asked_before);
        auto const& prompt = chats[asked_before].body;
        EXPECT_NE(prompt.find("<name>plain</name>"), std::string::npos) << prompt;
        EXPECT_EQ(prompt.find("<name>form</name>") != std::string::npos, entry->at("offered").get<bool>()) << prompt;
    }
    EXPECT_TRUE(processes_under(data.path()).empty());
}

TEST_F(RealRuntimeRun, ByokRunOnAnOpenAiCompatibleAccountSettles)
{
    std::string const secret = "sk-e2e-run-secret-0123456789";
    // The account's test asks without streaming; the run streams.
    cloud.set_handler([](CloudRequest const& request) {
        if (!request.target.starts_with("/v1/chat/completions"))
            return json_answer(404, json::object());
        if (request.json().value("stream", false))
            return answered_stream();
        return json_answer(200, {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "OK"}}}}}}});
    });
    auto created = run({create_account(secret)});
    ASSERT_TRUE(created.answers.at(0).contains("ok")) << created.answers.at(0).dump();
    json const route{{"accessMode", "byok"},
                     {"providerId", "openai_compatible"},
                     {"accountId", created.answers[0]["ok"].at("id")},
                     {"modelId", "m1"}};
    auto request = run_command();
    request["args"]["request"]["modelRoute"] = route;
    // An account is bound once its test passed.
    auto ran = run({command("llm_provider_account_test", {{"accountId", route.at("accountId")}, {"modelId", "m1"}}),
                    bind(route), request, wait_for("settled")});
    ASSERT_TRUE(ran.answers.at(2).contains("ok")) << ran.answers.at(2).dump() << ran.err;
    auto const settled = settled_of(ran.answers.at(3));
    EXPECT_EQ(settled.at("event").at("status"), "completed") << settled.dump();
    auto const chats = chat_requests();
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[1].header("authorization"), "Bearer " + secret);
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM chat_messages WHERE id = 'a1' AND content = 'Hello world'"), 1);
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM agent_runs WHERE status = 'settled' AND "
                                     "json_extract(usage_json, '$.totalTokens') = 15"),
              1);
    EXPECT_TRUE(processes_under(data.path()).empty());
}


// Each run leaves frames that hold its control server, its connection and the run side's
// channels until the exit ends them; the program that ends after several runs ends with its own
// code, never by a signal, round after round.
TEST_F(RealRuntimeRun, TheExitAfterSeveralByokRunsEndsWithTheProgramsOwnCode)
{
    cloud.set_handler([](CloudRequest const& request) {
        if (!request.target.starts_with("/v1/chat/completions"))
            return json_answer(404, json::object());
        if (request.json().value("stream", false))
            return answered_stream();
        return json_answer(200, {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "OK"}}}}}}});
    });
    auto created = run({create_account("sk-e2e-exit-secret-0123456789")});
    ASSERT_TRUE(created.answers.at(0).contains("ok")) << created.answers.at(0).dump();
    json const route{{"accessMode", "byok"},
                     {"providerId", "openai_compatible"},
                     {"accountId", created.answers[0]["ok"].at("id")},
                     {"modelId", "m1"}};
    constexpr int rounds = 3;
    constexpr int runs_per_round = 6;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A program binds the session afresh.
        std::vector<json> commands{
            command("llm_provider_account_test", {{"accountId", route.at("accountId")}, {"modelId", "m1"}}), bind(route)};
        for (int index = 0; index < runs_per_round; ++index) {
            auto request = run_command(std::to_string(round) + "-" + std::to_string(index));
            request["args"]["request"]["modelRoute"] = route;
            commands.push_back(std::move(request));
            commands.push_back(wait_for("settled"));
        }
        auto ran = invoke_binding_program(program(), data.path(), commands);
        ASSERT_EQ(ran.answers.size(), commands.size()) << ran.err;
        for (auto const& answer : ran.answers)
            ASSERT_FALSE(answer.contains("err")) << answer.dump() << ran.err;
        EXPECT_EQ(ran.end_signal, 0) << ran.err;
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
    }
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM agent_runs WHERE status = 'settled'"), rounds * runs_per_round);
    EXPECT_TRUE(processes_under(data.path()).empty());
}

// The first node, depth first, for which `matches` holds; null when none does.
json find_node(json const& nodes, std::function<bool(json const&)> const& matches)
{
    for (auto const& node : nodes) {
        if (matches(node))
            return node;
        auto found = find_node(node.at("children"), matches);
        if (!found.is_null())
            return found;
    }
    return nullptr;
}

TEST_F(RealRuntimeRun, TreeEntriesNameFollowUpForkAndModelsOfTheRuntimeSession)
{
    cloud.set_handler([](CloudRequest const& request) {
        if (!request.target.starts_with("/v1/chat/completions"))
            return json_answer(404, json::object());
        if (request.json().value("stream", false))
            return answered_stream();
        return json_answer(200, {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "OK"}}}}}}});
    });
    auto created = run({create_account("sk-e2e-session-commands-0123456789")});
    ASSERT_TRUE(created.answers.at(0).contains("ok")) << created.answers.at(0).dump();
    auto const account = created.answers[0]["ok"].at("id");
    json const session{{"sessionId", "s1"}};
    json const follow_up{{"cmd", "agent_runtime_follow_up"},
                         {"args", {{"request", {{"executionId", nullptr}, {"message", "more"}}}}},
                         {"args_from_waited", {{"/request/executionId", "/executionId"}}}};
    auto ran = run({command("llm_provider_account_test", {{"accountId", account}, {"modelId", "m1"}}),
                    bind(managed_route), run_command(), wait_for("settled"),
                    command("agent_session_get_tree", session), command("agent_session_get_entries", session),
                    command("agent_session_set_name", {{"request", {{"sessionId", "s1"}, {"name", "E2E run"}}}}),
                    follow_up, wait_for("settled"), command("agent_provider_list"),
                    command("agent_provider_get_available_models", {{"providerId", "tarvex"}})});
    for (std::size_t i = 1; i < ran.answers.size(); ++i)
        ASSERT_FALSE(ran.answers[i].contains("err")) << i << " " << ran.answers[i].dump() << ran.err;
    auto const execution = ran.answers[2]["ok"].at("executionId").get<std::string>();

    // The tree marks the answer as the current leaf; the entries list the prompt and the answer.
    auto const tree = ran.answers[4].at("ok");
    auto const leaf = find_node(tree, [](json const& node) { return node.at("isCurrentLeaf") == true; });
    ASSERT_FALSE(leaf.is_null()) << tree.dump();
    EXPECT_EQ(leaf.at("kind"), "message");
    EXPECT_EQ(leaf.at("preview"), "Hello world") << leaf.dump();
    auto const entries = ran.answers[5].at("ok");
    json user_entry;
    bool answered = false;
    for (auto const& entry : entries) {
        if (entry.at("role") == "user" && entry.at("preview") == "hi")
            user_entry = entry;
        answered = answered || (entry.at("role") == "assistant" && entry.at("preview") == "Hello world");
    }
    ASSERT_TRUE(user_entry.is_object()) << entries.dump();
    EXPECT_TRUE(answered) << entries.dump();
    EXPECT_FALSE(find_node(tree, [&](json const& node) { return node.at("entryId") == user_entry.at("entryId"); })
                     .is_null());
    EXPECT_EQ(ran.answers[6]["ok"].at("name"), "E2E run");

    // The follow-up reopened the completed run, which settled again with a second answer.
    EXPECT_EQ(ran.answers[7], json({{"ok", nullptr}}));
    auto const again = settled_of(ran.answers[8]);
    EXPECT_EQ(again.value("executionId", ""), execution);
    EXPECT_EQ(again.at("event").at("status"), "completed") << again.dump();
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM chat_messages WHERE session_id = 's1' AND "
                                     "json_extract(metadata, '$.agentExecutionId') = '" + execution + "'"),
              4);
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM chat_messages WHERE role = 'assistant' AND "
                                     "content = 'Hello world'"),
              2);
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM chat_messages WHERE role = 'user' AND content = 'more'"), 1);
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM chat_sessions WHERE id = 's1' AND message_count = 4"), 1);
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM agent_runs WHERE id = '" + execution + "' AND status = 'settled'"),
              1);
    EXPECT_TRUE(has_row("status = 'ready'"));

    // One verified account makes its kind available; the runtime answers the managed model.
    auto const providers = ran.answers[9].at("ok");
    for (auto const& provider : providers)
        EXPECT_EQ(provider.at("available"), provider.at("providerId") == "tarvex" ||
                                               provider.at("providerId") == "openai_compatible")
            << provider.dump();
    auto const models = ran.answers[10].at("ok");
    EXPECT_NE(std::find(models.begin(), models.end(), json("deepseek-v4-flash")), models.end()) << models.dump();

    // After a restart resumed the session: a clone, a fork at the prompt and a new session each
    // move it onto another runtime session, and every copy names the last one.
    auto const renewed = bind(managed_route).at("args");
    auto moved = run({bind(managed_route), command("agent_session_clone", {{"request", session}}),
                      command("agent_session_fork",
                              {{"request", {{"sessionId", "s1"}, {"entryId", user_entry.at("entryId")}}}}),
                      command("agent_session_new", renewed), command("agent_session_get_state", session),
                      command("agent_session_binding", session)});
    for (auto const& answer : moved.answers)
        ASSERT_TRUE(answer.contains("ok")) << answer.dump() << moved.err;
    std::set<std::string> sessions;
    for (std::size_t i = 0; i < 4; ++i)
        sessions.insert(moved.answers[i]["ok"].at("runtimeSessionId").get<std::string>());
    EXPECT_EQ(sessions.size(), 4u) << "each command moved to a session of its own";
    auto const last = moved.answers[3]["ok"].at("runtimeSessionId").get<std::string>();
    EXPECT_EQ(moved.answers[4]["ok"].at("binding").at("runtimeSessionId"), last);
    EXPECT_EQ(moved.answers[5]["ok"].at("runtimeSessionId"), last);
    EXPECT_TRUE(has_row("runtime_session_id = '" + last + "'"));
    EXPECT_TRUE(processes_under(data.path()).empty());
}

} // namespace
} // namespace tarvex::testing

namespace tarvex::testing {
namespace {

// A legacy chat session (messages, no agent session) becomes a runtime session at preparation:
// binding it resumes the migrated file, and a new run continues the conversation.
TEST_F(RealRuntimeRun, PreparationMigratesALegacySessionThatTheRuntimeThenContinues)
{
    execute_sql(database(), "INSERT INTO chat_messages (id, session_id, role, content, created_at) VALUES "
                            "('old-u', 's1', 'user', 'What is the capital of France?', datetime('now', '-60 seconds')), "
                            "('old-a', 's1', 'assistant', 'Paris.', datetime('now', '-59 seconds'))");
    cloud.set_handler([](CloudRequest const& request) {
        if (!request.target.starts_with("/v1/chat/completions"))
            return json_answer(404, json::object());
        return answered_stream();
    });
    auto ran = run({command("agent_runtime_state"), command("agent_runtime_prepare"), command("agent_runtime_state"),
                    bind(managed_route), command("agent_session_get_state", {{"sessionId", "s1"}}), run_command(),
                    wait_for("settled")});
    EXPECT_EQ(ran.answers.at(0).at("ok").at("phase"), "preparing");
    ASSERT_TRUE(ran.answers.at(1).contains("ok")) << ran.answers.at(1).dump() << ran.err;
    EXPECT_EQ(ran.answers[1]["ok"].at("phase"), "ready");
    EXPECT_EQ(ran.answers.at(2).at("ok").at("phase"), "ready");
    std::vector<std::string> readiness;
    for (auto const& line : ran.events)
        if (line.at("event") == "agent:runtime-readiness")
            readiness.push_back(line.at("payload").at("phase").get<std::string>());
    EXPECT_EQ(readiness, (std::vector<std::string>{"preparing", "ready"}));

    // The migrated row and the links of both messages.
    EXPECT_TRUE(has_row("migration_status = 'migrated' AND id LIKE 'agent-migrated-%'"));
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM chat_messages WHERE id IN ('old-u', 'old-a') AND "
                                     "agent_entry_id IS NOT NULL AND agent_session_id LIKE 'agent-migrated-%'"),
              2);

    // The binding resumed the migrated file: the runtime's leaf descends from the old answer's entry.
    ASSERT_TRUE(ran.answers.at(3).contains("ok")) << ran.answers.at(3).dump() << ran.err;
    ASSERT_TRUE(ran.answers.at(4).contains("ok")) << ran.answers.at(4).dump();
    auto const leaf = ran.answers[4]["ok"].at("currentLeafEntryId");
    ASSERT_TRUE(leaf.is_string()) << ran.answers[4].dump();
    std::vector<fs::path> files;
    for (auto const& entry : fs::directory_iterator(data.path() / "agent-runtime" / "sessions" / "migrated"))
        files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(has_row("runtime_session_path = '" + files[0].string() + "'"));
    std::map<std::string, std::string> parents;
    std::string answer_entry;
    std::istringstream lines(read_text_file(files[0]));
    for (std::string line; std::getline(lines, line);) {
        auto entry = json::parse(line);
        if (entry.at("type") == "session")
            continue;
        parents[entry.at("id")] = entry.at("parentId").is_string() ? entry.at("parentId").get<std::string>() : "";
        if (entry.at("type") == "message" && entry.at("message").at("role") == "assistant" &&
            entry.at("message").dump().find("\"Paris.\"") != std::string::npos)
            answer_entry = entry.at("id");
    }
    std::vector<std::string> chain;
    for (std::string at = leaf.get<std::string>(); !at.empty() && chain.size() < 100; at = parents[at])
        chain.push_back(at);
    EXPECT_NE(std::find(chain.begin(), chain.end(), answer_entry), chain.end()) << leaf;
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM chat_messages WHERE id = 'old-a' AND agent_entry_id = '" +
                                         answer_entry + "'"),
              1);

    // The new run sent the old conversation to the gateway before the new prompt.
    ASSERT_TRUE(ran.answers.at(5).contains("ok")) << ran.answers.at(5).dump();
    ASSERT_TRUE(ran.answers.at(6).contains("waited")) << ran.answers.at(6).dump();
    std::vector<CloudRequest> chats;
    for (auto const& request : cloud.requests())
        if (request.target.starts_with("/v1/chat/completions"))
            chats.push_back(request);
    ASSERT_EQ(chats.size(), 1u);
    auto const body = chats[0].body;
    auto const question = body.find("What is the capital of France?");
    auto const old_answer = body.find("Paris.");
    auto const prompt = body.rfind("\"hi\"");
    ASSERT_NE(question, std::string::npos) << body;
    ASSERT_NE(old_answer, std::string::npos) << body;
    EXPECT_LT(question, old_answer);
    EXPECT_LT(old_answer, prompt);
    EXPECT_TRUE(processes_under(data.path()).empty());
}

// A workflow run on a folder with the real host on the managed route: the folder becomes the
// user's project, the run's prompt opens the session's history, and a second run reuses the
// project and the session.
TEST_F(RealRuntimeRun, WorkflowRunOnAFolderSettlesInItsOwnSession)
{
    cloud.set_handler([](CloudRequest const& request) {
        if (!request.target.starts_with("/v1/chat/completions"))
            return json_answer(404, json::object());
        return answered_stream();
    });
    TempDir folder_dir;
    auto const folder = fs::canonical(folder_dir.path()) / "F";
    fs::create_directories(folder);
    auto created = run({command("llm_default_route_set", {{"route", managed_route}}),
                        command("workflow_create_template", {{"name", "W"}})});
    ASSERT_TRUE(created.answers.at(1).contains("ok")) << created.answers.at(1).dump() << created.err;
    auto const id = created.answers[1]["ok"].get<std::string>();
    auto first = run({command("workflow_save_draft", {{"workflowId", id}, {"draftDocument", {{"name", "W2"}}}}),
                      command("workflow_run_on_files", {{"workflowId", id}, {"folderPath", folder.string()}}),
                      wait_for("settled")});
    ASSERT_TRUE(first.answers.at(1).contains("ok")) << first.answers.at(1).dump() << first.err;
    auto const result = first.answers[1]["ok"];
    EXPECT_EQ(result.at("workflowId"), id);
    EXPECT_EQ(result.at("projectName"), "F");
    EXPECT_EQ(result.at("projectPath"), folder.string());
    auto const session = result.at("sessionId").get<std::string>();

    auto second = run({command("chat_load_history", {{"sessionId", session}, {"limit", 50}}),
                       command("workflow_run_on_files", {{"workflowId", id}, {"folderPath", folder.string()}}),
                       wait_for("settled")});
    auto const history = second.answers.at(0).dump();
    EXPECT_NE(history.find("请在当前项目目录的真实文件上执行工作流「W2」。\\n"), std::string::npos) << history;
    ASSERT_TRUE(second.answers.at(1).contains("ok")) << second.answers.at(1).dump() << second.err;
    EXPECT_EQ(second.answers[1]["ok"].at("projectId"), result.at("projectId"));
    EXPECT_EQ(second.answers[1]["ok"].at("sessionId"), session);
    EXPECT_NE(second.answers[1]["ok"].at("executionId"), result.at("executionId"));
}

// The text of the tool answer that ends a chat request's messages, as the model reads it; empty
// when the request does not end with one.
std::string trailing_tool_text(CloudRequest const& request)
{
    auto const messages = request.json().value("messages", json::array());
    if (messages.empty() || messages.back().value("role", "") != "tool")
        return "";
    auto const& content = messages.back().at("content");
    if (content.is_string())
        return content.get<std::string>();
    std::string text;
    for (auto const& part : content)
        text += part.value("text", "");
    return text;
}

// The name the model is offered for the tool whose name holds `part`; empty when none is.
std::string offered_tool(CloudRequest const& request, std::string const& part)
{
    for (auto const& tool : request.json().value("tools", json::array())) {
        auto name = tool.value("function", json::object()).value("name", "");
        if (name.find(part) != std::string::npos)
            return name;
    }
    return "";
}

TEST_F(RealRuntimeRun, AWorkbookTooLongForOneReplyReachesTheModelAsItsFirstRowsWithANote)
{
    // 12,000 rows of a workbook as the doc-ai pack reads them: far more than one control reply holds.
    auto rows = json::array();
    for (int row = 0; row < 12'000; ++row)
        rows.push_back({"row " + std::to_string(row), "say \"hi\" to \"them\"", "中文单元格", row, "a\tb",
                        "C:\\path\\to\\file", "end of row " + std::to_string(row), row * 2,
                        "Quarterly total for region " + std::to_string(row % 40), "status \"open\"", row * 3.5});
    json const workbook{{"sheets", {{{"name", "Sheet1"}, {"rows", rows}}}}};
    lay_out_fake_doc_ai(data.path());
    plan_fake_doc_ai(data.path(), "doc-ai", {{"xlsx-read", {{"stdout", workbook.dump()}}}});
    TempDir folder_dir;
    auto const folder = fs::canonical(folder_dir.path());
    write_file(folder / "book.xlsx", "workbook");

    cloud.set_handler([&](CloudRequest const& request) {
        if (!request.target.starts_with("/v1/chat/completions"))
            return json_answer(404, json::object());
        if (!trailing_tool_text(request).empty())
            return answered_stream();
        auto const name = offered_tool(request, "_xlsx_read_");
        return name.empty() ? answered_stream() : tool_call(name, {{"path", (folder / "book.xlsx").string()}});
    });
    auto ran = run({command("project_context_add_project", {{"path", folder.string()}}), bind(managed_route),
                    run_command(), wait_for("settled")});
    auto const settled = settled_of(ran, 3);
    EXPECT_EQ(settled.value("event", json::object()).value("status", ""), "completed") << settled.dump();

    auto const chats = chat_requests();
    ASSERT_FALSE(chats.empty()) << ran.err;
    std::string offered;
    for (auto const& tool : chats[0].json().value("tools", json::array()))
        offered += tool.value("function", json::object()).value("name", "") + " ";
    ASSERT_FALSE(offered_tool(chats[0], "_xlsx_read_").empty()) << offered;
    ASSERT_EQ(chats.size(), 2u) << "the model calls the tool, then answers";
    auto const text = trailing_tool_text(chats[1]);
    EXPECT_TRUE(text.starts_with(R"({"sheets":[{"name":"Sheet1","rows":[["row 0","say \"hi\" to \"them\"","中文单元格",0,)"))
        << text.substr(0, 300);
    EXPECT_NE(text.find(R"(["row 1000",)"), std::string::npos) << "the first rows arrive whole";
    auto const note = text.rfind("[truncated: the first ");
    ASSERT_NE(note, std::string::npos) << text.substr(text.size() - std::min<std::size_t>(text.size(), 300));
    EXPECT_NE(text.find(" of " + std::to_string(workbook.dump().size()) + " bytes are shown", note), std::string::npos)
        << text.substr(note);
    EXPECT_TRUE(workbook.dump().starts_with(text.substr(0, text.rfind('\n', note))));
    EXPECT_TRUE(processes_under(data.path()).empty());
}

} // namespace
} // namespace tarvex::testing
