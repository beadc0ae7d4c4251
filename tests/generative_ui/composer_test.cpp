// The composer command's source stage and draft, and the composer task against a stub model and
// a registry of chosen capabilities, on a real database.

#include <gtest/gtest.h>

#include "support/capture_log.hpp"
#include "genui_fakes.hpp"
#include "genui_fixture.hpp"
#include "generative_ui/composer_contract.hpp"

namespace tarvex::testing {
namespace {

namespace gu = tarvex::generative_ui;

class ComposerTest : public GenuiStoreTest {
protected:
    void SetUp() override
    {
        GenuiStoreTest::SetUp();
        add_session("S");
        ASSERT_TRUE(exec("INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, "
                         "working_directory, provider_id, resource_snapshot_hash) VALUES ('as1','S','rs1','/tmp/rs1','/tmp','p','h')"));
        llm = std::make_shared<StubLlm>();
        registry = std::make_shared<FakeCapabilities>();
    }

    void add_message(std::string const& id, std::string const& role = "assistant", std::string const& content = "result",
                     json metadata = nullptr, std::string const& session = "S")
    {
        ASSERT_TRUE(exec("INSERT INTO chat_messages (id, session_id, role, content, metadata) VALUES (?,?,?,?,?)",
                         {id, session, role, content, metadata}));
    }
    void add_run(std::string const& id, json message, std::string const& status,
                 std::string const& created_at = "2026-01-01 00:00:00")
    {
        ASSERT_TRUE(exec("INSERT INTO agent_runs (id, agent_session_id, assistant_message_id, provider_id, model_id, "
                         "status, resource_snapshot_hash, created_at) VALUES (?, 'as1', ?, 'p', 'm', ?, 'h', ?)",
                         {id, message, status, created_at}));
    }

    struct Scheduled {
        std::string artifact_id;
        gu::Owner owner;
        gu::UiComposeSource source;
    };

    gu::UiOutcome<gu::UiComposeForMessageResponseV1> compose(std::string session, std::string message,
                                                             gu::Owner owner = std::nullopt)
    {
        gu::ComposerScheduler schedule = [this](std::string id, gu::Owner o, gu::UiComposeSource source) {
            scheduled.push_back({std::move(id), std::move(o), std::move(source)});
        };
        return run(runtime, gu::compose_for_message(engine, {std::move(session), std::move(message)}, std::move(owner),
                                                    schedule));
    }

    gu::ComposerServices services() { return {engine, llm, registry, events.sink()}; }

    // A scheduled draft of m1, then the task run to its end.
    std::string compose_and_run(std::string const& content)
    {
        llm->answer_content(content);
        scheduled.clear();
        auto answered = compose("S", "m1");
        EXPECT_TRUE(answered && answered->eligible);
        EXPECT_EQ(scheduled.size(), 1u);
        if (scheduled.empty())
            return {};
        auto job = scheduled.back();
        run(runtime, gu::compose_ui_for_message(services(), job.artifact_id, job.owner, job.source));
        return job.artifact_id;
    }

