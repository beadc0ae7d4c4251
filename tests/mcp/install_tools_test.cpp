// The agent install tools through the tool registry with a call context: the approval request,
// the continuation that needs the host's flag and the very summary it was sent with, discard,
// the agent's literal-credential refusal and the catalogue tool.

#include <gtest/gtest.h>

#include "mcp/import/mcp_import_apply.hpp"
#include "mcp/install_tools/mcp_install_tools.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"
#include "mcp/oauth/mcp_secret_store.hpp"
#include "platform/credential_store.hpp"
#include "storage/storage_fixture.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::mcp {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tarvex::testing::run;

// Takes the place of a server process, so an applied configuration connects and is listed in
// memory. connect echoes the configured name back.
class OneToolConnection final : public McpConnection {
public:
    asio::awaitable<Result<McpServerInfo>> connect(McpServerConfig const& config) override
    {
        co_return McpServerInfo{config.name, "1.0", json::object()};
    }
    asio::awaitable<Result<std::vector<McpDiscoveredTool>>> list_tools() override
    {
        // One tool is listed on purpose: the apply test expects a toolCount of 1.
        co_return std::vector<McpDiscoveredTool>{{"echo", "d", json{{"type", "object"}}, true, {}, {}}};
    }
    asio::awaitable<Result<void>> close() override { co_return Result<void>{}; }
    asio::awaitable<Result<McpCallResult>> call_tool(std::string, json) override
    {
        co_return McpCallResult{{McpTextContent{"ok"}}, false};
    }
};

class InstallToolsTest : public tarvex::testing::StorageTest {
protected:
    // A failed assertion here makes gtest skip the test body, so a test does not start without a
    // service or with the tools unregistered.
    void SetUp() override
    {
        engine = open_engine();
        auto manager = make_mcp_connection_manager(runtime, registry);
        // The factory is replaced before a test can apply anything. A configuration naming
        // /bin/true therefore gets the in-memory connection and not a started program.
        manager->factory = [] { return std::make_shared<OneToolConnection>(); };
        service = std::make_shared<McpConfigImportService>(runtime, engine, manager,
                                                           std::make_shared<McpCredentialStore>(memory));
        ASSERT_TRUE(run(runtime, register_mcp_install_tools(*registry, service)));
    }

    // Finds the tool by name and runs its handler to completion. Without an approval value the
    // handler gets no context at all, which is a different case from a context whose flag is
    // false; the refusal table uses both.
    Result<json> call(std::string_view tool, json arguments, std::optional<bool> approval = std::nullopt)
    {
        std::optional<tools::ToolCallContext> context;
        if (approval) {
            context.emplace();
            context->approval_granted = *approval;
        }
        // This local list has to outlive the iterator found below, through which the handler is
        // called.
        auto const tools = registry->list_tools();
        auto found = std::find_if(tools.begin(), tools.end(), [&](auto const& t) { return t.name == tool; });
        EXPECT_NE(found, tools.end()) << tool;
        return run(runtime, (*found->handler)(std::move(arguments), std::move(context)));
    }
    // The tool takes the configuration as JSON text inside a string, not as a nested object. The
    // argument is the inside of mcpServers: "s": {...} becomes the text {"mcpServers": {"s":
    // {...}}}.
    static json config_call(std::string servers) { return {{"mcpJson", R"({"mcpServers": {)" + servers + "}}"}}; }
    // Puts the error kind in front of the message, as in "invalidInput mcpJson ...", so one string
    // comparison checks both. A success reads "ok", which makes an unexpected success show up as a
    // plain mismatch.
    static std::string error_text(Result<json> const& result)
    {
        return result ? std::string("ok") : std::string(app_error_kind_name(result.error())) + " " + result.error().message();
    }

    // The engine and the service are filled in SetUp; the registry and the credential store exist
    // from construction, because SetUp passes them on. Members are destroyed in reverse order, so
    // this service pointer is released before the registry and engine pointers.
    std::shared_ptr<storage::StorageEngine> engine;
    std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>();
    std::shared_ptr<platform::MemoryCredentialStore> memory = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<McpConfigImportService> service;
};

TEST_F(InstallToolsTest, RegisteredWithTheirCapabilityMetadata)
{
    auto const tools = registry->list_tools();
    ASSERT_EQ(tools.size(), 2u);
    auto const descriptors = registry->catalog().list_capability_descriptors();
    auto const descriptor = std::find_if(descriptors.begin(), descriptors.end(),
                                         [](auto const& d) { return d.capability_id == "tarvex.mcp.install_config"; });
    ASSERT_NE(descriptor, descriptors.end());
    // Parsed back from the serialized form, so the checks below cover the published field names
    // but not the order of the keys.
    auto const record = json::parse(*tools::serialize_tool_capability_descriptor(*descriptor));
    EXPECT_EQ(record["capabilityVersion"], "mcp-config-import-v1");
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas inside them would split the macro's arguments.
    EXPECT_EQ(record["runtime"], (json{{"kind", "in_process"}, {"version", "1"}}));
    EXPECT_EQ(record["source"], (json{{"category", "builtin"}, {"providerId", "mcp_install"}, {"providerVersion", "1"}}));
    EXPECT_EQ(record["directIntentExamples"].size(), 6u);
    // This counts bytes, not characters, so any edit that changes the snippet's length has to
    // change this number too.
    EXPECT_EQ(record["promptSnippet"].get<std::string>().size(), 805u);
    auto const schema = mcp_install_tool_schemas("pluginId");
    // oneOf demands exactly one matching branch. Arguments with pluginId, previewId and
    // approvalSummary together match both and do not validate.
    EXPECT_EQ(schema["oneOf"], json::parse(R"([{"required": ["pluginId"]}, {"required": ["previewId", "approvalSummary"]}])"));
    EXPECT_EQ(schema["additionalProperties"], false);
}

