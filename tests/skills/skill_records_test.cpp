/*
 * Checks how skill diffs, candidates, audit events and tombstones are built, stored and read back.
 * Tests store a record through its own write function and compare raw text as well as loaded
 * values, so layout and reader are both pinned. Reader tests alter a well-formed record, and
 * listing tests put stray and broken files beside good ones. The last group runs four writers
 * through the same file system situations, each a callable paired with its file and the folder
 * below which links are refused.
 */
#include "skills/procedural/skill_records.hpp"

#include <functional>
#include <set>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/ids.hpp"
#include "skills/procedural/skill_files.hpp"
#include "skills/procedural/skill_metadata.hpp"

#include "support/capture_log.hpp"
#include "skill_fixture.hpp"

namespace tarvex::skills {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::SkillFolderTest;

TEST(SkillFileChanges, BuildsWholeFileDiffs)
{
    struct Case {
        std::optional<std::string> before;
        std::optional<std::string> after;
        std::string_view diff; // empty: no change
    };
    // A diff prints the whole old side, then the whole new side, so the shared line a appears as
    // both -a and +a. A final newline adds no line: "x\ny\n" counts 2, and so does "p\n\n", whose
    // second line is empty and prints as a bare +. Carriage returns stay out of the diff. A
    // missing file shows as /dev/null, an empty one keeps its name with a count of 0. "x" against
    // "x\n" is a change although both sides print alike.
    Case const cases[] = {
        {"a\nb", "a\nc", "--- a/SKILL.md\n+++ b/SKILL.md\n@@ -1,2 +1,2 @@\n-a\n-b\n+a\n+c\n"},
        {std::nullopt, "x", "--- /dev/null\n+++ b/SKILL.md\n@@ -1,0 +1,1 @@\n+x\n"},
        {"x\ny\n", std::nullopt, "--- a/SKILL.md\n+++ /dev/null\n@@ -1,2 +1,0 @@\n-x\n-y\n"},
        {std::nullopt, "", "--- /dev/null\n+++ b/SKILL.md\n@@ -1,0 +1,0 @@\n"},
        {"x", "x\n", "--- a/SKILL.md\n+++ b/SKILL.md\n@@ -1,1 +1,1 @@\n-x\n+x\n"},
        {"p\r\nq\r\n", "p\n\n", "--- a/SKILL.md\n+++ b/SKILL.md\n@@ -1,2 +1,2 @@\n-p\n-q\n+p\n+\n"},
        {"same", "same", ""},
    };
    for (auto const& c : cases) {
        SkillFileTree old_tree;
        SkillFileTree new_tree;
        if (c.before)
            old_tree["SKILL.md"] = *c.before;
        if (c.after)
            new_tree["SKILL.md"] = *c.after;
        auto const change = build_skill_file_change("SKILL.md", old_tree, new_tree);
        if (c.diff.empty()) {
            EXPECT_FALSE(change);
            continue;
        }
        ASSERT_TRUE(change);
        EXPECT_EQ(change->diff, c.diff);
        // The change keeps the exact contents: in the carriage return case before is still
        // "p\r\nq\r\n", although the diff shows p and q without them.
        EXPECT_EQ(change->before, c.before);
        EXPECT_EQ(change->after, c.after);
    }
    // references/b is equal on both sides and drops out; references/B is a separate, added file
    // because paths differ by case. The result is in byte order, where S comes before r and r
    // before s.
    auto const changes = compute_skill_file_changes(
        {{"SKILL.md", "a"}, {"references/b", "b"}, {"scripts/s", "s"}},
        {{"SKILL.md", "a2"}, {"references/B", "B"}, {"references/b", "b"}, {"scripts/s", "t"}});
    std::vector<std::string> paths;
    for (auto const& change : changes)
        paths.push_back(change.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"SKILL.md", "references/B", "scripts/s"}));
    EXPECT_EQ(join_skill_diffs(changes), changes[0].diff + "\n" + changes[1].diff + "\n" + changes[2].diff);
}

