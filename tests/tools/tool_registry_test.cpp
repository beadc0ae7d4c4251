// The tool registry: model-safe names and aliases, visibility under offline sources, removal of
// tools and sources, capability bindings, the permission table, execution and its records, and
// handlers that call back into the registry while it runs them.

#include <set>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "storage/storage_fixture.hpp"
#include "support/capture_log.hpp"
#include "tools/capability_projection.hpp"
#include "tools/capability_snapshots.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::tools {
namespace {

using testing::run;
using json = nlohmann::json;

// A handler that answers its arguments, or fails with `fail` when that is set.
ToolHandler echo(std::optional<std::string> fail = std::nullopt)
{
    // A set `fail` comes back as the error side of Result, the path that execute_tool has to turn
    // into a failed record.
    return make_tool_handler(
        [fail](json arguments, std::optional<ToolCallContext>) -> boost::asio::awaitable<Result<json>> {
            if (fail)
                co_return std::unexpected(AppError::other(*fail));
            co_return arguments;
        });
}

// The category follows from the presence of a source alone: with any source, a ProviderToolSource
// included, the tool is Mcp, and without one it is Builtin.
RegisteredTool tool(std::string name, std::optional<ToolSource> source = std::nullopt, bool approval = false)
{
    // A braced list is evaluated left to right, so `source` is tested after it was moved from.
    // That works because a moved-from std::optional still counts as holding a value.
    return {std::move(source), std::move(name), "does things", json{{"type", "object"}}, echo(), approval,
            source ? ToolSourceCategory::Mcp : ToolSourceCategory::Builtin};
}

// A name made of letters, digits, "_" and "-" passes unchanged. Otherwise each other byte becomes
// "_", and "__" with a 16-digit hash is added, which keeps apart names that the replacement alone
// would merge, such as "a b" and "a.b". An empty name takes "tool" as its stem. The two CJK
// characters therefore show eight underscores: six for their bytes and two before the hash.
TEST(ModelSafeNames, FirstUseOfAName)
{
    struct Case {
        std::string name;
        std::string expected;
    };
    Case const cases[] = {
        {"search_web", "search_web"},
        {"a-Z_09", "a-Z_09"},
        {"web.search", "web_search__511c1a4a0513d961"},
        {"", "tool__cbf29ce484222325"},
        {"a b", "a_b__e63f991904833892"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(model_safe_tool_name(c.name), c.expected) << c.name;

    // Two CJK characters are six bytes, each becoming one "_".
    EXPECT_EQ(model_safe_tool_name("搜索"), "________86f5183d045c188c");
}

// Even a name that is already model-safe gets the hash once it is taken. Numbering starts at 2,
// because the plain name in the set counts as the first.
TEST(ModelSafeNames, TakenNamesAreNumberedAfterTheHash)
{
    std::set<std::string> used{"search_web"};
    auto second = unique_runtime_tool_name("search_web", used);
    auto third = unique_runtime_tool_name("search_web", used);
    EXPECT_EQ(second, "search_web__f87d2e877590f0b4_2");
    EXPECT_EQ(third, "search_web__f87d2e877590f0b4_3");
    // The function adds what it returns to the set. Without that, the second call would hand out
    // "_2" again.
    EXPECT_TRUE(used.contains(second) && used.contains(third));
}

// Googletest builds a new fixture object for each test, so every test starts with an empty
// registry and nothing registered in one can show up in another.
class Registry : public ::testing::Test {
protected:
    // Drives a coroutine to its end on the fixture's runtime, so that the tests can be written as
    // plain sequential code.
    template <class T>
    T await(boost::asio::awaitable<T> task)
    {
        return run(runtime, std::move(task));
    }
    // ASSERT_TRUE needs a function that returns void, and it leaves only this helper. After a
    // failed registration the calling test carries on, with the failure recorded.
    void add(RegisteredTool t)
    {
        auto done = await(registry.register_legacy_tool(std::move(t)));
        ASSERT_TRUE(done) << format_app_error(done.error());
    }
    // Registers the tool under a capability definition supplied by the test, in place of the one
    // that the legacy path derives from the tool.
    void add(RegisteredTool t, ToolCapabilitySpec definition)
    {
        auto done = await(registry.register_tool_with_capability(std::move(t), std::move(definition)));
        ASSERT_TRUE(done) << format_app_error(done.error());
    }
    // Goes through the entry point that takes no call context, so handlers see an empty optional.
    // The call id is "call-1" in every use.
    Result<ToolExecutionResult> execute(std::string name, json arguments = json::object())
    {
        return await(registry.execute_tool(std::move(name), "call-1", std::move(arguments)));
    }
    // Gathers only what the registry currently lists, so tools of an offline source are missing
    // here. A set makes the comparisons independent of listing order.
    std::set<std::string> tool_names()
    {
        std::set<std::string> names;
        for (auto const& t : registry.list_tools())
            names.insert(t.name);
        return names;
    }
    // The same view for capabilities. It can differ from tool_names(), since one tool may have
    // several capabilities and a capability may outlive its tool.
    std::set<std::string> node_ids()
    {
        std::set<std::string> ids;
        for (auto const& n : registry.list_enabled_capabilities())
            ids.insert(n.capability_id);
        return ids;
    }

    // Declared before the registry and therefore destroyed after it, as members are destroyed in
    // reverse order.
    Runtime runtime{2, 2};
    ToolRegistry registry;
};

TEST_F(Registry, AliasesGoToTheNameThatSortsFirstAndBothNamesResolve)
{
    // In byte order "a b" comes before "a_b__e63f991904833892", because a space (0x20) is below
    // "_" (0x5F). So "a b" is served first and gets the alias "a_b__e63f991904833892". The tool
    // that really has this name finds it taken and is offered with a second hash and "_2".
    add(tool("a b"));
    add(tool("a_b__e63f991904833892"));
    add(tool("B"));

    auto definitions = registry.llm_tool_definitions();
    ASSERT_EQ(definitions.size(), 3u);
    EXPECT_EQ(definitions[0].name, "B"); // byte order: "B" before "a"
    EXPECT_EQ(definitions[1].name, "a_b__e63f991904833892");
    EXPECT_TRUE(definitions[2].name.starts_with("a_b__e63f991904833892__") && definitions[2].name.ends_with("_2"));
    EXPECT_EQ(definitions[1].to_json(),
              json::parse(R"({"type":"function","function":{"name":"a_b__e63f991904833892",
                              "description":"does things","parameters":{"type":"object"}}})"));

    // The literal name reaches its own tool even though it is also the alias of "a b".
    auto literal = execute("a_b__e63f991904833892");
    // Execution looks for a registered name before it looks for an alias. The other way round,
    // this call would run "a b". Registered names stay callable too, even when they are not
    // model-safe, as the call of "a b" shows.
    ASSERT_TRUE(literal);
    EXPECT_EQ(literal->tool_name, "a_b__e63f991904833892");
    auto spaced = execute("a b");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->tool_name, "a b");
}

TEST_F(Registry, AliasOfADottedNameRunsTheToolAndLogsBothNames)
{
    add(tool("web.search"));
    // Capturing starts after the registration, so the single event expected below can only come
    // from the execution.
    testing::CaptureLog log;
    auto result = execute("web_search__511c1a4a0513d961", json{{"q", 1}});
    ASSERT_TRUE(result);
    // The record carries the registered name and not the alias it was called by. The alias
    // survives only in the log field "llm_tool".
    EXPECT_EQ(result->tool_name, "web.search");
    EXPECT_EQ(result->call_id, "call-1");
    EXPECT_TRUE(result->success);
    EXPECT_EQ(result->output, (json{{"q", 1}}));
    auto events = log.with_target("tarvex::tools::registry");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "工具执行成功");
    EXPECT_EQ(events[0].fields["tool"], "web.search");
    EXPECT_EQ(events[0].fields["llm_tool"], "web_search__511c1a4a0513d961");

