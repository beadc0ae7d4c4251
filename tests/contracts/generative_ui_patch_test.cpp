// Patches of a stored UI artifact: the readers of a patch and its operations, the guards, each
// operation, and all-or-nothing application.

#include <gtest/gtest.h>

#include <limits>

#include "contracts/generative_ui/document_check.hpp"
#include "contracts/generative_ui/patch.hpp"
#include "contracts/generative_ui_test_support.hpp"
#include "core/json.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

// A leaf node already in the stored tree. Appending it a second time gives a well-formed node
// whose id "intro" is taken, which the duplicate id case relies on.
json const kpi = json::parse(R"({"id":"intro","type":"kpi","props":{"label":"L","value":"1"}})");
// The only node in the stored document that names a binding, through bindingId. That is why b2 and
// b3 can be removed freely while removing b1 makes the result invalid.
json const chart = json::parse(
    R"({"id":"c1","type":"chart","props":{"title":"T","bindingId":"b1","xKey":"x","series":[{"key":"k","label":"l"}]}})");
// Every binding made here differs only in its id, so setting one whose id is already stored writes
// back identical content. The unchanged hash test depends on this.
json public_binding(std::string id)
{
    return {{"id", std::move(id)}, {"sensitivity", "public"}, {"dataRef", "d1"}};
}

// GoogleTest builds a new fixture object for each test, so a test may edit the stored record
// without affecting the others.
class UiPatchTest : public ::testing::Test {
protected:
    UiPatchTest()
    {
        stored.id = "art";
        stored.session_id = "s1";
        stored.title = "T";
        stored.sequence = 4;
        stored.created_at = "c";
        stored.updated_at = "u";
        // The outline of this document is "root(intro c1 tail) | b1 b2 b3", the starting point for
        // every expected string below. The "tail" stack has no children, so it can show an append
        // to an empty parent.
        stored.document = ui_document(json{{"root", {{"id", "root"}, {"type", "stack"}, {"props", json::object()},
                                                     {"children", {kpi, chart, {{"id", "tail"}, {"type", "stack"}, {"props", json::object()}}}}}},
                                           {"bindings", {public_binding("b1"), public_binding("b2"), public_binding("b3")}}}
                                          .dump());
        // Must follow the assignment of the document, because the hash is taken from it. The hash
        // covers the document alone, so tests can change the stored sequence later without
        // computing it again.
        stored.document_hash = genui::validate_and_hash_ui_document(stored.document).value();
    }

    // The patch with the next sequence and the current hash unless told otherwise.
    json patch(json operations, std::optional<std::uint64_t> sequence = std::nullopt)
    {
        // The stored hash and sequence are read at the time of the call, so a test that edits the
        // record must do so before building its patch. The default is computed even when a
        // sequence is passed; with the largest unsigned value stored it wraps to 0 and is
        // discarded.
        return {{"artifactId", "art"},
                {"baseHash", stored.document_hash},
                {"sequence", sequence.value_or(stored.sequence + 1)},
                {"operations", std::move(operations)}};
    }

    // Runs a JSON patch through both steps, reading and applying. A patch that does not read is
    // itself a test failure, so the errors that callers compare come from the applying step.
    Result<genui::UiArtifactV1> apply(json const& value)
    {
        auto read = genui::read_ui_artifact_patch(value);
        EXPECT_TRUE(read.has_value()) << read.error();
        // The serialized record is taken before the call and compared after it, so every test
        // using this helper also checks that neither success nor failure alters the input.
        auto const before = genui::write_ui_artifact(stored);
        auto result = genui::apply_ui_patch(stored, *read);
        EXPECT_EQ(genui::write_ui_artifact(stored), before) << "the stored record changed";
        return result;
    }

