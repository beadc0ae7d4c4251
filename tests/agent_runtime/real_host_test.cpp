// The real runtime host with the bundled coding-agent package, on the managed Node.

#include "agent_runtime/supervisor_fixture.hpp"

#include "agent_runtime/binding_skills.hpp"
#include "agent_runtime/run_context.hpp"
#include "agent_runtime/run_emit.hpp"
#include "agent_runtime/run_liveness.hpp"
#include "agent_runtime/run_projection.hpp"
#include "agent_runtime/run_settlement.hpp"
#include "agent_runtime/run_side.hpp"
#include "agent_runtime/session_entries.hpp"
#include "storage/storage.hpp"
#include "platform/child_process.hpp"
#include "platform/dialogs.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/headless_window.hpp"
#include "platform_node_runtime/preparation.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/openai_sse.hpp"
#include "support/processes.hpp"
#include "support/capture_bounds.hpp"
#include "support/time_net.hpp"

#include <fstream>
#include <mutex>

namespace tarvex::agent_runtime {
namespace {

using namespace test;

fs::path const bundle_dir = TARVEX_TEST_AGENT_RUNTIME_DIR;

class RealHost : public SupervisorTest {
protected:
    // The Node runtime comes the way the program gets it: verified, extracted and self-checked.
    SidecarLaunchConfig real_host_config()
    {
        auto app = std::make_shared<shell::AppHandle>(shell::AppServices{
            .runtime = &runtime_,
            .windows = std::make_shared<shell::HeadlessWindowHost>(),
            .dialogs = std::make_shared<platform::HeadlessDialogs>(),
            .resource_dir = TARVEX_TEST_APP_DIR,
        });
        auto node = run(platform_node_runtime::install_platform_node_runtime(*app, dir_ / "app-data"));
        EXPECT_TRUE(node) << node.error().message;
        auto launch_config = config(60'000);
        if (node)
            launch_config.node_path = node->node_executable;
        launch_config.host_script_path = bundle_dir / "host.mjs";
        // As the program launches it: under the keeper shipped beside it.
        launch_config.keeper_path = fs::path(TARVEX_TEST_APP_DIR) / child::keeper_program_name;
        launch_config.cache_dir = dir_ / "cache";
        return launch_config;
    }
};

TEST_F(RealHost, ProvesReadinessWithASessionFileUnderTheDataDirectory)
{
    auto ready = launch(key(), real_host_config());
    ASSERT_TRUE(ready) << ready.error().message() << "\n" << entry(key())->diagnostics.contents();
    EXPECT_FALSE(ready->runtime_session_id.empty());
    EXPECT_EQ(ready->state, RuntimeSessionState::Idle);
    EXPECT_TRUE(ready->session_file.starts_with((dir_ / "data").string() + "/")) << ready->session_file;
    EXPECT_TRUE(ready->session_file.ends_with(ready->runtime_session_id + ".jsonl")) << ready->session_file;
    EXPECT_FALSE(fs::exists(cwd() / ".pi")) << "nothing of the agent's own goes into the working directory";
    // The code Node compiled for the host is kept in the program's cache (written a while after
    // readiness), and only there.
    auto const compiled = dir_ / "cache" / "node-compile-cache";
    EXPECT_TRUE(tarvex::testing::eventually([&] { return fs::is_directory(compiled) && !fs::is_empty(compiled); }))
        << compiled;
    EXPECT_FALSE(fs::exists(dir_ / "data" / "compile-cache"));

    auto state = run(send_runtime_rpc(*supervisor_, key(), {RuntimeRpcCommandKind::GetState, "state-1", {}}, 20s, std::nullopt));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->at("data").at("sessionId"), ready->runtime_session_id);
    EXPECT_TRUE(run(stop_runtime_process(*supervisor_, key())));
}

TEST_F(RealHost, AnnouncesEveryEntryItsSessionAppends)
{
    ASSERT_TRUE(launch(key(), real_host_config()));
    auto events = subscribe_runtime_events(*supervisor_, key());
    ASSERT_TRUE(events);

    auto named = run(call_official_command(*supervisor_, key(), std::nullopt, "set_session_name", {{"name", "Plans"}}));
    ASSERT_TRUE(named) << named.error().message();
    ASSERT_TRUE(check_official_rpc_response(*named));
    std::optional<json> announced;
    while (!announced) {
        auto next = run(events->receive());
        ASSERT_TRUE(next);
        if (next->event_type == "entry_appended")
            announced = next->payload;
    }
    EXPECT_EQ(announced->at("entry").at("type"), "session_info");
    EXPECT_EQ(announced->at("entry").at("name"), "Plans");
    EXPECT_TRUE(announced->at("entry").at("id").is_string());
    EXPECT_TRUE(run(stop_runtime_process(*supervisor_, key())));
}

// Each launch leaves a spare host that loads the coding agent ahead of time; the next launch makes
// it its own host with that session's settings (its folder, its session file to resume). A launch
// the spare was not started for starts its own host, and the spare goes; so does it at shutdown.
TEST_F(RealHost, ALaunchTakesTheSpareTheLaunchBeforeLeft)
{
    auto spare_config = [&] {
        auto launch_config = real_host_config();
        launch_config.keep_spare_host = true;
        return launch_config;
    };
    auto first = launch(key(), spare_config());
    ASSERT_TRUE(first) << first.error().message();
    auto const spare = supervisor_->spare_pid();
    ASSERT_TRUE(spare) << "a ready launch leaves a spare";
    EXPECT_NE(*spare, pid(key()));
    ASSERT_TRUE(run(stop_runtime_process(*supervisor_, key())));

    fs::create_directories(cwd("chat-2"));
    auto resuming = spare_config();
    resuming.session_path = first->session_file;
    auto second = launch(key("chat-2"), resuming);
    ASSERT_TRUE(second) << second.error().message() << "\n" << entry(key("chat-2"))->diagnostics.contents();
    EXPECT_EQ(pid(key("chat-2")), *spare);
    EXPECT_EQ(second->session_file, first->session_file) << "the handed session file is the session's";
    EXPECT_EQ(tarvex::testing::process_cwd(*spare), cwd("chat-2"));
    auto state = run(call_official_command(*supervisor_, key("chat-2"), std::nullopt, "get_state", json::object()));
    ASSERT_TRUE(state && check_official_rpc_response(*state)) << "the spare's RPC mode reads what follows the handover";
    auto const next_spare = supervisor_->spare_pid();
    ASSERT_TRUE(next_spare);
    EXPECT_NE(*next_spare, *spare);

    fs::create_directories(cwd("chat-3"));
    auto elsewhere = spare_config();
    elsewhere.data_dir = dir_ / "other-data";
    fs::create_directories(elsewhere.data_dir);
    auto third = launch(key("chat-3"), elsewhere);
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_NE(pid(key("chat-3")), *next_spare);
    auto gone = [](int process) {
        return tarvex::testing::eventually([&] { return !tarvex::testing::process_alive(process); });
    };
    EXPECT_TRUE(gone(*next_spare)) << "a spare started for another data folder is ended";

    auto const last_spare = supervisor_->spare_pid();
    ASSERT_TRUE(last_spare);
    ASSERT_TRUE(run(shutdown_runtime_processes(*supervisor_, 1s)));
    EXPECT_FALSE(supervisor_->spare_pid());
    EXPECT_TRUE(gone(*last_spare));
}

// Every renaming appends an entry under the last, so the session is one long chain, far deeper
// nested than the frame reader accepts; the tree still arrives and the runtime lives on.
TEST_F(RealHost, AnswersTheTreeOfALongSessionAndStays)
{
    ASSERT_TRUE(launch(key(), real_host_config()));
    auto const first_pid = pid(key());
    int const length = 100;
    for (int i = 0; i < length; ++i) {
        auto named = run(call_official_command(*supervisor_, key(), std::nullopt, "set_session_name",
                                               {{"name", "name " + std::to_string(i)}}));
        ASSERT_TRUE(named && check_official_rpc_response(*named)) << i;
    }
    auto answered = run(call_official_command(*supervisor_, key(), std::nullopt, "get_tree", json::object()));
    ASSERT_TRUE(answered) << answered.error().message();
    ASSERT_TRUE(check_official_rpc_response(*answered));
    auto tree = session_tree_of_reply(*answered);
    ASSERT_TRUE(tree) << tree.error().message();
    ASSERT_EQ(tree->size(), 1U);
    std::vector<std::string> names;
    for (auto const* at = &tree->front();; at = &at->children.front()) {
        if (at->kind == "session_info")
            names.push_back(at->preview.value_or(""));
        if (at->children.empty()) {
            EXPECT_TRUE(at->is_current_leaf);
            break;
        }
        ASSERT_EQ(at->children.size(), 1U);
    }
    ASSERT_EQ(names.size(), std::size_t(length));
    EXPECT_EQ(names.front(), "name 0");
    EXPECT_EQ(names.back(), "name " + std::to_string(length - 1));

    auto state = run(call_official_command(*supervisor_, key(), std::nullopt, "get_state", json::object()));
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(pid(key()), first_pid);
    EXPECT_TRUE(run(stop_runtime_process(*supervisor_, key())));
}

// A provider that stops sending, before its first byte or after a delta, ends the prompt as a
// time-out once the stall limit passed; before, the run waited for the program's run deadline.
TEST_F(RealHost, ProviderThatFallsSilentEndsThePromptAsATimeOut)
{
    namespace fake = tarvex::testing;
    using fake::BodyPiece;
    struct Case {
        char const* name;
        std::vector<BodyPiece> pieces;
    };
    Case const cases[] = {
        {"head then nothing", {BodyPiece{""}}},
        {"a delta then nothing", {BodyPiece{fake::content_event("Hello ")}}},
    };
    // One attempt per prompt: the agent's own retries of a time-out would only repeat the wait.
    fs::create_directories(dir_ / "data" / "pi-agent");
    std::ofstream(dir_ / "data" / "pi-agent" / "settings.json") << R"({"retry":{"enabled":false}})";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeCloud provider([&c](fake::CloudRequest const&) {
            fake::CloudAnswer answer;
            answer.content_type = "text/event-stream";
            answer.pieces = c.pieces;
            answer.ending = fake::StreamEnding::Hang;
            return answer;
        });
        auto launch_config = real_host_config();
        launch_config.provider_stall_limit = 500ms;
        launch_config.provider_configs.emplace(
            "local", json{{"baseUrl", provider.base() + "/v1"},
                          {"apiKey", "sk-local"},
                          {"models", json::array({{{"id", "m1"}, {"name", "m1"}, {"reasoning", false},
                                                   {"input", json::array({"text"})}, {"contextWindow", 32000},
                                                   {"maxTokens", 1000}}})}});
        ASSERT_TRUE(launch(key(), launch_config));
        auto events = subscribe_runtime_events(*supervisor_, key());
        ASSERT_TRUE(events);
        auto chosen = run(call_official_command(*supervisor_, key(), std::nullopt, "set_model",
                                                {{"provider", "local"}, {"modelId", "m1"}}));
        ASSERT_TRUE(chosen && check_official_rpc_response(*chosen)) << (chosen ? chosen->dump() : chosen.error().message());
        auto const started = std::chrono::steady_clock::now();
        auto prompted = run(call_official_command(*supervisor_, key(), std::nullopt, "prompt", {{"message", "hi"}}));
        ASSERT_TRUE(prompted && check_official_rpc_response(*prompted));
        std::optional<json> ended;
        while (!ended) {
            auto next = run(events->receive());
            ASSERT_TRUE(next);
            if (next->event_type == "agent_end")
                ended = next->payload;
        }
        auto const waited = std::chrono::steady_clock::now() - started;
        auto const& answer = ended->at("messages").back();
        EXPECT_EQ(answer.value("stopReason", ""), "error") << answer.dump();
        EXPECT_NE(answer.value("errorMessage", "").find("timed out"), std::string::npos) << answer.dump();
        EXPECT_LT(waited, tarvex::test::time_net(20s));
        EXPECT_FALSE(provider.requests().empty());
        EXPECT_TRUE(run(stop_runtime_process(*supervisor_, key())));
    }
}

// A long reply from a local provider through the real host into the program's run side: the
// output reader, the run projection and the store, with what reaches the page counted. Delta i is
// i in eight digits and letters up to 1 KiB, so every byte's place can be checked.
class RealHostReply : public RealHost {
protected:
    static constexpr std::size_t delta_bytes = 1024;

