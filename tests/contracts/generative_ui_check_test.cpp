// The whole-document check: tree limits, identifiers, per-kind bounds, bindings and references,
// their order, the size limit and the hash.

#include <gtest/gtest.h>

#include "contracts/generative_ui/document_check.hpp"
#include "contracts/generative_ui_test_support.hpp"
#include "core/json.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

// The children default to an empty array, so the built node carries all four keys even for a leaf.
json node(std::string id, std::string kind, json props, json children = json::array())
{
    return {{"id", std::move(id)}, {"type", std::move(kind)}, {"props", std::move(props)}, {"children", std::move(children)}};
}
// Empty props are enough here because both stack fields have defaults, which makes a stack the
// plainest node for tests about ids, depth and counts.
json stack(std::string id, json children = json::array())
{
    return node(std::move(id), "stack", json::object(), std::move(children));
}
// The schema key is left out and reads as null, which the check accepts. The default "d1"
// satisfies the identifier pattern, so a case using it can fail only for some other reason.
json binding(std::string id, std::string data_ref = "d1")
{
    return {{"id", std::move(id)}, {"sensitivity", "public"}, {"dataRef", std::move(data_ref)}};
}
// The dot in "files.write" is allowed by the identifier pattern, so the default capability id
// passes.
json action(std::string id, std::string capability = "files.write")
{
    return {{"id", std::move(id)}, {"label", "L"}, {"capabilityId", std::move(capability)}, {"requiresConfirmation", true}};
}

// The check's message, or "ok".
std::string check(json root, json bindings = json::array())
{
    // The document goes through the reader first, so a case reaches the check only when its shape
    // and number types are already valid. Bounds such as 13 grid columns must therefore fit the
    // field's type, or the reader would refuse them first.
    auto document = genui::read_ui_document(json{{"root", std::move(root)}, {"bindings", std::move(bindings)}});
    EXPECT_TRUE(document.has_value()) << document.error();
    // EXPECT_TRUE records a failure but does not leave the function, so this return keeps an
    // unread document from being dereferenced below.
    if (!document)
        return document.error();
    auto checked = genui::validate_and_hash_ui_document(*document);
    if (checked) {
        // The payload check must accept whatever the hashing check accepts. The two are compared
        // only for accepted documents.
        EXPECT_TRUE(genui::validate_ui_document_payload(*document).has_value());
        return "ok";
    }
    // Callers compare the message alone, so the error kind is pinned here for every refused
    // document.
    EXPECT_EQ(checked.error().kind(), AppErrorKind::Validation);
    return checked.error().message();
}

// A chain of `levels` nested stacks.
json chain(std::size_t levels, std::string const& prefix = "s")
{
    // Building starts at the deepest node and wraps outwards, so the numbers count from the root:
    // chain(3) gives s1 holding s2 holding s3.
    json current = stack(prefix + std::to_string(levels));
    // The counter is unsigned and stops on reaching 0. `levels` must be at least 1, since `levels
    // - 1` would wrap around at 0; with 1 the loop body does not run and the single stack is
    // returned.
    for (std::size_t level = levels - 1; level >= 1; --level)
        current = stack(prefix + std::to_string(level), json::array({current}));
    return current;
}

// The result has count + 1 nodes, because the root counts as well. The ids c0, c1 and so on are
// distinct, so no duplicate id can mask a limit.
json with_children(std::size_t count)
{
    json children = json::array();
    for (std::size_t i = 0; i < count; ++i)
        children.push_back(stack("c" + std::to_string(i)));
    return stack("root", children);
}

TEST(UiDocumentCheck, TheTreeHasAtMostTwelveLevelsAndTwoHundredNodes)
{
    // The root stands on level 1, so chain(12) ends exactly on the last permitted level.
    EXPECT_EQ(check(chain(12)), "ok");
    EXPECT_EQ(check(chain(13)), "UI tree exceeds 12 levels");
    // 199 children and the root make 200 nodes, the most that pass; one more child makes 201.
    EXPECT_EQ(check(with_children(199)), "ok");
    EXPECT_EQ(check(with_children(200)), "UI tree exceeds 200 nodes");

    // The 201st node in pre-order stands on level 13: depth is tested before counting.
    auto root = with_children(188);
    // The root and 188 children are 189 nodes. The chain's first node is number 190 on level 2, so
    // its twelfth is number 201 on level 13 and breaks both limits at once.
    root["children"].push_back(chain(12, "deep"));
    EXPECT_EQ(check(root), "UI tree exceeds 12 levels");
    // With eleven links both limits are met exactly: 189 + 11 = 200 nodes, and the last link
    // stands on level 12.
    root["children"].back() = chain(11, "deep");
    EXPECT_EQ(check(root), "ok");
}