    // The safe stem without its hash is neither a name nor an alias, and no near match is tried.
    // An unknown tool makes the Result itself fail, unlike a failing handler, which gives a
    // record.
    auto unknown = execute("web_search");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), AppErrorKind::InvalidInput);
    EXPECT_EQ(unknown.error().message(), "工具不存在: web_search");
    EXPECT_TRUE(registry.llm_tool_definitions().size() == 1 &&
                registry.llm_tool_definitions()[0].name == "web_search__511c1a4a0513d961");
}

TEST_F(Registry, RegisteringANameTwiceWarnsOnceAndKeepsTheSecond)
{
    testing::CaptureLog log;
    add(tool("dup"));
    // The second registration differs in its description and in its approval flag, so the checks
    // below can tell that the whole entry was replaced and not just a part of it.
    auto second = tool("dup", std::nullopt, true);
    second.description = "second";
    add(second);
    auto tools = registry.list_tools();
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].description, "second");
    int warnings = 0;
    // The comparison adds 1 for each matching message, so other events of the same target do not
    // disturb the count.
    for (auto const& e : log.with_target("tarvex::tools::registry"))
        warnings += e.message == "工具已存在，覆盖注册";
    EXPECT_EQ(warnings, 1);
    auto approval = registry.tool_requires_approval("dup");
    EXPECT_TRUE(approval && *approval);
}

