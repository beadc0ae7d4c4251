// The source citation commands end to end through tarvex-invoke, over the shared fixture with
// its local document in the data directory: the bundle, feedback and the re-check of a
// reference before and after the document changes.

#include <fstream>

#include <gtest/gtest.h>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Replaces from left to right and resumes after the inserted value, so a value that contains the
// token is not expanded again. The token must not be empty: an empty one matches at every position
// and the loop would not end.
void replace_all(std::string& text, std::string const& token, std::string const& value)
{
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
        text.replace(at, token.size(), value);
}

// Gives each test its own data directory with a database filled from the fixture script and one
// local document that the script refers to.
class TrueSourcesEndToEnd : public ::testing::Test {
protected:
    // The order matters. The empty call makes the program create its database, the document is
    // written next, and the script goes in last, once the tables it fills exist.
    void SetUp() override
    {
        (void)call({});
        ASSERT_TRUE(fs::exists(data / "tarvex.db"));
        fs::create_directories(data / "docs");
        // Binary mode keeps the newlines as single bytes on every platform, since the fixed hashes
        // below go with this exact text. The temporary stream closes at the end of the statement,
        // so the file is complete before anything reads it.
        std::ofstream(document, std::ios::binary) << "one\ntwo\nthree\n";
        auto script = read_text_file(TARVEX_TRUE_SOURCES_FIXTURE);
        replace_all(script, "@LOCAL_PATH@", document.string());
        replace_all(script, "@BODY_SHA256@", "b6285c57e8797db5d4c51c80d6f11938afda9b11c6a003549709189e9b4b92a2");
        replace_all(script, "@EXCERPT_SHA256@", "43fc3d02ea6e854a19e994c75467d8163dde2464c83a12a5c56c59f47f75e253");
        // The excerpt is the document's second and third lines without the final newline. The
        // closing @ keeps this token from matching inside @EXCERPT_SHA256@, so the replacements
        // could run in any order.
        replace_all(script, "@EXCERPT@", "two\nthree");
        execute_sql(data / "tarvex.db", script);
    }

    // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    // A short answer list therefore comes back to the test, which must check the size before it
    // indexes.
    InvokeRun call(std::vector<json> const& commands)
    {
        auto ran = invoke(data, commands);
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
        EXPECT_EQ(ran.answers.size(), commands.size()) << ran.err;
        return ran;
    }
    std::int64_t count(std::string const& sql) { return count_rows(data / "tarvex.db", sql); }
    // Throws when the answer has no err object, which fails the test.
    static std::string code_of(json const& answer) { return answer.at("err").at("code").get<std::string>(); }
    static json resolve(std::string const& span) { return command("true_sources_resolve_reference", {{"referenceId", span}}); }

    // Members are initialised in the order of declaration: data is built from dir, and document
    // from data.
    TempDir dir;
    // Resolves symbolic links in the temporary path, so the document path put into the database is
    // already in its resolved form. The weak variant accepts that "data" does not exist yet.
    fs::path data = fs::weakly_canonical(dir.path()) / "data";
    fs::path document = data / "docs" / "a.txt";
};

TEST_F(TrueSourcesEndToEnd, BundleFeedbackAndReferencesAnswerAsRecorded)
{
    auto first = call({
        command("true_sources_get_bundle", {{"messageId", "nope"}}),
        command("true_sources_get_bundle", {{"messageId", "m1"}}),
        command("true_sources_record_feedback", {{"claimId", "c1"}, {"reason", "OTHER"}}),
        command("true_sources_record_feedback", {{"claimId", "c1"}, {"reason", "other"}}),
        command("true_sources_record_feedback", {{"claimId", "nope"}, {"reason", "other"}}),
        resolve("span-local"),
        resolve("span-etc"),
        resolve("span-web"),
        resolve("nope"),
    });
    auto const& a = first.answers;
    ASSERT_EQ(a.size(), 9u);
    // A message without a bundle is answered with null, not with an error.
    EXPECT_EQ(a[0], json({{"ok", nullptr}}));
    auto const& bundle = a[1].at("ok");
    EXPECT_EQ(bundle.at("mode"), "sourced");
    EXPECT_EQ(bundle.at("claimCount"), 3);
    EXPECT_EQ(bundle.at("claims").at(0).at("claimId"), "c3");
    auto const& references = bundle.at("claims").at(0).at("references");
    EXPECT_EQ(references.at(0).at("kind"), "local_document");
    EXPECT_TRUE(references.at(0).at("publicUrl").is_null());
    EXPECT_EQ(references.at(2).at("publicUrl"), "https://example.org/a");

    EXPECT_EQ(a[2].at("err").at("schemaVersion"), 1);
    // "OTHER" is refused and "other" accepted, so the reason is matched by exact case. An unknown
    // claim fails with a storage code instead.
    EXPECT_EQ(code_of(a[2]), "TVX-CORE-9001");
    EXPECT_EQ(a[3], json({{"ok", nullptr}}));
    EXPECT_EQ(code_of(a[4]), "TVX-STORAGE-4102");
    // Three feedback commands, one row: the two refused ones left nothing behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM true_source_feedback"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM true_source_feedback WHERE claim_id = 'c1' AND reason = 'other'"), 1);

    EXPECT_EQ(a[5].at("ok").at("reference").at("excerpt"), "two\nthree");
    EXPECT_EQ(a[5].at("ok").at("verdict"), "supported");
    EXPECT_EQ(a[5].at("ok").at("sourceChanged"), false);
    // A source that cannot be re-checked gives "unable" and must not be reported as changed.
    for (auto const* outside : {&a[6], &a[7]}) {
        EXPECT_EQ(outside->at("ok").at("verdict"), "unable");
        EXPECT_EQ(outside->at("ok").at("sourceChanged"), false);
    }
    EXPECT_EQ(code_of(a[8]), "TVX-STORAGE-4102");
    // The baseline for the count of 2 below: no re-check so far has marked a claim.
    EXPECT_EQ(count("SELECT COUNT(*) FROM true_source_claims WHERE verdict = 'source_changed'"), 0);

    // Appending leaves the quoted lines as they were, so "two\nthree" is still in the file. The
    // verdict must change all the same, which shows that a change anywhere in the document counts.
    std::ofstream(document, std::ios::binary | std::ios::app) << "four\n";
    auto second = call({resolve("span-local")});
    ASSERT_EQ(second.answers.size(), 1u) << second.err;
    EXPECT_EQ(second.answers.at(0).at("ok").at("verdict"), "source_changed");
    EXPECT_EQ(second.answers.at(0).at("ok").at("sourceChanged"), true);
    // The new verdict is also stored, on both claims that cite the span and not just in the
    // answer.
    EXPECT_EQ(count("SELECT COUNT(*) FROM true_source_claims WHERE verdict = 'source_changed' AND reason_code = "
                    "'source_changed' AND id IN (SELECT claim_id FROM true_source_claim_evidence WHERE span_id = "
                    "'span-local')"),
              2);
    // The claim of the /etc/hostname span keeps its verdict.
    EXPECT_EQ(count("SELECT COUNT(*) FROM true_source_claims WHERE id = 'c2' AND verdict = 'partially_supported'"), 1);
}

} // namespace
} // namespace tarvex::testing
