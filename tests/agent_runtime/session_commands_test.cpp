// The commands on a bound runtime session against the stand-in host: tree and entries, fork,
// clone and new session with the identity refresh, name, switch, compaction, automatic retry,
// thinking level, model change and the provider commands, with the runtime's rejections.

#include "agent_runtime/provider_operations.hpp"
#include "agent_runtime/session_operations.hpp"
#include "bound_session_fixture.hpp"

namespace tarvex::agent_runtime {
namespace {

using nlohmann::json;

// Every test starts with "s1" bound to a launched runtime, so the host's log already holds one
// launch and the bind's own `get_state`. Tests that count log entries have to allow for these or
// compare with a count taken beforehand.
class SessionCommands : public test::BoundSessionFixture {
protected:
    void SetUp() override
    {
        auto bound = bind(request());
        ASSERT_TRUE(bound) << bound.error().message();
        // The identity as first bound, kept as the baseline for tests that expect a failed command
        // to change nothing.
        binding = *bound;
    }
    // Log order is kept, so `back()` is the newest command of that type.
    std::vector<json> commands_of(std::string const& type) const
    {
        std::vector<json> found;
        for (auto const& entry : log_entries("command"))
            if (entry.at("command").at("type") == type)
                found.push_back(entry.at("command"));
        return found;
    }
    // The command as sent, without its fresh id.
    json last_sent(std::string const& type) const
    {
        // With nothing sent the result is null, so the caller's comparison with an expected object
        // fails instead of throwing.
        auto sent = commands_of(type);
        if (sent.empty())
            return nullptr;
        auto command = sent.back();
        // The id is checked against the type, such as "get_tree-" for `get_tree`, and then
        // dropped. What remains is compared as a whole object, so an unexpected extra field fails
        // too. The identity read uses another prefix and therefore cannot go through this helper.
        EXPECT_TRUE(command.at("id").get<std::string>().starts_with(type + "-")) << command.dump();
        command.erase("id");
        return command;
    }
    template <class T>
    static void expect_error(Result<T> const& result, AppErrorKind kind, std::string const& text, std::string const& name)
    {
        // A fatal assertion leaves only this helper, so the calling test goes on with its next
        // check. `name` tells which case failed.
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error().kind(), kind) << name;
        EXPECT_EQ(result.error().message(), text) << name;
    }

    AgentSessionBinding binding;
};

TEST_F(SessionCommands, TreeAndEntriesComeFromTheRuntime)
{
    auto tree = run(get_session_tree(*agent, "s1"));
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ(last_sent("get_tree"), json({{"type", "get_tree"}}));
    json out = json::array();
    // Dumping and parsing again turns each node into a plain `json` value, so the comparison does
    // not depend on key order.
    for (auto const& node : *tree)
        out.push_back(json::parse(session_tree_node_json(node).dump()));
    EXPECT_EQ(out, json::parse(R"([{"entryId":"e1","parentEntryId":null,"kind":"message","label":null,"preview":"hi",
        "createdAt":"t1","isCurrentLeaf":false,"children":[{"entryId":"e2","parentEntryId":"e1","kind":"message",
        "label":"done","preview":"Hello","createdAt":"t2","isCurrentLeaf":true,"children":[]}]}])"));

    auto entries = run(get_session_entries(*agent, "s1"));
    ASSERT_TRUE(entries) << entries.error().message();
    ASSERT_EQ(entries->size(), 2U);
    EXPECT_EQ((*entries)[0].role, "user");
    EXPECT_EQ((*entries)[1].role, "assistant");
    EXPECT_EQ((*entries)[1].parent_entry_id, "e1");
}