// A legacy registration derives a capability from the tool. An McpToolSource of "files" turns into
// the provider id "mcp:files", the same key that disable_tool_source and
// unregister_tools_by_source take, while a tool without a source has no provider id. The node id
// is "tool:" followed by the name.
TEST_F(Registry, LegacyDescriptorCarriesTheSourceKey)
{
    add(tool("plain"));
    add(tool("read", McpToolSource{"files"}, true));
    auto plain = registry.get_enabled_capability("plain");
    auto read = registry.get_enabled_capability("read");
    ASSERT_TRUE(plain && read);
    EXPECT_EQ(plain->source.provider_id, std::nullopt);
    EXPECT_EQ(read->source.provider_id, "mcp:files");
    EXPECT_EQ(read->source.category, ToolSourceCategory::Mcp);
    EXPECT_EQ(read->capability_version, "legacy-v1");
    EXPECT_EQ(read->runtime.kind, "tool_registry");
    EXPECT_TRUE(read->safety.requires_approval);
    EXPECT_EQ(read->node_id, "tool:read");
}

// An unusable input schema does not refuse the tool. The capability carries a warning instead, and
// still offers at least one input port.
TEST_F(Registry, SchemaThatIsNotAnObjectStillRegisters)
{
    auto odd = tool("odd");
    odd.input_schema = json("not a schema");
    add(odd);
    EXPECT_TRUE(registry.get_tool("odd"));
    auto node = registry.get_enabled_capability("odd");
    ASSERT_TRUE(node);
    EXPECT_FALSE(node->warnings.empty());
    EXPECT_FALSE(node->input_ports.empty());
}

TEST_F(Registry, OfflineSourceHidesToolsAndCapabilitiesUntilOnlineAgain)
{
    add(tool("read", McpToolSource{"files"}));
    add(tool("plugin", ProviderToolSource{"mcp:files"})); // a provider id equal to the key hides too
    add(tool("local"));

    // Going offline is a state and not a count, which is why the source is disabled twice here and
    // enabled once further down.
    registry.disable_tool_source("mcp:files");
    registry.disable_tool_source("mcp:files");
    EXPECT_EQ(tool_names(), (std::set<std::string>{"local"}));
    EXPECT_EQ(registry.llm_tool_definitions().size(), 1u);
    // Every way of looking has to hide the tool: listing, model definitions, direct lookup and
    // execution. Execution gives the same message as for a name that was never registered.
    EXPECT_FALSE(registry.get_tool("read"));
    auto hidden = execute("read");
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().message(), "工具不存在: read");
    EXPECT_EQ(node_ids(), (std::set<std::string>{"local"}));
    EXPECT_FALSE(registry.get_enabled_capability("read"));
    // The catalog itself still holds the hidden capability. Taking the version and hash from there
    // gives a binding that is up to date, so the refusal can only come from the offline source.
    auto node = registry.catalog().get_tool_capability("read");
    auto binding = registry.resolve_capability_binding({"read", node->capability_version, node->schema_hash});
    ASSERT_FALSE(binding);
    EXPECT_EQ(binding.error().message(), "能力不存在: read");

    registry.enable_tool_source("mcp:files"); // twice offline, once online: online
    EXPECT_EQ(tool_names(), (std::set<std::string>{"local", "plugin", "read"}));
    EXPECT_EQ(node_ids(), (std::set<std::string>{"local", "plugin", "read"}));
    EXPECT_TRUE(execute("read"));
}

