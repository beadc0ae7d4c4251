#include "skills/procedural/skill_approval.hpp"

// Approval as a transaction, in this order:
// (1) the record review_dir/transactions/<id>.json is written before anything moves, so a dead
//     process always leaves the record that recovery starts from;
// (2) the old folder becomes the rollback point by one rename and is never copied;
// (3) the new folder is assembled in skills_dir/.skill-approval-<id> and enters by one rename;
// (4) the candidate is stored as approved and its event recorded before the record goes.
// Every move stays within the profile folder, so a rename never crosses file systems; a rename
// onto a folder that holds something fails (EEXIST/ENOTEMPTY).

#include <cerrno>
#include <system_error>

#include <sys/stat.h>

#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "skills/procedural/skill_files.hpp"
#include "skills/procedural/skill_leases.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex::skills {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct LeasedCandidate {
    SkillLeaseGuard lease;
    SkillCandidate candidate;
};

// The candidate read under its lease, which its holder keeps until the decision is written.
Result<LeasedCandidate> lease_candidate(ProceduralSkillStore const& store, std::string_view candidate_id)
{
    auto lease = acquire_skill_lease(store.review_dir, candidate_id);
    if (!lease)
        return std::unexpected(std::move(lease).error());
    auto loaded = load_skill_candidate(store.review_dir, candidate_id);
    if (!loaded)
        return std::unexpected(std::move(loaded).error());
    return LeasedCandidate{std::move(*lease), std::move(*loaded)};
}