TEST_F(SessionCommands, TheTreeOfALongConversationIsAnsweredAndTheRuntimeStays)
{
    // Nested, 300 entries would be 600 levels deep; the host writes such a tree flat.
    int const length = 300;
    // In the flat form `parentIndex` is a position in this same array and the root has null: entry
    // 0 has no parent, entry 299 points to 298. Both branches are wrapped in `json` to give the
    // conditional one type.
    json flat = json::array();
    for (int i = 0; i < length; ++i) {
        json entry = {{"type", "message"}, {"id", "e" + std::to_string(i)}, {"message", {{"role", "user"}, {"content", "hi"}}}};
        flat.push_back({{"entry", std::move(entry)}, {"parentIndex", i ? json(i - 1) : json(nullptr)}});
    }
    auto const leaf = "e" + std::to_string(length - 1);
    behave({{"reply", {{"get_tree", {{"success", true}, {"data", {{"leafId", leaf}, {"tree", flat}}}}}}}});
    // Taken before the long reply, so that a runtime restarted because of it would show as a
    // different pid below.
    auto const pid = last_pid();

    auto tree = run(get_session_tree(*agent, "s1"));
    ASSERT_TRUE(tree) << tree.error().message();
    ASSERT_EQ(tree->size(), 1U);
    auto const* at = &tree->front();
    // `at` already stands on the root, so 299 steps lead to the 300th node, "e299". Exactly one
    // child at each step proves that the chain was rebuilt without lost or misplaced entries.
    for (int depth = 1; depth < length; ++depth) {
        ASSERT_EQ(at->children.size(), 1U) << depth;
        at = &at->children.front();
    }
    EXPECT_EQ(at->entry_id, leaf);
    EXPECT_TRUE(at->is_current_leaf);

    // The same runtime answers the next command.
    EXPECT_TRUE(run(get_session_entries(*agent, "s1")));
    EXPECT_EQ(last_pid(), pid);
    EXPECT_EQ(log_entries("launch").size(), 1U);
}

TEST_F(SessionCommands, RejectedAndMalformedAnswersFailTheCommand)
{
    struct Case {
        std::string name;
        json behaviour;
        AppErrorKind kind;
        std::string text;
    };
    // Only a boolean true counts as success, so the text "true" is a rejection. That case also
    // nulls the reply's command, and the message then loses its suffix, which shows that the name
    // comes from the reply. A successful reply with unusable data is a validation error instead.
    std::vector<Case> const cases = {
        {"rejected", {{"reply", {{"get_tree", {{"success", false}}}}}}, AppErrorKind::RuntimeUnavailable,
         "Pi rejected official RPC command: get_tree"},
        {"success as text, no command", {{"reply", {{"get_tree", {{"success", "true"}, {"command", nullptr}}}}}},
         AppErrorKind::RuntimeUnavailable, "Pi rejected official RPC command"},
        {"node without entry", {{"reply", {{"get_tree", {{"success", true}, {"data", {{"tree", {{{"children", json::array()}}}}}}}}}}},
         AppErrorKind::Validation, "Pi session tree node has no entry"},
    };
    for (auto const& c : cases) {
        behave(c.behaviour);
        expect_error(run(get_session_tree(*agent, "s1")), c.kind, c.text, c.name);
    }
    // An entry id that is present but empty is treated like a missing one.
    behave({{"reply", {{"get_entries", {{"success", true}, {"data", {{"entries", {{{"id", ""}, {"type", "message"}}}}}}}}}}});
    expect_error(run(get_session_entries(*agent, "s1")), AppErrorKind::Validation, "Pi session entry is missing id",
                 "entry without id");

    // A runtime that rejects the fork leaves every copy of the identity as it was.
    behave({{"reply", {{"fork", {{"success", false}}}}}});
    expect_error(run(fork_session(*agent, {"s1", "e1"})), AppErrorKind::RuntimeUnavailable,
                 "Pi rejected official RPC command: fork", "fork");
    // The agent's record and the stored row are checked separately, because a successful fork
    // updates both.
    EXPECT_EQ(run(agent->find_session("s1"))->value().binding, binding);
    EXPECT_EQ(row("runtime_session_id"), binding.runtime_session_id);
    // The one `get_state` is from the bind in `SetUp`.
    EXPECT_TRUE(commands_of("get_state").size() == 1U) << "no identity read after a rejected fork";
}