TEST_F(Registry, UnregisterToolRemovesItsCapabilitiesOnly)
{
    add(tool("keep"));
    add(tool("drop"));
    // The definition has its own id, "drop.extra", so registering "drop" again with it adds a
    // capability instead of replacing the one that the legacy registration made. The tool then
    // owns two.
    ToolCapabilitySpec definition{"drop.extra", "v2", {}, {}, {"tool_registry", std::nullopt}, std::nullopt,
                            {ToolSourceCategory::Builtin, std::nullopt, std::nullopt}, std::nullopt, {}};
    add(tool("drop"), definition);

    // Removing an unknown name changes nothing and reports nothing.
    registry.unregister_tool("missing");
    EXPECT_EQ(node_ids(), (std::set<std::string>{"drop", "drop.extra", "keep"}));
    // Both capabilities of the tool go with it, matched by the tool they run and not by their id.
    // No ghost is left, in contrast to removal by source.
    registry.unregister_tool("drop");
    EXPECT_EQ(tool_names(), (std::set<std::string>{"keep"}));
    EXPECT_EQ(node_ids(), (std::set<std::string>{"keep"}));
}

// Removal by source deletes the tools but keeps their capabilities, marked unavailable, so that
// whatever still refers to one gets a reason and not just "does not exist". The returned number
// counts the removed tools, here 2 of 3, and "other" from a different source stays.
TEST_F(Registry, UnregisteringASourceLeavesGhostsThatRefuseBinding)
{
    add(tool("read", McpToolSource{"files"}));
    add(tool("write", McpToolSource{"files"}));
    add(tool("other", McpToolSource{"web"}));
    testing::CaptureLog log;

    auto removed = await(registry.unregister_tools_by_source("mcp:files"));
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 2u);
    EXPECT_EQ(tool_names(), (std::set<std::string>{"other"}));
    auto ghost = registry.get_enabled_capability("read");
    ASSERT_TRUE(ghost);
    EXPECT_EQ(ghost->availability, CapabilityAvailabilityV1::unavailable("provider_disconnected"));
    // The version and hash are current, so the binding passes the staleness check and is refused
    // for its availability, with the stored reason in brackets.
    auto binding = registry.resolve_capability_binding({"read", "legacy-v1", ghost->schema_hash});
    ASSERT_FALSE(binding);
    EXPECT_EQ(binding.error().kind(), AppErrorKind::Validation);
    EXPECT_EQ(binding.error().message(), "能力当前不可用: read (provider_disconnected)");

    // A source without tools is no error. The call returns 0 and still logs its event with zero
    // counts, which is why two events are expected.
    auto none = await(registry.unregister_tools_by_source("mcp:nothing"));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    auto events = log.with_target("tarvex::tools::registry");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "按来源批量注销工具");
    EXPECT_EQ(events[0].fields["ghosts"], "2");
    EXPECT_EQ(events[1].fields["removed"], "0");
    EXPECT_EQ(events[1].fields["ghosts"], "0");

    // Registering again makes the capability available.
    add(tool("read", McpToolSource{"files"}));
    EXPECT_EQ(registry.get_enabled_capability("read")->availability, CapabilityAvailabilityV1::available());
}

