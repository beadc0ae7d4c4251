// Host tools: the text rules (intent tokens, Dice, search terms and scores), the descriptor
// check, the catalog built from the registry, and calls through a real server with the tool
// registry, the permission modes, audit rows, approval decisions, cancel and the browser lock.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_control/control_fixture.hpp"
#include "agent_control/host_tool_methods.hpp"
#include "agent_control/intent.hpp"
#include "agent_control/registry_tool_adapter.hpp"
#include "mcp/install_tools/mcp_install_tools.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"
#include "mcp/oauth/mcp_secret_store.hpp"
#include "platform/credential_store.hpp"
#include "storage/storage.hpp"
#include "storage/sqlite.hpp"
#include "support/eventually.hpp"

namespace tarvex::agent_control::test {
namespace {

namespace asio = boost::asio;
using tools::CapabilityCatalogEntry;
using tools::ToolDirectIntentExampleV1;

// Letters and digits form runs, and other characters end a run. A run of ASCII becomes one
// lower-cased word. Any other run becomes its overlapping pairs of characters, since Chinese has
// no spaces to split at: four pairs for a run of five characters. The result is a set, so order
// and repeats are lost.
TEST(IntentText, TokensOfWordsAndCharacterPairs)
{
    struct Case {
        std::string text;
        TokenSet tokens;
    };
    // No pair reaches across a change of script: in "打开Chrome浏览器" the word "chrome" ends the first
    // run, so "开浏" is missing although the plain Chinese text has it. A run of one character has
    // no pair and stands for itself, as "看" and the "é" of "café" do. Text of punctuation alone
    // gives the empty set.
    Case const cases[] = {
        {"Open the Browser, please", {"open", "the", "browser", "please"}},
        {"打开浏览器", {"打开", "开浏", "浏览", "览器"}},
        {"打开Chrome浏览器", {"打开", "chrome", "浏览", "览器"}},
        {"看", {"看"}},
        {"café", {"caf", "é"}},
        {"ÉCOLE", {"é", "cole"}}, // ASCII letters end the run of others
        {"第３章", {"第３", "３章"}}, // a full-width digit is Nd
        {"?!.", {}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(tokenize_intent_text(c.text), c.tokens) << c.text;
    // Full lower-casing: "İ" becomes "i" and a combining dot, a run of two characters, one pair.
    EXPECT_EQ(tokenize_intent_text("İ"), (TokenSet{"i\xCC\x87"}));
}

// Two texts are alike when twice the number of shared tokens, divided by the sum of both set
// sizes, is at least 0.8. The cases lie on both sides of that bound, so a change from "at least"
// to "more than" fails here.
TEST(IntentText, SimilarityAtTheDiceThreshold)
{
    auto similar = [](std::string a, std::string b) {
        return similar_token_sets(tokenize_intent_text(a), tokenize_intent_text(b));
    };
    // Word order does not count because sets are compared. "open the browser" against "open a
    // browser" shares 2 of 3 tokens on each side: 4/6 is about 0.67, too low. Two texts without
    // tokens are not alike, though their sets are equal. "go go go" shrinks to one token and
    // matches fully. "打开浏览器" and "关闭浏览器" share two of four pairs, 4/8 = 0.5, which keeps "open"
    // and "close" apart.
    EXPECT_TRUE(similar("Open Browser", "browser open"));
    EXPECT_TRUE(similar("open the browser", "open browser")) << "2·2/(3+2) = 0.8 exactly";
    EXPECT_FALSE(similar("open the browser", "open a browser"));
    EXPECT_FALSE(similar("?!", "?!"));
    EXPECT_TRUE(similar("go go go", "go"));
    EXPECT_TRUE(similar("打开浏览器", "请打开浏览器")) << "4 of 5 pairs shared";
    EXPECT_FALSE(similar("打开浏览器", "关闭浏览器"));

    // An example without recent prompts ignores the history of the conversation. One that names a
    // recent prompt also needs a similar prompt in that history, so an empty history fails even
    // though the prompt itself matches. The history is compared by the same similarity, so "Search
    // Flights" meets "search flights".
    ToolDirectIntentExampleV1 bare{"open browser", {}};
    ToolDirectIntentExampleV1 with_history{"open browser", {"search flights"}};
    EXPECT_TRUE(matches_direct_intent("browser open", {"anything"}, bare));
    EXPECT_FALSE(matches_direct_intent("browser open", {}, with_history));
    EXPECT_TRUE(matches_direct_intent("browser open", {"unrelated", "Search Flights"}, with_history));
}

// Terms are lower-cased beyond ASCII ("ÄB" gives "äb") and split at underscores, brackets, slashes
// and spaces, the ideographic space U+3000 included. Unlike the tokens above they are a list that
// keeps repeats, and the score below counts a repeated term again.
TEST(HostToolSearch, TermsAndScores)
{
    EXPECT_EQ(split_search_terms("Read_File(ÄB) x/y"), (std::vector<std::string>{"read", "file", "äb", "x", "y"}));
    EXPECT_TRUE(split_search_terms("__").empty());
    EXPECT_EQ(split_search_terms("a\u3000a"), (std::vector<std::string>{"a", "a"}));

    // The capability id and the description are replaced by texts that hold neither term, because
    // the id catalog_entry gives contains the tool's name. The points below then come from the
    // name alone.
    auto read = catalog_entry("read", "mcp:other");
    read.capability_id = "cap.x";
    read.description = "nothing here";
    auto reader = catalog_entry("file_reader", "mcp:other");
    reader.capability_id = "cap.y";
    reader.description = "nothing here";
    auto terms = split_search_terms("Read file");
    // A term equal to the whole name brings 80, and "file" adds nothing for the tool "read". In
    // "file_reader" both terms are mere parts of the name and bring 80 together, so one exact name
    // weighs as much as two partial hits.
    EXPECT_EQ(tool_search_score(read, terms), 80u);
    EXPECT_EQ(tool_search_score(reader, terms), 80u);
    // Being preferred adds 100 to a tool that matches, 80 + 100 = 180, but just 1 when there are
    // no terms.
    reader.preferred = true;
    EXPECT_EQ(tool_search_score(reader, {}), 1u);
    EXPECT_EQ(tool_search_score(reader, terms), 180u);
    // A hit in the description adds 8, once per term however often the word occurs there. Each
    // "read" of the query brings 80 + 8, so the repeated term gives 176.
    read.description = "reads READ files";
    EXPECT_EQ(tool_search_score(read, split_search_terms("read read")), 2 * (80 + 8));
}

// Each row changes one field of an entry that passes, so a wrong result points to one rule. The
// first row changes nothing and shows that the base entry itself is accepted; without it the
// refusals would prove little.
TEST(HostToolDescriptor, TheCheckTable)
{
    struct Case {
        std::function<void(CapabilityCatalogEntry&)> change;
        bool passes;
        std::string what;
    };
    // The source rows fix the accepted namespaces, which are case-sensitive. "mcp:" and
    // "tarvex:package:" may stand alone, while "tarvex:builtin:" needs a name of plain ASCII
    // characters. A slash, a backslash or two dots in a row is refused, single dots are not. A
    // blank description passes but a blank schema hash does not. The size rows test 16384 against
    // 16385 bytes of description and four recent prompts against five.
    Case const cases[] = {
        {[](auto&) {}, true, "the base entry"},
        {[](auto& e) { e.source = "mcp:"; }, true, "mcp prefix alone"},
        {[](auto& e) { e.source = "MCP:x"; }, false, "capital prefix"},
        {[](auto& e) { e.source = "mcp:a/b"; }, false, "slash"},
        {[](auto& e) { e.source = "mcp:a\\b"; }, false, "backslash"},
        {[](auto& e) { e.source = "mcp:a..b"; }, false, "two dots"},
        {[](auto& e) { e.source = "mcp:a.b.c"; }, true, "single dots"},
        {[](auto& e) { e.source = "tarvex:builtin:"; }, false, "builtin without a name"},
        {[](auto& e) { e.source = "tarvex:builtin:doc_ai-1.x"; }, true, "builtin name"},
        {[](auto& e) { e.source = "tarvex:builtin:doc ai"; }, false, "builtin with a space"},
        {[](auto& e) { e.source = "tarvex:builtin:dé"; }, false, "builtin non-ASCII"},
        {[](auto& e) { e.source = "tarvex:package:"; }, true, "package prefix alone"},
        {[](auto& e) { e.source = "chrome"; }, false, "chrome without colon"},
        {[](auto& e) { e.source = "tool-plugin:doc-ai"; }, false, "unknown namespace"},
        {[](auto& e) { e.description = std::string(16384, 'd'); }, true, "description at the limit"},
        {[](auto& e) { e.description = std::string(16385, 'd'); }, false, "description over"},
        {[](auto& e) { e.description = " "; }, true, "blank description"},
        {[](auto& e) { e.availability = "Available"; }, false, "availability case"},
        {[](auto& e) { e.action_class = "write"; }, false, "unknown action class"},
        {[](auto& e) { e.input_schema = json::array(); }, false, "schema array"},
        {[](auto& e) { e.input_schema = nullptr; }, false, "schema null"},
        {[](auto& e) { e.schema_hash = " "; }, false, "blank hash"},
        {[](auto& e) { e.direct_intent_examples.assign(33, {"p", {}}); }, false, "33 examples"},
        {[](auto& e) { e.direct_intent_examples.assign(1, {"p", std::vector<std::string>(5, "r")}); }, false, "5 recent"},
        {[](auto& e) { e.direct_intent_examples.assign(1, {std::string(1025, 'p'), {}}); }, false, "long prompt"},
        {[](auto& e) { e.direct_intent_examples.assign(1, {"p", std::vector<std::string>(4, std::string(1024, 'r'))}); },
         true, "4 recent prompts of 1024"},
    };
    for (auto const& c : cases) {
        // A fresh entry for each row keeps one row's change from reaching the next.
        auto entry = catalog_entry("tool");
        c.change(entry);
        auto checked = validate_host_tool_descriptor(entry);
        EXPECT_EQ(checked.has_value(), c.passes) << c.what;
        // Every refused row gives the same message, so the error does not tell which field was at
        // fault; the row's own label does that here.
        if (!checked) {
            EXPECT_EQ(checked.error().message(), "unsafe host tool descriptor");
        }
    }
}

// Builds a node whose ids all derive from `alias`. An absent `provider` leaves the node without a
// nameable source, and the default `safety` leaves its flags unset, which the action class treats
// differently by category.
tools::ExecutableToolNodeV1 node(std::string alias, tools::ToolSourceCategory category, std::optional<std::string> provider,
                                 tools::ToolSafetyMetadataV1 safety = {})
{
    tools::ExecutableToolNodeV1 out;
    out.capability_id = "cap." + alias;
    out.runtime_tool_id = alias;
    out.capability_version = "1";
    out.llm_alias = alias;
    out.schema_hash = "h";
    out.input_schema = json{{"type", "object"}};
    out.source.category = category;
    out.source.provider_id = std::move(provider);
    out.safety = safety;
    return out;
}

// The action class follows from the safety flags and, where they say nothing, from the category: a
// builtin tool without flags counts as "reversible_write", an MCP or package tool as
// "irreversible". The stricter sign wins: a tool with its first flag (read) set is still
// "irreversible" when the second flag or the approval flag is set too, as rows f and g show.
TEST(HostToolCatalog, SourcesActionClassesAndAvailability)
{
    using C = tools::ToolSourceCategory;
    // With no registered tools to match against, each classified node comes out "unavailable" with
    // the reason "runtime_not_registered". Source and action class are worked out all the same.
    std::map<std::string, tools::RegisteredTool, std::less<>> none;
    struct Case {
        tools::ExecutableToolNodeV1 node;
        std::optional<std::string> source;
        std::string action;
    };
    // Provider names are made fit for a source by turning unsuitable characters into dashes: "my
    // tool:x" becomes "my-tool-x". The replacement goes by character, not by byte, so "pkg/é" ends
    // in two dashes although "é" takes two bytes in UTF-8. A builtin node whose provider already
    // starts with "mcp:" keeps that source and gets no builtin prefix.
    Case const cases[] = {
        {node("a", C::Builtin, "my tool:x"), "tarvex:builtin:my-tool-x", "reversible_write"},
        {node("b", C::Builtin, "mcp:files"), "mcp:files", "reversible_write"},
        {node("c", C::Mcp, "srv"), "mcp:srv", "irreversible"},
        {node("d", C::Mcp, "srv", {std::nullopt, false, std::nullopt, false}), "mcp:srv", "reversible_write"},
        {node("e", C::Mcp, "srv", {true, false, std::nullopt, false}), "mcp:srv", "read"},
        {node("f", C::Builtin, "x", {true, true, std::nullopt, false}), "tarvex:builtin:x", "irreversible"},
        {node("g", C::Builtin, "x", {true, std::nullopt, std::nullopt, true}), "tarvex:builtin:x", "irreversible"},
        {node("h", C::NodePackage, "pkg/é"), "tarvex:package:pkg--", "irreversible"},
        {node("i", C::Builtin, std::nullopt), std::nullopt, ""},
    };
    for (auto const& c : cases) {
        // The last argument lists the preferred sources. They are compared with the finished
        // source, prefix included, which is why the check below expects `preferred` for "mcp:srv"
        // and for no other row.
        auto entry = classify_host_tool_capability(c.node, none, {"mcp:srv"});
        // A node without a provider yields no entry at all, so there is nothing further to
        // compare.
        if (!c.source) {
            EXPECT_FALSE(entry) << c.node.llm_alias;
            continue;
        }
        ASSERT_TRUE(entry) << c.node.llm_alias;
        EXPECT_EQ(entry->entry.source, *c.source) << c.node.llm_alias;
        EXPECT_EQ(entry->entry.action_class, c.action) << c.node.llm_alias;
        EXPECT_EQ(entry->entry.availability, "unavailable");
        EXPECT_EQ(entry->entry.unavailable_reason, "runtime_not_registered");
        EXPECT_EQ(entry->entry.preferred, *c.source == "mcp:srv");
    }
    // A tool counts as a browser tool by its source, "mcp:chrome" exactly or one under "chrome:",
    // or else by a name such as "browser_open". The exact comparison keeps "mcp:chrome-extra" from
    // matching by source. This choice matters to the lock that lets browser calls run one at a
    // time.
    EXPECT_TRUE(is_browser_tool("mcp:chrome", "x"));
    EXPECT_FALSE(is_browser_tool("mcp:chrome-extra", "x"));
    EXPECT_TRUE(is_browser_tool("mcp:chrome-extra", "browser_open"));
    EXPECT_TRUE(is_browser_tool("chrome:tabs", "x"));
    auto json_form = tools::serialize_capability_catalog_entry(
        classify_host_tool_capability(node("x", C::Mcp, "s"), none, {})->entry);
    // Members with nothing in them are left out of the written entry, while the two flags are
    // written even when false, so a reader can rely on their presence.
    EXPECT_FALSE(json_form.contains("promptSnippet"));
    EXPECT_FALSE(json_form.contains("directIntentExamples"));
    EXPECT_TRUE(json_form.contains("requiresApproval") && json_form.contains("preferred"));
}

// One server and one connection serve the whole test; the fixture's catalogue is swapped between
// requests. No generation is set, so each request sees the catalogue as it stands then.
TEST_F(ControlServerTest, SearchAndRouteOverTheCatalog)
{
    auto make = [](std::string name, bool preferred, std::string availability = "available",
                   std::vector<ToolDirectIntentExampleV1> examples = {}) {
        auto entry = catalog_entry(std::move(name));
        entry.preferred = preferred;
        entry.availability = std::move(availability);
        entry.direct_intent_examples = std::move(examples);
        return HostToolEntry{entry, false};
    };
    // The names are given out of order and in mixed case. The list is sorted by byte value, so "B"
    // comes before "a", and clients get the same order whatever order the tools were added in.
    tools->catalog = {make("b", false), make("a", false), make("B", false)};
    auto server = start();
    LineClient client(server.endpoint());
    auto listed = (*client.call(request("tool.list")))["result"]["tools"];
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["name"], "B");
    EXPECT_EQ(listed[1]["name"], "a");
    EXPECT_EQ(listed[2]["name"], "b");

    tools->catalog.clear();
    // Sixty matching tools are more than the largest answer, so the counts below show the bound on
    // the limit and not the end of the catalogue.
    for (int i = 0; i < 60; ++i)
        tools->catalog.push_back(make("tool_" + std::to_string(100 + i), false));
    auto count = [&](json params) { return (*client.call(request("tool.search", params)))["result"]["tools"].size(); };
    // The limit is brought into the range 1 to 50 and not refused: 0 gives one tool, 200 gives
    // fifty, and a missing limit gives twelve.
    EXPECT_EQ(count({{"query", "tool"}, {"limit", 0}}), 1u);
    EXPECT_EQ(count({{"query", "tool"}, {"limit", 200}}), 50u);
    EXPECT_EQ(count({{"query", "tool"}}), 12u);
    // The query comes back just as it was sent, spaces included. A tool that no term matches is
    // left out, so the list is empty and not padded with tools of score zero.
    auto nothing = (*client.call(request("tool.search", {{"query", " zzz "}})))["result"];
    EXPECT_EQ(nothing, (json{{"query", " zzz "}, {"tools", json::array()}}));

    ToolDirectIntentExampleV1 zh{"打开浏览器", {}};
    ToolDirectIntentExampleV1 en{"open the browser", {}};
    // Three tools share the Chinese example, but "other" is not preferred and "off" is disabled.
    // That leaves "browser" as the single candidate; if either condition were dropped, two tools
    // would match and the route would be null.
    tools->catalog = {make("browser", true, "available", {zh, en}), make("other", false, "available", {zh}),
                      make("off", true, "disabled", {zh})};
    auto route = [&](std::string prompt) {
        return (*client.call(request("tool.route", {{"prompt", prompt}})))["result"]["directive"];
    };
    // The directive carries the capability id and the schema hash beside the name, the same three
    // values a later call has to send. The prompt has one character more than the example and
    // shares four pairs: 8/9, above 0.8.
    EXPECT_EQ(route("请打开浏览器"), (json{{"capabilityId", "cap.browser"}, {"name", "browser"}, {"schemaHash", "hash-browser"}}));
    EXPECT_EQ(route("Open browser"), route("请打开浏览器"));
    EXPECT_TRUE(route("close the window").is_null());
    tools->catalog.push_back(tools->catalog.front()); // the same identity twice still routes
    EXPECT_FALSE(route("打开浏览器").is_null());
    tools->catalog.push_back(make("second", true, "available", {zh}));
    EXPECT_TRUE(route("打开浏览器").is_null()) << "routing never guesses between two tools";

    // A single entry with an unacceptable source fails the whole list; the entry is not quietly
    // left out.
    auto bad = catalog_entry("bad", "unknown:ns");
    tools->catalog.push_back({bad, false});
    EXPECT_EQ((*client.call(request("tool.list")))["error"], "invalid_request");
}

// The generation number tells the server whether the catalogue text it wrote earlier still holds.
// `list_calls` counts how often the adapter is asked for its tools, which makes the reuse visible.
TEST_F(ControlServerTest, TheCatalogueIsWrittenOncePerGeneration)
{
    tools->catalog = {HostToolEntry{catalog_entry("b"), false}, HostToolEntry{catalog_entry("a"), false}};
    auto server = start();
    LineClient client(server.endpoint());
    auto listed = [&] { return *client.call(request("tool.list")); };

    auto uncached = listed();
    tools->generation = 7;
    auto first = listed();
    EXPECT_EQ(first, uncached) << "the written catalogue answers what the value did";
    // The count is taken after the first request under generation 7, the one that writes the text.
    // The two requests that follow must leave it as it is, and `tool.catalog` shares the text with
    // `tool.list`.
    auto calls = tools->list_calls.load();
    EXPECT_EQ(listed(), first);
    EXPECT_EQ(*client.call(request("tool.catalog")), first);
    EXPECT_EQ(tools->list_calls.load(), calls) << "the same generation is answered from the written text";

    {
        std::lock_guard lock(tools->mutex);
        tools->catalog.push_back(HostToolEntry{catalog_entry("c"), false});
    }
    // The number is raised after the catalogue has changed. In the opposite order, a list asked
    // for in between would be kept as the text of generation 8 with two tools, and "c" would stay
    // unseen until the next change.
    tools->generation = 8;
    auto moved = listed();
    ASSERT_EQ(moved["result"]["tools"].size(), 3u);
    EXPECT_EQ(moved["result"]["tools"][2]["name"], "c");

    // A reply over the frame limit is cut the same way from the written text as from the value.
    auto small = start(400);
    LineClient limited(small.endpoint());
    // With -1 the reply is built from the value and not from a kept text, which gives the
    // reference for the comparison. Generation 9 is then asked for twice: the first request writes
    // the text, the second reads the kept one, and both must be cut to the same 400 bytes as the
    // reference.
    tools->generation = -1;
    auto cut_from_value = *limited.call(request("tool.list"));
    tools->generation = 9;
    EXPECT_EQ(*limited.call(request("tool.list")), cut_from_value);
    EXPECT_EQ(*limited.call(request("tool.list")), cut_from_value);
}

// The real adapter over the tool registry and a real database for the audit rows.
class RegistryToolsTest : public ControlServerTest {
protected:
    // Opens a database in a directory of its own and registers four tools that differ in what the
    // tests need: a reading tool, a destructive one that requires approval, and two from the
    // source "mcp:chrome" that fall under the browser lock.
    RegistryToolsTest()
    {
        // Process id and test name together keep tests that run at the same time out of each
        // other's database.
        directory = fs::temp_directory_path() / ("tarvex-host-tools-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier process with the same id may have left behind, since old audit
        // rows would upset the counts.
        fs::remove_all(directory);
        fs::create_directories(directory);
        engine = *storage::StorageEngine::open_in_directory(runtime, directory);
        registry = std::make_shared<tools::ToolRegistry>();
        add("read_notes", std::nullopt, tools::ToolSourceCategory::Builtin, {true, std::nullopt, std::nullopt, false});
        add("wipe_disk", std::nullopt, tools::ToolSourceCategory::Builtin, {std::nullopt, true, std::nullopt, true});
        // Two tools of one browser source are needed to show that the lock holds between different
        // tools, not just between calls of the same one.
        add("open_page", tools::McpToolSource{"chrome"}, tools::ToolSourceCategory::Mcp, {true, std::nullopt, std::nullopt, false});
        add("open_page_2", tools::McpToolSource{"chrome"}, tools::ToolSourceCategory::Mcp, {true, std::nullopt, std::nullopt, false});
    }
    ~RegistryToolsTest() override
    {
        // The engine is closed before its directory is removed, so that no database file is
        // deleted while still open.
        engine->close();
        fs::remove_all(directory);
    }

    // Registers a tool whose handler records the context it was given, counts how many handlers
    // run at once, and waits `sleepMs` milliseconds if asked. The handler keeps a pointer to the
    // fixture, so the fixture must outlive the calls.
    void add(std::string name, std::optional<tools::ToolSource> source, tools::ToolSourceCategory category,
             tools::ToolSafetyMetadataV1 safety)
    {
        auto handler = tools::make_tool_handler(
            [this, name](json arguments, std::optional<tools::ToolCallContext> context) -> asio::awaitable<Result<json>> {
                {
                    // The block ends before the wait further down, so the mutex is not held while
                    // the coroutine is suspended.
                    std::lock_guard lock(contexts_mutex);
                    contexts.push_back(context);
                }
                // Raises the recorded maximum without a lock. When another handler changes it
                // first, the exchange fails and loads the new value into `seen`, and the loop ends
                // once that value is at least `now`. With now = 2 and seen = 1 it stores 2; if
                // another call has stored 3 meanwhile, it stops and leaves the 3.
                int now = ++running;
                int seen = max_running.load();
                while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
                }
                // `value` throws on JSON that is not an object, so other arguments count as no
                // delay.
                auto delay = arguments.is_object() ? arguments.value("sleepMs", 0) : 0;
                if (delay > 0) {
                    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(delay));
                    // `as_tuple` hands a cancelled wait back as an error code and not as an
                    // exception. The handler therefore goes on to lower `running`; had it been
                    // left by an exception, the count would stay up and the loops that wait on it
                    // would mislead.
                    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                    if (waited)
                        ++aborted;
                }
                --running;
                co_return json{{"content", {{{"type", "text"}, {"text", "ran " + name}}}}};
            });
        tools::RegisteredTool tool{source, name, "a test tool", json{{"type", "object"}}, handler,
                                   safety.requires_approval, category};
        tools::ToolCapabilitySpec capability_setup;
        capability_setup.capability_id = "cap." + name;
        capability_setup.capability_version = "1";
        capability_setup.source.category = category;
        // "tests" is the provider name under which one of the catalogue tests later marks the
        // tools without a source of their own as unavailable.
        capability_setup.source.provider_id = source ? tools::tool_source_key(*source) : "tests";
        capability_setup.safety = safety;
        auto done = run(runtime, registry->register_tool_with_capability(std::move(tool), std::move(capability_setup)));
        // A failed assertion returns from this function alone, so the constructor carries on.
        // GoogleTest then skips the body of the test, because its fixture reported a fatal failure
        // while being built.
        ASSERT_TRUE(done) << done.error().message();
    }
    // Each server gets an adapter of its own, with the mode fixed when it is built, but they share
    // the registry and the database. Without `audit` the sink stays empty, and approval decisions
    // are then not recorded either.
    ControlServerHandle start_with(config::ChatPermissionMode mode, bool audit = true)
    {
        RegistryToolAdapterOptions options;
        options.session_id = "session-1";
        options.permission_mode = mode;
        if (audit)
            options.audit_sink = std::make_shared<storage::WriteActorHandle const>(engine->writer());
        auto adapter = std::make_shared<RegistryToolAdapter>(runtime, registry, options);
        return start(control_frame_limit, ControlHandlers{credentials, adapter, nullptr});
    }
    // Takes the entry from the server's own list, so the capability id and schema hash sent with a
    // call are the current ones. A missing name is reported without stopping the test, and the
    // caller gets a null value.
    json entry_of(LineClient& client, std::string const& name)
    {
        auto listed = *client.call(request("tool.list"));
        for (auto const& item : listed["result"]["tools"])
            if (item["name"] == name)
                return item;
        ADD_FAILURE() << "no entry " << name;
        return {};
    }
    // Sends a whole `tool.call` and waits for its reply. `approval` is just what the caller
    // claims; whether it counts depends on a decision recorded before under the same `call_id`.
    json call(LineClient& client, json const& entry, std::string call_id, bool approval, json arguments = json::object())
    {
        return *client.call(request("tool.call", {{"name", entry["name"]},
                                                  {"callId", call_id},
                                                  {"capabilityId", entry["capabilityId"]},
                                                  {"schemaHash", entry["schemaHash"]},
                                                  {"approvalGranted", approval},
                                                  {"arguments", arguments}}));
    }
    // Returns the parsed details of the rows for one action, oldest first. The order by row id is
    // what lets the tests take `back()` for the latest call and pick rows by position.
    std::vector<json> audit_rows(std::string action)
    {
        std::function<Result<std::vector<json>>(storage::Connection&)> query =
            [action](storage::Connection& c) -> Result<std::vector<json>> {
            std::vector<json> params{action};
            auto rows = TRY(c.query("SELECT detail FROM audit_log WHERE action = ?1 ORDER BY rowid", params));
            std::vector<json> out;
            for (auto const& row : rows)
                out.push_back(json::parse(TRY(row.text("detail"))));
            return out;
        };
        return *run(runtime, engine->read<std::vector<json>>(std::move(query)));
    }

    // The state below is shared by the handlers of all registered tools, whichever server a call
    // came through. That is why `max_running` can show overlap between two servers.
    fs::path directory;
    std::shared_ptr<storage::StorageEngine> engine;
    std::shared_ptr<tools::ToolRegistry> registry;
    std::mutex contexts_mutex;
    std::vector<std::optional<tools::ToolCallContext>> contexts;
    std::atomic<int> running{0};
    std::atomic<int> aborted{0};
    std::atomic<int> max_running{0};
};

TEST_F(RegistryToolsTest, TheCatalogComesFromTheRegistry)
{
    auto server = start_with(config::ChatPermissionMode::FullAccess);
    LineClient client(server.endpoint());
    auto read = entry_of(client, "read_notes");
    EXPECT_EQ(read["actionClass"], "read");
    EXPECT_EQ(read["availability"], "available");
    EXPECT_EQ(read["source"], "tarvex:builtin:tarvex-builtin") << "the registry names the source of a registered tool";
    auto wipe = entry_of(client, "wipe_disk");
    EXPECT_EQ(wipe["actionClass"], "irreversible");
    EXPECT_EQ(wipe["requiresApproval"], true);
    // `add` derived the provider from the tool's source, so it appears here as "mcp:chrome", the
    // form the browser check looks for.
    EXPECT_EQ(entry_of(client, "open_page")["source"], "mcp:chrome");
}

// The list is answered from kept text while the registry stays the same, so each kind of change
// has to make that text out of date. A change that did not would leave clients with tools that are
// gone or without new ones.
TEST_F(RegistryToolsTest, TheNextListSeesEveryChangeOfTheRegistry)
{
    auto server = start_with(config::ChatPermissionMode::FullAccess);
    LineClient client(server.endpoint());
    auto names = [&] {
        std::set<std::string> out;
        auto reply = *client.call(request("tool.list")); // kept: a range over a temporary's member dangles
        for (auto const& item : reply["result"]["tools"])
            out.insert(item["name"].get<std::string>());
        return out;
    };
    struct Case {
        std::string what;
        std::function<void()> change;
        std::function<bool()> seen;
    };
    // The rows depend on their order: "late_tool" must be registered before it can be removed, and
    // the chrome source goes offline and comes back before it is disconnected. The ends differ
    // too: a disabled source vanishes from the list, while tools of a disconnected one stay listed
    // as unavailable.
    Case const cases[] = {
        {"a registration", [&] { add("late_tool", std::nullopt, tools::ToolSourceCategory::Builtin, {}); },
         [&] { return names().contains("late_tool"); }},
        {"an unregistration", [&] { registry->unregister_tool("late_tool"); },
         [&] { return !names().contains("late_tool"); }},
        {"a source going offline", [&] { registry->disable_tool_source("mcp:chrome"); },
         [&] { return !names().contains("open_page"); }},
        {"a source coming back", [&] { registry->enable_tool_source("mcp:chrome"); },
         [&] { return names().contains("open_page"); }},
        {"a source disconnected",
         [&] { ASSERT_TRUE(run(runtime, registry->unregister_tools_by_source("mcp:chrome"))); },
         [&] { return entry_of(client, "open_page")["availability"] == "unavailable"; }},
        {"an availability marked in the catalogue",
         [&] { (void)registry->catalog().mark_source_unavailable("tests", "gone"); },
         [&] { return entry_of(client, "wipe_disk")["availability"] == "unavailable"; }},
    };
    for (auto const& c : cases) {
        (void)names(); // the catalogue as written before the change
        c.change();
        EXPECT_TRUE(c.seen()) << c.what;
    }
}

// The mode and the tool's safety flags decide between "allow" and "ask". "ask" without a recorded
// approval ends as "forbidden", and the audit row is written for refused calls as well as for
// those that ran.
TEST_F(RegistryToolsTest, PermissionModesDecideWithAnAuditRowEach)
{
    struct Case {
        config::ChatPermissionMode mode;
        std::string tool;
        bool approval; // asked for, without a recorded decision
        std::string outcome; // "ok" or the error code
        std::string decision;
    };
    using M = config::ChatPermissionMode;
    // Full access lets even the destructive tool run. Auto review lets the reading tool run and
    // asks about the destructive one. Default and custom ask even for reading. The row with
    // approval set to true gives the same result as the one without it.
    Case const cases[] = {
        {M::FullAccess, "wipe_disk", false, "ok", "allow"},
        {M::AutoReview, "read_notes", false, "ok", "allow"},
        {M::AutoReview, "wipe_disk", false, "forbidden", "ask"},
        {M::Default, "read_notes", false, "forbidden", "ask"},
        {M::Default, "read_notes", true, "forbidden", "ask"},
        {M::Custom, "read_notes", false, "forbidden", "ask"},
    };
    int n = 0;
    for (auto const& c : cases) {
        // The mode belongs to the adapter, so each row needs a new server. The registry and the
        // audit table carry over from row to row.
        auto server = start_with(c.mode);
        LineClient client(server.endpoint());
        auto reply = call(client, entry_of(client, c.tool), "call-" + std::to_string(n++), c.approval);
        if (c.outcome == "ok") {
            EXPECT_EQ(reply["ok"], true) << c.tool;
            EXPECT_EQ(reply["result"]["result"]["content"][0]["text"], "ran " + c.tool);
            EXPECT_EQ(reply["result"]["result"]["isError"], false);
        } else {
            EXPECT_EQ(reply["error"], c.outcome) << c.tool;
        }
        // Read straight after the reply, so the row must already be in the database when the call
        // is answered. Rows of earlier cases are still there, and the last one belongs to this
        // case.
        auto rows = audit_rows("agent.tool.call");
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back()["decision"], c.decision) << c.tool;
        EXPECT_EQ(rows.back()["permissionMode"], config::chat_permission_mode_name(c.mode));
        EXPECT_EQ(rows.back()["approvalGranted"], false) << "the runtime's word alone grants nothing";
        EXPECT_EQ(rows.back()["sessionId"], "session-1");
    }
}

// A decision is recorded ahead of the call, under the call id it is meant for, and is used up by
// the first call that presents it. Both limits are needed so that one approval cannot run a tool
// twice or run it under another id.
TEST_F(RegistryToolsTest, AnApprovedDecisionServesOneCall)
{
    auto server = start_with(config::ChatPermissionMode::Default);
    LineClient client(server.endpoint());
    auto entry = entry_of(client, "wipe_disk");
    json decision{{"name", entry["name"]},         {"callId", "c-1"},   {"capabilityId", entry["capabilityId"]},
                  {"schemaHash", entry["schemaHash"]}, {"approved", true}, {"contextId", "ctx-1"}};
    EXPECT_EQ((*client.call(request("tool.approvalDecision", decision)))["result"], (json{{"recorded", true}}));
    // The refused call "c-2" does not use up the decision, which still serves "c-1" next.
    EXPECT_EQ(call(client, entry, "c-2", true)["error"], "forbidden") << "a decision serves its own call id";
    auto approved = call(client, entry, "c-1", true);
    EXPECT_EQ(approved["ok"], true);
    // Refused calls do not reach the handler, so the last recorded context is that of the approved
    // call.
    ASSERT_TRUE(contexts.back());
    EXPECT_TRUE(contexts.back()->approval_granted);
    EXPECT_EQ(contexts.back()->chat_session_id, "session-1");
    EXPECT_EQ(call(client, entry, "c-1", true)["error"], "forbidden") << "used once";

    auto declined = decision;
    declined["approved"] = false;
    declined["callId"] = "c-3";
    // Without a context id the decision is still accepted, and the audit row holds null in its
    // place.
    declined.erase("contextId");
    EXPECT_EQ((*client.call(request("tool.approvalDecision", declined)))["result"], (json{{"recorded", true}}));
    EXPECT_EQ(call(client, entry, "c-3", true)["error"], "forbidden");
    auto rows = audit_rows("agent.tool.approval");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["contextId"], "ctx-1");
    EXPECT_EQ(rows[1]["contextId"], nullptr);
    EXPECT_EQ(rows[1]["approved"], false);
    // Refused calls have rows too: "c-2" is row 0 and the approved "c-1" is row 1. Its decision
    // still reads "ask", because that field holds the mode's answer, while `approvalGranted` tells
    // that the question was answered.
    auto calls = audit_rows("agent.tool.call");
    EXPECT_EQ(calls[1]["approvalGranted"], true);
    EXPECT_EQ(calls[1]["decision"], "ask");