    std::optional<gu::UiArtifactV1> artifact(std::string const& id)
    {
        auto loaded = run(runtime, gu::load_ui_artifact(*engine, id, std::nullopt));
        EXPECT_TRUE(loaded);
        return loaded.value_or(std::nullopt);
    }

public:
    std::shared_ptr<StubLlm> llm;
    std::shared_ptr<FakeCapabilities> registry;
    EventLog events;
    std::vector<Scheduled> scheduled;
};

std::string const report_content =
    R"({"eligible":true,"title":"  Report","summary":"mail a@b.cn","document":{"root":{"id":"root","type":"summary","props":{"title":"a","body":"b"}}}})";

std::string with_action(std::string const& action)
{
    return R"({"eligible":true,"title":"T","document":{"root":{"id":"bar","type":"action_bar","props":{"actions":[)" +
           action + "]}}}}";
}

TEST_F(ComposerTest, EligibilityFollowsTheRunOfTheMessage)
{
    add_message("m_none");
    add_message("m_running");
    add_run("r_running", "m_running", "running");
    for (auto status : {"settled", "aborted", "failed"}) {
        add_message(std::string("m_") + status);
        add_run(std::string("r_") + status, std::string("m_") + status, status);
    }
    add_run("r_meta", nullptr, "settled");
    add_message("m_meta", "assistant", "x", R"({"executionId":"r_meta"})");
    add_message("m_meta_first_key", "assistant", "x", R"({"execution_id":42,"executionId":"r_meta"})");
    add_message("m_not_json", "assistant", "x", "{not json");
    add_run("r_newer", nullptr, "settled", "2026-06-01 00:00:00");
    add_message("m_two", "assistant", "x", R"({"executionId":"r_newer"})");
    add_run("r_older", "m_two", "failed", "2025-01-01 00:00:00");

    struct Case {
        char const* message;
        bool eligible;
        char const* reason;
        char const* execution;
    };
    Case const cases[] = {
        {"m_none", false, "no_execution", ""},
        {"m_running", false, "execution_not_terminal", ""},
        {"m_settled", true, "eligible_scheduled", "r_settled"},
        {"m_aborted", true, "eligible_scheduled", "r_aborted"},
        {"m_failed", true, "eligible_scheduled", "r_failed"},
        {"m_meta", true, "eligible_scheduled", "r_meta"},
        {"m_meta_first_key", false, "no_execution", ""},
        {"m_not_json", false, "no_execution", ""},
        {"m_two", true, "eligible_scheduled", "r_older"},
    };
    for (auto const& c : cases) {
        scheduled.clear();
        auto answered = compose("S", c.message);
        ASSERT_TRUE(answered) << c.message << ": " << answered.error().error.message();
        EXPECT_EQ(answered->eligible, c.eligible) << c.message;
        EXPECT_EQ(answered->reason, c.reason) << c.message;
        EXPECT_EQ(scheduled.size(), c.eligible ? 1u : 0u) << c.message;
        if (!c.eligible) {
            EXPECT_FALSE(answered->artifact) << c.message;
            EXPECT_EQ(gu::write_compose_response(*answered),
                      std::string(R"({"eligible":false,"reason":")") + c.reason + R"(","artifact":null})");
            continue;
        }
        ASSERT_TRUE(answered->artifact) << c.message;
        EXPECT_EQ(answered->artifact->execution_id, std::optional<std::string>(c.execution)) << c.message;
        EXPECT_EQ(scheduled.back().source.execution_id, std::optional<std::string>(c.execution)) << c.message;
    }
    EXPECT_EQ(count(engine, "SELECT COUNT(*) FROM ui_artifacts"), 5);
}

TEST_F(ComposerTest, DraftStoresTrimmedIdsAndTheCutSummary)
{
    std::string text;
    for (int i = 0; i < 2'500; ++i)
        text += "abc ";
    add_message("m1", "assistant", "  " + text);
    add_run("r1", "m1", "settled");
    auto answered = compose(" S\u3000", "\tm1 ");
    ASSERT_TRUE(answered) << answered.error().error.message();
    ASSERT_TRUE(answered->artifact);
    auto const& draft = *answered->artifact;
    EXPECT_EQ(draft.session_id, "S");
    EXPECT_EQ(draft.message_id, std::optional<std::string>("m1"));
    EXPECT_EQ(draft.status, gu::UiArtifactStatus::Draft);
    EXPECT_EQ(draft.sequence, 0u);
    EXPECT_EQ(draft.title, "专用工作台");
    EXPECT_EQ(draft.summary, std::optional<std::string>("composer_pending"));
    EXPECT_FALSE(draft.owner_user_id);
    EXPECT_EQ(draft.document, gu::composer_placeholder_document("正在准备专用工作台"));
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].artifact_id, draft.id);
    EXPECT_EQ(scheduled[0].source.task_summary.size(), 4000u);
    EXPECT_EQ(scheduled[0].source.message_id, "m1");
}

TEST_F(ComposerTest, FailedReadBackStillSchedulesTheTask)
{
    add_message("m1");
    add_run("r1", "m1", "settled");
    // The stored draft no longer matches its hash, so reading it back fails.
    ASSERT_TRUE(exec("CREATE TRIGGER spoil_draft AFTER INSERT ON ui_artifacts BEGIN "
                     "UPDATE ui_artifacts SET document_hash = 'spoilt' WHERE id = NEW.id; END"));
    auto answered = compose("S", "m1");
    EXPECT_EQ(failure_of(answered).second, "ui_compose.draft.read");
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(texts("SELECT id FROM ui_artifacts"), std::vector<std::string>{scheduled[0].artifact_id});
}

TEST_F(ComposerTest, RefusesUserMessagesAndOtherOwnersMessages)
{
    add_message("u1", "user", "hi");
    add_session("other", std::string("someone"));
    add_message("m_other", "assistant", "x", nullptr, "other");
    auto user = compose("S", "u1");
    EXPECT_EQ(failure_of(user), (std::pair<std::string, std::string>("UI composer only accepts assistant messages",
                                                                     "ui_compose.source")));
    auto foreign = compose("other", "m_other");
    EXPECT_EQ(failure_of(foreign), (std::pair<std::string, std::string>("assistant message not found in owned session",
                                                                        "ui_compose.source")));
    auto owned = compose("other", "m_other", std::string("someone"));
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->reason, "no_execution");
    EXPECT_TRUE(scheduled.empty());
    EXPECT_EQ(count(engine, "SELECT COUNT(*) FROM ui_artifacts"), 0);
}

TEST_F(ComposerTest, SuccessfulCompositionIsStoredAuditedAndAnnounced)
{
    add_message("m1");
    add_run("r1", "m1", "settled");
    auto id = compose_and_run(report_content);

    auto stored = artifact(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, gu::UiArtifactStatus::Ready);
    EXPECT_EQ(stored->sequence, 1u);
    EXPECT_EQ(stored->title, "Report");
    EXPECT_EQ(stored->summary, std::optional<std::string>("mail [REDACTED_EMAIL]"));
    json const completed = {{"artifact_id", id},
                            {"document_hash", stored->document_hash},
                            {"execution_id", "r1"},
                            {"session_id", "S"},
                            {"status", "ready"}};
    EXPECT_EQ(texts("SELECT action || ' ' || detail FROM audit_log"),
              std::vector<std::string>{"ui.composer.completed " + completed.dump()});
    auto sent = events.events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "ui-artifact:changed");
    EXPECT_EQ(sent[0].second.dump(),
              json({{"artifactId", id}, {"documentHash", stored->document_hash}, {"status", "ready"}}).dump());