TEST_F(InstallToolsTest, ApprovedContinuationWithTheSentSummaryApplies)
{
    // The first call carries no context and still succeeds: it installs nothing yet and answers
    // with a preview and the request the host must show.
    auto first = call("tarvex.mcp.install_config",
                      config_call(R"("github": {"command": "/bin/true", "args": ["--flag", "two words"]})"));
    ASSERT_TRUE(first) << error_text(first);
    auto const& approval = (*first)["_tarvexHostApproval"];
    std::string const summary = approval["summary"];
    // An argument with a space is quoted in the command line, while --flag stays bare, so the user
    // can tell one argument of two words from two arguments.
    EXPECT_EQ(summary, "github (stdio)；命令: /bin/true --flag \"two words\"");
    EXPECT_EQ(approval["displayTarget"], "Github MCP");
    EXPECT_EQ(approval["followupCapabilityId"], "tarvex.mcp.install_config");
    std::string const preview_id = (*first)["preview"]["previewId"];
    EXPECT_EQ(approval["contextId"], preview_id);
    // These are the complete arguments of the second call. The host sends them back unchanged,
    // with its approval flag in the context.
    EXPECT_EQ(approval["arguments"], (json{{"previewId", preview_id}, {"approvalSummary", summary}}));
    EXPECT_EQ((*first)["executionStatus"], "succeeded");

    json const continuation = approval["arguments"];
    json other_summary = continuation;
    // The replacement is a true beginning of the summary that was sent, which shows that a partial
    // match is not enough.
    other_summary["approvalSummary"] = "github (stdio)";
    // In order: no context, a refused approval, a discard given as the string "true", a blank
    // summary and a different summary. The string does not count as a discard, so that call is
    // held to the approval rule like the others.
    struct Refused {
        json arguments;
        std::optional<bool> approval;
        std::string_view text;
    } const refused[] = {
        {continuation, std::nullopt, "securityViolation MCP config preview requires trusted host approval"},
        {continuation, false, "securityViolation MCP config preview requires trusted host approval"},
        {json{{"previewId", preview_id}, {"discard", "true"}}, std::nullopt,
         "securityViolation MCP config preview requires trusted host approval"},
        {json{{"previewId", preview_id}, {"approvalSummary", "  "}}, true, "invalidInput approvalSummary 不能为空"},
        {other_summary, true, "securityViolation MCP config preview requires trusted host approval"},
    };
    // The cases run one after another against the same preview, which works because a refusal does
    // not consume it.
    for (auto const& c : refused)
        EXPECT_EQ(error_text(call("tarvex.mcp.install_config", c.arguments, c.approval)), c.text) << c.arguments;
    EXPECT_TRUE(service->pending.contains(preview_id)) << "a refused continuation leaves the preview pending";

    // The preview came from the config tool but is continued through the catalog tool: both are
    // registered on one service and find the same pending preview.
    auto applied = call("tarvex.mcp.install_catalog", continuation, true);
    ASSERT_TRUE(applied) << error_text(applied);
    EXPECT_EQ((*applied)["executionStatus"], "succeeded");
    EXPECT_EQ((*applied)["results"], json::parse(R"([{"pluginId": "github", "status": "enabled", "toolCount": 1}])"));
    // A preview can be applied once. Repeating the approved call finds it gone, and only the start
    // of the message is compared.
    auto again = call("tarvex.mcp.install_config", continuation, true);
    EXPECT_TRUE(error_text(again).starts_with("validation TVX-MCP-6004:config_validation:preview_missing_or_consumed:"))
        << error_text(again);
}