TEST(SkillCandidateOperation, ReadsNamesAndUnitObjects)
{
    struct Case {
        json value;
        std::optional<SkillCandidateOperation> expected;
    };
    // A name counts in its exact lower-case spelling, or as the single key of an object whose
    // value is null. Another value, a second key, an empty object or a number is refused.
    Case const cases[] = {
        {"create", SkillCandidateOperation::Create},
        {"remove_file", SkillCandidateOperation::RemoveFile},
        {json{{"create", nullptr}}, SkillCandidateOperation::Create},
        {"Create", std::nullopt},
        {"rename", std::nullopt},
        {json{{"create", 1}}, std::nullopt},
        {json{{"create", nullptr}, {"edit", nullptr}}, std::nullopt},
        {json::object(), std::nullopt},
        {3, std::nullopt},
    };
    for (auto const& c : cases) {
        auto const read = deserialize_skill_candidate_operation(c.value);
        ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.value.dump();
        if (read) {
            EXPECT_EQ(*read, *c.expected);
        }
    }
    EXPECT_NE(deserialize_skill_candidate_operation("rename").error().find("`remove_file`"), std::string::npos);
}

// Only the id, the rollback point built from it and the creation time vary; operation and status
// keep their defaults. The one change adds SKILL.md, since the old tree is empty.
SkillCandidate sample_candidate(std::string id, std::int64_t created)
{
    SkillCandidate c;
    c.id = std::move(id);
    c.idempotency_key = "k";
    c.skill_folder = "my-tool";
    c.skill_name = "My Tool";
    c.changes = compute_skill_file_changes({}, {{"SKILL.md", "x"}});
    c.diff = join_skill_diffs(c.changes);
    // The empty second value is the session id, which the layout test expects as an explicit null.
    c.source = {"agent", std::nullopt, "m1", "why"};
    c.validation_evidence = validate_skill_structure({{"SKILL.md", "x"}});
    // id was moved into c above, so the text has to come from c.id.
    c.rollback_point = "skill://rollback/" + c.id;
    c.created_at_ms = created;
    return c;
}

constexpr std::string_view id_a = "0d6f8b52-3c1e-4a7b-9f1d-2e5c8a9b0c11";
// Sorts after id_a by name but gets the earlier creation time in the listing test, so an order by
// file name would show.
constexpr std::string_view id_b = "1d6f8b52-3c1e-4a7b-9f1d-2e5c8a9b0c11";

class SkillCandidateFileTest : public SkillFolderTest {
protected:
    std::string candidate_text(SkillCandidate const& c) const
    {
        return skill_candidate_json(c).dump(2);
    }
};

TEST_F(SkillCandidateFileTest, RoundTripsWithTheStoreLayout)
{
    auto const candidate = sample_candidate(std::string(id_a), 5);
    ASSERT_TRUE(write_skill_candidate(directory, candidate));
    // The raw text pins what a round trip alone cannot: id as the first key, two-space indent,
    // absent values written as null, and no newline after the closing brace.
    auto const text = tarvex::testing::read_file(skill_candidate_path(directory, id_a));
    EXPECT_TRUE(text.starts_with("{\n  \"id\": \"" + std::string(id_a) + "\",\n  \"idempotencyKey\""));
    EXPECT_TRUE(text.ends_with("\"decidedAtMs\": null\n}"));
    EXPECT_NE(text.find("\"sessionId\": null"), std::string::npos);
    EXPECT_EQ(load_skill_candidate(directory, id_a), candidate);
}