    static std::string delta_text(std::size_t index)
    {
        auto number = std::to_string(index);
        return std::string(8 - number.size(), '0') + number + std::string(delta_bytes - 8, char('a' + index % 26));
    }
    static std::string reply_text(std::size_t deltas)
    {
        std::string text;
        for (std::size_t i = 0; i < deltas; ++i)
            text += delta_text(i);
        return text;
    }

    void SetUp() override
    {
        RealHost::SetUp();
        auto opened = storage::StorageEngine::open_in_directory(runtime_, dir_ / "store");
        ASSERT_TRUE(opened) << opened.error().message();
        engine_ = std::move(*opened);
        for (auto const* statement :
             {"INSERT INTO chat_sessions (id, adapter_kind) VALUES ('chat-1', 'agent_runtime')",
              "INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, "
              "working_directory, provider_id, resource_snapshot_hash) VALUES ('agent', 'chat-1', 'rs', '/rs', '/w', "
              "'local', 'h')",
              "INSERT INTO agent_runs (id, agent_session_id, provider_id, model_id, status, resource_snapshot_hash) "
              "VALUES ('run', 'agent', 'local', 'm1', 'running', 'h')",
              "INSERT INTO chat_messages (id, session_id, role, content) VALUES ('a1', 'chat-1', 'assistant', '')"})
            ASSERT_TRUE(run(engine_->writer().exec_raw_with_params(statement, {})));
        side_ = std::make_shared<RunSide>(runtime_, [this](std::string_view event, json const& payload) {
            if (event == frame_truncated_event_name)
                ++cut_frames_;
            if (event != agent_event_name)
                return;
            auto const& projected = payload.at("event");
            if (projected.value("deltaType", "") != "text_delta")
                return;
            auto const before = page_bytes_.fetch_add(projected.at("text").get_ref<std::string const&>().size());
            // The user's Stop, once the page shows that much: sent from the page's own thread, so
            // it goes when the text is there. The host's answer is what the rows check, so the
            // wait for it is a net far above the program's own budget: a busy machine may take
            // more than that to schedule the host, and the tree's end would then answer.
            if (stop_at_ && before < *stop_at_ && page_bytes_.load() >= *stop_at_) {
                stop_ = boost::asio::co_spawn(runtime_.io(),
                                              request_runtime_abort(*supervisor_, key(), "abort-1",
                                                                    tarvex::test::time_net(6 * abort_budget)),
                                              boost::asio::use_future);
                stop_sent_ = true;
            }
        });
        context_.emplace(RunContext{runtime_, side_->runs, side_->pending_ui, side_->events, engine_->writer(), side_});
        ActiveRun record;
        record.summary.execution_id = "run";
        record.summary.session_id = "chat-1";
        record.summary.status = "running";
        record.process_key = key();
        record.agent_session_id = "agent";
        record.assistant_message_id = "a1";
        record.liveness = new_active_run_state("t0");
        record.started = RunClock::now();
        record.deadline = record.started + run_time_limit;
        run(side_->runs.put(std::move(record)));
    }
    void TearDown() override
    {
        RealHost::TearDown();
        if (consumed_.valid())
            consumed_.wait();
    }

