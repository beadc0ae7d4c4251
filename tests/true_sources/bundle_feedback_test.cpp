// The bundle and feedback commands through the dispatcher over the shared fixture: order,
// counts, the newest run, refusals of bad rows, and the feedback rows with their cascade.

#include "true_sources/true_sources_fixture.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

class BundleTest : public TrueSourcesTest {
protected:
    void SetUp() override
    {
        // An override replaces the base version, so that has to be called by hand, and before the
        // fixture is loaded.
        TrueSourcesTest::SetUp();
        load_default_fixture();
    }
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a refusal the caller gets the fault's body and goes on.
    json bundle(std::string const& message)
    {
        auto answer = call("true_sources_get_bundle", {{"messageId", message}});
        EXPECT_TRUE(answer.ok) << answer.body.dump();
        return answer.body;
    }
};

// Takes ordered_json because the plain json type sorts its keys by name and would hide the order
// in which the answer was written.
std::vector<std::string> keys_of(nlohmann::ordered_json const& record)
{
    std::vector<std::string> keys;
    for (auto const& [key, value] : record.items())
        keys.push_back(key);
    return keys;
}

// A message that does not exist and one that exists without a run give the same answer, null, and
// neither is a fault.
TEST_F(BundleTest, NoRunIsNull)
{
    ASSERT_TRUE(exec("INSERT INTO chat_messages (id, session_id, role, content) VALUES ('m2', 's1', 'assistant', 'x')"));
    EXPECT_TRUE(bundle("nope").is_null());
    EXPECT_TRUE(bundle("m2").is_null());
}

TEST_F(BundleTest, ClaimsAndReferencesComeInAnswerAndRelationOrder)
{
    // Calls the command directly and not through bundle(), because the key order can be checked
    // only on `answer.ordered`.
    auto answer = call("true_sources_get_bundle", {{"messageId", "m1"}});
    ASSERT_TRUE(answer.ok) << answer.body.dump();
    auto const& body = answer.body;
    EXPECT_EQ(keys_of(answer.ordered), (std::vector<std::string>{"runId", "mode", "status", "sourceCount", "claimCount",
                                                                 "verifiedClaimCount", "verifiedAt", "claims"}));
    EXPECT_EQ(body.at("runId"), "r1");
    EXPECT_EQ(body.at("mode"), "sourced");
    EXPECT_EQ(body.at("status"), "accepted");
    EXPECT_EQ(body.at("sourceCount"), 3);
    EXPECT_EQ(body.at("claimCount"), 3);
    // c2 is "partially_supported" and does not count.
    EXPECT_EQ(body.at("verifiedClaimCount"), 1);
    EXPECT_EQ(body.at("verifiedAt"), "2026-01-02 03:04:05");

    std::vector<std::string> claim_ids;
    for (auto const& claim : body.at("claims"))
        claim_ids.push_back(claim.at("claimId"));
    // "c3" comes first, so the claims follow their place in the answer and not their ids.
    EXPECT_EQ(claim_ids, (std::vector<std::string>{"c3", "c1", "c2"}));
    auto const& first = answer.ordered.at("claims").at(0);
    EXPECT_EQ(keys_of(first), (std::vector<std::string>{"claimId", "text", "claimKind", "criticality", "verdict",
                                                        "reason", "references"}));
    // An absent reason is sent as null and the key stays in place, so every claim has the same set
    // of keys.
    EXPECT_EQ(body.at("claims").at(2).at("reason"), "weak");
    EXPECT_TRUE(body.at("claims").at(0).at("reason").is_null());

    // "context" before "supports"; the span linked twice is listed twice.
    std::vector<std::string> spans;
    for (auto const& reference : first.at("references"))
        spans.push_back(reference.at("referenceId"));
    EXPECT_EQ(spans, (std::vector<std::string>{"span-local", "span-local", "span-web"}));

    auto const& local = first.at("references").at(0);
    EXPECT_EQ(keys_of(local), (std::vector<std::string>{"referenceId", "sourceId", "kind", "title", "publisher",
                                                        "authorityLevel", "publishedAt", "effectiveAt",
                                                        "applicableRegion", "publicUrl", "locatorKind", "locator",
                                                        "excerpt", "checkedAt"}));
    // A local document has no public address, and what the fixture lacks comes as null, or as
    // "unknown" for the authority level. The excerpt's two lines match the locator, "L2-L3".
    EXPECT_EQ(local.at("kind"), "local_document");
    EXPECT_TRUE(local.at("publicUrl").is_null());
    EXPECT_TRUE(local.at("title").is_null());
    EXPECT_EQ(local.at("authorityLevel"), "unknown");
    EXPECT_EQ(local.at("excerpt"), "two\nthree");
    EXPECT_EQ(local.at("locatorKind"), "line");
    EXPECT_EQ(local.at("locator"), "L2-L3");
    // The whole reference is searched as text, so the directory of the local documents may not
    // turn up in any field, whichever one it might slip into.
    EXPECT_EQ(local.dump().find(docs.string()), std::string::npos);
    auto const& web = first.at("references").at(2);
    EXPECT_EQ(web.at("publicUrl"), "https://example.org/a");
    EXPECT_EQ(web.at("title"), "A page");
    EXPECT_EQ(web.at("publishedAt"), "2025-05-06");
    EXPECT_EQ(web.at("checkedAt"), "2026-01-02 03:00:00");
}