TEST(UiDocumentCheck, IdentifiersFollowTheAsciiPattern)
{
    struct Case {
        std::string id;
        bool valid;
    };
    // The first character must be an ASCII letter or digit; the later ones may also be a dot,
    // underscore, colon or hyphen, up to 128 in all. The last row gives its length, 3, explicitly,
    // because a plain literal would end at the embedded zero byte and become the valid id "a".
    Case const cases[] = {
        {"a", true},        {"A.b:c-d_e", true},  {std::string(128, 'x'), true}, {"9", true},
        {std::string(129, 'x'), false}, {"", false}, {"-a", false}, {"_a", false}, {".a", false}, {":a", false},
        {"a b", false},     {"a/b", false},       {"é", false},                  {"aé", false},
        {"a\n", false},     {std::string("a\0b", 3), false},
    };
    for (auto const& c : cases) {
        auto checked = genui::validate_ui_identifier(c.id, "node id");
        EXPECT_EQ(checked.has_value(), c.valid) << c.id;
        if (!checked) {
            EXPECT_EQ(checked.error().message(), "invalid node id");
        }
        // The same id is also tried inside a document, which shows that the tree check applies
        // this rule under the name "node id". The reader lets even the empty id through, so the
        // refusal comes from the check.
        EXPECT_EQ(check(stack(c.id)), c.valid ? "ok" : "invalid node id") << c.id;
    }
    // A parent and its own child already clash: ids are unique over the whole tree, not just among
    // siblings.
    EXPECT_EQ(check(stack("x", json::array({stack("x")}))), "duplicate node id: x");
    // Node ids and binding ids are separate sets.
    EXPECT_EQ(check(node("x", "table", {{"bindingId", "x"}, {"columns", json::array({{{"key", "k"}, {"label", "l"}}})}}),
                    json::array({binding("x")})),
              "ok");
}

TEST(UiDocumentCheck, EachBoundedKindIsCheckedAtBothEdges)
{
    // All entries share the key "k". The cases with 8 series and 30 columns still pass, so
    // repeated keys are no fault.
    auto series = [](std::size_t n) {
        json list = json::array();
        for (std::size_t i = 0; i < n; ++i)
            list.push_back({{"key", "k"}, {"label", "l"}});
        return list;
    };
    // Action ids are numbered because a repeated one is a fault of its own and would hide the
    // limit of 12.
    auto actions = [](std::size_t n) {
        json list = json::array();
        for (std::size_t i = 0; i < n; ++i)
            list.push_back(action("a" + std::to_string(i)));
        return list;
    };
    auto chart = [&](std::size_t n) {
        return node("c", "chart", {{"title", "t"}, {"bindingId", "b"}, {"xKey", "x"}, {"series", series(n)}});
    };
    // Page sizes 0 and 201 both fit the field's u16, so they pass the reader and are left for the
    // check to refuse.
    auto table = [&](std::size_t columns, std::uint64_t page_size) {
        return node("t", "table", {{"bindingId", "b"}, {"columns", series(columns)}, {"pageSize", page_size}});
    };
    struct Case {
        json root;
        std::string expected;
    };
    std::string const grid = "grid columns must be between 1 and 12";
    std::string const tabs = "tabs require labels and a valid default index";
    std::string const charts = "chart requires 1 to 8 series";
    std::string const tables = "table columns or page size are out of bounds";
    // Each limit is tried on the last accepted value and the first refused one. For tabs the limit
    // depends on the labels: with three labels index 2 is the last valid one and 3 is refused,
    // while an empty list has no valid index, not even 0.
    Case const cases[] = {
        {node("g", "grid", {{"columns", 0}}), grid},
        {node("g", "grid", {{"columns", 1}}), "ok"},
        {node("g", "grid", {{"columns", 12}}), "ok"},
        {node("g", "grid", {{"columns", 13}}), grid},
        {node("t", "tabs", {{"labels", {"A", "B", "C"}}, {"defaultIndex", 2}}), "ok"},
        {node("t", "tabs", {{"labels", {"A", "B", "C"}}, {"defaultIndex", 3}}), tabs},
        {node("t", "tabs", {{"labels", json::array()}, {"defaultIndex", 0}}), tabs},
        {chart(0), charts},
        {chart(1), "ok"},
        {chart(8), "ok"},
        {chart(9), charts},
        {table(30, 200), "ok"},
        {table(1, 1), "ok"},
        {table(31, 20), tables},
        {table(0, 20), tables},
        {table(5, 0), tables},
        {table(5, 201), tables},
        {node("p", "progress", {{"label", "l"}, {"value", 100}}), "ok"},
        {node("p", "progress", {{"label", "l"}, {"value", 101}}), "progress value exceeds 100"},
        {node("a", "action_bar", {{"actions", actions(0)}}), "ok"},
        {node("a", "action_bar", {{"actions", actions(12)}}), "ok"},
        {node("a", "action_bar", {{"actions", actions(13)}}), "action bar exceeds 12 actions"},
    };
    // Charts and tables need the binding "b" to exist. The other kinds ignore it and still pass,
    // so an unreferenced binding is accepted.
    for (auto const& c : cases)
        EXPECT_EQ(check(c.root, json::array({binding("b")})), c.expected) << c.root.dump();
}