    ASSERT_EQ(llm->requests.size(), 1u);
    auto const& request = llm->requests[0];
    EXPECT_EQ(request.max_tokens, 6000u);
    EXPECT_EQ(request.temperature, 0.0f);
    EXPECT_EQ(request.response_format, std::optional<json>(json{{"type", "json_object"}}));
    EXPECT_EQ(request.metadata, std::optional<llm::LlmMetadata>(llm::LlmMetadata{{"feature", "generative_ui_composer_v1"}}));
    EXPECT_FALSE(request.tools || request.tool_choice || request.thinking || request.reasoning_effort || request.strict_tools);
    ASSERT_EQ(request.messages.size(), 2u);
    EXPECT_EQ(request.messages[0].role, "system");
    EXPECT_EQ(request.messages[0].content, std::optional<std::string>(std::string(gu::COMPOSER_SYSTEM_PROMPT)));
    EXPECT_EQ(request.messages[1].content,
              std::optional<std::string>("Completed task summary (already redacted by host):\nresult\n\nHost action catalog:\n[]"));
}

TEST_F(ComposerTest, TitleIsTrimmedAndCut)
{
    add_message("m1");
    add_run("r1", "m1", "settled");
    std::string title = "  " + std::string(100, 'a') + std::string(100, 'b');
    auto id = compose_and_run(R"({"eligible":true,"title":")" + title +
                              R"(","document":{"root":{"id":"root","type":"text","props":{"text":"x"}}}})");
    auto stored = artifact(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->title, std::string(100, 'a') + std::string(60, 'b'));
}