    // A decision must name the tool as it is now, so an outdated schema hash is refused. The call
    // with the old hash fails with "invalid_request" and not "forbidden", although this mode would
    // have asked: the identity is checked before the permission.
    auto stale = decision;
    stale["schemaHash"] = "old";
    EXPECT_EQ((*client.call(request("tool.approvalDecision", stale)))["error"], "invalid_request");
    auto changed = entry;
    changed["schemaHash"] = "old";
    EXPECT_EQ(call(client, changed, "c-9", false)["error"], "invalid_request");
}

// An MCP server whose one tool answers at once.
class OneToolMcpConnection final : public mcp::McpConnection {
public:
    // The connection does no input or output; it echoes the configured name back as the server's
    // name, so an installed server comes up without a process being started.
    asio::awaitable<Result<mcp::McpServerInfo>> connect(mcp::McpServerConfig const& config) override
    {
        co_return mcp::McpServerInfo{config.name, "1.0", json::object()};
    }
    asio::awaitable<Result<std::vector<mcp::McpDiscoveredTool>>> list_tools() override
    {
        co_return std::vector<mcp::McpDiscoveredTool>{{"echo", "d", json{{"type", "object"}}, true, {}, {}}};
    }
    asio::awaitable<Result<void>> close() override { co_return Result<void>{}; }
    asio::awaitable<Result<mcp::McpCallResult>> call_tool(std::string, json) override
    {
        co_return mcp::McpCallResult{{mcp::McpTextContent{"ok"}}, false};
    }
};