    // Launches the real host on a provider that streams `deltas` text deltas, then a stop, with
    // the run projection consuming its events, and prompts it under the run.
    void stream_reply(std::size_t deltas)
    {
        namespace fake = tarvex::testing;
        std::vector<fake::BodyPiece> pieces;
        std::string batch;
        for (std::size_t i = 0; i < deltas; ++i) {
            batch += fake::content_event(delta_text(i));
            if (batch.size() >= 64 << 10) {
                pieces.push_back({std::move(batch)});
                batch.clear();
            }
        }
        pieces.push_back({batch + fake::finish_event() + fake::sse_done()});
        provider_.emplace([this, pieces = std::move(pieces)](fake::CloudRequest const& request) {
            {
                std::lock_guard const held(requests_lock_);
                request_bodies_.push_back(request.body);
            }
            fake::CloudAnswer answer;
            answer.content_type = "text/event-stream";
            answer.pieces = pieces;
            return answer;
        });
        auto launch_config = real_host_config();
        launch_config.extension_paths = extension_paths_;
        launch_config.skill_paths = skill_paths_;
        std::optional<int> spare;
        if (through_a_spare_) {
            // A session before leaves the spare host this launch takes, its settings in one line.
            fs::create_directories(cwd("chat-0"));
            auto before = real_host_config();
            before.keep_spare_host = true;
            auto warmed = launch(key("chat-0"), before);
            ASSERT_TRUE(warmed) << warmed.error().message();
            spare = supervisor_->spare_pid();
            ASSERT_TRUE(spare) << "a ready launch leaves a spare";
            launch_config.keep_spare_host = true;
        }
        launch_config.provider_configs.emplace(
            "local", json{{"baseUrl", provider_->base() + "/v1"},
                          {"apiKey", "sk-local"},
                          {"models", json::array({{{"id", "m1"}, {"name", "m1"}, {"reasoning", false},
                                                   {"input", json::array({"text"})}, {"contextWindow", 32000},
                                                   {"maxTokens", 1000}}})}});
        auto launched = launch(key(), launch_config);
        ASSERT_TRUE(launched) << launched.error().message();
        if (spare) {
            EXPECT_EQ(pid(key()), *spare) << "the launch took the spare";
        }
        auto chosen = run(call_official_command(*supervisor_, key(), std::nullopt, "set_model",
                                                {{"provider", "local"}, {"modelId", "m1"}}));
        ASSERT_TRUE(chosen && check_official_rpc_response(*chosen));
        auto receiver = subscribe_runtime_events(*supervisor_, key());
        ASSERT_TRUE(receiver);
        consumed_ = boost::asio::co_spawn(
            runtime_.io(),
            [this, receiver = std::move(*receiver)]() mutable -> boost::asio::awaitable<void> {
                RunEventProjection projection(*context_, key(), 1);
                co_await project_runtime_events(projection, receiver);
            },
            boost::asio::use_future);
        RuntimeRpcCommand const prompt{RuntimeRpcCommandKind::Prompt, "go", "reply"};
        std::optional<std::string> const run_id = "run";
        ASSERT_TRUE(run(write_rpc_command(*supervisor_, key(), prompt, run_id, 5s)));
    }