TEST_F(SkillCandidateFileTest, ReadsByTheRecordRules)
{
    auto const stored = sample_candidate(std::string(id_a), 5);
    // json sorts its keys, so the cases built from object also show that the reader does not
    // depend on key order.
    auto object = json::parse(candidate_text(stored));
    auto without = [&](std::string const& key) {
        auto copy = object;
        copy.erase(key);
        return copy.dump();
    };
    auto with = [&](std::string const& key, json value) {
        auto copy = object;
        copy[key] = std::move(value);
        return copy.dump();
    };
    // The array form has no keys, so the order of its values is their meaning. They come from
    // skill_candidate_json, which keeps the layout's order, and not from the sorted object.
    json positional = json::array();
    auto const ordered = skill_candidate_json(stored);
    for (auto const& [key, value] : ordered.items())
        positional.push_back(json::parse(value.dump()));
    struct Case {
        std::string text;
        std::string_view error_part; // empty: reads as the stored candidate (or the same with the listed change)
    };
    // Unknown keys are ignored and a missing decidedAtMs reads as empty, but a missing createdAtMs
    // or diff is refused by name. Cutting the opening brace with substr(1) and putting an id in
    // front gives an object with two ids, which is refused, as are a byte order mark and text
    // after the closing brace.
    std::vector<Case> const cases = {
        {positional.dump(), ""},
        {with("extra", json{{"any", json::array({1})}}), ""},
        {without("decidedAtMs"), ""},
        {without("createdAtMs"), "createdAtMs"},
        {without("diff"), "diff"},
        {with("status", "Pending"), "`pending`, `approved`, `rejected`, `reverted`"},
        {with("status", "done"), "`pending`"},
        {with("createdAtMs", 1.5), "createdAtMs"},
        {"{\"id\": \"x\", " + object.dump().substr(1), "id"},
        {"\xEF\xBB\xBF" + object.dump(), "line 1"},
        {object.dump() + " x", ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        write(skill_candidate_path(directory, id_a), c.text);
        auto const loaded = load_skill_candidate(directory, id_a);
        // The last of the 11 cases has an empty error_part yet must fail, so index 10 goes to the
        // other branch, where searching for an empty part matches anyway and only the prefix
        // counts. New cases belong before it.
        if (c.error_part.empty() && i + 1 != cases.size()) {
            ASSERT_TRUE(loaded) << c.text << "\n" << loaded.error().message();
            EXPECT_EQ(*loaded, stored);
        } else {
            ASSERT_FALSE(loaded) << c.text;
            EXPECT_TRUE(loaded.error().message().starts_with("解析 Skill 候选失败: ")) << loaded.error().message();
            EXPECT_NE(loaded.error().message().find(c.error_part), std::string::npos) << loaded.error().message();
        }
    }
}

TEST_F(SkillCandidateFileTest, RefusesIdsThatAreNoPlainUuid)
{
    // The id becomes part of a file name, so a path step, braces, a prefix or a wrong length is
    // refused with a message of its own, not as a failed read.
    for (std::string const& id : {std::string("abc"), "../" + std::string(id_a), std::string(97, 'a'), std::string("a_b"),
                                 "{" + std::string(id_a) + "}", "urn:uuid:" + std::string(id_a)}) {
        auto const loaded = load_skill_candidate(directory, id);
        ASSERT_FALSE(loaded) << id;
        EXPECT_EQ(loaded.error().message(), "Skill candidate ID 无效。");
    }
    // Thirty-two upper-case hex digits without hyphens pass the id check, so this fails one step
    // later, at reading a file that does not exist.
    auto const missing = load_skill_candidate(directory, "0D6F8B523C1E4A7B9F1D2E5C8A9B0C11");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("读取 Skill 候选失败: "));
}

TEST_F(SkillCandidateFileTest, ListsByCreationTimeAndSkipsOrFailsOnABrokenFile)
{
    EXPECT_TRUE(load_skill_candidates(directory)->empty());
    ASSERT_TRUE(write_skill_candidate(directory, sample_candidate(std::string(id_a), 9)));
    ASSERT_TRUE(write_skill_candidate(directory, sample_candidate(std::string(id_b), 3)));
    // Neither name ends in lower-case .json, so both are passed over without a warning; the count
    // of one warning further down depends on that.
    write(directory / "candidates" / "note.txt", "x");
    write(directory / "candidates" / "UPPER.JSON", "x");
    auto listed = load_skill_candidates(directory);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2U);
    EXPECT_EQ((*listed)[0].id, id_b);

    write(directory / "candidates" / "broken.json", "{");
    tarvex::testing::CaptureLog log;
    listed = load_skill_candidates(directory, UnreadableRecord::Skip);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 2U);
    auto const warned = log.with_target("tarvex::skills::procedural");
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_NE(warned[0].fields.at("file").find("broken.json"), std::string::npos);
    // The file that Skip leaves out with a warning ends the whole listing under Fail.
    auto const failed = load_skill_candidates(directory, UnreadableRecord::Fail);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("解析 Skill 候选失败: broken.json: ")) << failed.error().message();
}