TEST_F(SessionCommands, UnboundSessionsAreRefusedBeforeAnythingIsSent)
{
    // Compared with the count at the end, so a single command sent by any of these calls fails the
    // test.
    auto const sent = log_entries("command").size();
    auto const not_bound = "agent session is not bound";
    auto const unavailable = AppErrorKind::RuntimeUnavailable;
    expect_error(run(get_session_tree(*agent, "s2")), unavailable, not_bound, "tree");
    // Session ids are matched exactly: "S1" does not find the bound "s1".
    expect_error(run(get_session_entries(*agent, "S1")), unavailable, not_bound, "entries, case differs");
    expect_error(run(fork_session(*agent, {"s2", "e1"})), unavailable, not_bound, "fork");
    expect_error(run(clone_session(*agent, {"s2", std::nullopt})), unavailable, not_bound, "clone");
    // Blank and empty ids get no error of their own here; they are simply not found.
    // `switch_session` differs and checks the form of both ids first.
    expect_error(run(set_session_name(*agent, {" ", "n"})), unavailable, not_bound, "name, blank id");
    expect_error(run(compact_session(*agent, {"", std::nullopt})), unavailable, not_bound, "compact, empty id");
    expect_error(run(set_session_auto_retry(*agent, {"s2", false})), unavailable, not_bound, "auto retry");
    // The binding is looked up before the level is checked, so the unbound session is reported and
    // not the bad level.
    expect_error(run(set_session_thinking_level(*agent, {"s2", "bogus"})), unavailable, not_bound,
                 "thinking level, bad level too");
    expect_error(run(set_session_model(*agent, {"s2", "openai", "m"})), unavailable, not_bound, "model");
    expect_error(run(switch_session(*agent, {"s1", "s2"})), unavailable, not_bound, "switch to an unbound target");
    expect_error(run(switch_session(*agent, {" ", "s1"})), AppErrorKind::InvalidInput, "invalid chat session id",
                 "switch from a blank id");
    // The length limit is 128 bytes inclusive: 129 is refused as invalid, while 128 passes the
    // check and fails only because no such session is bound.
    expect_error(run(switch_session(*agent, {"s1", std::string(129, 's')})), AppErrorKind::InvalidInput,
                 "invalid chat session id", "switch to 129 bytes");
    expect_error(run(switch_session(*agent, {"s1", std::string(128, 's')})), unavailable, not_bound,
                 "switch to 128 bytes");
    EXPECT_EQ(log_entries("command").size(), sent);
}

TEST_F(SessionCommands, ForkCloneAndNewSessionMoveEveryCopyOfTheIdentity)
{
    struct Case {
        std::string name;
        // A callable, not a ready result, so each command runs in its turn on the identity that
        // the previous case left behind.
        std::function<Result<AgentSessionBinding>()> call;
        json sent; // the official command, without its id
    };
    // A clone at an entry goes out as the official `fork`; only a clone without an entry uses
    // `clone`. `fork_session` with "e1" and `clone_session` with "e2" therefore differ on the wire
    // in the entry id alone.
    std::vector<Case> const cases = {
        {"fork", [&] { return run(fork_session(*agent, {"s1", "e1"})); }, {{"type", "fork"}, {"entryId", "e1"}}},
        {"clone at an entry", [&] { return run(clone_session(*agent, {"s1", "e2"})); }, {{"type", "fork"}, {"entryId", "e2"}}},
        {"clone", [&] { return run(clone_session(*agent, {"s1", std::nullopt})); }, {{"type", "clone"}}},
        {"new session", [&] { return run(new_session(*agent, request("other"))); }, {{"type", "new_session"}}},
    };
    auto before = binding;
    for (auto const& c : cases) {
        auto moved = c.call();
        ASSERT_TRUE(moved) << c.name << ": " << moved.error().message();
        EXPECT_EQ(last_sent(c.sent.at("type")), c.sent) << c.name;
        EXPECT_NE(moved->runtime_session_id, before.runtime_session_id) << c.name;
        // Only the runtime session and the time of use change; the route stays, even for a new
        // session asked with another model.
        auto expected = before;
        expected.runtime_session_id = moved->runtime_session_id;
        expected.last_used_at = moved->last_used_at;
        EXPECT_EQ(*moved, expected) << c.name;
        EXPECT_TRUE(moved->last_used_at->ends_with("+00:00"));
        // The new identity is read back with `get_state` after the command. Its id starts with
        // "identity-" and not with the command type, so `last_sent` would fail on it.
        auto identity = commands_of("get_state").back();
        EXPECT_TRUE(identity.at("id").get<std::string>().starts_with("identity-")) << identity.dump();

        // From here on each holder of the identity is compared with the returned binding: the
        // agent's record, the stored row, the supervised process and the state read. One left
        // behind would make later commands or a restart use the old session.
        EXPECT_EQ(run(agent->find_session("s1"))->value().binding, *moved) << c.name;
        EXPECT_EQ(row("runtime_session_id"), moved->runtime_session_id) << c.name;
        EXPECT_EQ(row("status"), "ready");
        // The process is found through the record's key, so this also shows that the key still
        // leads to a live entry after the move.
        auto process = agent->supervisor()->find(run(agent->find_session("s1"))->value().process_key);
        ASSERT_TRUE(process);
        EXPECT_EQ((*process)->binding().runtime_session_id, moved->runtime_session_id) << c.name;
        EXPECT_EQ(row("runtime_session_path"), (*process)->binding().session_file) << c.name;
        auto state = run(read_session_runtime_state(*agent, "s1"));
        ASSERT_TRUE(state);
        EXPECT_EQ(state->binding, *moved);
        // The next case must differ from this identity, not from the one bound in `SetUp`.
        before = *moved;
    }
    EXPECT_EQ(log_entries("launch").size(), 1U) << "the process is reused";
}