    void stop_during_a_fast_reply(std::size_t stop_at);

    ActiveRun record() { return run(side_->runs.find_with_text("run")).value_or(ActiveRun{}); }
    bool run_settled() { return !is_unsettled_run_status(record().summary.status); }
    std::string stored_text()
    {
        auto stored = run(engine_->read<std::string>([](storage::Connection& connection) -> Result<std::string> {
            auto row = TRY(connection.query_row("SELECT content FROM chat_messages WHERE id = 'a1'"));
            return row ? row->text_or_empty("content") : std::string();
        }));
        return stored.value_or(std::string());
    }

    std::shared_ptr<storage::StorageEngine> engine_;
    std::shared_ptr<RunSide> side_;
    std::optional<RunContext> context_;
    std::optional<tarvex::testing::FakeCloud> provider_;
    std::future<void> consumed_;
    std::atomic<std::size_t> page_bytes_{0};
    std::optional<std::size_t> stop_at_;
    std::future<Result<bool>> stop_;
    std::atomic<bool> stop_sent_{false};
    std::atomic<int> cut_frames_{0};
    std::vector<fs::path> extension_paths_; // the agent's extensions in the host
    std::vector<fs::path> skill_paths_;     // the skills the host is handed
    bool through_a_spare_ = false;          // the launch takes a spare a session before left
    std::mutex requests_lock_;
    std::vector<std::string> request_bodies_; // what the provider was asked, in order
};

// A reply past the frame limit: every delta reaches the page and the store, and the run completes
// by them; the frames that close the reply come without its text, under the limit.
TEST_F(RealHostReply, AReplyPastTheFrameLimitSettlesCompletedWithEveryByteStored)
{
    std::size_t const deltas = 9 * 1024;
    stream_reply(deltas);
    ASSERT_TRUE(eventually([&] { return run_settled(); }, 60s));
    auto const settled = record();
    EXPECT_EQ(settled.summary.status, "completed");
    EXPECT_EQ(settled.summary.stop_reason, "stop") << "the runtime's own, from the answer's end";
    EXPECT_EQ(cut_frames_.load(), 0) << "no frame past the limit";
    EXPECT_EQ(page_bytes_.load(), deltas * delta_bytes);
    auto const stored = stored_text();
    EXPECT_EQ(stored.size(), deltas * delta_bytes);
    EXPECT_TRUE(stored == reply_text(deltas)) << "every byte in its place";
    EXPECT_EQ(settled.summary.message_count, 2U) << "the prompt's and the answer's ends";
}

// Stop during a fast reply, once the page shows `stop_at` bytes: the runtime ends its turn on
// request and the host stays, whatever was streamed.
// Every text of a JSON value, in document order.
void collect_texts(json const& value, std::string& out)
{
    if (value.is_string())
        out += value.get_ref<std::string const&>() + "\n";
    else if (value.is_structured())
        for (auto const& member : value)
            collect_texts(member, out);
}

// The prompt the real host sends the model offers the skills of the folders the binding hands it,
// with the program's names and descriptions: a front matter a strict YAML reader refuses and a
// folded description are there as the program read them, and a skill without a description,
// which the lists show as not offered, is not.
TEST_F(RealHostReply, ThePromptOffersTheHandedSkillsAsTheProgramReadThem)
{
    auto const skills_root = dir_ / "skills";
    auto const write_skill = [&](std::string const& folder, std::string const& text) {
        fs::create_directories(skills_root / folder);
        std::ofstream(skills_root / folder / "SKILL.md", std::ios::binary) << text;
    };
    write_skill("statement", "---\nname: statement\ndescription: 整理银行流水\nargument-hint: \"例如\"6月银行流水\"\"\n---\nBody");
    write_skill("folded", "---\nname: folded\ndescription: >\n  Folds these\n  two lines\n---\nBody");
    write_skill("bare", "---\nname: bare\n---\nBody");
    write_skill("plain", "---\nname: plain\ndescription: A plain one\n---\nBody");
    write_skill("kept", "\xEF\xBB\xBF---\r\nname: kept\r\ndescription: the user's own\r\ndisable-model-invocation: true\r\n---\r\nB");
    auto const installed = skills::discover_installed_skills({skills_root});
    for (auto const& skill : installed)
        skill_paths_.push_back(fs::canonical(skill.path));
    ASSERT_TRUE(offer_skill_directories(skill_paths_, installed, dir_ / "offered"));

    stream_reply(1);
    ASSERT_TRUE(eventually([&] { return run_settled(); }, 60s));
    std::string prompt;
    {
        std::lock_guard const held(requests_lock_);
        ASSERT_FALSE(request_bodies_.empty());
        collect_texts(json::parse(request_bodies_.front(), nullptr, false), prompt);
    }
    for (auto const* offered : {"<name>statement</name>\n    <description>整理银行流水</description>",
                                "<name>folded</name>\n    <description>Folds these two lines\n</description>",
                                "<name>plain</name>\n    <description>A plain one</description>"})
        EXPECT_NE(prompt.find(offered), std::string::npos) << offered << "\n" << prompt;
    EXPECT_EQ(prompt.find("<name>bare</name>"), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("<name>kept</name>"), std::string::npos) << "kept from the model\n" << prompt;
}

// A run handed as many skills as imported collections hold starts, settles, and its prompt offers
// every one: their folders reach the host however long their list, past what exec takes, on a
// host started for the run and on a spare one alike.
class RealHostManySkills : public RealHostReply, public ::testing::WithParamInterface<bool> {};

TEST_P(RealHostManySkills, ARunWithFiveThousandSkillsSettlesAndItsPromptOffersThem)
{
    through_a_spare_ = GetParam();
    constexpr std::size_t count = 5000;
    auto const skills_root = dir_ / "an-imported-collection-of-skills";
    auto const name_of = [](std::size_t i) {
        auto digits = std::to_string(i);
        return "collected-skill-" + std::string(4 - digits.size(), '0') + digits;
    };
    for (std::size_t i = 0; i < count; ++i) {
        auto const name = name_of(i);
        fs::create_directories(skills_root / name);
        std::ofstream(skills_root / name / "SKILL.md", std::ios::binary)
            << "---\nname: " << name << "\ndescription: Does task " << i << "\n---\nBody";
    }
    auto const installed = skills::discover_installed_skills({skills_root});
    ASSERT_EQ(installed.size(), count);
    std::size_t listed_bytes = 0;
    for (auto const& skill : installed) {
        skill_paths_.push_back(fs::canonical(skill.path));
        listed_bytes += skill_paths_.back().native().size() + 3;
    }
    ASSERT_TRUE(offer_skill_directories(skill_paths_, installed, dir_ / "offered"));
    ASSERT_EQ(skill_paths_.size(), count);
    ASSERT_GT(listed_bytes, std::size_t(128) << 10) << "longer than one string exec takes";

    stream_reply(1);
    ASSERT_TRUE(eventually([&] { return run_settled(); }, 120s));
    EXPECT_EQ(record().summary.status, "completed");
    std::string prompt;
    {
        std::lock_guard const held(requests_lock_);
        ASSERT_FALSE(request_bodies_.empty());
        collect_texts(json::parse(request_bodies_.front(), nullptr, false), prompt);
    }
    std::size_t offered = 0;
    for (std::size_t i = 0; i < count; ++i)
        offered += prompt.find("<name>" + name_of(i) + "</name>\n    <description>Does task " + std::to_string(i) +
                               "</description>") != std::string::npos;
    EXPECT_EQ(offered, count);
}

INSTANTIATE_TEST_SUITE_P(StartedOrSpare, RealHostManySkills, ::testing::Bool(),
                         [](::testing::TestParamInfo<bool> const& info) { return info.param ? "Spare" : "Started"; });

void RealHostReply::stop_during_a_fast_reply(std::size_t stop_at)
{
    std::size_t const deltas = stop_at / delta_bytes + (24 << 10);
    stop_at_ = stop_at;
    stream_reply(deltas);
    ASSERT_TRUE(eventually([&] { return stop_sent_.load() || run_settled(); }, 60s));
    ASSERT_TRUE(stop_sent_.load()) << "the reply was still streaming";
    auto const host = pid(key());
    ASSERT_EQ(stop_.wait_for(tarvex::test::time_net(60s)), std::future_status::ready);
    auto aborted = stop_.get();
    ASSERT_TRUE(aborted) << aborted.error().message();
    EXPECT_TRUE(*aborted) << "the turn ended on request, not by the tree's end";
    EXPECT_TRUE(tarvex::testing::process_alive(host));
    EXPECT_EQ(entry(key())->state(), RuntimeSessionState::Idle);
    // As a cancel settles it.
    std::string outcome = "cancelled";
    std::optional<std::string> reason = *aborted ? "aborted" : "forced_termination";
    ASSERT_TRUE(run(settle_run(*context_, "run", std::move(outcome), std::move(reason))));
    auto const settled = record();
    EXPECT_EQ(settled.summary.status, "cancelled");
    EXPECT_EQ(settled.summary.stop_reason, "aborted");
    auto const stored = stored_text();
    EXPECT_GE(stored.size(), stop_at);
    EXPECT_LT(stored.size(), deltas * delta_bytes);
    EXPECT_TRUE(reply_text(deltas).starts_with(stored)) << "the text that arrived, in order";
}

TEST_F(RealHostReply, StopSevenMegabytesIntoAFastReplyEndsTheTurnAndKeepsTheHost)
{
    stop_during_a_fast_reply(std::size_t(7) << 20);
}

TEST_F(RealHostReply, StopPastTheFrameLimitIntoAFastReplyEndsTheTurnAndKeepsTheHost)
{
    stop_during_a_fast_reply(std::size_t(20) << 20);
}

// The program waits 2 seconds for the answer to an abort, and longer for the turn's end. A turn
// whose end takes longer than those 2 seconds (a long reply written into the session file on a
// busy machine; here an extension that holds it) is answered at once and ends after.
TEST_F(RealHostReply, StopWhileTheTurnsEndOutlastsTheAbortsAnswerEndsTheTurnAndKeepsTheHost)
{
    extension_paths_ = {TARVEX_TEST_SLOW_TURN_END_EXTENSION};
    stop_during_a_fast_reply(std::size_t(1) << 20);
    // What the extension loader compiled stays in the program's cache, not the temporary folder.
    auto const compiled = dir_ / "cache" / "jiti";
    EXPECT_TRUE(fs::is_directory(compiled) && !fs::is_empty(compiled)) << compiled;
}

platform::CapturedRun doctor(fs::path const& node, fs::path const& host)
{
    Runtime runtime(1, 1);
    child::ChildSpec launch_setup;
    launch_setup.program = node;
    launch_setup.arguments = {host.string(), "--doctor"};
    launch_setup.environment = child::allow_listed_environment(child::runtime_environment_allow_list);
    auto ran = boost::asio::co_spawn(runtime.io(), platform::run_captured(
        launch_setup, tarvex::test::time_net(std::chrono::seconds(60)), tarvex::testing::ample_capture),
                                     boost::asio::use_future)
                   .get();
    EXPECT_TRUE(ran) << ran.error().message();
    return ran ? *ran : platform::CapturedRun{};
}

void copy_host(fs::path const& to)
{
    fs::create_directories(to);
    for (auto const& item : fs::directory_iterator(bundle_dir)) {
        if (item.path().extension() == ".mjs")
            fs::copy_file(item.path(), to / item.path().filename());
    }
}

TEST(RealHostDoctor, PassesOnTheBundleAndFailsWithOneLineOnADamagedOne)
{
    auto passed = doctor(TARVEX_TEST_NODE, bundle_dir / "host.mjs");
    EXPECT_EQ(passed.status.code, 0) << passed.standard_error;
    EXPECT_EQ(passed.standard_output, "");

    tarvex::testing::TempDirectory damaged("tarvex-doctor");
    fs::path const& dir = damaged.path();
    auto const package = fs::path("node_modules/@earendil-works/pi-coding-agent");
    struct Case {
        char const* name;
        std::function<void(fs::path const&)> damage;
    };
    auto package_with = [&package](std::string version, std::string entry) {
        return [=](fs::path const& root) {
            fs::create_directories(root / package / "dist");
            std::ofstream(root / package / "package.json") << R"({"name":"@earendil-works/pi-coding-agent","version":")" << version
                                                          << R"(","type":"module","main":"./dist/index.js"})";
            std::ofstream(root / package / "dist/index.js") << entry;
        };
    };
    Case const cases[] = {
        {"no packages", [](fs::path const&) {}},
        {"truncated entry", package_with("0.82.1", "export const VERSION = \"0.82")},
        {"other version", package_with("0.82.0", "export const VERSION = \"0.82.0\";\n")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto root = dir / c.name;
        copy_host(root);
        c.damage(root);
        auto failed = doctor(TARVEX_TEST_NODE, root / "host.mjs");
        EXPECT_NE(failed.status.code, 0);
        EXPECT_EQ(std::count(failed.standard_error.begin(), failed.standard_error.end(), '\n'), 1) << failed.standard_error;
    }
    // A Node older than 22.19, when the machine has one.
    if (auto system_node = child::find_program("node", "/usr/bin:/usr/local/bin")) {
        auto old = doctor(*system_node, bundle_dir / "host.mjs");
        if (old.standard_error.find("needs Node") != std::string::npos) {
            EXPECT_NE(old.status.code, 0);
        }
    }
}

} // namespace
} // namespace tarvex::agent_runtime