TEST_F(InstallToolsTest, APreviewOfThePrepareCommandIsNotAppliedByATool)
{
    McpConfigPrepareImportRequest request;
    request.source = {McpConfigImportSource::Kind::Json, R"({"mcpServers": {"s": {"command": "/bin/true"}}})", {}, {}};
    // Prepared directly on the service, so no tool has sent an approval summary for this preview.
    auto preview = run(runtime, prepare_mcp_config_import(*service, request));
    ASSERT_TRUE(preview);
    // The approval flag is set and the summary has the form a tool would have sent, yet the call
    // is refused, because this preview was not offered by a tool.
    auto refused = call("tarvex.mcp.install_config",
                        {{"previewId", preview->preview_id}, {"approvalSummary", "s (stdio)；命令: /bin/true"}}, true);
    EXPECT_EQ(error_text(refused), "securityViolation MCP config preview requires trusted host approval");
    EXPECT_TRUE(service->pending.contains(preview->preview_id));
    // Discarding needs neither approval nor context, even for a preview that a tool may not apply.
    auto discarded = call("tarvex.mcp.install_config", {{"previewId", preview->preview_id}, {"discard", true}});
    ASSERT_TRUE(discarded);
    EXPECT_EQ(*discarded, (json{{"executionStatus", "cancelled"}, {"previewId", preview->preview_id}, {"discarded", true}}));
    // An unknown id is not an error; the answer reports that nothing was discarded.
    auto unknown = call("tarvex.mcp.install_config", {{"previewId", "nope"}, {"discard", true}});
    EXPECT_EQ((*unknown)["discarded"], false);
}

TEST_F(InstallToolsTest, FirstCallRefusals)
{
    // Compared by their start, since the coded messages go on after the last colon. Text of
    // nothing but spaces, tabs and newlines counts as a missing mcpJson.
    struct Case {
        std::string_view tool;
        json arguments;
        std::string_view text_start;
    } const cases[] = {
        {"tarvex.mcp.install_config", json{{"previewId", ""}}, "invalidInput mcpJson 不能为空"},
        {"tarvex.mcp.install_config", json{{"mcpJson", " \n\t "}}, "invalidInput mcpJson 不能为空"},
        {"tarvex.mcp.install_catalog", json::object(), "invalidInput pluginId 不能为空"},
        {"tarvex.mcp.install_config", config_call(R"("s": {"command": "/bin/true", "env": {"TOKEN": "literal"}})"),
         "validation TVX-MCP-6004:config_validation:agent_literal_credential_rejected:"},
        {"tarvex.mcp.install_catalog", json{{"pluginId", "unknown"}},
         "validation TVX-MCP-6004:config_validation:catalog_entry_unavailable:"},
    };
    // The call in the failure message is evaluated only when the expectation fails, so a passing
    // case calls the tool once.
    for (auto const& c : cases)
        EXPECT_TRUE(error_text(call(c.tool, c.arguments)).starts_with(c.text_start))
            << c.arguments << ": " << error_text(call(c.tool, c.arguments));
}

TEST_F(InstallToolsTest, SummaryLinesAndDisplayTargets)
{
    // White space around the JSON is accepted. Server b comes before a, and its headers name
    // TOKEN_B before TOKEN_A, in the two reference spellings ${NAME} and $env:NAME.
    auto first = call("tarvex.mcp.install_config",
                      {{"mcpJson", "\n " + config_call(R"("b": {"url": "https://h/mcp", "headers": {"X": "${TOKEN_B}",
                                                                "Y": "$env:TOKEN_A"}},
                                                           "a": {"command": "uvx", "args": ["--from", "pkg==1"]})")["mcpJson"]
                                                    .get<std::string>() + " \n"}});
    ASSERT_TRUE(first) << error_text(first);
    // Servers and missing credentials both come out sorted by name, whatever the input order. The
    // --from pair is listed as a dependency override and stays in the command as well.
    EXPECT_EQ((*first)["_tarvexHostApproval"]["summary"],
              "a (stdio)；依赖覆盖: --from pkg==1；命令: uvx --from pkg==1\n"
              "b (http)；缺少凭证: TOKEN_A, TOKEN_B；地址: https://h/mcp");
    // With more than one server the target is a count in place of a name.
    EXPECT_EQ((*first)["_tarvexHostApproval"]["displayTarget"], "2 个 MCP");
}

TEST_F(InstallToolsTest, CatalogToolDraftsFromTheInstalledRow)
{
    // Despite the variable's name nothing is installed yet; the approved call below does that.
    auto applied = call("tarvex.mcp.install_config",
                        config_call(R"("files": {"command": "/bin/true", "args": ["x"]})"));
    ASSERT_TRUE(applied);
    json const arguments = (*applied)["_tarvexHostApproval"]["arguments"];
    ASSERT_TRUE(call("tarvex.mcp.install_config", arguments, true));
    // The draft is rebuilt from the installed row and holds just the command and arguments, with
    // no defaults added.
    auto draft = run(runtime, build_mcp_config_draft(*service, "files"));
    ASSERT_TRUE(draft);
    EXPECT_EQ(json::parse(*draft), json::parse(R"({"mcpServers": {"files": {"command": "/bin/true", "args": ["x"]}}})"));
    auto catalog = call("tarvex.mcp.install_catalog", {{"pluginId", "files"}});
    ASSERT_TRUE(catalog) << error_text(catalog);
    EXPECT_EQ((*catalog)["_tarvexHostApproval"]["followupCapabilityId"], "tarvex.mcp.install_catalog");
    // The server is already installed under this name, so the summary has an extra part saying
    // that the existing configuration will be replaced.
    EXPECT_EQ((*catalog)["_tarvexHostApproval"]["summary"], "files (stdio)；替换现有配置；命令: /bin/true x");
}

} // namespace
} // namespace tarvex::mcp