class SkillAuditTest : public SkillFolderTest {};

std::int64_t audit_clock() { return 77; }

TEST_F(SkillAuditTest, AppendsOnceAndBackfillsByStatus)
{
    auto candidate = sample_candidate(std::string(id_a), 1);
    ASSERT_TRUE(append_skill_audit_event(directory, candidate, "proposal", "agent", audit_clock));
    auto const path = skill_audit_event_path(directory, id_a, "proposal");
    auto const first = tarvex::testing::read_file(path);
    EXPECT_TRUE(first.ends_with("\"occurredAtMs\": 77\n}"));
    // The event file is named by candidate and event, so a repeat finds it present and leaves its
    // bytes alone, even with another actor and clock.
    ASSERT_TRUE(append_skill_audit_event(directory, candidate, "proposal", "user", unix_millis_now));
    EXPECT_EQ(tarvex::testing::read_file(path), first);

    // Reverted implies proposal, approve and revert. The first is on disk already, so the
    // back-fill adds the other two.
    candidate.status = SkillCandidateStatus::Reverted;
    ASSERT_TRUE(backfill_skill_audit_events(directory, candidate, audit_clock));
    ProceduralSkillStore const store{{}, directory / "skills", directory};
    auto const events = list_skill_audit_events(store);
    ASSERT_TRUE(events);
    std::set<std::string> names;
    for (auto const& event : *events)
        names.insert(event.event);
    EXPECT_EQ(names, (std::set<std::string>{"approve", "proposal", "revert"}));
    auto const proposal = decode_skill_audit_event(first);
    ASSERT_TRUE(proposal);
    EXPECT_EQ(proposal->actor, "agent");
    EXPECT_FALSE(proposal->source_session_id);
    EXPECT_EQ(proposal->source_message_id, "m1");
}

TEST_F(SkillAuditTest, DecodesByTheRecordRules)
{
    auto const full = json::parse(R"({"id":"i","candidateId":"c","event":"e","skillFolder":"f","operation":"edit",
        "status":"approved","origin":"official","actor":"user","occurredAtMs":4})");
    EXPECT_TRUE(decode_skill_audit_event(full.dump()));
    auto no_actor = full;
    no_actor.erase("actor");
    EXPECT_NE(decode_skill_audit_event(no_actor.dump()).error().find("actor"), std::string::npos);
    auto extra = full;
    extra["more"] = {1, 2};
    EXPECT_TRUE(decode_skill_audit_event(extra.dump()));
    EXPECT_FALSE(decode_skill_audit_event(R"({"id":"i","id":"j"})"));
    // The array form needs all 13 entries, including nulls for the four optional fields that the
    // object form may omit. With one null fewer, 4 lands in the last optional place and the time
    // is missing.
    EXPECT_TRUE(decode_skill_audit_event(R"(["i","c","e","f","edit","approved","official","user",null,null,null,null,4])"));
    EXPECT_FALSE(decode_skill_audit_event(R"(["i","c","e","f","edit","approved","official","user",null,null,null,4])"));
}

