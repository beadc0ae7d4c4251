// The UI artifact commands end to end through tarvex-invoke: create, list, get, bound data,
// patch and delete on one data directory over several runs, with the fault log of refusals.

#include <gtest/gtest.h>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

// Every run of a test works on the same data directory, so what one run stores is there for the
// next. The directory goes away with the fixture, not between runs.
class UiArtifactsEndToEnd : public ::testing::Test {
protected:
    // Sends the diagnostics log to a known place under the data directory, where log() reads it.
    // The checks do not stop the test, as the function returns a value.
    InvokeRun call(std::vector<json> const& commands)
    {
        auto ran = invoke(data, commands, {{"TARVEX_DIAGNOSTIC_LOG_DIR", (data / "logs").string()}});
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
        EXPECT_EQ(ran.answers.size(), commands.size()) << ran.err;
        return ran;
    }
    // Throws on an err answer, so a refused command fails the test at once instead of passing on a
    // null.
    json ok(json const& commands_answer) { return commands_answer.at("ok"); }
    // Reads the file afresh on each call, so entries of the latest run are seen.
    std::string log() { return read_text_file(data / "logs" / "tarvex-diagnostics.log"); }
    // The fault log holds the step's operation; the error text beside it is user data, which the
    // diagnostics log keeps out of the file.
    void expect_logged(std::string const& operation, std::string const& text)
    {
        auto const all = log();
        // The quotes around the operation make it match as a whole JSON string, so
        // "ui_artifact.get" is not found inside a longer name.
        auto at = all.find("\"" + operation + "\"");
        // Leaves only this helper when it fails; the calling test goes on.
        ASSERT_NE(at, std::string::npos) << operation;
        // Cuts out the log line around the match. On the first line rfind gives npos, and npos + 1
        // wraps to 0, the start of the file. A last line without a newline also works, as substr
        // stops at the end.
        auto const start = all.rfind('\n', at) + 1;
        auto const line = all.substr(start, all.find('\n', at) - start);
        EXPECT_NE(line.find(R"("error":"[REDACTED_USER_DATA]")"), std::string::npos) << line;
        // The text argument is the message that must not appear in the line.
        EXPECT_EQ(line.find(text), std::string::npos) << text;
    }
    static std::string code_of(json const& answer) { return answer.at("err").at("code").get<std::string>(); }

    TempDir dir;
    std::filesystem::path data = dir.path() / "data";
};

// A node with neither children nor bindings; the stored document is expected to have both filled
// in as empty lists.
json summary_root(std::string const& title)
{
    return {{"id", "root"}, {"type", "summary"}, {"props", {{"title", title}, {"body", "b"}}}};
}

// The table and the binding are joined by "b1", and dataRef "d1" becomes the id of the data put
// there later. json::array is written out because nlohmann otherwise guesses from the shape of a
// brace list whether it is an object or an array.
json table_request(std::string const& session)
{
    return {{"sessionId", session},
            {"title", "B"},
            {"status", "ready"},
            {"document",
             {{"root",
               {{"id", "t"},
                {"type", "table"},
                {"props", {{"bindingId", "b1"}, {"columns", json::array({{{"key", "a"}, {"label", "A"}}})}}}}},
              {"bindings", json::array({{{"id", "b1"}, {"sensitivity", "private"}, {"dataRef", "d1"}}})}}}};
}