// The checks run in this order: the capability exists, its version and hash match, it is
// available, and its tool is still registered. The first check that fails decides the message, so
// a binding with several problems reports only the earliest.
TEST_F(Registry, BindingChecksRunInOrder)
{
    add(tool("ok", std::nullopt, true));
    // The live descriptor supplies the hash, so each row can spoil exactly one part of an
    // otherwise valid binding.
    auto node = *registry.get_enabled_capability("ok");
    struct Case {
        CapabilityBinding binding;
        std::string expected_error; // empty: resolves
    };
    Case const cases[] = {
        {{"ok", "legacy-v1", node.schema_hash}, ""},
        {{"nope", "legacy-v1", node.schema_hash}, "能力不存在: nope"},
        {{"ok", "v9", node.schema_hash}, "能力绑定已过期: ok"},
        {{"ok", "legacy-v1", "other-hash"}, "能力绑定已过期: ok"},
    };
    for (auto const& c : cases) {
        auto resolved = registry.resolve_capability_binding(c.binding);
        if (c.expected_error.empty()) {
            ASSERT_TRUE(resolved);
            // A resolved binding adds what the caller needs in order to run it: the name of the
            // tool and whether that tool requires approval.
            EXPECT_EQ(*resolved, (ResolvedCapabilityBinding{"ok", "legacy-v1", node.schema_hash, "ok", true}));
        } else {
            ASSERT_FALSE(resolved) << c.expected_error;
            EXPECT_EQ(resolved.error().message(), c.expected_error);
        }
    }

    // Outdated hash is refused before availability is looked at; a capability whose tool is gone
    // but that stays available is "offline".
    ToolCapabilityDescriptorV1 d;
    // Registered straight in the catalog, past the tool table, which gives a capability whose tool
    // "gone" does not exist.
    d.capability_id = "orphan";
    d.runtime_tool_id = "gone";
    d.capability_version = "v1";
    d.input_schema = json::object();
    // Computed from the descriptor's own schema, so that the bindings below get past the hash
    // check.
    d.schema_hash = capability_schema_hash(d.input_schema, std::nullopt);
    registry.catalog().register_tool_capability(d);
    auto offline = registry.resolve_capability_binding({"orphan", "v1", d.schema_hash});
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().message(), "能力运行时已离线: orphan");
    // Registering the same id again replaces the descriptor. From here on it has two faults, being
    // under review and lacking its tool, and the next two calls show which one is reported.
    d.availability = CapabilityAvailabilityV1::needs_review("changed");
    registry.catalog().register_tool_capability(d);
    // The version "v2" is wrong as well, and the outdated binding wins over both other faults.
    EXPECT_EQ(registry.resolve_capability_binding({"orphan", "v2", d.schema_hash}).error().message(),
              "能力绑定已过期: orphan");
    // With the right version the availability is reported, although the tool is still missing. The
    // availability check therefore comes before the tool lookup.
    EXPECT_EQ(registry.resolve_capability_binding({"orphan", "v1", d.schema_hash}).error().message(),
              "能力当前不可用: orphan (changed)");
}

// The bool in the request says whether the tool requires approval, and only AutoReview treats the
// two cases differently. Default and Custom ask either way, and FullAccess allows either way.
TEST(ToolPermission, Table)
{
    using enum ChatPermissionMode;
    using D = ToolPermissionDecision;
    struct Case {
        ChatPermissionMode mode;
        D without_approval;
        D with_approval;
    };
    Case const cases[] = {
        {Default, D::Ask, D::Ask},
        {AutoReview, D::Allow, D::Ask},
        {FullAccess, D::Allow, D::Allow},
        {Custom, D::Ask, D::Ask},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(check_tool_permission(ToolPermissionRequest{false}, c.mode), c.without_approval);
        EXPECT_EQ(check_tool_permission(ToolPermissionRequest{true}, c.mode), c.with_approval);
        // Without a request there is nothing to judge, and the answer is Deny in every mode,
        // FullAccess included.
        EXPECT_EQ(check_tool_permission(std::nullopt, c.mode), D::Deny);
    }
    EXPECT_EQ(tool_permission_decision_text(D::Ask), "ask");
}