TEST(UiDocumentCheck, BindingsAndReferencesAreCheckedAfterTheTree)
{
    // A form and an approval card only refer to an action; in these cases the action itself is
    // declared by an action bar.
    auto form = [](std::string action_id) {
        return node("f", "form", {{"actionId", std::move(action_id)}, {"submitLabel", "Go"}});
    };
    auto approval = [](std::string action_id) {
        return node("ap", "approval_card", {{"title", "t"}, {"detail", "d"}, {"actionId", std::move(action_id)}});
    };
    auto bar = [](std::string id, json list) { return node(std::move(id), "action_bar", {{"actions", std::move(list)}}); };
    auto timeline = [](std::string binding_id) {
        return node("tl", "timeline", {{"title", "Plan"}, {"bindingId", std::move(binding_id)}});
    };
    struct Case {
        json root;
        json bindings;
        std::string expected;
    };
    // Binding lookup is case-sensitive: "Steps" does not satisfy "steps". References are looked up
    // without a pattern test, so a malformed one is reported as unknown, as "sa ve" is, whereas
    // the same text as a declared action id is invalid.
    Case const cases[] = {
        {stack("r"), json::array({binding("b"), binding("b")}), "duplicate binding id: b"},
        {stack("r"), json::array({binding("b c")}), "invalid binding id"},
        {stack("r"), json::array({binding("b", "d/1")}), "invalid artifact data ref"},
        {stack("r"), json::array({{{"id", "b"}, {"schema", json::array()}, {"sensitivity", "public"}, {"dataRef", "d"}}}),
         "binding schema must be a JSON object"},
        {timeline("steps"), json::array({binding("steps")}), "ok"},
        {timeline("steps"), json::array({binding("Steps")}), "unknown binding id: steps"},
        {timeline(""), json::array(), "unknown binding id: "},
        // A risk card's evidenceRef is no binding reference.
        {node("rc", "risk_card", {{"title", "t"}, {"detail", "d"}, {"evidenceRef", "nowhere"}}), json::array(), "ok"},
        // References may point forward and across branches.
        {stack("r", json::array({approval("save"), stack("s", json::array({bar("bar", json::array({action("save")}))}))})),
         json::array(), "ok"},
        {stack("r", json::array({form("missing"), bar("bar", json::array({action("save")}))})), json::array(),
         "unknown action id: missing"},
        {approval("save"), json::array(), "unknown action id: save"},
        {stack("r", json::array({bar("b1", json::array({action("save")})), stack("s", json::array({bar("b2", json::array({action("save")}))}))})),
         json::array(), "duplicate action id: save"},
        {bar("b1", json::array({action("save", "files write")})), json::array(), "invalid capability id"},
        {bar("b1", json::array({action("sa ve")})), json::array(), "invalid action id"},
        {stack("r", json::array({approval("sa ve"), bar("b1", json::array({action("save")}))})), json::array(),
         "unknown action id: sa ve"},
        // Two faults each: the earlier stage is the one reported.
        {stack("r", json::array({node("g", "grid", {{"columns", 13}}), timeline("nope")})), json::array(),
         "grid columns must be between 1 and 12"},
        {stack("r", json::array({timeline("nope")})), json::array({binding("b"), binding("b")}), "duplicate binding id: b"},
        {stack("r", json::array({timeline("nope"), form("missing")})), json::array(), "unknown binding id: nope"},
        {stack("r", json::array({form("missing"), bar("b1", json::array({action("x"), action("x")}))})), json::array(),
         "duplicate action id: x"},
        {stack("r", json::array({stack("x"), stack("x")})), json::array({binding("b c")}), "duplicate node id: x"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(check(c.root, c.bindings), c.expected) << c.root.dump() << c.bindings.dump();
}

TEST(UiDocumentCheck, TheWrittenFormMayHoldExactly512KiB)
{
    // Each 'x' is written as one unescaped byte, so the written form grows by exactly one byte per
    // body character.
    auto sized = [](std::size_t body) {
        return node("s", "summary", {{"title", "t"}, {"body", std::string(body, 'x')}});
    };
    // The size written with an empty body is the fixed part. A body of 524288 - overhead
    // characters then brings the whole to exactly 512 * 1024 bytes.
    auto const overhead = genui::write_ui_document(ui_document(json{{"root", sized(0)}}.dump())).size();
    EXPECT_EQ(check(sized(524'288 - overhead)), "ok");
    EXPECT_EQ(check(sized(524'289 - overhead)), "UI document exceeds 512 KiB");
    // The size fault comes before a tree fault.
    auto too_big = sized(524'289 - overhead);
    // The longer id keeps the document over the limit and also breaks the identifier pattern, so
    // it has two faults.
    too_big["id"] = "-bad";
    EXPECT_EQ(check(too_big), "UI document exceeds 512 KiB");
}

TEST(UiDocumentCheck, TheHashIsTheSha256OfTheCanonicalText)
{
    auto kpi = ui_document(R"({"root":{"id":"intro","type":"kpi","props":{"label":"L","value":"1"}}})");
    // The literal digest pins the canonical bytes: a change to key order, filled-in defaults or
    // escaping changes it.
    EXPECT_EQ(genui::validate_and_hash_ui_document(kpi).value(),
              "6e2c7e6799e4ea5a26316fe4bf8184771b77aa6b320f7228f6de26f427a917af");
    auto grid = ui_document(R"({"root":{"id":"g","type":"grid","props":{"columns":3}},"bindings":[{"id":"b1","schema":
        {"type":"object","properties":{"a":{"type":"number"}}},"sensitivity":"public","dataRef":"d1"}]})");
    // The gap is filled in, and the schema's keys come out sorted, with "properties" before "type"
    // although the input has them the other way round.
    EXPECT_EQ(genui::write_ui_document(grid),
              R"({"root":{"id":"g","type":"grid","props":{"columns":3,"gap":"medium"},"children":[]},"bindings":[{"id":"b1",)"
              R"("schema":{"properties":{"a":{"type":"number"}},"type":"object"},"sensitivity":"public","dataRef":"d1"}]})");
    EXPECT_EQ(genui::validate_and_hash_ui_document(grid).value(),
              "85e433d4895cc91018ecb60512de839f89ebb7dbe105e7002f06baaaa36f7154");
    // A written-out default hashes like the left-out one.
    auto spelled = ui_document(R"({"root":{"id":"g","type":"grid","props":{"gap":"medium","columns":3}},"bindings":[{"id":"b1","schema":
        {"properties":{"a":{"type":"number"}},"type":"object"},"sensitivity":"public","dataRef":"d1"}]})");
    // The inputs also differ in the order of the props and schema keys, which must not reach the
    // hash either.
    EXPECT_EQ(genui::validate_and_hash_ui_document(spelled).value(), genui::validate_and_hash_ui_document(grid).value());
}

TEST(UiDocumentCheck, NodeLookupTakesTheFirstInPreOrder)
{
    // "x" stands twice: deep under the first child, and as the second child.
    auto document = ui_document(json{{"root", stack("r", json::array({stack("a", json::array({stack("x")})), stack("x")}))}}.dump());
    // The document is read but not checked, since the check would refuse the repeated id. `root`
    // is a reference so that the addresses below are those of the document's own nodes.
    auto const& root = document.root;
    // The search includes the node it starts from.
    EXPECT_EQ(genui::find_ui_node(root, "r"), &root);
    // A level-by-level search would give root.children[1] instead, since that node is nearer the
    // root.
    EXPECT_EQ(genui::find_ui_node(root, "x"), &root.children[0].children[0]);
    EXPECT_EQ(genui::find_ui_node(root, "none"), nullptr);
}

} // namespace
} // namespace tarvex::testing