TEST_F(BundleTest, TheNewestRunOfTheMessageWins)
{
    // Each run refers to an execution of its own, "x-" plus the run's id, which is inserted first
    // so that the reference has a target.
    auto add_run = [&](std::string const& id, std::string const& created) {
        ASSERT_TRUE(exec("INSERT INTO ostrel_executions (id, project_id, session_id, status, working_dir, prompt_sha256) "
                         "VALUES (?, 'p1', 's1', 'completed', '/w', 'h')",
                         {"x-" + id}));
        ASSERT_TRUE(exec("INSERT INTO true_source_runs (id, execution_id, session_id, message_id, mode, policy_version, "
                         "status, created_at) VALUES (?, ?, 's1', 'm1', 'high_assurance', 'v2', 'verifying', ?)",
                         {id, "x-" + id, created}));
    };
    // Older than the fixture's run (created now), then one at the same second inserted later.
    add_run("r0", "2000-01-01 00:00:00");
    EXPECT_EQ(bundle("m1").at("runId"), "r1");
    // Moves the fixture's run to a fixed second, so that "r2" can be given exactly the same time.
    // The later insertion then has to decide, as the timestamps cannot.
    ASSERT_TRUE(exec("UPDATE true_source_runs SET created_at = '2030-01-01 00:00:00' WHERE id = 'r1'"));
    add_run("r2", "2030-01-01 00:00:00");
    auto newest = bundle("m1");
    EXPECT_EQ(newest.at("runId"), "r2");
    EXPECT_EQ(newest.at("mode"), "high_assurance");
    // "r2" has no claims or sources. The empty list, the zero and the null show that nothing is
    // filled in from the older run, which has three claims.
    EXPECT_EQ(newest.at("claims"), json::array());
    EXPECT_EQ(newest.at("sourceCount"), 0);
    EXPECT_TRUE(newest.at("verifiedAt").is_null());
}

