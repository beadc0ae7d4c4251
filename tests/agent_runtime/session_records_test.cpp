// The request readers of the session, model and queued-message commands, and the conversions of
// the runtime's entries, tree and model registry.

#include <gtest/gtest.h>

#include "agent_control/credential_adapter.hpp"
#include "agent_runtime/binding_records.hpp"
#include "agent_runtime/provider_operations.hpp"
#include "agent_runtime/run_control.hpp"
#include "agent_runtime/session_entries.hpp"
#include "agent_runtime/session_requests.hpp"
#include "core/json_write.hpp"

namespace tarvex::agent_runtime {
namespace {

using nlohmann::json;

// The reader's text for the value, or "ok".
template <class T>
std::string read_text(json const& value)
{
    // The parsed record is dropped here, so a row that expects "ok" proves only that the value was
    // accepted, not that its fields were filled correctly.
    auto read = JsonRead<T>::read(value);
    return read ? std::string("ok") : read.error();
}

// Checks which of several possible errors is reported, since the readers stop at the first one
// they meet. The expected texts are compared whole, so a change of wording in a reader fails here
// too.
TEST(SessionRequestReading, EdgeCasesOfEveryRecord)
{
    struct Case {
        char const* name;
        // Each instantiation of read_text has this same signature, so one table can hold rows for
        // different record types.
        std::string (*read)(json const&);
        char const* value;
        std::string expected;
    };
    // json::parse keeps object keys sorted by byte, not in written order, and that decides which
    // error comes first: in the row with "zeta" and "Alpha" the capital sorts first, so `Alpha` is
    // named. An array is read by position: too short names the struct and its element count, too
    // long says "fewer elements". Null is accepted for an optional entryId or instructions, but
    // not for permissionMode. Two field names are joined with "or", while longer lists begin with
    // "one of".
    std::vector<Case> const cases = {
        // Missing and unknown fields; present keys are read before missing ones are looked for.
        {"fork without entry", &read_text<AgentSessionEntryRequest>, R"({"sessionId":"s"})", "missing field `entryId`"},
        {"snake_case key", &read_text<AgentSessionEntryRequest>, R"({"session_id":"s","entryId":"e"})",
         "unknown field `session_id`, expected `sessionId` or `entryId`"},
        {"upper-case unknown key first", &read_text<AgentSessionNameRequest>,
         R"({"sessionId":"s","name":"n","zeta":1,"Alpha":2})", "unknown field `Alpha`, expected `sessionId` or `name`"},
        {"wrong kind before a later unknown key", &read_text<AgentSessionNameRequest>, R"({"name":5,"sessionId":"s","x":1})",
         "invalid type: integer `5`, expected a string"},
        {"unknown key before a later wrong kind", &read_text<AgentSessionNameRequest>, R"({"a":1,"name":5,"sessionId":"s"})",
         "unknown field `a`, expected `sessionId` or `name`"},
        {"title beside name", &read_text<AgentSessionNameRequest>, R"({"sessionId":"s","name":"n","title":"t"})",
         "unknown field `title`, expected `sessionId` or `name`"},
        {"clone without entry", &read_text<AgentSessionCloneRequest>, R"({"sessionId":"s"})", "ok"},
        {"clone with null entry", &read_text<AgentSessionCloneRequest>, R"({"sessionId":"s","entryId":null})", "ok"},
        {"switch without target", &read_text<AgentSessionSwitchRequest>, R"({"sessionId":"s"})",
         "missing field `targetSessionId`"},
        {"compaction with null instructions", &read_text<AgentCompactionRequest>, R"({"sessionId":"s","instructions":null})",
         "ok"},
        {"compaction of one element", &read_text<AgentCompactionRequest>, R"(["s"])",
         "invalid length 1, expected struct AgentCompactionRequest with 2 elements"},
        {"compaction of two elements", &read_text<AgentCompactionRequest>, R"(["s",null])", "ok"},
        {"auto-retry flag as text", &read_text<AgentAutoRetryRequest>, R"({"sessionId":"s","enabled":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {"auto-retry without flag", &read_text<AgentAutoRetryRequest>, R"({"sessionId":"s"})", "missing field `enabled`"},
        {"auto-retry too long", &read_text<AgentAutoRetryRequest>, R"(["s",true,1])",
         "invalid length 3, expected fewer elements in array"},
        {"any thinking level", &read_text<AgentThinkingLevelRequest>, R"({"sessionId":"s","level":"High"})", "ok"},
        {"queue with sessionId", &read_text<AgentQueueMessageRequest>, R"({"sessionId":"s","message":"m"})",
         "unknown field `sessionId`, expected `executionId` or `message`"},
        {"queue with sessionId beside executionId", &read_text<AgentQueueMessageRequest>,
         R"({"executionId":"e","sessionId":"s","message":"m"})",
         "unknown field `sessionId`, expected `executionId` or `message`"},
        {"queue as text", &read_text<AgentQueueMessageRequest>, R"("m")",
         "invalid type: string \"m\", expected struct AgentQueueMessageRequest"},
        {"queue of nothing", &read_text<AgentQueueMessageRequest>, R"([])",
         "invalid length 0, expected struct AgentQueueMessageRequest with 2 elements"},
        {"model with provider", &read_text<AgentModelRequest>, R"({"sessionId":"s","provider":"p","modelId":"m"})", "ok"},
        {"model with providerId", &read_text<AgentModelRequest>, R"({"sessionId":"s","providerId":"p","modelId":"m"})",
         "ok"},
        {"model with both", &read_text<AgentModelRequest>,
         R"({"sessionId":"s","provider":"p","providerId":"p","modelId":"m"})", "duplicate field `provider`"},
        {"model without provider", &read_text<AgentModelRequest>, R"({"sessionId":"s","modelId":"m"})",
         "missing field `provider`"},
        {"model with another key", &read_text<AgentModelRequest>, R"({"sessionId":"s","provider":"p","modelId":"m","x":1})",
         "unknown field `x`, expected one of `sessionId`, `provider`, `providerId`, `modelId`"},
        {"model positional", &read_text<AgentModelRequest>, R"(["s","p"])",
         "invalid length 2, expected struct AgentModelRequest with 3 elements"},
        // The records read before by the run start and the binding follow the same order.
        {"bind request with a wrong kind before an unknown key", &read_text<SessionBindRequest>,
         R"({"aaa":1,"modelRoute":5,"responseLocale":"en-US","sessionId":"s"})",
         "unknown field `aaa`, expected one of `sessionId`, `modelRoute`, `preferredPluginIds`, `permissionMode`, "
         "`responseLocale`"},
        {"bind request with a null mode", &read_text<SessionBindRequest>,
         R"({"sessionId":"s","modelRoute":{"accessMode":"managed","providerId":"p","modelId":"m"},"responseLocale":"en-US",)"
         R"("permissionMode":null})",
         "invalid type: null, expected string or map"},
        {"bind request with a route of three places", &read_text<SessionBindRequest>,
         R"({"sessionId":"s","modelRoute":["managed","p","m"],"responseLocale":"en-US"})",
         "invalid length 3, expected struct ModelRoute with 4 elements"},
        {"bind request with a null access mode", &read_text<SessionBindRequest>,
         R"({"sessionId":"s","modelRoute":{"accessMode":null,"providerId":"p","modelId":"m"},"responseLocale":"en-US"})",
         "invalid type: null, expected string or map"},
        {"run request with a number as prompt", &read_text<AgentRunRequest>,
         R"({"sessionId":"s","prompt":5,"modelRoute":{"accessMode":"managed","providerId":"p","modelId":"m"},)"
         R"("clientUserMessageId":"u","clientAssistantMessageId":"a"})",
         "invalid type: integer `5`, expected a string"},
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the row name tells which one
    // failed.
    for (auto const& c : cases)
        EXPECT_EQ(c.read(json::parse(c.value)), c.expected) << c.name;

    // These reads look at the stored values, which the table does not. "providerId" is a second
    // spelling of "provider" and fills the same member, which is why giving both is a duplicate
    // field and why the positional form has 3 elements although four names are listed.
    auto model = JsonRead<AgentModelRequest>::read(json::parse(R"({"sessionId":"s","providerId":"gemini","modelId":"m"})"));
    ASSERT_TRUE(model);
    EXPECT_EQ(model->provider, "gemini");
    // In the positional form the second element lands in entry_id.
    auto clone = JsonRead<AgentSessionCloneRequest>::read(json::parse(R"(["s","e"])"));
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->entry_id, "e");
}

// The piece may be several bytes long: 250 repeats of a three-byte UTF-8 character give 750 bytes
// but 250 scalar values.
std::string repeat(std::string const& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Builds a message entry with id "e" and lays the given members over it, so a row states only what
// matters to it.
json entry(json members)
{
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
    // an array.
    json out = {{"id", "e"}, {"type", "message"}};
    // update replaces keys that exist already: entry({{"type", "label"}}) gives id "e" and type
    // "label", not "message".
    out.update(members);
    return out;
}

// The kind of an entry decides which of its fields feeds the preview. All kinds share the clean-up
// of white space and the cut at 240 characters, though only some rows exercise them.
TEST(SessionEntryConversion, EachKindGivesItsPreview)
{
    std::string const letters(300, 'a');
    struct Case {
        char const* name;
        json entry;
        // Empty when the entry gives no preview at all, which is not the same as a preview of
        // empty text.
        std::optional<std::string> preview;
    };
    // Text blocks are joined first and runs of white space then become one space: "Hello\n\n  big"
    // and " world" give "Hello big world", with the image block adding nothing. Text of white
    // space alone, the wide space U+3000 included, gives no preview. In a custom message a part
    // counts when it has text, whatever its type, so "a" without a type and "b" of type "other"
    // give "ab". A missing half of a model change also drops the slash.
    std::vector<Case> const cases = {
        {"message with text blocks", entry({{"message", {{"role", "user"}, {"content", json::array({
             {{"type", "text"}, {"text", "Hello\n\n  big"}}, {{"type", "image"}, {"data", "xx"}},
             {{"type", "text"}, {"text", " world"}}})}}}}), "Hello big world"},
        {"message of plain text", entry({{"message", {{"content", "plain"}}}}), "plain"},
        {"message without message", entry(json::object()), std::nullopt},
        {"message of white space", entry({{"message", {{"content", " \t\n\u3000"}}}}), std::nullopt},
        {"label", entry({{"type", "label"}, {"label", "tag"}}), "tag"},
        {"label not text", entry({{"type", "label"}, {"label", 5}}), std::nullopt},
        {"custom", entry({{"type", "custom"}, {"customType", "plan"}}), "plan"},
        {"custom without type", entry({{"type", "custom"}}), "Extension state"},
        {"compaction", entry({{"type", "compaction"}, {"summary", "sum"}}), "sum"},
        {"branch summary", entry({{"type", "branch_summary"}, {"summary", "b"}}), "b"},
        {"model change", entry({{"type", "model_change"}, {"provider", "openai"}, {"modelId", "gpt"}}), "openai/gpt"},
        {"model change without model", entry({{"type", "model_change"}, {"provider", "openai"}}), "openai"},
        {"model change of nothing", entry({{"type", "model_change"}}), std::nullopt},
        {"session info", entry({{"type", "session_info"}, {"name", "n"}}), "n"},
        {"custom message text", entry({{"type", "custom_message"}, {"content", "c"}}), "c"},
        {"custom message parts", entry({{"type", "custom_message"}, {"content", json::array({{{"text", "a"}},
             {{"type", "image"}}, {{"type", "other"}, {"text", "b"}}})}}), "ab"},
        {"thinking level", entry({{"type", "thinking_level_change"}, {"thinkingLevel", "high"}}), "Thinking: high"},
        {"thinking level missing", entry({{"type", "thinking_level_change"}}), std::nullopt},
        {"other kind", entry({{"type", "something"}, {"summary", "x"}}), std::nullopt},
        {"long text", entry({{"type", "label"}, {"label", letters}}), std::string(240, 'a')},
        // The cut counts Unicode scalar values, not bytes.
        {"long wide text", entry({{"type", "label"}, {"label", repeat("\xe4\xbd\xa0", 250)}}), repeat("\xe4\xbd\xa0", 240)},
    };
    for (auto const& c : cases) {
        // The call takes one entry and gives one view, in spite of the plural in its name.
        auto view = entries_to_chat_messages(c.entry);
        // Stops the test on an error, because the next line dereferences the result.
        ASSERT_TRUE(view) << c.name << ": " << view.error().message();
        EXPECT_EQ(view->preview, c.preview) << c.name;
    }

    // The message has a role but no content, so the role must be read even when there is nothing
    // to preview.
    auto full = entries_to_chat_messages(json::parse(
        R"({"id":"e2","type":"message","parentId":"e1","timestamp":"2026-01-01T00:00:00Z","message":{"role":"assistant"}})"));
    ASSERT_TRUE(full);
    // The comparison is on the written text, so the order of the fields counts as well as their
    // values, and an absent preview must appear as null instead of being left out.
    EXPECT_EQ(session_entry_view_json(*full).dump(),
              R"({"entryId":"e2","parentEntryId":"e1","kind":"message","role":"assistant","preview":null,)"
              R"("createdAt":"2026-01-01T00:00:00Z"})");
    // A parent or role that is not text counts as absent and does not fail the entry. A missing
    // timestamp becomes empty text, since created_at has no absent state here.
    auto bare = entries_to_chat_messages(json::parse(R"({"id":"e","type":"label","parentId":7,"message":{"role":1}})"));
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->parent_entry_id);
    EXPECT_FALSE(bare->role);
    EXPECT_EQ(bare->created_at, "");
}

// Id and type are the two fields an entry cannot do without. Missing, empty and, for the id,
// non-text values all give the same error.
TEST(SessionEntryConversion, EntriesWithoutIdOrTypeFail)
{
    // The id is checked before the type: {"type":""} lacks a usable value for both and reports the
    // id.
    std::pair<char const*, char const*> const cases[] = {
        {R"({"type":"message"})", "Pi session entry is missing id"},
        {R"({"id":"","type":"message"})", "Pi session entry is missing id"},
        {R"({"id":5,"type":"message"})", "Pi session entry is missing id"},
        {R"({"type":""})", "Pi session entry is missing id"},
        {R"({"id":"e"})", "Pi session entry is missing type"},
        {R"({"id":"e","type":""})", "Pi session entry is missing type"},
    };
    for (auto const& [value, text] : cases) {
        auto view = entries_to_chat_messages(json::parse(value));
        ASSERT_FALSE(view) << value;
        EXPECT_EQ(view.error().kind(), AppErrorKind::Validation);
        EXPECT_EQ(view.error().message(), text) << value;
    }
}

// A nested tree node whose id and label text are equal. The label sits inside the entry, so it
// shows up as the preview, while the node's own "label" stays unset.
json node(std::string const& id, json children = json::array())
{
    return {{"entry", {{"id", id}, {"type", "label"}, {"label", id}}}, {"children", std::move(children)}};
}

TEST(SessionTreeConversion, MarksTheLeafAndFailsWholeOnANodeWithoutEntry)
{
    // The shape is a with children b and e, then b to c to d, so the leaf lies three levels below
    // the root and a sibling follows the deep branch.
    auto deep = node("a", {node("b", {node("c", {node("d")})}), node("e")});
    // The braces around deep make a list of one root. It is copied, so deep can be reused below.
    json reply = {{"success", true}, {"data", {{"leafId", "d"}, {"tree", {deep}}}}};
    auto tree = session_tree_of_reply(reply);
    ASSERT_TRUE(tree) << tree.error().message();
    ASSERT_EQ(tree->size(), 1U);
    // First children all the way down: a, b, c, d.
    auto const& d = (*tree)[0].children[0].children[0].children[0];
    EXPECT_EQ(d.entry_id, "d");
    EXPECT_TRUE(d.is_current_leaf);
    EXPECT_FALSE((*tree)[0].is_current_leaf);
    EXPECT_EQ((*tree)[0].children[1].entry_id, "e");
    // parentEntryId is null although d is nested under c: it comes from the entry's own parentId,
    // which these entries do not have, and is not derived from the nesting. Likewise the entry's
    // label gives the preview and leaves the node's label null.
    EXPECT_EQ(session_tree_node_json(d).dump(),
              R"({"entryId":"d","parentEntryId":null,"kind":"label","label":null,"preview":"d","createdAt":"",)"
              R"("isCurrentLeaf":true,"children":[]})");

    // A node without "entry" at depth 3 fails the whole tree.
    auto broken = deep;
    // Takes the place of d with a node that has only children. The valid nodes around it must not
    // come back as a partial tree.
    broken["children"][0]["children"][0]["children"][0] = {{"children", json::array()}};
    reply["data"]["tree"] = {broken};
    auto refused = session_tree_of_reply(reply);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppErrorKind::Validation);
    EXPECT_EQ(refused.error().message(), "Pi session tree node has no entry");

    // No leaf (missing, null, not text): nothing marked; children not an array: none; a node's
    // own label is taken, empty text too.
    for (auto const& leaf : {std::optional<json>(), std::optional<json>(nullptr), std::optional<json>(5)}) {
        json odd = node("a");
        odd["children"] = json::object();
        odd["label"] = "";
        json data = {{"tree", {odd}}};
        // An empty optional leaves the key out, while one that holds null writes a JSON null, so
        // missing and null are tested apart.
        if (leaf)
            data["leafId"] = *leaf;
        auto read = session_tree_of_reply({{"success", true}, {"data", data}});
        ASSERT_TRUE(read);
        EXPECT_FALSE((*read)[0].is_current_leaf);
        EXPECT_TRUE((*read)[0].children.empty());
        // The label is optional, and an absent one would not compare equal to "", so this tells
        // empty text from no label.
        EXPECT_EQ((*read)[0].label, "");
    }
    // A reply without a tree or entries array is an empty list.
    for (auto const* data : {R"({})", R"({"tree":{},"entries":"x"})", R"(5)"}) {
        // Data that is a bare number is also read as having no list, not as an error.
        json odd = {{"success", true}, {"data", json::parse(data)}};
        EXPECT_TRUE(session_tree_of_reply(odd)->empty()) << data;
        EXPECT_TRUE(session_entries_of_reply(odd)->empty()) << data;
    }
}

// A message entry "e<i>" whose parent is "e<i-1>" (none for the first).
json chain_entry(int i)
{
    // Roles alternate, with even positions as "user". The content has two spaces, so entry 4 holds
    // "text  4" and its preview must read "text 4".
    json entry = {{"type", "message"}, {"id", "e" + std::to_string(i)}, {"timestamp", "t" + std::to_string(i)},
                  {"message", {{"role", i % 2 ? "assistant" : "user"}, {"content", "text  " + std::to_string(i)}}}};
    // The first entry carries an explicit null parent, which is written as null in the output.
    entry["parentId"] = i ? json("e" + std::to_string(i - 1)) : json(nullptr);
    return entry;
}

// The flat form lists nodes side by side, each naming its parent by position in the list. This
// test reads the same conversation in both forms and expects equal results.
TEST(SessionTreeConversion, AFlatTreeOfALongConversationBuildsTheNestedTree)
{
    // e0 -> e1 -> ... -> e499, with a labelled branch "b" off e1 written after the chain.
    int const length = 500;
    json flat = json::array();
    // Node i names position i - 1 as its parent, and a null parentIndex makes node 0 a root.
    for (int i = 0; i < length; ++i)
        flat.push_back({{"entry", chain_entry(i)}, {"parentIndex", i ? json(i - 1) : json(nullptr)}});
    // A copy of entry 2 under another id, so its parentId is still "e1" and it becomes a sibling
    // of e2.
    auto branch = chain_entry(2);
    branch["id"] = "b";
    // This node sits at position 500 and points back to position 1. labelTimestamp has no
    // counterpart in the nested form below, so the equality of the two outputs also shows that it
    // is not written.
    flat.push_back({{"entry", branch}, {"label", "kept"}, {"labelTimestamp", "lt"}, {"parentIndex", 1}});

    // The same tree as the runtime nests it, built from the deepest node up.
    json nested = {{"entry", chain_entry(length - 1)}, {"children", json::array()}};
    // Starts at e498 and wraps what has been built so far in one more parent per step, ending with
    // e0 as the root.
    for (int i = length - 2; i >= 0; --i) {
        // Moving hands the finished subtree over. A copy would duplicate the whole chain below at
        // each step, and nested is assigned anew before its next use.
        json children = json::array({std::move(nested)});
        // The branch goes after e2, matching the flat list, where b comes later than the chain.
        if (i == 1)
            children.push_back({{"entry", branch}, {"label", "kept"}, {"children", json::array()}});
        nested = {{"entry", chain_entry(i)}, {"children", std::move(children)}};
    }

    // The reply has no "success" key here, and the conversion does not ask for one.
    auto tree = session_tree_of_reply({{"data", {{"leafId", "e499"}, {"tree", flat}}}});
    ASSERT_TRUE(tree) << tree.error().message();
    ASSERT_EQ(tree->size(), 1U);
    // Walks down the first children with a pointer, so the loop needs no recursion.
    auto const* at = &tree->front();
    for (int i = 0; i < length; ++i) {
        // A wrong id ends the test, since the checks further down the chain would then look at the
        // wrong nodes.
        ASSERT_EQ(at->entry_id, "e" + std::to_string(i));
        EXPECT_EQ(at->is_current_leaf, i == length - 1) << i;
        // The last node e499 has no children, e1 has e2 and b, and the others have one.
        ASSERT_EQ(at->children.size(), i == length - 1 ? 0U : i == 1 ? 2U : 1U) << i;
        if (i == 1) {
            EXPECT_EQ(at->children[1].entry_id, "b");
            EXPECT_EQ(at->children[1].label, "kept");
        }
        // At e499 there is nothing to move on to, so the pointer stays there for the preview check
        // after the loop.
        if (!at->children.empty())
            at = &at->children.front();
    }
    EXPECT_EQ(at->preview, "text 499");

    // Written, it is byte for byte what the nested form gives.
    auto from_nested = session_tree_of_reply({{"data", {{"leafId", "e499"}, {"tree", {nested}}}}});
    ASSERT_TRUE(from_nested) << from_nested.error().message();
    auto const written = session_tree_node_json(tree->front()).dump();
    EXPECT_EQ(written, session_tree_node_json(from_nested->front()).dump());
    // Equality alone would also hold if both forms were written wrongly in the same way, so the
    // start of the text is pinned as well.
    EXPECT_TRUE(written.starts_with(R"({"entryId":"e0","parentEntryId":null,"kind":"message","label":null,)"
                                    R"("preview":"text 0","createdAt":"t0","isCurrentLeaf":false,"children":[{)"));
}

// Only the input is shallow, a list of nodes. Each node adds two levels to the result, its object
// and its children array, hence 600,000 for 300,000 entries. A step that calls itself once per
// level would exhaust the stack, and that holds for the destructors at the end of the test too.
TEST(SessionTreeConversion, ALinearConversationOfThreeHundredThousandEntriesIsAnswered)
{
    // Nested, the tree is 600,000 levels deep, far more than the call stack holds: built, written
    // and destroyed without it, and written as the nested form the page reads.
    int const length = 300'000;
    json flat = json::array();
    for (int i = 0; i < length; ++i)
        flat.push_back({{"entry", chain_entry(i)}, {"parentIndex", i ? json(i - 1) : json(nullptr)}});
    // The list is moved into the reply to avoid a second copy of 300,000 nodes.
    auto tree = session_tree_of_reply({{"data", {{"leafId", "e" + std::to_string(length - 1)}, {"tree", std::move(flat)}}}});
    ASSERT_TRUE(tree) << tree.error().message();
    ASSERT_EQ(tree->size(), 1U);

    auto record = session_tree_node_json(tree->front());
    // The json library's dump() calls itself for each level, so it cannot be used on this record
    // as it is in the shorter tests.
    auto const text = write_json_text(record);
    // The text of node i up to and including the opening bracket of its children. Only node 0 has
    // a null parent and only the last one is the current leaf.
    auto const node_text = [](int i) {
        return R"({"entryId":"e)" + std::to_string(i) + R"(","parentEntryId":)" +
               (i ? "\"e" + std::to_string(i - 1) + "\"" : std::string("null")) +
               R"(,"kind":"message","label":null,"preview":"text )" + std::to_string(i) + R"(","createdAt":"t)" +
               std::to_string(i) + R"(","isCurrentLeaf":)" + (i == length - 1 ? "true" : "false") + R"(,"children":[)";
    };
    std::string expected;
    for (int i = 0; i < length; ++i)
        expected += node_text(i);
    // In a chain all nodes open before the first one closes. For two nodes the text is open 0,
    // open 1, "]}", "]}", so the closings can follow in one run.
    for (int i = 0; i < length; ++i)
        expected += "]}";
    // Compared on its own because a failure then prints two numbers that show how far the output
    // is off.
    EXPECT_EQ(text.size(), expected.size());
    // EXPECT_TRUE on the comparison keeps a failure from printing both texts, which are tens of
    // megabytes long. The first 300 characters are shown instead.
    EXPECT_TRUE(text == expected) << text.substr(0, 300);
}

// Covers the order of the result when a list has several roots and siblings that are not next to
// each other, then the parent values that are refused.
TEST(SessionTreeConversion, AFlatTreeKeepsRootsAndSiblingsInOrderAndRefusesBadParents)
{
    // A flat node for a label entry. The parent is passed as json so that rows can also give null,
    // text or a fraction.
    auto flat = [](std::string const& id, json parent) {
        return json{{"entry", {{"id", id}, {"type", "label"}, {"label", id}}}, {"parentIndex", std::move(parent)}};
    };
    // Roots a and e; a's children b and d; b's child c.
    json list = {flat("a", nullptr), flat("b", 0), flat("c", 1), flat("d", 0), flat("e", nullptr)};
    // Positions are a 0, b 1, c 2, d 3 and e 4. d names 0 although b's child c stands between the
    // siblings, and must still come after b under a.
    auto tree = session_tree_of_reply({{"data", {{"tree", list}}}});
    ASSERT_TRUE(tree) << tree.error().message();
    auto const expected = session_tree_of_reply(
        {{"data", {{"tree", {node("a", {node("b", {node("c")}), node("d")}), node("e")}}}}});
    // Guards the indexing below, and shows that e became a second root and not a child.
    ASSERT_EQ(tree->size(), 2U);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(session_tree_node_json((*tree)[i]).dump(), session_tree_node_json((*expected)[i]).dump());

    // A parent must be an earlier position of the list.
    struct Case {
        char const* name;
        json list;
        char const* text;
    };
    // For a node at position p the parent must be null or an integer from 0 to p - 1. At position
    // 1 only 0 is valid, so 1, 2, -1, "0" and 0.5 are refused, and at position 0 no number is. As
    // parents lie earlier, following them ends at a root and cannot form a cycle. The last row has
    // a valid parent but no entry, and so gets the other message.
    Case const cases[] = {
        {"itself", {flat("a", nullptr), flat("b", 1)}, "Pi session tree node has no earlier parent"},
        {"first names itself", {flat("a", 0)}, "Pi session tree node has no earlier parent"},
        {"later", {flat("a", nullptr), flat("b", 2), flat("c", 0)}, "Pi session tree node has no earlier parent"},
        {"negative", {flat("a", nullptr), flat("b", -1)}, "Pi session tree node has no earlier parent"},
        {"text", {flat("a", nullptr), flat("b", "0")}, "Pi session tree node has no earlier parent"},
        {"fraction", {flat("a", nullptr), flat("b", 0.5)}, "Pi session tree node has no earlier parent"},
        {"no entry", {flat("a", nullptr), {{"parentIndex", 0}}}, "Pi session tree node has no entry"},
    };
    // One bad node refuses the whole list, even when the nodes before it are valid.
    for (auto const& c : cases) {
        auto refused = session_tree_of_reply({{"data", {{"tree", c.list}}}});
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().kind(), AppErrorKind::Validation) << c.name;
        EXPECT_EQ(refused.error().message(), c.text) << c.name;
    }
}