// An error from the handler belongs to the run and not to the registry call. The Result holds a
// value, and the error text appears in `error`, in the output and in the outcome's limitations.
// The capability status stays Available, since one failed run says nothing about whether the tool
// can be used.
TEST_F(Registry, FailingHandlerGivesAFailedRecordNotAFailure)
{
    auto broken = tool("broken");
    broken.handler = echo("disk on fire");
    add(broken);
    testing::CaptureLog log;
    auto result = execute("broken");
    ASSERT_TRUE(result);
    // Built with the same formatter that the record is expected to use, so the test does not
    // depend on the exact wording.
    auto const text = format_app_error(AppError::other("disk on fire"));
    EXPECT_FALSE(result->success);
    EXPECT_EQ(result->error, text);
    EXPECT_EQ(result->output, (json{{"error", text}}));
    EXPECT_EQ(result->outcome.execution_status, ToolExecutionStatus::Failed);
    EXPECT_EQ(result->outcome.capability_status, ToolCapabilityStatus::Available);
    EXPECT_EQ(result->outcome.limitations, (std::vector<json>{{{"kind", "handler_error"}, {"message", text}}}));
    auto events = log.with_target("tarvex::tools::registry");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "工具执行失败");
    EXPECT_EQ(events[0].fields["error"], text);
}

// This works only if execute_tool holds no lock on the tool table while it awaits the handler.
// With an ordinary lock held there, the nested registration would wait for the very call that
// contains it.
TEST_F(Registry, HandlerMayCallBackIntoTheRegistryAndRegistrationsGoOnWhileItRuns)
{
    // The outer tool runs the inner one and registers a third tool, then unregisters itself,
    // all from inside its own handler.
    add(tool("inner"));
    auto outer = tool("outer");
    outer.handler = make_tool_handler(
        [this](json arguments, std::optional<ToolCallContext>) -> boost::asio::awaitable<Result<json>> {
            auto inner = co_await registry.execute_tool("inner", "nested", arguments);
            if (!inner)
                co_return std::unexpected(inner.error());
            auto registered = co_await registry.register_legacy_tool(tool("late"));
            if (!registered)
                co_return std::unexpected(registered.error());
            // From here the table no longer holds the entry whose handler is running. The call
            // must keep the handler alive by itself, as the coroutine still goes on and uses its
            // captured `this`.
            registry.unregister_tool("outer");
            // Suspends after the removal, so that the rest of the handler runs on a real resume
            // and not merely further down the same stack.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
            co_await timer.async_wait(boost::asio::use_awaitable);
            // Two tools are left at this point, "inner" and "late", because "outer" has already
            // been removed.
            co_return json{{"inner", inner->output}, {"tools", registry.list_tools().size()}};
        });
    add(outer);
    auto result = execute("outer", json{{"x", 1}});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->success);
    EXPECT_EQ(result->output, (json{{"inner", {{"x", 1}}}, {"tools", 2}}));
    EXPECT_EQ(tool_names(), (std::set<std::string>{"inner", "late"}));
}

TEST_F(Registry, ContextReachesTheHandlerUntouched)
{
    auto probe = tool("probe");
    // The handler answers with what it was given, and with null when no context came, so the
    // output shows directly what reached it.
    probe.handler = make_tool_handler(
        [](json, std::optional<ToolCallContext> context) -> boost::asio::awaitable<Result<json>> {
            if (!context)
                co_return json(nullptr);
            co_return json{{"session", context->chat_session_id}, {"approved", context->approval_granted}};
        });
    add(probe);
    ToolCallContext context{"chat-1", "call-9", nullptr, true, ChatPermissionMode::AutoReview};
    // This entry point takes the context as an argument. execute() further down passes none, and
    // its null output is still a successful Result.
    auto with = await(registry.execute_registered_tool("probe", "call-9", json::object(), context));
    ASSERT_TRUE(with);
    EXPECT_EQ(with->output, (json{{"session", "chat-1"}, {"approved", true}}));
    auto without = execute("probe");
    ASSERT_TRUE(without);
    EXPECT_TRUE(without->output.is_null());
}

using RegistryWithStorage = testing::StorageTest;