TEST_F(ComposerTest, EveryFailureStoresTheFailedPlaceholder)
{
    add_message("m1");
    add_run("r1", "m1", "settled");
    struct Case {
        char const* name;
        std::function<void(ComposerTest&)> arrange;
        std::string content;
        std::string warning;
    };
    auto capable = [](ComposerTest& t) {
        t.registry->records = {capability("cap.ok")};
        auto offline = capability("cap.off");
        offline.availability = tools::CapabilityAvailabilityV1::unavailable("gone");
        t.registry->records.push_back(offline);
    };
    Case const cases[] = {
        {"registry cannot list", [](ComposerTest& t) { t.registry->list_error = AppError::internal("registry down"); },
         report_content, "registry down"},
        {"model call fails", [](ComposerTest& t) { t.llm->reply = std::unexpected(AppError::llm_gateway("boom")); }, "", "boom"},
        {"no content", [](ComposerTest& t) { t.llm->reply = json::object(); }, "",
         "JSON Output 响应缺少 choices[0].message.content"},
        {"code fence", nullptr, "```json\n" + report_content + "\n```", "JSON Output 响应不是合法 JSON: "},
        {"declined", nullptr, R"({"eligible":false,"title":"t"})", "composer declined deterministic eligible task"},
        {"no document", nullptr, R"({"eligible":true,"title":"t","document":null})",
         "composer returned eligible without document"},
        {"document rules", nullptr,
         R"({"eligible":true,"title":"t","document":{"root":{"id":"g","type":"grid","props":{"columns":13}}}})",
         "grid columns must be between 1 and 12"},
        {"capability not found", capable,
         with_action(R"({"id":"a","label":"A","requiresConfirmation":false,"capabilityId":"cap.none","capabilityVersion":"v1","schemaHash":"h1"})"),
         "UI action capability not found: cap.none"},
        {"capability unavailable", capable,
         with_action(R"({"id":"a","label":"A","requiresConfirmation":false,"capabilityId":"cap.off","capabilityVersion":"v1","schemaHash":"h1"})"),
         "UI action capability is unavailable: cap.off"},
        {"binding stale", capable,
         with_action(R"({"id":"a","label":"A","requiresConfirmation":false,"capabilityId":"cap.ok","capabilityVersion":"v2","schemaHash":"h1"})"),
         "UI action capability binding is stale: cap.ok"},
        {"missing version", capable, with_action(R"({"id":"a","label":"A","requiresConfirmation":false,"capabilityId":"cap.ok","schemaHash":"h1"})"),
         "UI action is missing capability version"},
        {"missing schema hash", capable,
         with_action(R"({"id":"a","label":"A","requiresConfirmation":false,"capabilityId":"cap.ok","capabilityVersion":"v1"})"),
         "UI action is missing schema hash"},
    };
    for (auto const& c : cases) {
        registry = std::make_shared<FakeCapabilities>();
        llm = std::make_shared<StubLlm>();
        ASSERT_TRUE(exec("DELETE FROM audit_log"));
        events.clear();
        llm->answer_content(c.content);
        if (c.arrange)
            c.arrange(*this);
        CaptureLog captured;
        scheduled.clear();
        auto answered = compose("S", "m1");
        ASSERT_TRUE(answered && answered->eligible) << c.name;
        auto job = scheduled.back();
        run(runtime, gu::compose_ui_for_message(services(), job.artifact_id, job.owner, job.source));

        auto stored = artifact(job.artifact_id);
        ASSERT_TRUE(stored) << c.name;
        EXPECT_EQ(stored->status, gu::UiArtifactStatus::Failed) << c.name;
        EXPECT_EQ(stored->sequence, 1u) << c.name;
        EXPECT_EQ(stored->title, "工作台不可用") << c.name;
        EXPECT_EQ(stored->summary, std::optional<std::string>("composer_failed")) << c.name;
        EXPECT_EQ(stored->document, gu::composer_placeholder_document("工作台生成失败，原始任务结果仍可正常使用")) << c.name;
        json const failed = {{"artifact_id", job.artifact_id},
                             {"error_code", "composer_failed"},
                             {"execution_id", "r1"},
                             {"session_id", "S"},
                             {"status", "failed"}};
        EXPECT_EQ(texts("SELECT action || ' ' || detail FROM audit_log"),
                  std::vector<std::string>{"ui.composer.failed " + failed.dump()})
            << c.name;
        auto sent = events.events();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].second.dump(),
                  json({{"artifactId", job.artifact_id}, {"errorCode", "composer_failed"}, {"status", "failed"}}).dump())
            << c.name;
        std::string warning;
        for (auto const& event : captured.events())
            if (event.message == "UI composer failed without affecting assistant response" && event.fields.contains("error"))
                warning = event.fields.at("error");
        EXPECT_NE(warning.find(c.warning), std::string::npos) << c.name << ": " << warning;
    }
}

TEST_F(ComposerTest, DraftDeletedMeanwhileIsNotCreatedAgain)
{
    add_message("m1");
    add_run("r1", "m1", "settled");
    llm->answer_content(report_content);
    auto answered = compose("S", "m1");
    ASSERT_TRUE(answered && answered->eligible);
    auto job = scheduled.back();
    ASSERT_TRUE(exec("DELETE FROM ui_artifacts"));
    CaptureLog captured;
    run(runtime, gu::compose_ui_for_message(services(), job.artifact_id, job.owner, job.source));

    EXPECT_EQ(count(engine, "SELECT COUNT(*) FROM ui_artifacts"), 0);
    EXPECT_EQ(texts("SELECT json_extract(detail, '$.error_code') FROM audit_log WHERE action = 'ui.composer.failed'"),
              std::vector<std::string>{"composer_write_failed"});
    auto sent = events.events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second.at("errorCode"), "composer_write_failed");
    bool warned = false;
    for (auto const& event : captured.events())
        warned = warned || event.message == "UI composer artifact write failed";
    EXPECT_TRUE(warned);
}

} // namespace
} // namespace tarvex::testing