TEST(ProviderConversions, CapabilitiesModelIdsAndAvailability)
{
    using llm::provider::ProviderCapability;
    // Vectors compare element by element, so the order of the names is checked along with their
    // spelling.
    EXPECT_EQ(provider_capability_names({ProviderCapability::ToolCalling, ProviderCapability::ModelDiscovery}),
              (std::vector<std::string>{"tool_calling", "model_discovery"}));
    EXPECT_TRUE(provider_capability_names({}).empty());

    // Only "b", "a" and "b" pass the filter: "Google" differs in case, the id 5 is not text,
    // "junk" is not an object and "c" has no provider. The result is sorted and holds "b" once.
    auto reply = json::parse(R"({"data":{"models":[{"provider":"google","id":"b"},{"provider":"Google","id":"x"},
        {"provider":"google","id":"a"},{"provider":"google","id":"b"},{"provider":"google","id":5},"junk",{"id":"c"}]}})");
    EXPECT_EQ(provider_model_ids(reply, "google"), (std::vector<std::string>{"a", "b"}));
    // A models value of the wrong kind, or a reply without data, gives an empty list and no error.
    EXPECT_TRUE(provider_model_ids(json::parse(R"({"data":{"models":{}}})"), "google").empty());
    EXPECT_TRUE(provider_model_ids(json::parse(R"({"success":true})"), "google").empty());

    // "Gemini" has no mapping in this spelling and comes back unchanged, while "bedrock_sigv4" is
    // replaced.
    EXPECT_EQ(agent_control::map_pi_provider_id("Gemini"), "Gemini");
    EXPECT_EQ(agent_control::map_pi_provider_id("bedrock_sigv4"), "amazon-bedrock");

    // Sets just the three fields that this test varies; the others keep their defaults.
    auto account = [](std::string provider, bool enabled, std::string status) {
        llm::provider::ProviderAccount a;
        a.provider_id = std::move(provider);
        a.enabled = enabled;
        a.verification_status = std::move(status);
        return a;
    };
    auto none = agent_provider_infos({});
    // Makes index 0 valid and ensures that the loop below has something to check.
    ASSERT_GT(none.size(), 1U);
    EXPECT_EQ(agent_provider_info_json(none[0]).dump(),
              R"({"providerId":"tarvex","displayName":"Tarvex","available":true,"modelIds":[],)"
              R"("capabilities":["streaming","tool_calling","reasoning","usage"]})");
    // Starts at 1 because the first provider is available without an account. The others must be
    // listed all the same, but as unavailable.
    for (std::size_t i = 1; i < none.size(); ++i)
        EXPECT_FALSE(none[i].available) << none[i].provider_id;
    // Enabled and verified must hold for the same account: openai has one enabled but failed and
    // one verified but disabled, which do not add up. One good account is enough, so the failed
    // gemini account does not spoil the verified one.
    auto infos = agent_provider_infos({account("openai", true, "failed"), account("openai", false, "verified"),
                                       account("gemini", true, "failed"), account("gemini", true, "verified"),
                                       account("unknown_kind", true, "verified")});
    // The list of providers does not depend on the accounts, so an account of an unknown kind adds
    // no record.
    ASSERT_EQ(infos.size(), none.size());
    for (auto const& info : infos)
        EXPECT_EQ(info.available, info.provider_id == "tarvex" || info.provider_id == "gemini") << info.provider_id;
}

} // namespace
} // namespace tarvex::agent_runtime