    // The patched document's node ids in pre-order and its binding ids, or the message.
    std::string outline(json operations)
    {
        // Success and failure both come back as one string, which lets a table case hold either an
        // outline or an error message as its expected value.
        auto result = apply(patch(std::move(operations)));
        if (!result)
            return result.error().message();
        std::string out;
        // A lambda cannot name itself in its own initializer, so it receives itself as the first
        // argument. The explicit void return type is needed too, since the recursive call comes
        // before a return type could be deduced.
        auto walk = [&](auto&& self, genui::UiNodeV1 const& node) -> void {
            out += node.id;
            if (!node.children.empty()) {
                out += "(";
                for (auto const& child : node.children) {
                    self(self, child);
                    // Comparing addresses finds the last child, which works only because the loop
                    // variable is a reference into the vector. A copy would have its own address
                    // and leave a trailing space.
                    if (&child != &node.children.back())
                        out += " ";
                }
                out += ")";
            }
        };
        walk(walk, result->document.root);
        // The bar is written even when there are no bindings, so a document with the single node
        // "new" gives "new |".
        out += " |";
        for (auto const& b : result->document.bindings)
            out += " " + b.id;
        return out;
    }

    genui::UiArtifactV1 stored;
};

// Operation fields use snake case, as in binding_id, while the patch around them uses camel case,
// as in baseHash.
json op_remove_binding(std::string id)
{
    return {{"op", "remove_binding"}, {"binding_id", std::move(id)}};
}

TEST_F(UiPatchTest, GuardsRunInOrderBeforeAnyOperation)
{
    // Two faults at once: 9 does not follow 4, and there are no operations. The sequence message
    // shows that this guard runs before the count is checked.
    auto wrong = patch(json::array(), 9);
    EXPECT_EQ(apply(wrong).error().message(), "UI patch sequence must advance by one");
    // Here the id, hash, sequence and operation count are all wrong, and the id is the one
    // reported.
    auto other = patch(json::array(), 9);
    other["artifactId"] = "other";
    other["baseHash"] = "stale";
    EXPECT_EQ(apply(other).error().message(), "patch artifact id mismatch");
    // The hash is compared with regard to case, so the same digits in capitals count as stale. The
    // cast to unsigned char is needed because toupper is undefined for negative values.
    auto upper = patch(json::array({op_remove_binding("b2")}));
    for (auto& ch : upper["baseHash"].get_ref<std::string&>())
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(apply(upper).error().message(), "stale UI patch base hash");
    // With id, hash and sequence all correct, the empty list is finally what gets refused.
    EXPECT_EQ(apply(patch(json::array())).error().message(), "UI patch must contain 1 to 100 operations");
    // Repeating the current sequence is refused just like skipping ahead: only 5 may follow 4.
    EXPECT_EQ(apply(patch(json::array({op_remove_binding("b2")}), 4)).error().message(),
              "UI patch sequence must advance by one");

    // Exactly 100 operations: one removal, then 99 sets. The first set adds b2 again and the other
    // 98 replace it, so each succeeds and only the count is under test.
    json hundred = json::array({op_remove_binding("b2")});
    for (int i = 1; i < 100; ++i)
        hundred.push_back({{"op", "set_binding"}, {"binding", public_binding("b2")}});
    EXPECT_TRUE(apply(patch(hundred)).has_value());
    // The 101st operation would succeed by itself, since b3 is still present, so the refusal can
    // only come from the limit.
    hundred.push_back(op_remove_binding("b3"));
    EXPECT_EQ(apply(patch(hundred)).error().message(), "UI patch must contain 1 to 100 operations");
}