bool exists_without_following(fs::path const& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

void remove_quietly(fs::path const& path)
{
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// The tree with the candidate's changes applied in order.
SkillFileTree apply_changes(SkillFileTree tree, std::vector<SkillFileChange> const& changes)
{
    for (auto const& change : changes) {
        if (change.after)
            tree[change.path] = *change.after;
        else
            tree.erase(change.path);
    }
    return tree;
}

// Whether a folder's tree is the state a revision names: an empty tree goes with no revision.
bool tree_matches(SkillFileTree const& tree, std::optional<std::string> const& revision)
{
    if (tree.empty())
        return !revision;
    return revision && skill_tree_revision(tree) == *revision;
}

} // namespace

std::string skill_approval_transaction_text(SkillApprovalTransaction const& transaction)
{
    nlohmann::ordered_json record;
    record["candidateId"] = transaction.candidate_id;
    record["startedAtMs"] = transaction.started_at_ms;
    return record.dump(2);
}

TextResult<SkillApprovalTransaction> parse_skill_approval_transaction(std::string_view bytes)
{
    auto document = parse_json_document(bytes);
    if (!document)
        return std::unexpected(std::move(document).error().message);
    auto const& root = document->root;
    JsonStructReader reader(root, json::json_pointer(), *document, 2, {.map = {.record = "SkillApprovalTransaction"}});
    SkillApprovalTransaction transaction;
    transaction.candidate_id = reader.required<std::string>("candidateId", exact_member<std::string>);
    transaction.started_at_ms = reader.required<std::int64_t>("startedAtMs", exact_member<std::int64_t>);
    return reader.finish(std::move(transaction));
}

fs::path skill_transaction_path(fs::path const& review_dir, std::string_view candidate_id)
{
    return review_dir / "transactions" / (std::string(candidate_id) + ".json");
}

fs::path skill_rollback_point(fs::path const& review_dir, std::string_view candidate_id)
{
    return review_dir / "rollbacks" / std::string(candidate_id) / "skill";
}

fs::path skill_approval_staging(fs::path const& skills_dir, std::string_view candidate_id)
{
    return skills_dir / (".skill-approval-" + std::string(candidate_id));
}

Result<SkillCandidate> approve_skill_candidate(ProceduralSkillStore const& store, std::string_view candidate_id)
{
    auto leased = lease_candidate(store, candidate_id);
    if (!leased)
        return std::unexpected(std::move(leased).error());
    auto candidate = std::move(leased->candidate);
    switch (candidate.status) {
    case SkillCandidateStatus::Pending:
        break;
    case SkillCandidateStatus::Approved:
        if (auto recorded = append_skill_audit_event(store.review_dir, candidate, "approve", "user"); !recorded)
            return std::unexpected(std::move(recorded).error());
        return candidate;
    case SkillCandidateStatus::Rejected:
    case SkillCandidateStatus::Reverted:
        return std::unexpected(AppError::validation("只有待审批候选可以批准。"));
    }

    auto const folder = store.skills_dir / candidate.skill_folder;
    auto current = load_skill_tree(folder);
    if (!current)
        return std::unexpected(std::move(current).error());
    if (!tree_matches(*current, candidate.base_revision))
        return std::unexpected(AppError::validation("Skill 在候选生成后已变化，拒绝覆盖。"));
    auto const proposed = apply_changes(std::move(*current), candidate.changes);
    if (!proposed.empty() &&
        (!candidate.proposed_revision || skill_tree_revision(proposed) != *candidate.proposed_revision))
        return std::unexpected(AppError::validation("Skill 候选内容哈希不一致。"));

    auto const id = candidate.id;
    auto const record = skill_transaction_path(store.review_dir, id);
    if (auto written = atomic_replace_skill_file(store.review_dir, record,
                                                 skill_approval_transaction_text({id, unix_millis_now()}));
        !written)
        return std::unexpected(std::move(written).error());

    auto const rollback = skill_rollback_point(store.review_dir, id);
    if (exists_without_following(folder)) {
        std::error_code error;
        fs::create_directories(rollback.parent_path(), error);
        if (error)
            return std::unexpected(skill_file_failure("创建回滚目录失败", error));
        if (auto const code = move_entry_no_replace(folder, rollback); code != 0)
            return std::unexpected(skill_file_failure("创建 Skill 回滚点失败", code));
    }
    // Puts the old folder back and drops the record: the approval never happened.
    auto const undo_move = [&] {
        if (exists_without_following(rollback))
            (void)move_entry_no_replace(rollback, folder);
        std::error_code ignored;
        fs::remove(record, ignored);
    };

    if (!proposed.empty()) {
        auto const staging = skill_approval_staging(store.skills_dir, id);
        auto activated = [&]() -> Result<void> {
            if (auto written = write_skill_tree(staging, proposed); !written)
                return written;
            if (auto written = write_skill_metadata(staging, candidate.origin); !written)
                return written;
            if (auto const code = move_entry_no_replace(staging, folder); code != 0)
                return std::unexpected(skill_file_failure("激活 Skill 失败", code));
            return {};
        }();
        if (!activated) {
            remove_quietly(staging);
            undo_move();
            return std::unexpected(std::move(activated).error());
        }
    }

    if (candidate.operation == SkillCandidateOperation::Delete) {
        SkillTombstone tombstone{candidate.skill_folder, id, candidate.base_revision, unix_millis_now()};
        if (auto written = write_skill_tombstone(store.review_dir, tombstone); !written) {
            undo_move();
            return std::unexpected(std::move(written).error());
        }
    }

    candidate.status = SkillCandidateStatus::Approved;
    candidate.decided_at_ms = unix_millis_now();
    if (auto written = write_skill_candidate(store.review_dir, candidate); !written)
        return std::unexpected(std::move(written).error());
    if (auto recorded = append_skill_audit_event(store.review_dir, candidate, "approve", "user"); !recorded)
        return std::unexpected(std::move(recorded).error());
    if (::unlink(record.c_str()) != 0)
        return std::unexpected(skill_file_failure("完成 Skill 审批事务失败", errno));
    return candidate;
}

Result<SkillCandidate> reject_skill_candidate(ProceduralSkillStore const& store, std::string_view candidate_id)
{
    auto leased = lease_candidate(store, candidate_id);
    if (!leased)
        return std::unexpected(std::move(leased).error());
    auto candidate = std::move(leased->candidate);
    if (candidate.status != SkillCandidateStatus::Pending)
        return std::unexpected(AppError::validation("只有待审批候选可以拒绝。"));
    candidate.status = SkillCandidateStatus::Rejected;
    candidate.decided_at_ms = unix_millis_now();
    if (auto written = write_skill_candidate(store.review_dir, candidate); !written)
        return std::unexpected(std::move(written).error());
    if (auto recorded = append_skill_audit_event(store.review_dir, candidate, "reject", "user"); !recorded)
        return std::unexpected(std::move(recorded).error());
    return candidate;
}

Result<SkillCandidate> revert_skill_candidate(ProceduralSkillStore const& store, std::string_view candidate_id)
{
    auto leased = lease_candidate(store, candidate_id);
    if (!leased)
        return std::unexpected(std::move(leased).error());
    auto candidate = std::move(leased->candidate);
    if (candidate.status != SkillCandidateStatus::Approved)
        return std::unexpected(AppError::validation("只有已批准候选可以撤销。"));

    auto tombstones = load_skill_tombstones(store.review_dir);
    if (!tombstones)
        return std::unexpected(std::move(tombstones).error());
    for (auto const& tombstone : *tombstones) {
        if (tombstone.folder != candidate.skill_folder)
            continue;
        if (tombstone.candidate_id != candidate.id)
            return std::unexpected(AppError::validation("该 Skill 已在备份之后删除，旧候选不得将其复活。"));
        break;
    }

    auto const folder = store.skills_dir / candidate.skill_folder;
    auto current = load_skill_tree(folder);
    if (!current)
        return std::unexpected(std::move(current).error());
    if (!tree_matches(*current, candidate.proposed_revision))
        return std::unexpected(AppError::validation("Skill 批准后已再次变化，拒绝撤销覆盖。"));

    auto const rollback = skill_rollback_point(store.review_dir, candidate.id);
    auto const set_aside = rollback.parent_path() / "reverted-approved-skill";
    if (exists_without_following(folder)) {
        std::error_code error;
        fs::create_directories(set_aside.parent_path(), error);
        if (error)
            return std::unexpected(skill_file_failure("保存撤销前 Skill 失败", error));
        if (auto const code = move_entry_no_replace(folder, set_aside); code != 0)
            return std::unexpected(skill_file_failure("保存撤销前 Skill 失败", code));
    }
    if (exists_without_following(rollback)) {
        if (auto const code = move_entry_no_replace(rollback, folder); code != 0) {
            (void)move_entry_no_replace(set_aside, folder);
            return std::unexpected(skill_file_failure("恢复 Skill 回滚点失败", code));
        }
    }

    candidate.status = SkillCandidateStatus::Reverted;
    candidate.decided_at_ms = unix_millis_now();
    if (auto written = write_skill_candidate(store.review_dir, candidate); !written)
        return std::unexpected(std::move(written).error());
    if (auto recorded = append_skill_audit_event(store.review_dir, candidate, "revert", "user"); !recorded)
        return std::unexpected(std::move(recorded).error());
    if (candidate.operation == SkillCandidateOperation::Delete) {
        auto const tombstone = skill_tombstone_path(store.review_dir, candidate.skill_folder);
        if (exists_without_following(tombstone) && ::unlink(tombstone.c_str()) != 0)
            return std::unexpected(skill_file_failure("清理 Skill tombstone 失败", errno));
    }
    return candidate;
}

} // namespace tarvex::skills
