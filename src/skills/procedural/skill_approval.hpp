#pragma once
// A user's decision on a candidate: approval swaps the proposed folder in as a transaction (a
// record, the old folder moved aside as the rollback point, the new one assembled in a staging
// folder and moved into place), rejection ends a pending candidate, revert puts the rollback
// point back. Recovery settles what a process that died inside an approval left behind.
//
// Each operation holds the candidate's lease from its first step to its last. Within the program
// the callers also hold the store's gate (skill_store_gate.hpp): the lease does not keep two
// approvals of different candidates of one folder apart, the gate does.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "skills/procedural/skill_records.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex::skills {

struct SkillApprovalTransaction {
    std::string candidate_id;
    std::int64_t started_at_ms = 0;

    bool operator==(SkillApprovalTransaction const&) const = default;
};

// Two members, two-space indent, no line break after the brace.
[[nodiscard]] std::string skill_approval_transaction_text(SkillApprovalTransaction const& transaction);
// By the store's record rules; the failure is the reader's own text, which the recovery quotes whole
// in "解析 Skill 审批事务失败: ".
[[nodiscard]] TextResult<SkillApprovalTransaction>
parse_skill_approval_transaction(std::string_view bytes);

[[nodiscard]] std::filesystem::path skill_transaction_path(std::filesystem::path const& review_dir,
                                                           std::string_view candidate_id);
// review_dir/rollbacks/<id>/skill
[[nodiscard]] std::filesystem::path skill_rollback_point(std::filesystem::path const& review_dir,
                                                         std::string_view candidate_id);
// skills_dir/.skill-approval-<id>
[[nodiscard]] std::filesystem::path skill_approval_staging(std::filesystem::path const& skills_dir,
                                                           std::string_view candidate_id);

// The candidate after approval; an approved one comes back unchanged.
[[nodiscard]] Result<SkillCandidate> approve_skill_candidate(ProceduralSkillStore const& store,
                                                             std::string_view candidate_id);
[[nodiscard]] Result<SkillCandidate> reject_skill_candidate(ProceduralSkillStore const& store,
                                                            std::string_view candidate_id);
[[nodiscard]] Result<SkillCandidate> revert_skill_candidate(ProceduralSkillStore const& store,
                                                            std::string_view candidate_id);

// Who may still hold a lease of the store while recovery runs.
enum class LeaseHolders : std::uint8_t {
    MayBeAlive, // only a lease older than skill_lease_ttl_ms is abandoned
    AllGone,    // start-up: one program runs per data directory and none of its tasks took one yet
};

// Removes abandoned temporary files and leases, completes or undoes every left-over approval by
// the content of its skill folder and back-fills missing audit events. The count of leftovers
// handled.
[[nodiscard]] Result<std::uint64_t>
recover_interrupted_skill_approvals(ProceduralSkillStore const& store, SkillClock clock = unix_millis_now,
                                    LeaseHolders holders = LeaseHolders::MayBeAlive);

} // namespace tarvex::skills