// Attaching the storage happens through restore_capability_snapshots. Before that call,
// registrations stay in memory, hence zero rows after "early".
TEST_F(RegistryWithStorage, SnapshotsAreWrittenOnlyOnceTheStorageIsAttached)
{
    auto engine = open_engine();
    ToolRegistry registry;
    ASSERT_TRUE(run(runtime, registry.register_legacy_tool(tool("early"))));
    EXPECT_EQ(count(engine, "SELECT COUNT(*) FROM tool_capability_snapshots"), 0);
    auto restored = run(runtime, registry.restore_capability_snapshots(engine));
    ASSERT_TRUE(restored);
    ASSERT_TRUE(run(runtime, registry.register_legacy_tool(tool("late", McpToolSource{"files"}))));
    ASSERT_TRUE(run(runtime, registry.unregister_tools_by_source("mcp:files")));

    // A second registry over the same engine stands for the next start of the program. It finds
    // "early" as well, so capabilities registered before the storage was attached are saved too.
    ToolRegistry next_run;
    ASSERT_TRUE(run(runtime, next_run.restore_capability_snapshots(engine)));
    auto late = next_run.get_enabled_capability("late");
    auto early = next_run.get_enabled_capability("early");
    ASSERT_TRUE(late && early);
    // "late" was already unavailable in the first registry, through its removed source, and
    // "early" was available. Both come back unavailable with the same reason, because a restored
    // capability has no running tool until one is registered again.
    EXPECT_EQ(late->availability, CapabilityAvailabilityV1::unavailable(std::string(restored_capability_reason)));
    EXPECT_EQ(early->availability, CapabilityAvailabilityV1::unavailable(std::string(restored_capability_reason)));
}

} // namespace
} // namespace tarvex::tools

namespace tarvex::tools {
namespace {

// The provider id decides first. "tarvex.builtins" gives way to the tool's name, the prefixes
// "tarvex." and "tool-plugin:" are dropped, and "chrome:devtools", which already has a scheme, is
// kept whole. Otherwise the category picks the prefix. Runs of unusable characters become one "-"
// and are trimmed at the ends, so "Web Search!" gives "Web-Search". Without a source, a fixed name
// per category is used.
TEST(CapabilitySourceId, Table)
{
    using C = ToolSourceCategory;
    struct Case {
        std::optional<ToolSource> source;
        C category;
        std::string name;
        // Empty when cleaning leaves nothing of the provider id, as with "@@ 文档". There is then no
        // id at all, and the defaults for a missing source are not used.
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        {McpToolSource{"files"}, C::Mcp, "read", "mcp:files"},
        {ProviderToolSource{"tarvex.builtins"}, C::Builtin, "Web Search!", "tarvex:builtin:Web-Search"},
        {ProviderToolSource{"my pkg/beta"}, C::NodePackage, "x", "tarvex:package:my-pkg-beta"},
        {ProviderToolSource{"tool-plugin:doc-ai"}, C::NodePackage, "x", "tarvex:builtin:doc_ai"},
        {ProviderToolSource{"tarvex.office_runtime"}, C::Builtin, "x", "tarvex:builtin:office_runtime"},
        {ProviderToolSource{"chrome:devtools"}, C::Builtin, "x", "chrome:devtools"},
        {ProviderToolSource{"lab"}, C::Mcp, "x", "mcp:lab"},
        {ProviderToolSource{"@@ 文档"}, C::Builtin, "x", std::nullopt},
        {ProviderToolSource{"文档 a"}, C::Builtin, "x", "tarvex:builtin:a"},
        {std::nullopt, C::Builtin, "x", "tarvex:builtin:tarvex-builtin"},
        {std::nullopt, C::NodePackage, "x", "tarvex:package:tarvex-package"},
        {std::nullopt, C::Mcp, "x", "mcp:unknown"},
    };
    for (auto const& c : cases) {
        // The handler can be null here, since the id is worked out from the source, the name and
        // the category without running the tool.
        RegisteredTool t{c.source, c.name, "", json::object(), nullptr, false, c.category};
        EXPECT_EQ(capability_source_id(t), c.expected) << c.name;
    }
}

} // namespace
} // namespace tarvex::tools