TEST_F(SkillAuditTest, ABrokenFileIsSkippedByListingsAndFailsTheStrictOne)
{
    ProceduralSkillStore const store{{}, directory / "skills", directory};
    EXPECT_TRUE(list_skill_audit_events(store)->empty());
    ASSERT_TRUE(append_skill_audit_event(directory, sample_candidate(std::string(id_a), 1), "proposal", "agent"));
    write(directory / "audit" / "x.json", "{");
    write(directory / "audit" / "y.JSON", "{");
    // By default the broken file is left out and the good event remains; Fail turns it into an
    // error.
    EXPECT_EQ(list_skill_audit_events(store)->size(), 1U);
    auto const failed = list_skill_audit_events(store, UnreadableRecord::Fail);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("解析 Skill 审计失败: x.json: ")) << failed.error().message();
}

class SkillTombstoneTest : public SkillFolderTest {};

TEST_F(SkillTombstoneTest, WritesReplacesAndLoads)
{
    EXPECT_TRUE(load_skill_tombstones(directory)->empty());
    // The file is named after the folder, so a second deletion of gone replaces the first, and c2,
    // r and 2 remain.
    ASSERT_TRUE(write_skill_tombstone(directory, {"gone", "c1", std::nullopt, 1}));
    ASSERT_TRUE(write_skill_tombstone(directory, {"gone", "c2", "r", 2}));
    EXPECT_EQ(tarvex::testing::read_file(skill_tombstone_path(directory, "gone")),
              "{\n  \"folder\": \"gone\",\n  \"candidateId\": \"c2\",\n  \"deletedRevision\": \"r\",\n"
              "  \"deletedAtMs\": 2\n}");
    write(directory / "tombstones" / "old.json", R"({"folder":"old","candidateId":"c","deletedAtMs":3})");
    write(directory / "tombstones" / "n.txt", "x");
    auto const loaded = load_skill_tombstones(directory);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 2U);
    // candidateId and deletedAtMs are missing, which fails the whole load although the other two
    // tombstones still read.
    write(directory / "tombstones" / "bad.json", R"({"folder":"old"})");
    auto const failed = load_skill_tombstones(directory);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("解析 Skill tombstone 失败: ")) << failed.error().message();
}

// Every writer of a store file replaces it through core's write: the file keeps its mode, a link
// laid below the store's folder is refused with its target untouched, and the next write removes
// what a killed write left. The store's own folder may be the user's link.
class SkillStoreFileWriteTest : public SkillFolderTest {
protected:
    struct Writer {
        std::string_view name;
        fs::path root; // the folder below which no link is followed
        fs::path file;
        std::function<Result<void>()> write;
    };

    [[nodiscard]] std::vector<Writer> writers(fs::path const& review, fs::path const& skill) const
    {
        auto const candidate = sample_candidate(std::string(id_a), 5);
        SkillTombstone const tombstone{"gone", std::string(id_a), std::nullopt, 3};
        auto const record = review / "transactions" / "t.json";
        // The lambdas capture by copy because they run after this function's locals are gone. The
        // metadata file lies directly in its root, the other three one folder below theirs; the
        // test of linked folders relies on that difference.
        return {
            {"candidate", review, skill_candidate_path(review, id_a),
             [=] { return write_skill_candidate(review, candidate); }},
            {"tombstone", review, skill_tombstone_path(review, "gone"),
             [=] { return write_skill_tombstone(review, tombstone); }},
            {"metadata", skill, skill / ".tarvex-skill.json",
             [=] { return write_skill_metadata(skill, SkillOrigin::UserCreated); }},
            {"record", review, record, [=] { return atomic_replace_skill_file(review, record, "{}"); }},
        };
    }
    [[nodiscard]] std::vector<Writer> writers() const
    {
        return writers(directory / "review", directory / "skills" / "my-tool");
    }

    static unsigned mode_of(fs::path const& path)
    {
        // lstat looks at the path itself, so a link would report its own mode and not its
        // target's. ASSERT_ cannot be used in a function that returns a value, hence EXPECT_;
        // after a failure the zeroed info gives mode 0.
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 0777U;
    }
};