TEST_F(SessionCommands, NewSessionOfAnUnboundChatSessionBindsIt)
{
    // Without a binding `new_session` takes the bind path. The requested model is used, unlike for
    // a bound session, which keeps its route. A second process is launched, and no `new_session`
    // command is sent to it.
    ASSERT_TRUE(run(unbind_session(*agent, "s1")));
    auto bound = run(new_session(*agent, request("m2")));
    ASSERT_TRUE(bound) << bound.error().message();
    EXPECT_EQ(bound->model_route.model_id, "m2");
    EXPECT_TRUE(commands_of("new_session").empty());
    EXPECT_EQ(log_entries("launch").size(), 2U);
}

TEST_F(SessionCommands, AnIdentityTheRuntimeDoesNotGiveIsRefused)
{
    struct Case {
        std::string name;
        json data;
        AppErrorKind kind;
        std::string text;
    };
    // A field that is absent or null means the runtime gave no identity. One that is present but
    // empty or blank is a validation error. The blank case contains U+3000, the ideographic space,
    // so blank covers more than ASCII spaces.
    std::vector<Case> const cases = {
        {"no session id", {{"sessionFile", "/f"}}, AppErrorKind::RuntimeUnavailable, "Pi returned no session identity"},
        {"null session file", {{"sessionId", "x"}, {"sessionFile", nullptr}}, AppErrorKind::RuntimeUnavailable,
         "Pi returned no session file"},
        {"empty session id", {{"sessionId", ""}, {"sessionFile", "/f"}}, AppErrorKind::Validation,
         "runtime session identity must not be empty"},
        {"blank session file", {{"sessionId", "x"}, {"sessionFile", " \u3000"}}, AppErrorKind::Validation,
         "runtime session identity must not be empty"},
    };
    for (auto const& c : cases) {
        behave({{"reply", {{"get_state", {{"success", true}, {"data", c.data}}}}}});
        expect_error(run(refresh_session_identity(*agent, "s1")), c.kind, c.text, c.name);
        // The refresh is all or nothing: the usable half of a reply, such as "/f" in the first
        // case, must not reach the record or the row.
        EXPECT_EQ(run(agent->find_session("s1"))->value().binding, binding) << c.name;
        EXPECT_EQ(row("runtime_session_id"), binding.runtime_session_id) << c.name;
    }
}

TEST_F(SessionCommands, ARecordRemovedMeanwhileIsNotPutBack)
{
    // A copy taken before the unbind stands for a slow operation that finishes after the session
    // has gone.
    auto record = run(agent->find_session("s1"))->value();
    ASSERT_TRUE(run(unbind_session(*agent, "s1")));
    record.binding.runtime_session_id = "rs-late";
    // Replacing touches only an existing record. A missing one is a successful result holding
    // false, not an error, so callers have to check the value as well.
    auto replaced = run(agent->replace_session(record));
    ASSERT_TRUE(replaced);
    EXPECT_FALSE(*replaced);
    EXPECT_FALSE(run(agent->find_session("s1"))->has_value());
    expect_error(run(refresh_session_identity(*agent, "s1")), AppErrorKind::RuntimeUnavailable,
                 "agent session is not bound", "refresh after the unbind");
}