// The stored words are compared exactly: a capital letter in 'Supported' or a trailing blank in
// 'sourced ' is enough. One bad row refuses the whole answer, so a reader does not get a bundle
// with a claim or source silently left out.
TEST_F(BundleTest, AnUnknownVerdictModeOrKindFailsTheWholeBundle)
{
    // The tables' checks keep these out; a database written by something else may not.
    struct Case {
        char const* corrupt;
        char const* restore;
    };
    Case const cases[] = {
        {"UPDATE true_source_claims SET verdict = 'Supported' WHERE id = 'c2'",
         "UPDATE true_source_claims SET verdict = 'partially_supported' WHERE id = 'c2'"},
        {"UPDATE true_source_runs SET mode = 'sourced ' WHERE id = 'r1'",
         "UPDATE true_source_runs SET mode = 'sourced' WHERE id = 'r1'"},
        {"UPDATE true_sources SET source_kind = 'pdf' WHERE id = 'src-etc'",
         "UPDATE true_sources SET source_kind = 'local_document' WHERE id = 'src-etc'"},
    };
    for (auto const& c : cases) {
        auto opened = storage::Connection::open(database(), storage::OpenMode::ReadWriteCreate);
        ASSERT_TRUE(opened);
        ASSERT_TRUE(opened->execute_script(std::string("PRAGMA ignore_check_constraints = ON; ") + c.corrupt));
        EXPECT_EQ(fault_code(call("true_sources_get_bundle", {{"messageId", "m1"}})), "TVX-CORE-9001") << c.corrupt;
        ASSERT_TRUE(opened->execute_script(c.restore));
        // The complete bundle returns once the value is put back. This shows that the fault came
        // from that one value, and it gives the next case a sound start.
        EXPECT_EQ(bundle("m1").at("claimCount"), 3) << c.restore;
    }
}

// The reason has to match exactly, without folding of case or blanks, so "Other" and "other " are
// refused. The two refusals have different codes: one for a reason outside the list, the other for
// a claim that does not exist, the empty id included.
TEST_F(BundleTest, FeedbackTakesOnlyTheFiveReasonsAndAnExistingClaim)
{
    struct Case {
        std::string claim;
        std::string reason;
        std::string fault; // empty: accepted
    };
    Case const cases[] = {
        {"c1", "citation_error", ""},
        {"c1", "source_outdated", ""},
        {"c2", "source_not_supporting", ""},
        {"c3", "source_changed", ""},
        {"c3", "other", ""},
        {"c1", "Other", "TVX-CORE-9001"},
        {"c1", "other ", "TVX-CORE-9001"},
        {"c1", "", "TVX-CORE-9001"},
        {"nope", "other", "TVX-STORAGE-4102"},
        {"", "other", "TVX-STORAGE-4102"},
    };
    // Grows only with accepted rows and is compared after every case, so a refusal that still
    // wrote a row would show at once. It ends at 5.
    std::int64_t stored = 0;
    for (auto const& c : cases) {
        auto answer = call("true_sources_record_feedback", {{"claimId", c.claim}, {"reason", c.reason}});
        if (c.fault.empty()) {
            EXPECT_TRUE(answer.ok) << c.reason << answer.body.dump();
            EXPECT_TRUE(answer.body.is_null());
            ++stored;
        } else {
            EXPECT_EQ(fault_code(answer), c.fault) << c.claim << "/" << c.reason;
        }
        EXPECT_EQ(count(engine, "SELECT COUNT(*) FROM true_source_feedback"), stored) << c.claim << "/" << c.reason;
    }
    // Feedback never touches the claim it names.
    EXPECT_EQ(claims(), untouched_claims);
}

// Feedback is not merged: the same claim and reason sent twice give two rows, each with an id of
// its own.
TEST_F(BundleTest, IdenticalFeedbackMakesTwoRowsThatGoWithTheirMessage)
{
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(call("true_sources_record_feedback", {{"claimId", "c2"}, {"reason", "other"}}).ok);
    auto ids = texts("SELECT id FROM true_source_feedback WHERE claim_id = 'c2' AND reason = 'other'");
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_EQ(ids[0].size(), 36u);
    // Only the message is deleted here, and the rows in all six tables must follow through their
    // references. The counts can be expected to reach 0 because everything in the fixture hangs on
    // "m1".
    ASSERT_TRUE(exec("DELETE FROM chat_messages WHERE id = 'm1'"));
    for (auto const* table : {"true_source_runs", "true_sources", "true_source_spans", "true_source_claims",
                              "true_source_claim_evidence", "true_source_feedback"})
        EXPECT_EQ(count(engine, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
}

} // namespace
} // namespace tarvex::testing
