// Dispatch: authentication before the version, exact method names, parameter records and their
// checks, public codes by kind, and the one WARN event that carries no failure text.

#include <unistd.h>

#include "agent_control/control_fixture.hpp"
#include "agent_control/dispatch.hpp"
#include "agent_control/params.hpp"
#include "support/capture_log.hpp"

namespace tarvex::agent_control::test {
namespace {

using tarvex::testing::CaptureLog;

std::vector<tarvex::testing::CapturedEvent> control_events(CaptureLog const& log)
{
    return log.with_target("tarvex::agent_control");
}

TEST(ControlToken, ComparedOverTheLongerLength)
{
    std::string token(64, 'a');
    EXPECT_TRUE(control_token_equals(token, token));
    EXPECT_FALSE(control_token_equals(token.substr(0, 63) + "b", token));
    EXPECT_FALSE(control_token_equals(token + "a", token));
    EXPECT_FALSE(control_token_equals(token.substr(0, 63), token));
    EXPECT_FALSE(control_token_equals(std::string(64, '\0') + "", std::string()));
    EXPECT_FALSE(control_token_equals("", token));
}

TEST(ControlPublicCodes, FollowTheKindAlone)
{
    struct Case {
        AppError error;
        std::string code;
    };
    Case const cases[] = {
        {AppError::serialization("x"), "invalid_request"},     {AppError::invalid_input("x"), "invalid_request"},
        {AppError::validation("x"), "invalid_request"},        {AppError::timeout("x"), "timeout"},
        {AppError::security_violation("x"), "forbidden"},      {AppError::io(IoErrorKind::Other, "x"), "operation_failed"},
        {AppError::internal("x"), "operation_failed"},         {AppError::write_actor_closed(), "operation_failed"},
        {AppError::auth_session_expired(), "operation_failed"}, {AppError::other("x"), "operation_failed"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(control_public_code(c.error.kind()), c.code) << app_error_kind_name(c.error);
}

TEST_F(ControlServerTest, AuthenticationComesFirstAndIsNotLogged)
{
    auto server = start();
    CaptureLog log;
    LineClient client(server.endpoint());
    auto blank = request("tool.list", nullptr, "  ");
    EXPECT_EQ(client.call(blank), (json{{"id", "  "}, {"ok", false}, {"error", "unauthorized"}}));
    for (auto wrong : {token.substr(0, 63) + "x", token + "0", std::string()}) {
        auto bad = request("tool.list");
        bad["capabilityToken"] = wrong;
        bad["protocolVersion"] = 2;
        EXPECT_EQ((*client.call(bad))["error"], "unauthorized");
    }
    auto version = request("tool.list");
    version["protocolVersion"] = 2;
    EXPECT_EQ((*client.call(version))["error"], "unsupported_protocol_version");
    EXPECT_TRUE(control_events(log).empty());
}

TEST_F(ControlServerTest, MethodNamesAreWholeAndExact)
{
    auto server = start();
    LineClient client(server.endpoint());
    for (auto name : {"Tool.list", "tool.list ", "tool", "credential.modify", ""}) {
        CaptureLog log;
        EXPECT_EQ((*client.call(request(name)))["error"], "invalid_request") << name;
        auto events = control_events(log);
        ASSERT_EQ(events.size(), 1u) << name;
        EXPECT_EQ(events[0].fields.at("error_category"), "invalidInput");
        EXPECT_EQ(events[0].fields.at("method"), name);
    }
    for (auto params : {json(nullptr), json(5), json{{"any", 1}}}) {
        auto reply = client.call(request("tool.list", params));
        EXPECT_EQ((*reply)["ok"], true) << params;
    }
}

TEST_F(ControlServerTest, AFailureIsLoggedOnceWithoutItsText)
{
    credentials->failures.emplace("acc-secret", AppError::security_violation("credential lease route mismatch sk-123"));
    credentials->failures.emplace("acc-io", AppError::io(IoErrorKind::Other, "disk said sk-456"));
    auto server = start();
    LineClient client(server.endpoint());
    CaptureLog log;
    auto forbidden = client.call(request("credential.read", {{"providerId", "openai"}, {"accountId", "acc-secret"}}));
    EXPECT_EQ(*forbidden, (json{{"id", "r-1"}, {"ok", false}, {"error", "forbidden"}}));
    auto failed = client.call(request("credential.read", {{"providerId", "openai"}, {"accountId", "acc-io"}}));
    EXPECT_EQ((*failed)["error"], "operation_failed");
    auto events = control_events(log);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].message, "Agent 控制请求失败");
    EXPECT_EQ(events[0].fields, (std::map<std::string, std::string>{{"operation", "agent.control.request"},
                                                                    {"method", "credential.read"},
                                                                    {"error_category", "securityViolation"},
                                                                    {"public_code", "forbidden"}}));
    EXPECT_EQ(events[1].fields.at("error_category"), "io");
    for (auto const& event : log.events())
        for (auto const& [name, value] : event.fields)
            EXPECT_EQ(value.find("sk-"), std::string::npos) << name;
}

TEST(ControlParams, RecordsAreReadInMapOrArrayForm)
{
    struct Case {
        std::string method;
        json params;
        std::optional<AppErrorKind> kind; // none: accepted
    };
    auto const s = AppErrorKind::Serialization;
    auto const v = AppErrorKind::Validation;
    auto big = [](std::size_t n, std::string unit = "a") {
        std::string out;
        for (std::size_t i = 0; i < n; ++i)
            out += unit;
        return out;
    };
    std::vector<std::string> prompts24(24, "p"), prompts25(25, "p"), long24(24, big(683));
    Case const cases[] = {
        {"search", json::object(), s},
        {"search", {{"query", "q"}}, std::nullopt},
        {"search", json::array({"q"}), std::nullopt},
        {"search", json::array({"q", 1, 2}), s},
        {"search", {{"query", "q"}, {"limit", 0}}, std::nullopt},
        {"search", {{"query", "q"}, {"limit", -1}}, s},
        {"search", {{"query", "q"}, {"limit", 1.5}}, s},
        {"search", {{"query", "q"}, {"limit", nullptr}}, s},
        {"search", {{"query", "    "}}, v},
        {"search", {{"query", big(4096)}}, std::nullopt},
        {"search", {{"query", big(4097)}}, v},
        {"search", {{"query", big(2048, "é")}}, std::nullopt},
        {"search", json(nullptr), s},
        {"cancel", {{"callId", "c"}, {"other", 1}}, s},
        {"cancel", {{"callid", "c"}}, s},
        {"call", {{"name", " "}, {"callId", "c"}, {"capabilityId", "x"}, {"schemaHash", "h"}, {"approvalGranted", false}}, v},
        {"call", json::array({"n", "c", "x", "h", false}), std::nullopt},
        {"call", json::array({"n", "c", "x", "h"}), s},
        {"decision", {{"name", "n"}, {"callId", "c"}, {"capabilityId", "x"}, {"schemaHash", "h"}, {"approved", true}, {"contextId", big(128, "a-")  .substr(0, 128)}}, std::nullopt},
        {"decision", {{"name", "n"}, {"callId", "c"}, {"capabilityId", "x"}, {"schemaHash", "h"}, {"approved", true}, {"contextId", big(129)}}, v},
        {"decision", {{"name", "n"}, {"callId", "c"}, {"capabilityId", "x"}, {"schemaHash", "h"}, {"approved", true}, {"contextId", ""}}, v},
        {"decision", {{"name", "n"}, {"callId", "c"}, {"capabilityId", "x"}, {"schemaHash", "h"}, {"approved", true}, {"contextId", "a_b"}}, v},
        {"decision", {{"name", "n"}, {"callId", "c"}, {"capabilityId", "x"}, {"schemaHash", "h"}, {"approved", true}, {"contextId", nullptr}}, std::nullopt},
        {"route", {{"prompt", "p"}, {"recentUserPrompts", prompts24}}, std::nullopt},
        {"route", {{"prompt", "p"}, {"recentUserPrompts", prompts25}}, v},
        {"route", {{"prompt", "p"}, {"recentUserPrompts", long24}}, v},
        {"route", {{"prompt", "p"}, {"recentUserPrompts", nullptr}}, s},
        {"route", {{"prompt", "p"}, {"recentUserPrompts", {" "}}}, v},
        {"read", json::array(), s},
        {"read", json::object(), s},
        {"read", {{"providerId", "openai"}, {"accountId", "\t"}}, v},
        {"read", json::array({"openai", "a"}), std::nullopt},
        {"list", {{"routes", json::array()}}, std::nullopt},
        {"list", {{"routes", {json::array({"openai", "a"}), {{"providerId", "x"}, {"accountId", "y"}}}}}, std::nullopt},
        {"list", {{"routes", {json::array({"openai"})}}}, s},
        {"abort", json::array({"lease"}), std::nullopt},
        {"abort", {{"leaseId", "l"}, {"providerId", nullptr}}, std::nullopt},
        {"commit", json::array({"p", "a", "l", false}), std::nullopt},
        {"commit", json::array({"p", "a", "l"}), s},
    };
    for (auto const& c : cases) {
        Result<void> outcome;
        if (c.method == "search") {
            auto read = read_tool_search_params(c.params);
            outcome = read ? check_tool_search_query(*read) : Result<void>(std::unexpected(read.error()));
        } else if (c.method == "cancel") {
            auto read = read_tool_cancel_params(c.params);
            outcome = read ? Result<void>{} : Result<void>(std::unexpected(read.error()));
        } else if (c.method == "call") {
            auto read = read_tool_call_params(c.params);
            outcome = read ? check_tool_call_names(*read) : Result<void>(std::unexpected(read.error()));
        } else if (c.method == "decision") {
            auto read = read_tool_approval_decision_params(c.params);
            outcome = read ? check_tool_approval_decision(*read) : Result<void>(std::unexpected(read.error()));
        } else if (c.method == "route") {
            auto read = read_tool_route_params(c.params);
            outcome = read ? validate_tool_route_context(*read) : Result<void>(std::unexpected(read.error()));
        } else if (c.method == "read") {
            auto read = read_route_params(c.params);
            outcome = read ? validate_credential_route(*read) : Result<void>(std::unexpected(read.error()));
        } else if (c.method == "list") {
            auto read = read_list_credential_params(c.params);
            outcome = read ? Result<void>{} : Result<void>(std::unexpected(read.error()));
        } else if (c.method == "abort") {
            auto read = read_lease_params(c.params);
            outcome = read ? Result<void>{} : Result<void>(std::unexpected(read.error()));
        } else if (c.method == "commit") {
            auto read = read_commit_credential_params(c.params);
            outcome = read ? Result<void>{} : Result<void>(std::unexpected(read.error()));
        }
        if (!c.kind)
            EXPECT_TRUE(outcome) << c.method << " " << c.params.dump().substr(0, 200) << ": " << outcome.error().message();
        else if (outcome)
            ADD_FAILURE() << c.method << " " << c.params.dump().substr(0, 200) << " was accepted";
        else
            EXPECT_EQ(outcome.error().kind(), *c.kind) << c.method << " " << c.params.dump().substr(0, 200);
    }

    auto defaults = read_tool_search_params({{"query", "q"}});
    EXPECT_EQ(defaults->limit, 12u);
    auto call = read_tool_call_params(json::array({"n", "c", "x", "h", true}));
    EXPECT_TRUE(call->arguments.is_null());
    auto numeric = read_tool_cancel_params({{"callId", 5}, {"zzz", 1}});
    EXPECT_NE(numeric.error().message().find("callId"), std::string::npos) << "the wrong type is named, not the unknown key";
}

TEST(ControlParams, ReaderFailuresKeepTheirTexts)
{
    struct Case {
        json params;
        std::string text;
    };
    Case const cases[] = {
        // A map is read in key order: the first unknown or wrong member, then the first missing one.
        {{{"callId", "c"}, {"other", 1}}, "unknown field `other`"},
        {{{"aaa", 1}, {"callId", 5}}, "unknown field `aaa`"},
        {{{"callId", 5}, {"zzz", 1}}, "callId: invalid type: integer `5`, expected its type"},
        {json::object(), "missing field `callId`"},
        {json::array(), "invalid length 0"},
        {json::array({"c", "d"}), "invalid length 2"},
        {json::array({7}), "callId: invalid type: integer `7`, expected its type"},
        {json("c"), "invalid type: string \"c\", expected a map or a sequence"},
    };
    for (auto const& c : cases) {
        auto read = read_tool_cancel_params(c.params);
        ASSERT_FALSE(read) << c.params.dump();
        EXPECT_EQ(read.error().kind(), AppErrorKind::Serialization) << c.params.dump();
        EXPECT_EQ(read.error().message(), c.text) << c.params.dump();
    }

    // A route inside the list fails with the route's own text; the list itself with its key.
    Case const lists[] = {
        {{{"routes", {{{"providerId", "p"}}}}}, "missing field `accountId`"},
        {{{"routes", {json::array({"p"})}}}, "invalid length 1"},
        {{{"routes", {{{"providerId", "p"}, {"accountId", 1}}}}}, "accountId: invalid type: integer `1`, expected its type"},
        {{{"routes", "x"}}, "routes: invalid type: string \"x\", expected its type"},
    };
    for (auto const& c : lists)
        EXPECT_EQ(read_list_credential_params(c.params).error().message(), c.text) << c.params.dump();

    auto search = read_tool_search_params({{"query", "q"}, {"limit", 3}});
    ASSERT_TRUE(search);
    EXPECT_EQ(search->limit, 3u);
    auto prompt = read_project_trust_prompt(json::array({"/", "notify", "t", json::array({"a"}), nullptr, "p"}));
    ASSERT_TRUE(prompt) << prompt.error().message();
    EXPECT_EQ(prompt->options, std::vector<std::string>{"a"});
    EXPECT_FALSE(prompt->message);
    EXPECT_EQ(prompt->placeholder, "p");
    EXPECT_FALSE(prompt->notify_type);
}

TEST(ControlParams, ProjectTrustPromptsAreChecked)
{
    auto here = fs::temp_directory_path().string();
    auto file = fs::temp_directory_path() / ("tarvex-trust-file-" + std::to_string(::getpid()));
    { std::ofstream(file) << "x"; }
    struct Case {
        ProjectTrustUiPrompt prompt;
        std::string message; // empty: accepted
    };
    auto const cwd = "project trust cwd must be an existing absolute directory";
    auto const method = "project trust UI method is invalid";
    auto const limits = "project trust prompt exceeds its limits";
    Case const cases[] = {
        {{here, "input", "Trust?"}, ""},
        {{"relative/dir", "input", " "}, cwd},
        {{file.string(), "input", "Trust?"}, cwd},
        {{here, "input", "  "}, "project trust title is invalid"},
        {{here, "confirm", "Trust?"}, method},
        {{here, "confirm", "Trust?", {}, "sure?"}, ""},
        {{here, "select", "Trust?"}, method},
        {{here, "select", "Trust?", {"yes", "no"}}, ""},
        {{here, "notify", "Trust?", {}, {}, {}, "warn"}, method},
        {{here, "notify", "Trust?", {}, {}, {}, "warning"}, ""},
        {{here, "Input", "Trust?"}, method},
        {{here, "input", "Trust?", std::vector<std::string>(65, "o")}, limits},
        {{here, "input", "Trust?", {"ok", " "}}, limits},
    };
    for (auto const& c : cases) {
        auto checked = validate_project_trust_prompt(c.prompt);
        if (c.message.empty())
            EXPECT_TRUE(checked) << c.prompt.ui_method << ": " << checked.error().message();
        else
            EXPECT_EQ(checked ? std::string() : checked.error().message(), c.message) << c.prompt.ui_method;
    }
    fs::remove(file);
}

class TrustPrompter final : public ProjectTrustPrompter {
public:
    Task<ProjectTrustAnswer> prompt_project_trust(ProjectTrustUiPrompt prompt) override
    {
        seen.push_back(prompt.title);
        co_return answer;
    }
    ProjectTrustAnswer answer;
    std::vector<std::string> seen;
};

TEST_F(ControlServerTest, ProjectTrustNeedsAPrompterAndAValidPrompt)
{
    auto here = fs::temp_directory_path().string();
    json valid{{"cwd", here}, {"uiMethod", "confirm"}, {"title", "Trust?"}, {"message", "sure?"}};
    json relative{{"cwd", "rel"}, {"uiMethod", "confirm"}, {"title", "Trust?"}, {"message", "sure?"}};
    {
        auto helper = start();
        LineClient client(helper.endpoint());
        EXPECT_EQ((*client.call(request("project_trust.ui", valid)))["error"], "forbidden");
        EXPECT_EQ((*client.call(request("project_trust.ui", relative)))["error"], "invalid_request");
    }
    auto prompter = std::make_shared<TrustPrompter>();
    auto server = start(control_frame_limit, ControlHandlers{credentials, tools, prompter});
    LineClient client(server.endpoint());
    struct Case {
        ProjectTrustAnswer answer;
        json result;
    };
    Case const cases[] = {
        {{true, std::nullopt, std::nullopt}, {{"cancelled", true}}},
        {{false, std::nullopt, true}, {{"cancelled", false}, {"confirmed", true}}},
        {{false, "typed", std::nullopt}, {{"cancelled", false}, {"value", "typed"}}},
    };
    for (auto const& c : cases) {
        prompter->answer = c.answer;
        EXPECT_EQ((*client.call(request("project_trust.ui", valid)))["result"], c.result);
    }
    EXPECT_EQ(prompter->seen.size(), 3u);
}

} // namespace
} // namespace tarvex::agent_control::test