// The MCP install tool over the control channel: its first call asks the host for approval, and
// only the continuation the user approved through a recorded decision installs the server.
TEST_F(RegistryToolsTest, McpInstallNeedsTheHostsApprovalRound)
{
    auto manager = mcp::make_mcp_connection_manager(runtime, registry);
    // The factory stands between the install and the real transport. With it replaced, the command
    // in the configuration below is shown in the summary but not run.
    manager->factory = [] { return std::make_shared<OneToolMcpConnection>(); };
    // Credentials go to a store in memory, which keeps the test away from the platform's own.
    auto service = std::make_shared<mcp::McpConfigImportService>(
        runtime, engine, manager,
        std::make_shared<mcp::McpCredentialStore>(std::make_shared<platform::MemoryCredentialStore>()));
    ASSERT_TRUE(run(runtime, mcp::register_mcp_install_tools(*registry, service)));
    auto server = start_with(config::ChatPermissionMode::FullAccess);
    LineClient client(server.endpoint());
    // The runtime sees the tool under a sanitised name: find it by its capability.
    json entry;
    auto const found = *client.call(request("tool.list"));
    for (auto const& item : found["result"]["tools"])
        if (item["capabilityId"] == "tarvex.mcp.install_config")
            entry = item;
    ASSERT_TRUE(entry.is_object()) << found;

    // Full access lets the call through the mode check, so the approval asked for here is the
    // tool's own. The call succeeds and installs nothing: its output carries a summary for the
    // user, the id of the pending preview, and the arguments to send when continuing.
    auto first = call(client, entry, "c-1", false,
                      {{"mcpJson", R"({"mcpServers": {"notes": {"command": "/bin/true", "args": ["--serve"]}}})"}});
    ASSERT_EQ(first["ok"], true) << first;
    // The tool's own answer travels as the call's output, where the runtime's host finds it.
    auto const approval = first["result"]["result"]["details"]["output"]["_tarvexHostApproval"];
    ASSERT_TRUE(approval.is_object()) << first;
    EXPECT_EQ(approval["summary"], "notes (stdio)；命令: /bin/true --serve");
    std::string const preview_id = approval["contextId"];

    // The runtime's word alone grants nothing: the preview stays pending.
    auto unapproved = call(client, entry, "c-2", true, approval["arguments"]);
    // The channel reports this call as carried out; the refusal comes from the tool, as an error
    // result. The client therefore has to look at `isError` and not just at `ok`.
    EXPECT_EQ(unapproved["result"]["result"]["isError"], true) << unapproved;
    EXPECT_EQ(unapproved["result"]["result"]["details"]["output"]["error"],
              "安全沙箱违规: MCP config preview requires trusted host approval");
    EXPECT_TRUE(service->pending.contains(preview_id));

    // The decision names the call that is about to come, "c-3", and ties it to the preview through
    // `contextId`. "c-2" is already spent, so the continuation needs a new call id.
    json decision{{"name", entry["name"]},         {"callId", "c-3"},   {"capabilityId", entry["capabilityId"]},
                  {"schemaHash", entry["schemaHash"]}, {"approved", true}, {"contextId", preview_id}};
    EXPECT_EQ((*client.call(request("tool.approvalDecision", decision)))["result"], (json{{"recorded", true}}));
    auto applied = call(client, entry, "c-3", true, approval["arguments"]);
    ASSERT_EQ(applied["ok"], true) << applied;
    EXPECT_EQ(applied["result"]["result"]["details"]["output"]["executionStatus"], "succeeded") << applied;
    // A successful install removes the preview, so the same approval has nothing left to apply to
    // a second time.
    EXPECT_FALSE(service->pending.contains(preview_id));
    EXPECT_EQ(run(runtime, mcp::list_mcp_server_names(*manager)), std::vector<std::string>{"notes"});
    (void)run(runtime, mcp::unregister_mcp_server(*manager, "notes"));
}

