#pragma once
// An agent's change request turned into a pending candidate: the request record of the agent's
// skill_manage tool, the proposal itself, the SKILL.md of a new skill and the digest text that
// names proposal leases. A proposal touches no skill folder; only approval does.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "skills/procedural/skill_records.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex::skills {

struct SkillManageRequest {
    SkillCandidateOperation operation = SkillCandidateOperation::Create;
    std::string skill;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> path;
    std::optional<std::string> content;
    std::optional<std::string> old_text;
    std::optional<std::string> new_text;
    std::string idempotency_key;
    std::optional<std::string> expected_revision;
    std::optional<std::string> session_id;
    std::optional<std::string> message_id;
    std::string reason;

    bool operator==(SkillManageRequest const&) const = default;
};

// The object form (keys in any order, unknown keys skipped, a repeat refused) or the array of
// the thirteen fields in declared order. Nothing is trimmed or checked beyond JSON types here. The
// failure is a text: the tool's answer quotes it whole after "skill_manage 参数无效: ".
[[nodiscard]] TextResult<SkillManageRequest>
read_skill_manage_request(nlohmann::json const& value, nlohmann::json::json_pointer const& where,
                          JsonDocument const& document);
// The tool's arguments text; a failure is the tool's answer: "skill_manage 参数无效: " + reason.
[[nodiscard]] Result<SkillManageRequest> parse_skill_manage_arguments(std::string_view arguments);

// The SHA-256 of the text's UTF-8 bytes as 64 lower-case hex digits.
[[nodiscard]] std::string sha256_hex(std::string_view text);

// The lease id under which one idempotency key is proposed or imported.
[[nodiscard]] std::string skill_idempotency_lease_id(std::string_view idempotency_key);

// A content that already starts (after white space) with front matter is kept whole; otherwise
// the front matter of name and description, then the trimmed body (or the default one).
[[nodiscard]] std::string build_skill_md_template(std::string_view name, std::string_view description,
                                                  std::optional<std::string_view> content);

// The candidate of the request's idempotency key: an earlier one unchanged, or a new pending one.
[[nodiscard]] Result<SkillCandidate> propose_skill_candidate(ProceduralSkillStore const& store,
                                                             SkillManageRequest request);

// The store's candidates as one run of proposals sees them: read from the review folder at the
// first look-up, then kept up to date with every candidate the run writes, so that an import or
// restore of n skills reads the stored candidates once, not n times. It stands for the folder
// only while nothing else writes candidates there: the run holds the store's gate.
class KnownSkillCandidates {
public:
    explicit KnownSkillCandidates(std::filesystem::path review_dir) : review_dir_(std::move(review_dir)) {}

    // The first candidate of the key in the order load_skill_candidates gives, whatever its
    // status; what a look-up gives stays valid until the next add.
    [[nodiscard]] Result<SkillCandidate const*> with_key(std::string_view idempotency_key);
    // The first pending candidate of the folder.
    [[nodiscard]] Result<SkillCandidate const*> pending_of(std::string_view folder);
    // A candidate the run has just written.
    void add(SkillCandidate candidate);

private:
    [[nodiscard]] Result<void> load();

    std::filesystem::path review_dir_;
    bool loaded_ = false;
    // Indexes into candidates_, which only grows.
    std::vector<SkillCandidate> candidates_;
    std::map<std::string, std::size_t, std::less<>> by_key_;
    std::map<std::string, std::size_t, std::less<>> pending_by_folder_;
};

// A skill brought in from outside the store (a Hermes folder, a restored backup) proposed as a
// pending `create` of its whole tree, origin external_installed, under the key's lease. What an
// earlier run left is found again: a candidate of the same key (its "proposal" event is written
// when missing) or a pending candidate of the folder.
struct ExternalSkill {
    std::string folder;
    SkillFileTree tree;
    std::string idempotency_key;
    std::string actor;
    std::string reason;
    // Refusal when the tree fails a structure check.
    std::string invalid_failure;
};
struct ExternalSkillProposal {
    SkillCandidate candidate;
    bool made = false; // a new candidate file was written
};
// None when the folder exists and the skill is skipped. `known` is the run's view of the stored
// candidates, shared by every skill of one import or restore.
[[nodiscard]] Result<std::optional<ExternalSkillProposal>>
propose_external_skill(ProceduralSkillStore const& store, KnownSkillCandidates& known, ExternalSkill const& skill);

} // namespace tarvex::skills