TEST_F(SkillStoreFileWriteTest, AnUpdatedFileKeepsItsMode)
{
    for (auto const& w : writers()) {
        ASSERT_TRUE(w.write()) << w.name;
        // The first write created the file; narrowing its mode here gives the second one something
        // to carry over to the replacement.
        ASSERT_EQ(::chmod(w.file.c_str(), 0600), 0);
        auto const written = w.write();
        ASSERT_TRUE(written) << w.name << ": " << written.error().message();
        EXPECT_EQ(mode_of(w.file), 0600U) << w.name;
    }
}

TEST_F(SkillStoreFileWriteTest, ALinkBelowTheStoreFolderIsRefusedAndItsTargetKept)
{
    auto const secret = directory / "outside" / "secret";
    for (auto const& w : writers()) {
        write(secret, "keep");
        fs::create_directories(w.file.parent_path());
        fs::create_symlink(secret, w.file);
        EXPECT_FALSE(w.write()) << w.name;
        EXPECT_TRUE(fs::is_symlink(w.file)) << w.name;
        EXPECT_EQ(tarvex::testing::read_file(secret), "keep") << w.name;
        // A lone entry shows that no temporary file was left beside the target either.
        EXPECT_EQ(tarvex::testing::entry_names(secret.parent_path()), std::vector<std::string>{"secret"}) << w.name;
    }
    // A link at a folder on the way below the store folder is refused as well.
    for (auto const& w : writers()) {
        if (w.file.parent_path() == w.root)
            continue;
        // Three writers share the review root, and the first loop left links in it, so it is
        // cleared each time. remove_all deletes a link without following it, so secret survives.
        fs::remove_all(w.root);
        fs::create_directories(w.root);
        fs::create_directory_symlink(secret.parent_path(), w.file.parent_path());
        EXPECT_FALSE(w.write()) << w.name;
        EXPECT_EQ(tarvex::testing::entry_names(secret.parent_path()), std::vector<std::string>{"secret"}) << w.name;
    }
}

TEST_F(SkillStoreFileWriteTest, TheUsersLinkToTheStoreFolderIsFollowed)
{
    fs::create_directories(directory / "disk" / "review");
    fs::create_directories(directory / "disk" / "my-tool");
    fs::create_directory_symlink(directory / "disk" / "review", directory / "review");
    fs::create_directories(directory / "skills");
    fs::create_directory_symlink(directory / "disk" / "my-tool", directory / "skills" / "my-tool");
    for (auto const& w : writers()) {
        auto const written = w.write();
        ASSERT_TRUE(written) << w.name << ": " << written.error().message();
        EXPECT_TRUE(fs::is_regular_file(fs::canonical(w.file))) << w.name;
        // canonical resolves the links, so the file must turn up below disk. The prefix test needs
        // directory itself to have no link in its path.
        EXPECT_TRUE(fs::canonical(w.file).string().starts_with((directory / "disk").string())) << w.name;
    }
    EXPECT_TRUE(fs::is_symlink(directory / "review"));
}

TEST_F(SkillStoreFileWriteTest, TheNextWriteRemovesWhatAKilledWriteLeft)
{
    for (auto const& w : writers()) {
        ASSERT_TRUE(w.write()) << w.name;
        auto const folder = w.file.parent_path();
        auto const name = w.file.filename().string();
        // A leftover is named by a dot, the file name, a UUID and .tmp. Each look-alike lacks a
        // part of that, such as a real UUID, the file name or the leading dot, and has to stay.
        auto const left = "." + name + "." + new_uuid_v4() + ".tmp";
        std::vector<std::string> const alike{"." + name + ".not-a-uuid.tmp", ".tmp-" + new_uuid_v4(),
                                             name + "." + new_uuid_v4() + ".tmp"};
        write(folder / left, "half");
        for (auto const& kept : alike)
            write(folder / kept, "other");
        ASSERT_TRUE(w.write()) << w.name;
        EXPECT_FALSE(fs::exists(folder / left)) << w.name;
        for (auto const& kept : alike)
            EXPECT_TRUE(fs::exists(folder / kept)) << w.name << ": " << kept;
    }
}

} // namespace
} // namespace tarvex::skills