// With nowhere to write the audit row, the decision is answered with `recorded` false and no
// error. Calls the mode allows still run. The database itself is open, so the empty result means
// that nothing was written and not that nothing could be read.
TEST_F(RegistryToolsTest, WithoutAnAuditSinkNothingIsRecorded)
{
    auto server = start_with(config::ChatPermissionMode::FullAccess, false);
    LineClient client(server.endpoint());
    auto entry = entry_of(client, "read_notes");
    json decision{{"name", entry["name"]},         {"callId", "c-1"},   {"capabilityId", entry["capabilityId"]},
                  {"schemaHash", entry["schemaHash"]}, {"approved", true}};
    EXPECT_EQ((*client.call(request("tool.approvalDecision", decision)))["result"], (json{{"recorded", false}}));
    EXPECT_EQ(call(client, entry, "c-1", false)["ok"], true);
    EXPECT_TRUE(audit_rows("agent.tool.call").empty());
}

TEST_F(RegistryToolsTest, ActiveCallIdsAndCancel)
{
    auto server = start_with(config::ChatPermissionMode::FullAccess);
    // Two connections are needed because one connection answers its requests in order: while
    // "slow" runs, a cancel sent on `first` would wait behind it.
    LineClient first(server.endpoint()), second(server.endpoint());
    auto entry = entry_of(first, "read_notes");
    first.send(request("tool.call", {{"name", entry["name"]}, {"callId", "slow"}, {"capabilityId", entry["capabilityId"]},
                                     {"schemaHash", entry["schemaHash"]}, {"approvalGranted", false},
                                     {"arguments", {{"sleepMs", 3000}}}}));
    // Waits until the handler has started; before that, the second call could arrive first and
    // take the id, or the cancel could find nothing to cancel.
    while (running.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(call(second, entry, "slow", false)["error"], "invalid_request") << "tool call id is already active";
    EXPECT_EQ((*second.call(request("tool.cancel", {{"callId", "slow"}})))["result"], (json{{"cancelled", true}}));
    // The two seconds are shorter than the three the tool would sleep, so a reply in this time
    // comes from the cancel and not from the end of the sleep.
    auto cancelled = json::parse(*first.read_line(std::chrono::seconds(2)));
    EXPECT_EQ(cancelled["error"], "operation_failed");
    // The reply may arrive before the handler has noticed the abort, so the count is polled and
    // not read once.
    tarvex::testing::eventually([&] { return aborted.load() != 0; });
    EXPECT_EQ(aborted.load(), 1) << "the tool's own wait was aborted";
    // Cancelling an unknown id is not an error; the result just says that nothing was cancelled.
    EXPECT_EQ((*second.call(request("tool.cancel", {{"callId", "none"}})))["result"], (json{{"cancelled", false}}));
    EXPECT_EQ(call(second, entry, "slow", false)["ok"], true) << "the id is free again";
}

// The lock on browser tools reaches beyond one adapter: the two calls go to different servers and
// name different tools, yet must not overlap.
TEST_F(RegistryToolsTest, BrowserCallsRunOneAtATimeAcrossServers)
{
    auto one = start_with(config::ChatPermissionMode::FullAccess);
    auto two = start_with(config::ChatPermissionMode::FullAccess);
    LineClient a(one.endpoint()), b(two.endpoint()), c(two.endpoint());
    auto page = entry_of(a, "open_page");
    auto page2 = entry_of(b, "open_page_2");
    // Sends without waiting for the reply, so that two calls can be under way together.
    auto send = [&](LineClient& client, json const& entry, std::string id, int sleep_ms = 300) {
        client.send(request("tool.call", {{"name", entry["name"]}, {"callId", id}, {"capabilityId", entry["capabilityId"]},
                                          {"schemaHash", entry["schemaHash"]}, {"approvalGranted", false},
                                          {"arguments", {{"sleepMs", sleep_ms}}}}));
    };
    auto started = std::chrono::steady_clock::now();
    send(a, page, "p-1");
    send(b, page2, "p-2");
    EXPECT_EQ(json::parse(*a.read_line())["ok"], true);
    EXPECT_EQ(json::parse(*b.read_line())["ok"], true);
    // Two sleeps of 300 ms take at least 600 ms one after the other, and about 300 ms if they
    // overlapped. The time has just a lower bound, so a slow machine cannot fail the test, and
    // `max_running` checks the same thing without a clock.
    EXPECT_EQ(max_running.load(), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(600));

    // A browser call and another tool run side by side: the other tool starts and ends while the
    // browser call still runs, whatever the machine's load, and the browser call is then cancelled.
    max_running = 0;
    auto notes = entry_of(c, "read_notes");
    // `a` is busy waiting for its own reply, so the cancel needs another connection to the server
    // that runs "p-3".
    LineClient d(one.endpoint());
    send(a, page, "p-3", 60000);
    // Without this wait the other tool could finish before the browser call had started, and the
    // maximum would stay at 1.
    while (running.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    send(c, notes, "r-1", 0);
    EXPECT_EQ(json::parse(*c.read_line())["ok"], true);
    // Two handlers at once show that the lock covers browser tools and leaves others alone.
    EXPECT_EQ(max_running.load(), 2);
    // The cancel ends the sleep of 60 seconds, which is long enough that it cannot run out while
    // the other call is being answered.
    EXPECT_EQ((*d.call(request("tool.cancel", {{"callId", "p-3"}})))["result"], (json{{"cancelled", true}}));
    EXPECT_EQ(json::parse(*a.read_line())["error"], "operation_failed");
}

} // namespace
} // namespace tarvex::agent_control::test
