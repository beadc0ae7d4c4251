#include "skills/procedural/skill_store_tasks.hpp"

#include "core/async.hpp"
#include "core/error_retell.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "skills/procedural/skill_approval.hpp"
#include "skills/procedural/skill_backup_restore.hpp"
#include "skills/procedural/skill_hermes.hpp"
#include "skills/procedural/skill_proposal.hpp"
#include "skills/skill_dirs.hpp"
#include "skills/procedural/skill_store_gate.hpp"

namespace tarvex::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "tarvex::skills::procedural";

// The gate cannot fail but for a cancelled wait; the store's callers answer a failure's message.
std::string gate_failure(AppError const& error) { return "等待 Skill 存储失败: " + format_app_error(error); }

enum class Decision { Approve, Reject, Revert };

SkillTask decide(Runtime& runtime, ProceduralSkillStore store, std::string candidate_id, Decision decision)
{
    auto entered = co_await enter_skill_store_gate(runtime, store.review_dir);
    if (!entered)
        co_return std::unexpected(with_message(entered.error(), gate_failure(entered.error())));
    auto work = [&store, &candidate_id, decision]() -> Result<SkillCandidate> {
        // An approval that a dead process left half done is finished or rolled back first, so
        // that this decision meets the store as a whole (its failure ends the call).
        if (auto recovered = recover_interrupted_skill_approvals(store); !recovered)
            return std::unexpected(std::move(recovered).error());
        switch (decision) {
        case Decision::Approve:
            return approve_skill_candidate(store, candidate_id);
        case Decision::Reject:
            return reject_skill_candidate(store, candidate_id);
        case Decision::Revert:
            break;
        }
        return revert_skill_candidate(store, candidate_id);
    };
    auto decided = co_await run_blocking(runtime, std::move(work));
    co_return decided;
}

} // namespace

SkillTask approve_skill_candidate_task(Runtime& runtime, ProceduralSkillStore store, std::string candidate_id)
{
    return decide(runtime, std::move(store), std::move(candidate_id), Decision::Approve);
}

SkillTask reject_skill_candidate_task(Runtime& runtime, ProceduralSkillStore store, std::string candidate_id)
{
    return decide(runtime, std::move(store), std::move(candidate_id), Decision::Reject);
}

SkillTask revert_skill_candidate_task(Runtime& runtime, ProceduralSkillStore store, std::string candidate_id)
{
    return decide(runtime, std::move(store), std::move(candidate_id), Decision::Revert);
}

asio::awaitable<Result<std::uint64_t>> recover_interrupted_skill_approvals_task(Runtime& runtime,
                                                                                   ProceduralSkillStore store)
{
    auto entered = co_await enter_skill_store_gate(runtime, store.review_dir);
    if (!entered)
        co_return std::unexpected(with_message(entered.error(), gate_failure(entered.error())));
    auto work = [&store] { return recover_interrupted_skill_approvals(store); };
    auto recovered = co_await run_blocking(runtime, std::move(work));
    co_return recovered;
}

asio::awaitable<void> recover_skill_stores_at_startup(Runtime& runtime, SkillStoreConfig config)
{
    std::error_code error;
    std::vector<ProceduralSkillStore> profiles;
    for (fs::directory_iterator accounts(memory_profiles_dir(config), error), end; !error && accounts != end;
         accounts.increment(error)) {
        std::error_code inner;
        for (fs::directory_iterator profile(accounts->path(), inner); !inner && profile != end; profile.increment(inner))
            profiles.push_back(profile_skill_store_in(config, profile->path()));
    }
    // What killed installs, imports, creations, uninstalls and restores left goes before anything
    // else writes there: in the shared roots and in the folders of every profile, one that has no
    // review folder yet (its skills made from templates, removed by uninstalls) included.
    auto sweep = [&config, &profiles] {
        for (auto const& root : config.roots)
            sweep_skill_staging_folders(root);
        for (auto const& profile : profiles) {
            sweep_skill_staging_folders(profile.skills_dir);
            sweep_skill_restore_staging(profile.review_dir);
        }
    };
    co_await run_blocking(runtime, std::move(sweep));
    // Only a profile with a review folder has approvals to recover.
    std::vector<ProceduralSkillStore> stores;
    for (auto& profile : profiles) {
        std::error_code ignored;
        if (fs::is_directory(profile.review_dir, ignored))
            stores.push_back(std::move(profile));
    }
    for (auto& store : stores) {
        auto entered = co_await enter_skill_store_gate(runtime, store.review_dir);
        if (!entered) {
            log::warn(log_target, "Skill 存储恢复失败", {{"error", gate_failure(entered.error())}});
            continue;
        }
        auto work = [&store] { return recover_interrupted_skill_approvals(store, unix_millis_now, LeaseHolders::AllGone); };
        auto recovered = co_await run_blocking(runtime, std::move(work));
        if (!recovered)
            log::warn(log_target, "Skill 存储恢复失败",
                      {{"review_dir", utf8_lossy(store.review_dir.string())}, {"error", recovered.error().message()}});
        else if (*recovered > 0)
            log::info(log_target, "Skill 存储已恢复中断的审批",
                      {{"review_dir", utf8_lossy(store.review_dir.string())}, {"count", *recovered}});
    }
}

SkillTask skill_manage_task(Runtime& runtime, ProceduralSkillStore store, std::string arguments)
{
    auto entered = co_await enter_skill_store_gate(runtime, store.review_dir);
    if (!entered)
        co_return std::unexpected(with_message(entered.error(), gate_failure(entered.error())));
    auto work = [&store, &arguments]() -> Result<SkillCandidate> {
        if (auto recovered = recover_interrupted_skill_approvals(store); !recovered)
            return std::unexpected(std::move(recovered).error());
        auto request = parse_skill_manage_arguments(arguments);
        if (!request)
            return std::unexpected(std::move(request).error());
        return propose_skill_candidate(store, std::move(*request));
    };
    auto proposed = co_await run_blocking(runtime, std::move(work));
    co_return proposed;
}

asio::awaitable<Result<HermesSkillsImport>>
import_hermes_skills_task(Runtime& runtime, ProceduralSkillStore store, std::filesystem::path home)
{
    auto entered = co_await enter_skill_store_gate(runtime, store.review_dir);
    if (!entered)
        co_return std::unexpected(with_message(entered.error(), gate_failure(entered.error())));
    auto work = [&store, &home] { return import_hermes_skills(store, home); };
    auto imported = co_await run_blocking(runtime, std::move(work));
    co_return imported;
}

asio::awaitable<Result<SkillsRestore>> restore_skills_backup_task(Runtime& runtime, ProceduralSkillStore store,
                                                                      SkillBackupBundle bundle)
{
    auto entered = co_await enter_skill_store_gate(runtime, store.review_dir);
    if (!entered)
        co_return std::unexpected(with_message(entered.error(), gate_failure(entered.error())));
    auto work = [&store, &bundle] { return restore_skills_backup(store, std::move(bundle)); };
    auto restored = co_await run_blocking(runtime, std::move(work));
    co_return restored;
}

} // namespace tarvex::skills