TEST_F(UiArtifactsEndToEnd, ArtifactsLiveAcrossRunsThroughEveryCommand)
{
    // The session is made in a run of its own, since its id is needed to build the requests of the
    // next one.
    auto first = call({command("chat_create_session", {{"title", "t"}})});
    auto session = ok(first.answers[0]).get<std::string>();
    json request = {{"sessionId", session},
                    {"title", "T"},
                    {"status", "ready"},
                    {"document", {{"root", summary_root("a")}}}};
    json unknown = request;
    unknown["sessionId"] = "nope";
    // Differs from the good request only by a field that a caller may not set.
    json extra = request;
    extra["id"] = "x";

    auto second = call({
        command("ui_artifact_create", {{"request", request}}),
        command("ui_artifact_create", {{"request", unknown}}),
        command("ui_artifact_create", {{"request", extra}}),
        command("ui_artifact_create", {{"request", table_request(session)}}),
        command("ui_artifact_create", {{"request", table_request(session)}}),
        command("ui_artifact_get", {{"artifactId", "x"}}),
    });
    auto const& a = second.answers;
    auto created = ok(a[0]);
    auto id = created.at("id").get<std::string>();
    // Compared with a constant, so the hash must depend on the document and not on the ids and
    // times that the program hands out.
    EXPECT_EQ(created.at("documentHash"), "61062dd65a5d7b75f14503d4e1a4367bc0cc0ecc29bcf89331f4f9e2a36295af");
    EXPECT_EQ(created.at("sequence"), 0);
    EXPECT_EQ(created.at("createdAt"), created.at("updatedAt"));
    // Catches a field that is added to the answer or dropped from it.
    EXPECT_EQ(created.size(), 15u);
    EXPECT_EQ(code_of(a[1]), "TVX-CORE-9001");
    // Several refusals share the code TVX-CORE-9001; the logged operation tells which step
    // refused.
    expect_logged("ui_artifact.create.owner", "chat session not found");
    // An unknown field is refused with a plain string that names it, unlike the refusals that
    // carry a code object.
    ASSERT_TRUE(a[2].at("err").is_string()) << a[2].dump();
    EXPECT_NE(a[2].at("err").get<std::string>().find("`id`"), std::string::npos);
    auto b = ok(a[3]).at("id").get<std::string>();
    auto c = ok(a[4]).at("id").get<std::string>();
    EXPECT_EQ(a[5], json({{"ok", nullptr}}));
    // Three of the five creates succeeded. The identical table requests made two separate
    // artifacts, and the refused ones left no row.
    EXPECT_EQ(count_rows(data / "tarvex.db", "SELECT COUNT(*) FROM ui_artifacts"), 3);
    EXPECT_EQ(count_rows(data / "tarvex.db",
                         "SELECT COUNT(*) FROM ui_artifacts WHERE document_json = '{\"root\":{\"id\":\"root\",\"type\":"
                         "\"summary\",\"props\":{\"title\":\"a\",\"body\":\"b\"},\"children\":[]},\"bindings\":[]}'"),
              1);

    json put = {{"artifactId", b}, {"bindingId", "b1"}, {"value", {{"b", 1}, {"a", 2}}}};
    json too_big = put;
    // As JSON the string gains two quotes: 1048575 + 2 = 1048577 bytes, one more than 1 MiB
    // (1048576). The bare characters alone would have fitted, so the limit is shown to apply to
    // the serialised value.
    too_big["value"] = std::string(1048575, 'x');
    json other = put;
    other["artifactId"] = c;
    // Replaces the whole root node of the first artifact. The base hash and the sequence are left
    // to the caller, because these are what the refusals below vary.
    auto patch = [&](std::string base, int sequence, std::string title) {
        return command("ui_artifact_apply_patch",
                       {{"patch",
                         {{"artifactId", id},
                          {"baseHash", std::move(base)},
                          {"sequence", sequence},
                          {"operations", json::array({{{"op", "replace_node"},
                                                       {"node_id", "root"},
                                                       {"node", summary_root(title)}}})}}}});
    };
    auto hash = created.at("documentHash").get<std::string>();
    // The same patch is sent twice on purpose: the first changes the document, so the second names
    // a hash that is no longer current.
    auto third = call({
        command("ui_artifact_list_for_session", {{"sessionId", session}}),
        command("ui_artifact_put_data", {{"request", put}}),
        command("ui_artifact_get_data", {{"artifactId", b}, {"bindingId", "b1"}}),
        command("ui_artifact_put_data", {{"request", too_big}}),
        command("ui_artifact_put_data", {{"request", other}}),
        patch(hash, 1, "a2"),
        patch(hash, 1, "a2"),
    });
    auto const& t = third.answers;
    EXPECT_EQ(ok(t[0]).size(), 3u);
    auto stored = ok(t[1]);
    EXPECT_EQ(stored.at("id"), "d1");
    EXPECT_EQ(stored.at("value").dump(), R"({"a":2,"b":1})");
    EXPECT_EQ(stored.at("dataHash"), "d3626ac30a87e6f7a6428233b3c68299976865fa5508e4267c5415c76af7a772");
    EXPECT_EQ(ok(t[2]), stored);
    EXPECT_EQ(code_of(t[3]), "TVX-CORE-9001");
    expect_logged("ui_artifact.data.validate", "UI binding data exceeds 1 MiB");
    // The other artifact may use the same data id, so "d1" is unique within an artifact and not
    // across them.
    EXPECT_EQ(ok(t[4]).at("id"), "d1");
    auto patched = ok(t[5]);
    EXPECT_EQ(patched.at("sequence"), 1);
    EXPECT_NE(patched.at("documentHash"), hash);
    EXPECT_EQ(patched.at("createdAt"), created.at("createdAt"));
    EXPECT_EQ(code_of(t[6]), "TVX-CORE-9001");
    expect_logged("ui_artifact.patch.validate", "stale UI patch base hash");

    // The base hash is current here, so only the sequence can be at fault: the artifact stands at
    // 1 and the next must be 2, not 3.
    auto fourth = call({
        patch(patched.at("documentHash").get<std::string>(), 3, "a3"),
        command("ui_artifact_delete", {{"artifactId", b}}),
        command("ui_artifact_delete", {{"artifactId", b}}),
    });
    EXPECT_EQ(code_of(fourth.answers[0]), "TVX-CORE-9001");
    expect_logged("ui_artifact.patch.validate", "UI patch sequence must advance by one");
    EXPECT_EQ(fourth.answers[1], json({{"ok", true}}));
    // Deleting again is no error; false says that nothing was there to delete.
    EXPECT_EQ(fourth.answers[2], json({{"ok", false}}));
    // The bound data goes with its artifact.
    EXPECT_EQ(count_rows(data / "tarvex.db", "SELECT COUNT(*) FROM ui_artifact_data WHERE artifact_id = '" + b + "'"), 0);

    // Changes only the case of the stored hash, which is enough to make it differ from the
    // computed one: the comparison is exact.
    execute_sql(data / "tarvex.db", "UPDATE ui_artifacts SET document_hash = upper(document_hash) WHERE id = '" + id + "'");
    auto fifth = call({
        command("ui_artifact_get", {{"artifactId", id}}),
        command("ui_artifact_list_for_session", {{"sessionId", session}}),
        command("ui_artifact_delete", {{"artifactId", id}}),
    });
    EXPECT_EQ(code_of(fifth.answers[0]), "TVX-CORE-9001");
    expect_logged("ui_artifact.get", "UI artifact hash mismatch");
    // One damaged artifact does not spoil the list; it is left out, and c remains since b was
    // deleted. Deleting the damaged one still works, so it can be got rid of.
    ASSERT_EQ(ok(fifth.answers[1]).size(), 1u);
    EXPECT_EQ(ok(fifth.answers[1])[0].at("id"), c);
    EXPECT_EQ(fifth.answers[2], json({{"ok", true}}));
}

} // namespace
} // namespace tarvex::testing