TEST_F(UiPatchTest, OperationsApplyInOrderEachSeeingTheOnesBefore)
{
    // Serves both as an appended child and as the root of a whole replacement document.
    json const leaf = {{"id", "new"}, {"type", "stack"}, {"props", json::object()}};
    json const other = {{"id", "other"}, {"type", "stack"}, {"props", json::object()}};
    struct Case {
        json operations;
        std::string expected;
    };
    // Each case starts from the same stored record. Setting an existing binding keeps its place,
    // while a new one goes to the end. Replacing the root drops the chart yet keeps all three
    // bindings, so unused bindings are allowed. In the "dup" case two nodes share an id until the
    // third operation removes one, and the patch still succeeds: the document is checked after the
    // last operation, not between them.
    Case const cases[] = {
        {json::array({{{"op", "append_child"}, {"parent_id", "root"}, {"node", leaf}}}), "root(intro c1 tail new) | b1 b2 b3"},
        {json::array({{{"op", "append_child"}, {"parent_id", "tail"}, {"node", leaf}}}), "root(intro c1 tail(new)) | b1 b2 b3"},
        {json::array({{{"op", "append_child"}, {"parent_id", "nope"}, {"node", leaf}}}), "node not found: nope"},
        {json::array({{{"op", "append_child"}, {"parent_id", "tail"}, {"node", leaf}},
                      {{"op", "replace_node"}, {"node_id", "new"}, {"node", other}}}),
         "root(intro c1 tail(other)) | b1 b2 b3"},
        {json::array({{{"op", "replace_node"}, {"node_id", "root"}, {"node", other}}}), "other | b1 b2 b3"},
        {json::array({{{"op", "replace_node"}, {"node_id", "zz"}, {"node", other}}}), "node not found: zz"},
        {json::array({{{"op", "remove_node"}, {"node_id", "intro"}}}), "root(c1 tail) | b1 b2 b3"},
        {json::array({{{"op", "remove_node"}, {"node_id", "root"}}}), "cannot remove root node"},
        {json::array({{{"op", "remove_node"}, {"node_id", "zz"}}}), "node not found: zz"},
        // remove_node takes a direct child before a deeper node of the same id.
        {json::array({{{"op", "append_child"}, {"parent_id", "intro"}, {"node", {{"id", "dup"}, {"type", "stack"}, {"props", json::object()}}}},
                      {{"op", "append_child"}, {"parent_id", "root"}, {"node", {{"id", "dup"}, {"type", "stack"}, {"props", json::object()}}}},
                      {{"op", "remove_node"}, {"node_id", "dup"}}}),
         "root(intro(dup) c1 tail) | b1 b2 b3"},
        {json::array({{{"op", "set_binding"}, {"binding", {{"id", "b2"}, {"sensitivity", "private"}, {"dataRef", "d9"}}}}}),
         "root(intro c1 tail) | b1 b2 b3"},
        {json::array({{{"op", "set_binding"}, {"binding", public_binding("b4")}}}), "root(intro c1 tail) | b1 b2 b3 b4"},
        {json::array({op_remove_binding("b2")}), "root(intro c1 tail) | b1 b3"},
        {json::array({op_remove_binding("b9")}), "binding not found: b9"},
        // The chart still names b1: the final check refuses the result.
        {json::array({op_remove_binding("b1")}), "unknown binding id: b1"},
        {json::array({{{"op", "replace_document"}, {"document", {{"root", leaf}}}}}), "new |"},
        {json::array({{{"op", "append_child"}, {"parent_id", "root"}, {"node", kpi}}}), "duplicate node id: intro"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(outline(c.operations), c.expected) << c.operations.dump();

    // The outline shows ids only, so the changed content of b2 needs its own check. Index 1 also
    // confirms that it was replaced in place.
    auto replaced = apply(patch(json::array(
        {{{"op", "set_binding"}, {"binding", {{"id", "b2"}, {"sensitivity", "private"}, {"dataRef", "d9"}}}}})));
    EXPECT_EQ(replaced->document.bindings[1].data_ref, "d9");
}

TEST_F(UiPatchTest, AFailingOperationLeavesNoTraceAndSuccessChangesOnlyDocumentHashAndSequence)
{
    // The first two removals are valid and the third is not. The patch fails as a whole, and the
    // helper confirms that b2 and b3 are still in the stored record.
    auto failed = apply(patch(json::array({op_remove_binding("b2"), op_remove_binding("b3"), op_remove_binding("b9")})));
    EXPECT_EQ(failed.error().message(), "binding not found: b9");

    auto patched = apply(patch(json::array({op_remove_binding("b3")})));
    ASSERT_TRUE(patched.has_value());
    EXPECT_EQ(patched->sequence, 5u);
    EXPECT_EQ(patched->document_hash, genui::validate_and_hash_ui_document(patched->document).value());
    EXPECT_NE(patched->document_hash, stored.document_hash);
    // Starting from a copy of the stored record and changing three fields makes the comparison
    // cover all the rest. For example, updated_at must still be "u" after a patch.
    auto expected = stored;
    expected.document = patched->document;
    expected.document_hash = patched->document_hash;
    expected.sequence = 5;
    EXPECT_EQ(*patched, expected);

    // A patch that changes nothing still advances the sequence, with the same hash.
    auto same = apply(patch(json::array({{{"op", "set_binding"}, {"binding", public_binding("b2")}}})));
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->sequence, 5u);
    EXPECT_EQ(same->document_hash, stored.document_hash);
}

TEST_F(UiPatchTest, SequencesStopAtTheLargestValueTheStoreCanHold)
{
    // Sequences are held as unsigned 64-bit numbers, but the highest one accepted is the signed
    // maximum, 9223372036854775807.
    constexpr auto i64_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    auto const ops = json::array({op_remove_binding("b3")});
    // One below the limit, so the patch may still step onto the limit itself.
    stored.sequence = i64_max - 1;
    EXPECT_EQ(apply(patch(ops, i64_max))->sequence, i64_max);
    stored.sequence = i64_max;
    // The addition is unsigned and does not overflow. The new value is exactly one more than the
    // stored one and is refused only because it passes the limit.
    EXPECT_EQ(apply(patch(ops, i64_max + 1)).error().message(), "UI patch sequence must advance by one");
    // The stored maximum plus one stays the maximum, which is still refused.
    stored.sequence = u64_max;
    EXPECT_EQ(apply(patch(ops, u64_max)).error().message(), "UI patch sequence must advance by one");
}

TEST(UiPatchRead, PatchesAndOperationsAreReadByTheirOwnRules)
{
    // The smallest node used here: the children field is left out and the node still reads.
    auto const node = R"({"id":"n","type":"stack","props":{}})";
    // Supplies a valid patch around one operation, so any error belongs to /operations/0. It works
    // on text because a repeated key would not survive in a parsed value.
    auto wrap = [](std::string operation) {
        return R"({"artifactId":"a","baseHash":"h","sequence":1,"operations":[)" + operation + "]}";
    };
    // The same input goes through both readers. The text reader adds " at " and a JSON pointer to
    // the message; a missing field points at the object lacking it, so at the top level the
    // pointer is empty and the message ends in "at ".
    struct Case {
        std::string text;
        std::string parsed_message; // from the parsed value; "ok" when it reads
        std::string text_message;   // from text
    };
    std::string const ops = "unknown variant `grow`, expected one of `replace_document`, `replace_node`, `remove_node`, "
                            "`append_child`, `set_binding`, `remove_binding`";
    // Unknown fields are refused in the patch but skipped in an operation. Repeated keys are an
    // error from text only, as parsing has already merged them. In the positional form the length
    // leaves out the tag but the pointer counts it: ["append_child","p"] has length 1, while the 5
    // in ["remove_node",5] is at index 1. Empty operations and the largest unsigned sequence both
    // read, so those limits belong to applying.
    Case const cases[] = {
        {R"({"artifactId":"a","baseHash":"h","sequence":-1,"operations":[]})",
         "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u64 at /sequence"},
        {R"({"artifactId":"a","baseHash":"h","sequence":1.5,"operations":[]})",
         "invalid type: floating point `1.5`, expected u64", "invalid type: floating point `1.5`, expected u64 at /sequence"},
        {R"({"artifactId":"a","baseHash":"h","sequence":18446744073709551615,"operations":[]})", "ok", "ok"},
        {R"({"artifactId":"a","baseHash":"h","operations":[]})", "missing field `sequence`", "missing field `sequence` at "},
        {R"({"artifactId":"a","baseHash":"h","sequence":1,"operations":[],"extra":1})",
         "unknown field `extra`, expected one of `artifactId`, `baseHash`, `sequence`, `operations`",
         "unknown field `extra`, expected one of `artifactId`, `baseHash`, `sequence`, `operations` at /extra"},
        {R"(["a","h",1,[]])", "ok", "ok"},
        {wrap(R"("x")"), "invalid type: string \"x\", expected internally tagged enum UiPatchOperationV1",
         "invalid type: string \"x\", expected internally tagged enum UiPatchOperationV1 at /operations/0"},
        {wrap(R"({"node_id":"n"})"), "missing field `op`", "missing field `op` at /operations/0"},
        {wrap(R"({"op":"grow"})"), ops, ops + " at /operations/0/op"},
        {wrap(R"({"op":"remove_node"})"), "missing field `node_id`", "missing field `node_id` at /operations/0"},
        {wrap(R"({"op":"remove_node","node_id":"n","comment":"skipped"})"), "ok", "ok"},
        {wrap(R"({"op":"remove_node","node_id":"n","op":"remove_node"})"), "ok", "duplicate field `op` at /operations/0/op"},
        {wrap(R"({"op":"remove_node","node_id":"n","node_id":"m"})"), "ok",
         "duplicate field `node_id` at /operations/0/node_id"},
        {wrap(R"({"op":"append_child","parent_id":"p","node":null})"), "invalid type: unit value, expected struct UiNodeV1",
         "invalid type: unit value, expected struct UiNodeV1 at /operations/0/node"},
        {wrap(std::string(R"({"op":"append_child","parent_id":"p","node":)") + node + "}"), "ok", "ok"},
        // The positional form: the tag, then the kind's fields in order.
        {wrap(std::string(R"(["append_child","p",)") + node + "]"), "ok", "ok"},
        {wrap(R"(["remove_binding"])"), "invalid length 0, expected struct variant UiPatchOperationV1::RemoveBinding with 1 element",
         "invalid length 0, expected struct variant UiPatchOperationV1::RemoveBinding with 1 element at /operations/0"},
        {wrap(R"(["append_child","p"])"), "invalid length 1, expected struct variant UiPatchOperationV1::AppendChild with 2 elements",
         "invalid length 1, expected struct variant UiPatchOperationV1::AppendChild with 2 elements at /operations/0"},
        {wrap(R"(["remove_node","n","m"])"), "invalid length 2, expected 1 element in sequence",
         "invalid length 2, expected 1 element in sequence at /operations/0"},
        {wrap(R"(["remove_node",5])"), "invalid type: integer `5`, expected a string",
         "invalid type: integer `5`, expected a string at /operations/0/1"},
        {wrap("[]"), "invalid length 0, expected internally tagged enum UiPatchOperationV1",
         "invalid length 0, expected internally tagged enum UiPatchOperationV1 at /operations/0"},
        {wrap(R"([3,"n"])"), "invalid type: integer `3`, expected variant identifier",
         "invalid type: integer `3`, expected variant identifier at /operations/0/0"},
        {wrap(R"({"op":"remove_node","node_id":null})"), "invalid type: unit value, expected a string",
         "invalid type: unit value, expected a string at /operations/0/node_id"},
        {wrap(R"({"op":"remove_node","nodeId":"n"})"), "missing field `node_id`", "missing field `node_id` at /operations/0"},
        // Inside an operation everything is buffered input.
        {wrap(R"({"op":"set_binding","binding":{"id":"b","sensitivity":{"public":{}},"dataRef":"d"}})"), "ok", "ok"},
        {wrap(std::string(R"({"op":"replace_document","document":[)") + node + ",[],1]}"),
         "invalid length 3, expected 2 elements in sequence",
         "invalid length 3, expected 2 elements in sequence at /operations/0/document"},
    };
    // Each text has to be valid JSON, since json::parse would throw before the reader ran.
    for (auto const& c : cases) {
        auto parsed = genui::read_ui_artifact_patch(json::parse(c.text));
        EXPECT_EQ(parsed ? "ok" : parsed.error(), c.parsed_message) << c.text;
        auto from_text = genui::read_ui_artifact_patch_text(c.text);
        EXPECT_EQ(from_text ? "ok" : from_text.error(), c.text_message) << c.text;
    }
    // The table checks only whether a patch reads, so this one looks at the values that come out.
    auto read = genui::read_ui_artifact_patch(json::parse(wrap(std::string(R"({"op":"replace_node","node_id":"x","node":)") + node + "}")));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->sequence, 1u);
    // Both at and std::get throw on a mismatch, so a missing operation or one of another kind
    // fails the test here. The reference points into the patch just read, which has to outlive it.
    auto const& op = std::get<genui::ReplaceNodeOp>(read->operations.at(0));
    EXPECT_EQ(op.node_id, "x");
    EXPECT_EQ(op.node.id, "n");
}

} // namespace
} // namespace tarvex::testing