TEST_F(SessionCommands, NameCompactionAndAutomaticRetry)
{
    // An empty name is valid and is sent as it is; the runtime is asked even then.
    auto named = run(set_session_name(*agent, {"s1", ""}));
    ASSERT_TRUE(named) << named.error().message();
    EXPECT_EQ(last_sent("set_session_name"), json({{"type", "set_session_name"}, {"name", ""}}));
    EXPECT_EQ(named->name, "");
    // Surrounding spaces survive, so names are not trimmed on the way.
    named = run(set_session_name(*agent, {"s1", " My run "}));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->name, " My run ");

    // Absent instructions are sent as an explicit null; the key is not left out.
    ASSERT_TRUE(run(compact_session(*agent, {"s1", std::nullopt})));
    EXPECT_EQ(last_sent("compact"), json({{"type", "compact"}, {"customInstructions", nullptr}}));
    ASSERT_TRUE(run(compact_session(*agent, {"s1", " keep \"plans\"\n"})));
    EXPECT_EQ(last_sent("compact"), json({{"type", "compact"}, {"customInstructions", " keep \"plans\"\n"}}));

    EXPECT_TRUE(agent->auto_retry_enabled("s1"));
    // The local flag may change only once the runtime has accepted. After this rejection it must
    // still be true, or agent and runtime would disagree.
    behave({{"reply", {{"set_auto_retry", {{"success", false}}}}}});
    expect_error(run(set_session_auto_retry(*agent, {"s1", false})), AppErrorKind::RuntimeUnavailable,
                 "Pi rejected official RPC command: set_auto_retry", "rejected auto retry");
    EXPECT_TRUE(agent->auto_retry_enabled("s1"));
    // An empty script lifts the rejection, so the same call now goes through.
    behave(json::object());
    auto retry = run(set_session_auto_retry(*agent, {"s1", false}));
    ASSERT_TRUE(retry) << retry.error().message();
    EXPECT_EQ(last_sent("set_auto_retry"), json({{"type", "set_auto_retry"}, {"enabled", false}}));
    EXPECT_FALSE(retry->auto_retry_enabled);

    // Switching to the session itself changes nothing and returns what the earlier steps left: the
    // same binding, automatic retry off and the last name with its spaces.
    auto switched = run(switch_session(*agent, {"s1", "s1"}));
    ASSERT_TRUE(switched) << switched.error().message();
    EXPECT_EQ(switched->binding, binding);
    EXPECT_FALSE(switched->auto_retry_enabled);
    EXPECT_EQ(switched->name, " My run ");
}

TEST_F(SessionCommands, ThinkingLevelIsSentAsTheRuntimeNamesIt)
{
    // The caller's "disabled" becomes the runtime's "off", both in the command and in the returned
    // level.
    auto set = run(set_session_thinking_level(*agent, {"s1", "disabled"}));
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(last_sent("set_thinking_level"), json({{"type", "set_thinking_level"}, {"level", "off"}}));
    EXPECT_EQ(set->thinking_level, "off");
    // Levels are matched exactly, without case folding or trimming, and an empty level is not
    // taken as a default.
    for (auto const* level : {"High", " high", ""})
        expect_error(run(set_session_thinking_level(*agent, {"s1", level})), AppErrorKind::InvalidInput,
                     "unsupported Pi thinking level", level);
    // The one command is the accepted level, so the three bad ones were refused before sending.
    EXPECT_EQ(commands_of("set_thinking_level").size(), 1U);
}

TEST_F(SessionCommands, ModelChangesStayWithinTheProcessProvider)
{
    auto const launches = log_entries("launch").size();
    // The process is bound to "openai_compatible", so another provider is refused outright: no
    // relaunch and no change to the binding.
    expect_error(run(set_session_model(*agent, {"s1", "openai", "gpt"})), AppErrorKind::Validation,
                 "changing Provider requires rebuilding the Pi runtime with agent_provider_route_set", "other provider");
    EXPECT_EQ(log_entries("launch").size(), launches);
    EXPECT_EQ(run(agent->find_session("s1"))->value().binding, binding);

    // Within the same provider just the model id is replaced; account and access mode carry over
    // from the bound route.
    auto changed = run(set_session_model(*agent, {"s1", "openai_compatible", "m2"}));
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(changed->model_route.model_id, "m2");
    EXPECT_EQ(changed->model_route.account_id, "acc");
    EXPECT_EQ(changed->model_route.access_mode, llm::provider::LlmAccessMode::Byok);
    EXPECT_EQ(last_sent("set_model"), json({{"type", "set_model"}, {"provider", "openai_compatible"}, {"modelId", "m2"}}));
    // The returned binding could be right while the record is stale, so the record is read again.
    EXPECT_EQ(run(agent->find_session("s1"))->value().binding.model_route.model_id, "m2");
}

