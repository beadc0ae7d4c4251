/*
 * Puts a skill store into states that an interrupted approval or write can leave, runs the
 * recovery and checks the count it returns and what is then on disk. Such a state combines a
 * transaction record, rollback and staging folders, the skill folder, and the stored candidate
 * with its audit events. The fixture sets fixed_now for each test; file ages, lease times and the
 * recovery's clock derive from it, so limits can be tested closely.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "core/json_read.hpp"
#include "skill_store_fixture.hpp"
#include "skills/procedural/skill_approval.hpp"
#include "skills/procedural/skill_proposal.hpp"
#include "support/capture_log.hpp"
#include "support/files.hpp"

namespace tarvex::skills {
namespace {

namespace fs = std::filesystem;
using testing::SkillStoreTest;
using Op = SkillCandidateOperation;

constexpr std::string_view tool_md = "---\nname: My Tool\ndescription: d\n---\nbody\n";

// Kept outside the fixture so that fixed_clock, a plain function, can read it; the fixture's
// constructor sets it anew for each test.
std::int64_t fixed_now = 0;
std::int64_t fixed_clock() { return fixed_now; }

void set_age(fs::path const& file, std::int64_t age_ms)
{
    // A negative age gives a time in the future. Milliseconds are split into seconds and
    // nanoseconds: 1,234,567 becomes 1234 s and 567,000,000 ns.
    auto const at = fixed_now - age_ms;
    timespec const times[2] = {{at / 1000, (at % 1000) * 1'000'000}, {at / 1000, (at % 1000) * 1'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class SkillRecoveryTest : public SkillStoreTest {
protected:
    SkillRecoveryTest()
    {
        // Real time, because files the tests have just written carry the system's time and have to
        // count as young.
        fixed_now = unix_millis_now();
        write_skill("my-tool", {{"SKILL.md", std::string(tool_md)}, {"references/a.md", "a"}});
    }

    // Returns a stored, pending candidate for my-tool; value() throws if the proposal is refused.
    // The path is filled in for each operation, so a Delete carries it too. Tests that propose
    // more than once use a different key each time.
    SkillCandidate propose(Op operation, std::string key, std::optional<std::string> content = {})
    {
        SkillManageRequest r;
        r.operation = operation;
        r.skill = "my-tool";
        r.idempotency_key = std::move(key);
        r.reason = "why";
        r.content = std::move(content);
        r.path = "references/a.md";
        return propose_skill_candidate(store, std::move(r)).value();
    }
    // Marks the candidate's approval as under way. It comes after propose, since both the file
    // name and the content need the candidate's id.
    void write_record(SkillCandidate const& c)
    {
        write(skill_transaction_path(store.review_dir, c.id), skill_approval_transaction_text({c.id, 1}));
    }
    [[nodiscard]] Result<std::uint64_t> recover() const
    {
        return recover_interrupted_skill_approvals(store, fixed_clock);
    }
    [[nodiscard]] SkillCandidate stored(SkillCandidate const& c) const
    {
        return load_skill_candidate(store.review_dir, c.id).value();
    }
    // A missing event gives an empty result, so tests can check for absence; an unreadable one
    // throws from value().
    [[nodiscard]] std::optional<SkillAuditEvent> event(SkillCandidate const& c, std::string_view name) const
    {
        auto const path = skill_audit_event_path(store.review_dir, c.id, name);
        if (!fs::exists(path))
            return std::nullopt;
        return decode_skill_audit_event(tarvex::testing::read_file(path)).value();
    }
    [[nodiscard]] fs::path folder() const { return store.skills_dir / "my-tool"; }
    [[nodiscard]] SkillFileTree tree() const { return load_skill_tree(folder()).value(); }
};

TEST_F(SkillRecoveryTest, AMissingReviewFolderCountsNothing)
{
    EXPECT_EQ(recover(), 0u);
    EXPECT_FALSE(fs::exists(store.review_dir));
}

TEST_F(SkillRecoveryTest, RemovesOldTemporaryFilesSettlesBackupsAndAbandonedLeases)
{
    auto const review = store.review_dir;
    // The age limit lies between 299 and 301 seconds: .tmp-old goes and .tmp-young stays, even two
    // folders down. A time in the future stays too, and .tmp without the hyphen does not count as
    // a temporary name, however old.
    write(review / "candidates" / ".tmp-old", "x");
    set_age(review / "candidates" / ".tmp-old", 301'000);
    write(review / "audit" / "deep" / ".tmp-young", "x");
    set_age(review / "audit" / "deep" / ".tmp-young", 299'000);
    write(review / ".tmp-future", "x");
    set_age(review / ".tmp-future", -5'000);
    write(review / ".tmp", "x");
    set_age(review / ".tmp", 900'000);
    // A backup whose file is gone is renamed back, as for a.json; one beside an existing file is
    // stale and deleted, as for b.json. Without the leading dot the name is not taken for a
    // backup.
    write(review / "tombstones" / ".a.json.replace-backup", "restored");
    write(review / "tombstones" / ".b.json.replace-backup", "stale");
    write(review / "tombstones" / "b.json", "current");
    write(review / "tombstones" / "c.json.replace-backup", "no dot");
    // A lease holds its time as text, and that decides, not the file's own time. The limit is
    // exclusive: at 300,000 ms the lease is still held, at 300,001 it is abandoned.
    write(review / "leases" / "old.lease", std::to_string(fixed_now - 300'001));
    write(review / "leases" / "held.lease", std::to_string(fixed_now - 300'000));
    write(review / "leases" / "old.txt", "0");
    // A link to a folder is not followed.
    write(directory / "outside" / ".tmp-outside", "x");
    set_age(directory / "outside" / ".tmp-outside", 900'000);
    fs::create_directory_symlink(directory / "outside", review / "link");

    // The four are .tmp-old, the restored backup, the stale backup and old.lease.
    EXPECT_EQ(recover(), 4u);
    EXPECT_FALSE(fs::exists(review / "candidates" / ".tmp-old"));
    EXPECT_TRUE(fs::exists(review / "audit" / "deep" / ".tmp-young"));
    EXPECT_TRUE(fs::exists(review / ".tmp-future"));
    EXPECT_TRUE(fs::exists(review / ".tmp"));
    EXPECT_EQ(tarvex::testing::read_file(review / "tombstones" / "a.json"), "restored");
    EXPECT_FALSE(fs::exists(review / "tombstones" / ".b.json.replace-backup"));
    EXPECT_EQ(tarvex::testing::read_file(review / "tombstones" / "b.json"), "current");
    EXPECT_TRUE(fs::exists(review / "tombstones" / "c.json.replace-backup"));
    EXPECT_EQ(list_files(review / "leases"), (std::vector<std::string>{"held.lease", "old.txt"}));
    EXPECT_TRUE(fs::exists(directory / "outside" / ".tmp-outside"));
}

TEST_F(SkillRecoveryTest, SettlesEachStateAnApprovalCanStopIn)
{
    auto const before = tree();
    struct Case {
        std::string name;
        std::function<SkillCandidate()> arrange; // the state on disk, record included
        SkillCandidateStatus status;
        std::string_view event; // written by "recovery"
        std::function<void(SkillCandidate const&)> check;
    };
    auto const rollback = [&](SkillCandidate const& c) { return skill_rollback_point(store.review_dir, c.id); };
    // Stands for the approval step that sets the old skill folder aside. rename needs the target's
    // parent to exist, and afterwards folder() is gone.
    auto const move_to_rollback = [&](SkillCandidate const& c) {
        fs::create_directories(rollback(c).parent_path());
        fs::rename(folder(), rollback(c));
    };
    // The first four cases follow an approval forward. Until the new folder is in place the
    // recovery goes back to Pending; from then on it completes to Approved. The cases share one
    // fixture, so each has to leave the skill folder equal to before for the next, which is why
    // the two that change it end with a revert.
    std::vector<Case> const cases = {
        {"record written only",
         [&] {
             auto c = propose(Op::WriteFile, "k1", "one");
             write_record(c);
             return c;
         },
         SkillCandidateStatus::Pending, "approval_recovered_aborted", [&](auto const&) { EXPECT_EQ(tree(), before); }},
        {"old folder moved aside",
         [&] {
             auto c = propose(Op::WriteFile, "k2", "two");
             write_record(c);
             move_to_rollback(c);
             return c;
         },
         SkillCandidateStatus::Pending, "approval_recovered_aborted",
         [&](auto const& c) {
             EXPECT_EQ(tree(), before);
             EXPECT_FALSE(fs::exists(rollback(c)));
         }},
        {"staging half written",
         [&] {
             auto c = propose(Op::WriteFile, "k3", "three");
             write_record(c);
             move_to_rollback(c);
             // A half-written staging folder is not completed: it is removed and the old folder
             // comes back.
             write(skill_approval_staging(store.skills_dir, c.id) / "SKILL.md", "half");
             return c;
         },
         SkillCandidateStatus::Pending, "approval_recovered_aborted",
         [&](auto const& c) {
             EXPECT_EQ(tree(), before);
             EXPECT_FALSE(fs::exists(skill_approval_staging(store.skills_dir, c.id)));
         }},
        {"new folder in place",
         [&] {
             auto c = propose(Op::WriteFile, "k4", "four");
             write_record(c);
             move_to_rollback(c);
             // The folder gets just what the candidate proposed, so what remains is the
             // bookkeeping: status, time of decision and event.
             auto next = before;
             next["references/a.md"] = "four";
             EXPECT_TRUE(write_skill_tree(folder(), next));
             return c;
         },
         SkillCandidateStatus::Approved, "approve",
         [&](auto const& c) {
             EXPECT_EQ(tree().at("references/a.md"), "four");
             EXPECT_EQ(stored(c).decided_at_ms, fixed_now);
             // The rollback point stays for a later revert.
             EXPECT_EQ(load_skill_tree(rollback(c)).value(), before);
             EXPECT_TRUE(revert_skill_candidate(store, c.id));
             EXPECT_EQ(tree(), before);
         }},
        {"deletion moved the folder",
         [&] {
             // A deletion has no new folder to write, so the state that sends the write in the
             // second case back to Pending is a finished change here.
             auto c = propose(Op::Delete, "k5");
             write_record(c);
             move_to_rollback(c);
             return c;
         },
         SkillCandidateStatus::Approved, "approve",
         [&](auto const& c) {
             auto const tombstones = load_skill_tombstones(store.review_dir).value();
             ASSERT_EQ(tombstones.size(), 1u);
             // The tombstone takes the recovery's clock, not the start time of 1 in the record.
             EXPECT_EQ(tombstones[0], (SkillTombstone{"my-tool", c.id, c.base_revision, fixed_now}));
             EXPECT_FALSE(fs::exists(folder()));
             EXPECT_TRUE(revert_skill_candidate(store, c.id));
             EXPECT_EQ(tree(), before);
             EXPECT_FALSE(fs::exists(skill_tombstone_path(store.review_dir, "my-tool")));
         }},
        {"candidate stored, event missing",
         [&] {
             // The status is stored without touching the folder, so an unchanged tree() shows that
             // the recovery adds the event but does not apply the change.
             auto c = propose(Op::WriteFile, "k6", "six");
             c.status = SkillCandidateStatus::Approved;
             EXPECT_TRUE(write_skill_candidate(store.review_dir, c));
             write_record(c);
             return c;
         },
         SkillCandidateStatus::Approved, "approve", [&](auto const&) { EXPECT_EQ(tree(), before); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const candidate = c.arrange();
        auto const recovered = recover();
        ASSERT_TRUE(recovered) << recovered.error().message();
        EXPECT_EQ(*recovered, 1u);
        EXPECT_EQ(stored(candidate).status, c.status);
        auto const recorded = event(candidate, c.event);
        ASSERT_TRUE(recorded);
        EXPECT_EQ(recorded->actor, "recovery");
        // The record has to go, or the next run would find the same approval again.
        EXPECT_TRUE(list_files(store.review_dir / "transactions").empty());
        c.check(candidate);
    }
}

// The back-fill reads of a candidate first what tells whether an event is missing; a file in
// another form (the positional array, keys in another order behind a large change, a status given
// twice, of which the record reader takes the later) is read whole, and an unreadable one is
// passed over. Every status gets each of its events that is missing, each form alike, and the
// events that are there stay as they were.
TEST_F(SkillRecoveryTest, TheBackFillRecordsTheEventsOfEveryStatusInEveryStoredForm)
{
    enum class Form { Written, Positional, StatusLast, StatusTwice };
    using Status = SkillCandidateStatus;
    using Events = std::vector<std::string_view>;
    struct Row {
        Status status;
        Form form;
        Events events;  // the status implies
        Events missing; // of those, before the recovery
    };
    Row const rows[] = {
        {Status::Pending, Form::Written, {"proposal"}, {"proposal"}},
        {Status::Approved, Form::Written, {"proposal", "approve"}, {"proposal", "approve"}},
        {Status::Rejected, Form::Positional, {"proposal", "reject"}, {"proposal", "reject"}},
        {Status::Reverted, Form::StatusLast, {"proposal", "approve", "revert"}, {"proposal", "approve", "revert"}},
        {Status::Approved, Form::StatusLast, {"proposal", "approve"}, {"proposal", "approve"}},
        {Status::Pending, Form::Positional, {"proposal"}, {"proposal"}},
        // The proposal is there: the head alone tells that the decision's event is not.
        {Status::Approved, Form::Written, {"proposal", "approve"}, {"approve"}},
        {Status::Reverted, Form::Written, {"proposal", "approve", "revert"}, {"approve"}},
        // "approved", then "reverted", before the id: the head does not tell, and the record reader
        // refuses the repeat, as every reader of candidates does. Nothing is written; it is named.
        {Status::Reverted, Form::StatusTwice, {"proposal", "approve"}, {}},
    };
    // 40 << 10 is 40,960 characters, so in the StatusLast form the status comes after a long
    // stretch of text. The row number added below makes each proposal's content different.
    std::string const large(40 << 10, 'z');
    std::vector<SkillCandidate> candidates;
    std::vector<std::map<std::string_view, std::string>> kept_events(std::size(rows));
    for (std::size_t at = 0; at < std::size(rows); ++at) {
        auto c = propose(Op::WriteFile, "k" + std::to_string(at), large + std::to_string(at));
        c.status = rows[at].status;
        auto const record = skill_candidate_json(c);
        nlohmann::ordered_json stored;
        // Stays empty except for StatusTwice, since a JSON object cannot hold a key twice; the
        // write below uses stored when this is empty.
        std::string text;
        switch (rows[at].form) {
        case Form::Written:
            stored = record;
            break;
        case Form::Positional:
            stored = nlohmann::ordered_json::array();
            for (auto const& [key, value] : record.items())
                stored.push_back(value);
            break;
        case Form::StatusLast:
            for (auto const& [key, value] : record.items())
                if (key != "id" && key != "status")
                    stored[key] = value;
            // ordered_json keeps the order of insertion, so these two end up behind the changes.
            stored["status"] = record.at("status");
            stored["id"] = record.at("id");
            break;
        case Form::StatusTwice:
            for (auto const& [key, value] : record.items())
                if (key != "id" && key != "status")
                    stored[key] = value;
            text = stored.dump(2);
            // Position 1 is just after the opening brace. The file then begins with status
            // approved, status reverted and the id, followed by the remaining keys.
            text.replace(1, 0, "\n  \"status\": \"approved\",\n  \"status\": " + record.at("status").dump() +
                                   ",\n  \"id\": " + record.at("id").dump() + ",");
            break;
        }
        write(skill_candidate_path(store.review_dir, c.id), text.empty() ? stored.dump(2) : text);
        // propose has recorded the proposal already, and appending it again leaves it alone. The
        // events are all made first, then the ones listed as missing are deleted and the bytes of
        // the rest kept for comparison. The StatusTwice row does not list revert, so its absence
        // at the end shows that nothing was written.
        for (auto const name : rows[at].events) {
            ASSERT_TRUE(append_skill_audit_event(store.review_dir, c, name, "user", unix_millis_now));
            auto const path = skill_audit_event_path(store.review_dir, c.id, name);
            if (std::ranges::find(rows[at].missing, name) != rows[at].missing.end())
                fs::remove(path);
            else
                kept_events[at].emplace(name, tarvex::testing::read_file(path));
        }
        candidates.push_back(c);
    }
    // A candidate whose events are all there keeps them as they were; a broken file is passed over.
    auto const kept = propose(Op::WriteFile, "kept", "x");
    auto const kept_event = tarvex::testing::read_file(skill_audit_event_path(store.review_dir, kept.id, "proposal"));
    write(store.review_dir / "candidates" / "0d6f8b52-3c1e-4a7b-9f1d-2e5c8a9b0c11.json", "{\"id\":");

    tarvex::testing::CaptureLog log;
    ASSERT_TRUE(recover());
    std::set<std::string> named;
    for (auto const& logged : log.events())
        if (logged.message == "跳过无法读取的 Skill 候选文件")
            named.insert(logged.fields.at("file"));
    // Of the rows, only the StatusTwice one may be named. Whether the broken file is named is not
    // checked here.
    for (std::size_t at = 0; at < std::size(rows); ++at)
        EXPECT_EQ(named.contains(skill_candidate_path(store.review_dir, candidates[at].id).string()),
                  rows[at].form == Form::StatusTwice)
            << at;
    for (std::size_t at = 0; at < std::size(rows); ++at) {
        SCOPED_TRACE(at);
        for (auto const name : {"proposal", "approve", "reject", "revert"}) {
            bool const implied = std::ranges::find(rows[at].events, std::string_view(name)) != rows[at].events.end();
            auto const recorded = event(candidates[at], name);
            ASSERT_EQ(recorded.has_value(), implied) << name;
            if (!recorded)
                continue;
            if (auto const was = kept_events[at].find(name); was != kept_events[at].end()) {
                EXPECT_EQ(tarvex::testing::read_file(skill_audit_event_path(store.review_dir, candidates[at].id, name)),
                          was->second)
                    << name;
                continue;
            }
            EXPECT_EQ(recorded->actor, "recovery") << name;
            // A back-filled event takes the candidate's present status: the approve event of a
            // reverted candidate says Reverted.
            EXPECT_EQ(recorded->status, rows[at].status) << name;
            EXPECT_EQ(recorded->skill_folder, "my-tool") << name;
        }
    }
    EXPECT_EQ(tarvex::testing::read_file(skill_audit_event_path(store.review_dir, kept.id, "proposal")), kept_event);
}

TEST_F(SkillRecoveryTest, StopsAtABrokenRecordAndLeavesForeignFilesAlone)
{
    auto const c = propose(Op::WriteFile, "k", "x");
    // This text would stop the recovery if it were read as a record, but the .txt ending keeps it
    // out.
    write(store.review_dir / "transactions" / "notes.txt", "{");
    // A staging folder whose id has no transaction record is left in place, even though its name
    // is well formed.
    write(skill_approval_staging(store.skills_dir, "0d6f8b52-3c1e-4a7b-9f1d-2e5c8a9b0c11") / "SKILL.md", "x");
    EXPECT_EQ(recover(), 0u);
    EXPECT_TRUE(fs::exists(store.review_dir / "transactions" / "notes.txt"));
    EXPECT_TRUE(fs::exists(skill_approval_staging(store.skills_dir, "0d6f8b52-3c1e-4a7b-9f1d-2e5c8a9b0c11")));

    // The text breaks off after the key. The recovery returns the parse error and leaves the
    // record where it is, so a later run meets it again.
    write(skill_transaction_path(store.review_dir, c.id), "{\"candidateId\":");
    auto const recovered = recover();
    ASSERT_FALSE(recovered);
    EXPECT_TRUE(recovered.error().message().starts_with("解析 Skill 审批事务失败: ")) << recovered.error().message();
    EXPECT_TRUE(fs::exists(skill_transaction_path(store.review_dir, c.id)));

    // The positional form reads too; a record naming no UUID stops with the loader's text.
    write(skill_transaction_path(store.review_dir, c.id), "[\"" + c.id + "\", 5]");
    // The second entry is the start time. The skill folder was not touched, so this one record is
    // settled and counted.
    EXPECT_EQ(recover(), 1u);
    // The id inside the record decides, not the one in its file name, which is still that of c.
    write(skill_transaction_path(store.review_dir, c.id), R"({"candidateId":"../x","startedAtMs":1})");
    EXPECT_EQ(recover().error().message(), "Skill candidate ID 无效。");
}

} // namespace
} // namespace tarvex::skills
