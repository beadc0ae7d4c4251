#pragma once
// The store's writing operations as tasks of the runtime: each waits for the store's gate, runs
// its file work on the blocking pool and frees the gate when it ends. Commands and tools call
// these, never the blocking operations on the runtime's threads. Approve, reject and revert run
// the recovery first under the same hold. Include in .cpp files only.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "skills/procedural/skill_backup_bundle.hpp"
#include "skills/procedural/skill_backup_restore.hpp"
#include "skills/procedural/skill_hermes.hpp"
#include "skills/procedural/skill_records.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::skills {

using SkillTask = boost::asio::awaitable<Result<SkillCandidate>>;

[[nodiscard]] SkillTask approve_skill_candidate_task(Runtime& runtime, ProceduralSkillStore store,
                                                     std::string candidate_id);
[[nodiscard]] SkillTask reject_skill_candidate_task(Runtime& runtime, ProceduralSkillStore store,
                                                    std::string candidate_id);
[[nodiscard]] SkillTask revert_skill_candidate_task(Runtime& runtime, ProceduralSkillStore store,
                                                    std::string candidate_id);
[[nodiscard]] boost::asio::awaitable<Result<std::uint64_t>>
recover_interrupted_skill_approvals_task(Runtime& runtime, ProceduralSkillStore store);
// Start-up: first the staged folders killed writes left in the shared roots and in the folders
// of every profile found under <data>/memory-profiles go (a running write's stay); then the
// recovery of the store of every profile with a review folder, each under its gate, every lease
// taken as left by a dead process. Failures are logged per store.
[[nodiscard]] boost::asio::awaitable<void> recover_skill_stores_at_startup(Runtime& runtime, SkillStoreConfig config);
// The agent's skill_manage call under one hold of the gate: recovery first (its failure ends the
// call), then the arguments are read ("skill_manage 参数无效: ..."), then the proposal.
[[nodiscard]] SkillTask skill_manage_task(Runtime& runtime, ProceduralSkillStore store, std::string arguments);
[[nodiscard]] boost::asio::awaitable<Result<HermesSkillsImport>>
import_hermes_skills_task(Runtime& runtime, ProceduralSkillStore store, std::filesystem::path home);
[[nodiscard]] boost::asio::awaitable<Result<SkillsRestore>>
restore_skills_backup_task(Runtime& runtime, ProceduralSkillStore store, SkillBackupBundle bundle);

} // namespace tarvex::skills