TEST_F(SessionCommands, RouteSetOfAnUnboundSessionTakesTheDefaults)
{
    // The unbind leaves no record to take settings from, and the call passes nothing but a route.
    // Locale, permission mode and plugins must then come from the defaults.
    ASSERT_TRUE(run(unbind_session(*agent, "s1")));
    auto rebound = run(rebind_session_with_route(*agent, "s1", request("m3").model_route));
    ASSERT_TRUE(rebound) << rebound.error().message();
    auto record = run(agent->find_session("s1"))->value();
    EXPECT_EQ(record.response_locale, "en-US");
    EXPECT_EQ(record.permission_mode, ChatPermissionMode::FullAccess);
    EXPECT_TRUE(record.preferred_plugin_ids.empty());
    EXPECT_EQ(record.binding.model_route.model_id, "m3");
}

TEST_F(SessionCommands, ProvidersAndTheirModels)
{
    auto listed = run(list_agent_providers(*agent));
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(listed->front().provider_id, "tarvex");
    // The provider is looked up by id, so the test does not depend on its place in the list. Only
    // "tarvex" is required to come first.
    auto compatible = std::find_if(listed->begin(), listed->end(),
                                   [](auto const& info) { return info.provider_id == "openai_compatible"; });
    ASSERT_NE(compatible, listed->end());
    EXPECT_TRUE(compatible->available);

    // The bound session serves the account: the runtime's registry answers.
    auto from_runtime = run(get_available_models(*agent, "openai_compatible", std::string("acc")));
    ASSERT_TRUE(from_runtime) << from_runtime.error().message();
    EXPECT_EQ(*from_runtime, (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(last_sent("get_available_models"), json({{"type", "get_available_models"}}));

    // No process without an account: the catalogue's recommendations; none for the managed kind.
    auto const asked = commands_of("get_available_models").size();
    auto catalogue = run(get_available_models(*agent, "openai_compatible", std::nullopt));
    ASSERT_TRUE(catalogue);
    EXPECT_EQ(*catalogue, llm::provider::find_catalog_provider("openai_compatible")->recommended_models);
    auto managed = run(get_available_models(*agent, "tarvex", std::nullopt));
    ASSERT_TRUE(managed);
    EXPECT_TRUE(managed->empty());
    EXPECT_EQ(commands_of("get_available_models").size(), asked);
    // A missing account fails in model discovery.
    EXPECT_FALSE(run(get_available_models(*agent, "openai", std::string("nope"))));

    // With a bound session for the account a rejection is passed on; it is not covered up with the
    // catalogue's recommendations.
    behave({{"reply", {{"get_available_models", {{"success", false}}}}}});
    expect_error(run(get_available_models(*agent, "openai_compatible", std::string("acc"))),
                 AppErrorKind::RuntimeUnavailable, "Pi rejected official RPC command: get_available_models", "rejected");
}

TEST_F(SessionCommands, ARuntimeThatNeverAnswersTimesOut)
{
    // The host receives the command but gives no reply, so only the agent's own time limit can end
    // the call.
    behave({{"silent", {"get_tree"}}});
    auto started = std::chrono::steady_clock::now();
    auto tree = run(get_session_tree(*agent, "s1"));
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().kind(), AppErrorKind::Timeout);
    EXPECT_TRUE(tree.error().message().starts_with("agent runtime RPC timed out: ")) << tree.error().message();
    // Only a lower bound: giving up early is a failure, while a slow machine is not. The test
    // therefore takes at least 19 seconds. The steady clock keeps the measure independent of
    // changes to the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(19));
}

} // namespace
} // namespace tarvex::agent_runtime
