// The composer and UI action commands through tarvex-invoke: a composition answered by a local
// gateway behind the managed route, and the real "ask_user" capability run as a UI action after
// its approval is answered while the action waits (this program runs inside run_with_keyring.sh).

#include <gtest/gtest.h>

#include <mutex>
#include <ranges>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"
#include "support/fake_cloud.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

// Builds the response body of a chat completion with one assistant message. The extra brace pair
// around the index and message entries makes "choices" an array of one object, the shape a chat
// completions client reads.
json completion(std::string content)
{
    return {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", std::move(content)}}}}}}};
}

// The padded title and the e-mail address in the summary are there to be changed on the way in:
// the first test reads them back as "Report" and "mail [REDACTED_EMAIL]".
std::string const report =
    R"({"eligible":true,"title":"  Report","summary":"mail a@b.cn","document":{"root":{"id":"root","type":"summary","props":{"title":"a","body":"b"}}}})";

// Each test gets its own data directory and its own fake cloud. Commands go through run(), which
// starts the program anew, so state passes from one run to the next through the files in the data
// directory. Between runs a test may edit the database directly, and between or during runs it may
// change what the cloud answers.
class GenuiComposerEndToEnd : public ::testing::Test {
protected:
    // The handler looks at nothing in the request: each one that reaches it gets the current
    // answer wrapped as a completion. It reads the answer when the request comes, so a change made
    // by answer_with() holds from the next request on.
    GenuiComposerEndToEnd()
        : cloud([this](CloudRequest const&) {
              std::lock_guard lock(mutex);
              return json_answer(200, completion(answer));
          })
    {
    }
    // The log directory is put under the data directory so that log() finds the file of these
    // runs. The exit code is checked with EXPECT because ASSERT can't be used in a function that
    // returns a value; callers therefore check the number of answers themselves before indexing,
    // or use at(), which throws.
    InvokeRun run(std::vector<json> const& commands)
    {
        auto ran = invoke(data.path(), commands, {{"TARVEX_DIAGNOSTIC_LOG_DIR", (data.path() / "logs").string()}});
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
        return ran;
    }
    void answer_with(std::string text)
    {
        // The same mutex the cloud's handler takes, so a request being answered sees the old text
        // or the new one whole.
        std::lock_guard lock(mutex);
        answer = std::move(text);
    }
    std::filesystem::path database() const { return data.path() / "tarvex.db"; }
    std::string log() { return read_text_file(data.path() / "logs" / "tarvex-diagnostics.log"); }
    // Costs a run of its own, since the id is needed to build later commands. If the creation is
    // refused, at("ok") throws and the test ends there.
    std::string session()
    {
        auto created = run({command("chat_create_session", {{"title", "t"}})});
        return created.answers.at(0).at("ok").get<std::string>();
    }
    // The answers in line order, the detached command's answer apart (it comes when it comes).
    static std::pair<std::vector<json>, json> split(InvokeRun const& ran)
    {
        std::vector<json> inline_answers;
        // Stays null when no answer carries "detached"; if several did, the last would be kept.
        // Taking it out keeps the indexes of the other answers equal to the order of their
        // commands, whenever the detached one arrives.
        json detached;
        for (auto const& answer : ran.answers) {
            if (answer.contains("detached"))
                detached = answer;
            else
                inline_answers.push_back(answer);
        }
        return {inline_answers, detached};
    }
    // The condition is put into the SQL as it stands, so audit("1") counts the whole table.
    std::int64_t audit(std::string const& where) { return count_rows(database(), "SELECT COUNT(*) FROM audit_log WHERE " + where); }

    TempDir data;
    std::mutex mutex;
    std::string answer = report;
    // Declared last because its handler uses the mutex and the answer: members are built in
    // declaration order and destroyed in reverse, so both exist for as long as the cloud does.
    FakeCloud cloud;
};

// Composes twice for the same message: first from a bare JSON answer, which ends in a ready
// artifact, then from the same JSON in a Markdown fence, which ends in a failed one. In both cases
// the command answers before the model's result is in, and the outcome comes as an event.
TEST_F(GenuiComposerEndToEnd, ComposesThroughTheManagedRoute)
{
    json managed{{"accessMode", "managed"}, {"providerId", "tarvex"}, {"modelId", "deepseek-v4-flash"}};
    run({command("llm_default_route_set", {{"route", managed}})});
    sign_in_at_cloud(database(), cloud.base());
    auto s = session();
    // Three messages for three outcomes: m1 is an assistant message with a settled run, m2 an
    // assistant message without a run, and u1 a user message. The agent session goes in before the
    // run that refers to it.
    execute_sql(database(),
                "INSERT INTO chat_messages (id,session_id,role,content) VALUES ('m1','" + s + "','assistant','result'),"
                "('m2','" + s + "','assistant','x'),('u1','" + s + "','user','hi');"
                "INSERT INTO agent_sessions (id,chat_session_id,runtime_session_id,runtime_session_path,working_directory,"
                "provider_id,resource_snapshot_hash) VALUES ('as1','" + s + "','rs1','/tmp/rs1','/tmp','p','h');"
                "INSERT INTO agent_runs (id,agent_session_id,assistant_message_id,provider_id,model_id,status,"
                "resource_snapshot_hash) VALUES ('r1','as1','m1','p','m','settled','h')");

    auto compose = [&](std::string message) {
        return command("ui_compose_for_message", {{"request", {{"sessionId", s}, {"messageId", message}}}});
    };
    // The padded " m1 " must find message m1. The wait at the end holds the run open until the
    // composition, which goes on after its command has answered, reports its result.
    auto first = run({compose("m2"), compose("u1"), compose(" m1 "),
                      json{{"wait_event", "ui-artifact:changed"}, {"timeout_ms", 10000}}});
    ASSERT_EQ(first.answers.size(), 4u) << first.err;
    EXPECT_EQ(first.answers[0], json({{"ok", {{"eligible", false}, {"reason", "no_execution"}, {"artifact", nullptr}}}}));
    EXPECT_EQ(first.answers[1].at("err").at("code"), "TVX-CORE-9001");
    EXPECT_EQ(log().find("UI composer only accepts assistant messages"), std::string::npos) << "an error text is user data, kept out of the file";
    // The marker shows that an error was logged with its text withheld; without this check, the
    // one above would also pass on a log that had recorded nothing.
    EXPECT_NE(log().find("=[REDACTED_USER_DATA]"), std::string::npos);
    auto const& eligible = first.answers[2].at("ok");
    EXPECT_EQ(eligible.at("reason"), "eligible_scheduled");
    auto const& draft = eligible.at("artifact");
    auto id = draft.at("id").get<std::string>();
    // The artifact in the answer is a placeholder stored before the model has replied: sequence 0,
    // a fixed title and "composer_pending" as its summary. Its hash can be compared with a
    // constant only while the placeholder document holds nothing that differs between runs, such
    // as an id or a time.
    EXPECT_EQ(draft.at("status"), "draft");
    EXPECT_EQ(draft.at("sequence"), 0);
    EXPECT_EQ(draft.at("title"), "专用工作台");
    EXPECT_EQ(draft.at("summary"), "composer_pending");
    EXPECT_EQ(draft.at("executionId"), "r1");
    EXPECT_EQ(draft.at("messageId"), "m1");
    EXPECT_EQ(draft.at("documentHash"), "4d8fd5a4d7dd033095b458ec1b8f7773f81fc6c34808791dc4e4d7934dee8666");
    // The event names the same artifact but another document hash, since the model's document has
    // replaced the placeholder's.
    EXPECT_EQ(first.answers[3].at("waited").at("payload"),
              json({{"artifactId", id},
                    {"documentHash", "61062dd65a5d7b75f14503d4e1a4367bc0cc0ecc29bcf89331f4f9e2a36295af"},
                    {"status", "ready"}}));
    // The composer's request to the gateway: the program's other calls to the cloud come and go
    // beside it in any order.
    auto const requests = cloud.requests();
    // Searched from the back, so the latest completion request is taken. The iterator points into
    // the named copy of the requests, which must outlive it.
    auto const composed = std::ranges::find_if(requests | std::views::reverse, [](CloudRequest const& request) {
        return request.target.ends_with("/v1/chat/completions");
    });
    ASSERT_NE(composed, std::ranges::rend(requests));
    auto body = composed->json();
    EXPECT_EQ(body.at("max_tokens"), 6000);
    EXPECT_EQ(body.at("response_format"), json({{"type", "json_object"}}));

    // Read in a new run, so the values come from storage. The sequence has gone from 0 to 1 with
    // the replacement of the placeholder.
    auto read = run({command("ui_artifact_get", {{"artifactId", id}})});
    auto const& ready = read.answers.at(0).at("ok");
    EXPECT_EQ(ready.at("sequence"), 1);
    EXPECT_EQ(ready.at("title"), "Report");
    EXPECT_EQ(ready.at("summary"), "mail [REDACTED_EMAIL]");
    EXPECT_EQ(audit("action = 'ui.composer.completed'"), 1);

    // The fenced text holds the very report that was accepted above, so the fence alone makes this
    // composition fail: the composer takes the answer as JSON and doesn't strip Markdown.
    answer_with("```json\n" + report + "\n```");
    auto fenced = run({compose("m1"), json{{"wait_event", "ui-artifact:changed"}, {"timeout_ms", 10000}}});
    ASSERT_EQ(fenced.answers.size(), 2u) << fenced.err;
    auto failed_id = fenced.answers[0].at("ok").at("artifact").at("id").get<std::string>();
    EXPECT_EQ(fenced.answers[1].at("waited").at("payload"),
              json({{"artifactId", failed_id}, {"errorCode", "composer_failed"}, {"status", "failed"}}));
    // A failed composition leaves a readable artifact with a fixed title and the error code as its
    // summary.
    auto failed = run({command("ui_artifact_get", {{"artifactId", failed_id}})}).answers.at(0).at("ok");
    EXPECT_EQ(failed.at("title"), "工作台不可用");
    EXPECT_EQ(failed.at("summary"), "composer_failed");
    EXPECT_EQ(log().find("JSON Output 响应不是合法 JSON: "), std::string::npos) << "an error text is user data, kept out of the file";
}

// An answer of letters with no break (base64, minified code, a hash) is redacted before it is
// cut: the rescanning engine took 91 s at 100,000 letters and held the exit meanwhile.
TEST_F(GenuiComposerEndToEnd, AMebibyteAnswerOfLettersIsComposedAtOnce)
{
    json managed{{"accessMode", "managed"}, {"providerId", "tarvex"}, {"modelId", "deepseek-v4-flash"}};
    run({command("llm_default_route_set", {{"route", managed}})});
    sign_in_at_cloud(database(), cloud.base());
    auto s = session();
    std::string letters;
    // The piece has 17 characters, so the loop ends after 61,681 rounds at 1,048,577 characters,
    // one above a mebibyte. It holds no quote, which lets it go into the SQL text below unescaped,
    // and no character that JSON would escape, which lets the request body be searched for it as
    // it is.
    while (letters.size() < (1u << 20))
        letters += "QmFzZTY0K+aGVsbG8";
    execute_sql(database(),
                "INSERT INTO chat_messages (id,session_id,role,content) VALUES ('m1','" + s + "','assistant','" + letters +
                    "');"
                    "INSERT INTO agent_sessions (id,chat_session_id,runtime_session_id,runtime_session_path,working_directory,"
                    "provider_id,resource_snapshot_hash) VALUES ('as1','" + s + "','rs1','/tmp/rs1','/tmp','p','h');"
                    "INSERT INTO agent_runs (id,agent_session_id,assistant_message_id,provider_id,model_id,status,"
                    "resource_snapshot_hash) VALUES ('r1','as1','m1','p','m','settled','h')");
    // Started after the setup runs, so the time covers the one run that composes.
    auto const started = std::chrono::steady_clock::now();
    auto ran = run({command("ui_compose_for_message", {{"request", {{"sessionId", s}, {"messageId", "m1"}}}}),
                    json{{"wait_event", "ui-artifact:changed"}, {"timeout_ms", 30000}}});
    auto const took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(ran.answers.size(), 2u) << ran.err;
    EXPECT_EQ(ran.answers[0].at("ok").at("reason"), "eligible_scheduled") << ran.answers[0];
    EXPECT_EQ(ran.answers[1].at("waited").at("payload").at("status"), "ready") << ran.answers[1];
    // Start, composition and exit together; the rescanning engine would have taken hours.
    EXPECT_LT(took, test::time_net(std::chrono::seconds(40)));
    // What reached the model is the answer's first 4000 characters.
    auto const requests = cloud.requests();
    auto const composed = std::ranges::find_if(requests | std::views::reverse, [](CloudRequest const& request) {
        return request.target.ends_with("/v1/chat/completions");
    });
    ASSERT_NE(composed, std::ranges::rend(requests));
    // The two searches together fix the cut: finding 4000 characters shows that no fewer were
    // sent, and not finding 4001 shows that no more were.
    EXPECT_NE(composed->body.find(letters.substr(0, 4000)), std::string::npos);
    EXPECT_EQ(composed->body.find(letters.substr(0, 4001)), std::string::npos);
}

// Takes one action through its refusals, a rejection and an approval. The artifact made at the
// start serves all three runs, so a rejection must leave it executable.
TEST_F(GenuiComposerEndToEnd, AskUserRunsAfterApprovalAndStopsAtRejection)
{
    auto s = session();
    // The version and schema hash are asked of the program rather than written here, so the action
    // in the document matches the capability as it is now.
    auto node = run({command("capability_node_get", {{"capabilityId", "ask_user"}})}).answers.at(0).at("ok");
    auto version = node.at("capabilityVersion").get<std::string>();
    auto hash = node.at("schemaHash").get<std::string>();
    auto document = [&](std::string const& root_id) {
        return json{{"root",
                     {{"id", root_id},
                      {"type", "action_bar"},
                      {"props",
                       {{"actions", json::array({{{"id", "ask"},
                                                  {"label", "Ask"},
                                                  {"capabilityId", "ask_user"},
                                                  {"capabilityVersion", version},
                                                  {"schemaHash", hash},
                                                  {"requiresConfirmation", true}}})}}}}}};
    };
    auto create = [&](std::string status) {
        return command("ui_artifact_create",
                       {{"request", {{"sessionId", s}, {"title", "X"}, {"status", status}, {"document", document("bar")}}}});
    };
    // Both artifacts hold the same document and differ in status, so the draft's refusal below can
    // come from its status alone.
    auto made = run({create("ready"), create("draft")});
    auto x = made.answers.at(0).at("ok");
    auto x_id = x.at("id").get<std::string>();
    auto h = x.at("documentHash").get<std::string>();
    auto draft = made.answers.at(1).at("ok");
    json const input = {{"title", "t"}, {"fields", json::array({{{"id", "f"}, {"label", "F"}, {"type", "text"}}})}};
    auto execute = [&](std::string const& artifact, std::string const& document_hash, json value) {
        return command("ui_action_execute",
                       {{"request", {{"artifactId", artifact}, {"actionId", "ask"}, {"documentHash", document_hash},
                                     {"input", std::move(value)}}}});
    };

    // Each call has one thing wrong: the first sends an empty input to the ready artifact, the
    // second a valid input to the draft.
    auto refused = run({execute(x_id, h, json::object()),
                        execute(draft.at("id").get<std::string>(), draft.at("documentHash").get<std::string>(), input)});
    EXPECT_EQ(refused.answers.at(0).at("err").at("code"), "TVX-CORE-9001");
    EXPECT_EQ(refused.answers.at(1).at("err").at("code"), "TVX-CORE-9001");
    EXPECT_EQ(log().find("UI action input does not match capability schema"), std::string::npos) << "an error text is user data, kept out of the file";
    EXPECT_EQ(log().find("UI artifact is not executable"), std::string::npos) << "an error text is user data, kept out of the file";
    // Counts the whole table: the input that fails the schema leaves a row, while the refused
    // draft and the setup commands leave none.
    EXPECT_EQ(audit("1"), 1);
    EXPECT_EQ(audit("action = 'ui.action.rejected' AND json_extract(detail, '$.status') = 'input_schema_invalid'"), 1);

    // Detached, because the action doesn't answer until its approval is decided, and that decision
    // comes from a later line of the same run. The session id holds a call id made during the run,
    // so "args_from_waited" takes it from the event's payload.
    auto detached = execute(x_id, h, input);
    detached["detach"] = true;
    auto rejected = run({detached, json{{"wait_event", "approval:needed"}},
                         json{{"cmd", "tool_reject"}, {"args", {{"reason", "no"}}},
                              {"args_from_waited", {{"sessionId", "/sessionId"}}}}});
    ASSERT_EQ(rejected.answers.size(), 3u) << json(rejected.answers).dump() << json(rejected.events).dump();
    auto [reject_lines, reject_result] = split(rejected);
    ASSERT_EQ(reject_lines.size(), 2u);
    auto const& pending = reject_lines[0].at("waited").at("payload");
    auto call = pending.at("pending").at(0).at("id").get<std::string>();
    // The approval's session id is built from the artifact and the call, so the answer reaches
    // this very call and not another one on the same artifact.
    EXPECT_EQ(pending, json({{"pending", json::array({{{"arguments", input}, {"id", call}, {"tool_name", "ask_user"}}})},
                             {"sessionId", "ui-action:" + x_id + ":" + call}}));
    EXPECT_EQ(reject_lines[1], json({{"ok", nullptr}}));
    // A rejection is an ordinary result under "ok", not an error. Nothing was executed, so the
    // execution id and the duration are null.
    EXPECT_EQ(reject_result,
              json({{"ok",
                     {{"status", "rejected"}, {"success", false}, {"executionId", nullptr}, {"callId", call},
                      {"durationMs", nullptr}, {"evidenceCount", 0}, {"artifactCount", 0}, {"limitationCount", 0},
                      {"errorCode", "user_rejected"}}},
                    {"detached", "ui_action_execute"}}));
    EXPECT_EQ(audit("action = 'ui.action.requested' AND json_extract(detail, '$.status') = 'ask'"), 1);
    EXPECT_EQ(audit("action = 'ui.action.rejected' AND json_extract(detail, '$.status') = 'user_rejected'"), 1);

    // After the real approval come four answers that must fail: two for a session nobody waits on,
    // one without "approved" and one whose reason is a number. With the wait and the approval they
    // make six lines in order, and the detached result is the seventh answer.
    auto approved = run({detached, json{{"wait_event", "approval:needed"}},
                         json{{"cmd", "tool_approve"}, {"args", json::object()},
                              {"args_from_waited", {{"sessionId", "/sessionId"}}}},
                         command("tool_approve", {{"sessionId", "nope"}}),
                         command("chat_approve_tool", {{"sessionId", "nope"}, {"approved", false}, {"reason", "r"}}),
                         command("chat_approve_tool", {{"sessionId", "nope"}}),
                         command("tool_reject", {{"sessionId", "nope"}, {"reason", 5}})});
    ASSERT_EQ(approved.answers.size(), 7u) << approved.err;
    auto [approve_lines, approve_result] = split(approved);
    ASSERT_EQ(approve_lines.size(), 6u);
    EXPECT_EQ(approve_lines[3], json({{"err", "未找到 session nope 的待审批通道"}}));
    EXPECT_TRUE(approve_lines[4].at("err").get<std::string>().starts_with("invalid args `approved` for command `chat_approve_tool`"))
        << approve_lines[4].dump();
    EXPECT_TRUE(approve_lines[5].at("err").get<std::string>().starts_with("invalid args `reason` for command `tool_reject`"))
        << approve_lines[5].dump();
    EXPECT_EQ(approve_lines[1], json({{"ok", nullptr}}));
    EXPECT_EQ(approve_lines[2], json({{"err", "未找到 session nope 的待审批通道"}}));
    EXPECT_EQ(approve_result.at("ok").at("status"), "completed") << approve_result.dump();
    EXPECT_EQ(approve_result.at("ok").at("success"), true);
    // Selecting by call id leaves out the rows of the rejected call before it, which had another
    // id.
    EXPECT_EQ(audit("json_extract(detail, '$.call_id') = '" +
                    approve_lines[0].at("waited").at("payload").at("pending").at(0).at("id").get<std::string>() + "'"),
              3);
}

} // namespace
} // namespace tarvex::testing
