#include "skills/procedural/skill_approval.hpp"

// Recovery of what a dead process left in a store, in four steps: temporary and backup files an
// older release's replace left, abandoned leases, left-over approvals, then the audit back-fill. A
// left-over approval is completed when the skill folder already holds the proposed content (or,
// for a deletion, the old folder already sits at its rollback point) and undone otherwise.
// Recovery treats every record it finds as left by a dead process: within the program the
// store's gate keeps it from running beside an approval.

#include <cerrno>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "core/file_io.hpp"
#include "core/text.hpp"
#include "skills/procedural/skill_files.hpp"
#include "skills/procedural/skill_leases.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex::skills {

namespace fs = std::filesystem;

namespace {

inline constexpr std::int64_t abandoned_temporary_ms = 300'000;
inline constexpr std::string_view temporary_prefix = ".tmp-";
inline constexpr std::string_view backup_suffix = ".replace-backup";


bool exists_without_following(fs::path const& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool exists_following(fs::path const& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Removes a folder with everything in it; no error when it is not there.
std::error_code remove_folder(fs::path const& folder)
{
    std::error_code error;
    if (exists_without_following(folder))
        fs::remove_all(folder, error);
    return error;
}

// The entries of a folder; `list_failure` when it cannot be opened, `entry_failure` per entry.
Result<std::vector<fs::directory_entry>> list_folder(fs::path const& folder, std::string_view list_failure,
                                                          std::string_view entry_failure)
{
    std::vector<fs::directory_entry> entries;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error)
        return std::unexpected(skill_file_failure(list_failure, error));
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        entries.push_back(*it);
    }
    if (error)
        return std::unexpected(skill_file_failure(entry_failure, error));
    return entries;
}

// The files are now replaced by core's write, whose hidden siblings the next write of the same file
// removes; the ".tmp-<uuid>" temporaries and ".replace-backup" files of an older release's replace
// are still found in stores it wrote, and only this sweep removes them.
Result<std::uint64_t> settle_replace_leftovers(fs::path const& review_dir, std::int64_t now)
{
    std::uint64_t count = 0;
    std::vector<fs::path> pending{review_dir};
    while (!pending.empty()) {
        auto const folder = std::move(pending.back());
        pending.pop_back();
        auto entries = list_folder(folder, "读取恢复目录失败", "读取恢复条目失败");
        if (!entries)
            return std::unexpected(std::move(entries).error());
        for (auto const& entry : *entries) {
            struct stat info {};
            if (::lstat(entry.path().c_str(), &info) != 0)
                continue;
            if (S_ISDIR(info.st_mode)) {
                pending.push_back(entry.path());
                continue;
            }
            auto const name = entry.path().filename().string();
            if (name.size() < 5 || !is_valid_utf8(name))
                continue;
            if (name.starts_with(temporary_prefix)) {
                auto const modified_ms = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 +
                                         static_cast<std::int64_t>(info.st_mtim.tv_nsec / 1'000'000);
                if (now - modified_ms <= abandoned_temporary_ms)
                    continue;
                if (::unlink(entry.path().c_str()) != 0)
                    return std::unexpected(skill_file_failure("清理中断临时文件失败", errno));
                ++count;
                continue;
            }
            if (name.size() < 16 || !name.starts_with('.') || !name.ends_with(backup_suffix))
                continue;
            auto const target = folder / name.substr(1, name.size() - 1 - backup_suffix.size());
            if (!exists_following(target)) {
                if (::rename(entry.path().c_str(), target.c_str()) != 0)
                    return std::unexpected(skill_file_failure("恢复替换备份失败", errno));
            } else if (::unlink(entry.path().c_str()) != 0) {
                return std::unexpected(skill_file_failure("清理替换备份失败", errno));
            }
            ++count;
        }
    }
    return count;
}

Result<std::uint64_t> remove_abandoned_leases(fs::path const& review_dir, std::int64_t now, LeaseHolders holders)
{
    std::uint64_t count = 0;
    std::error_code error;
    fs::directory_iterator it(review_dir / "leases", error);
    if (error)
        return count;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        if (it->path().extension() != ".lease")
            continue;
        // A lease that a killed process took a moment ago would otherwise block its candidate
        // for the whole time-to-live after a restart.
        if (holders == LeaseHolders::MayBeAlive && !skill_lease_abandoned(it->path(), now))
            continue;
        if (::unlink(it->path().c_str()) != 0)
            return std::unexpected(skill_file_failure("回收过期 lease 失败", errno));
        ++count;
    }
    if (error)
        return std::unexpected(skill_file_failure("读取 Skill lease 失败", error));
    return count;
}

Result<void> settle_transaction(ProceduralSkillStore const& store, fs::path const& record, SkillClock clock)
{
    auto bytes = read_file_bytes(record);
    if (!bytes)
        return std::unexpected(skill_file_failure("读取 Skill 审批事务失败", bytes.error()));
    auto transaction = parse_skill_approval_transaction(*bytes);
    if (!transaction)
        return std::unexpected(AppError::serialization("解析 Skill 审批事务失败: " + transaction.error()));
    auto loaded = load_skill_candidate(store.review_dir, transaction->candidate_id);
    if (!loaded)
        return std::unexpected(std::move(loaded).error());
    auto candidate = std::move(*loaded);
    auto const folder = store.skills_dir / candidate.skill_folder;
    auto const rollback = skill_rollback_point(store.review_dir, candidate.id);
    auto const staging = skill_approval_staging(store.skills_dir, candidate.id);

    if (candidate.status != SkillCandidateStatus::Pending) {
        if (auto filled = backfill_skill_audit_events(store.review_dir, candidate, clock); !filled)
            return filled;
    } else {
        auto tree = load_skill_tree(folder);
        if (!tree)
            return std::unexpected(std::move(tree).error());
        bool const in_place = !tree->empty() && candidate.proposed_revision &&
                              skill_tree_revision(*tree) == *candidate.proposed_revision;
        bool const deleted = candidate.operation == SkillCandidateOperation::Delete && !candidate.proposed_revision &&
                             tree->empty() && !exists_without_following(folder) &&
                             exists_without_following(rollback);
        if (deleted) {
            SkillTombstone tombstone{candidate.skill_folder, candidate.id, candidate.base_revision, clock()};
            if (auto written = write_skill_tombstone(store.review_dir, tombstone); !written)
                return written;
        }
        if (in_place || deleted) {
            candidate.status = SkillCandidateStatus::Approved;
            candidate.decided_at_ms = clock();
            if (auto written = write_skill_candidate(store.review_dir, candidate); !written)
                return written;
            if (auto recorded = append_skill_audit_event(store.review_dir, candidate, "approve", "recovery", clock);
                !recorded)
                return recorded;
        } else {
            if (auto removed = remove_folder(staging); removed)
                return std::unexpected(skill_file_failure("清理中断 Skill staging 失败", removed));
            if (!exists_without_following(folder) && exists_without_following(rollback))
                if (auto const code = move_entry_no_replace(rollback, folder); code != 0)
                    return std::unexpected(skill_file_failure("恢复中断 Skill 审批失败", code));
            if (auto recorded = append_skill_audit_event(store.review_dir, candidate, "approval_recovered_aborted",
                                                         "recovery", clock);
                !recorded)
                return recorded;
        }
    }

    if (auto removed = remove_folder(staging); removed)
        return std::unexpected(skill_file_failure("清理 Skill staging 失败", removed));
    if (::unlink(record.c_str()) != 0)
        return std::unexpected(skill_file_failure("清理 Skill 审批事务失败", errno));
    return {};
}

} // namespace

Result<std::uint64_t> recover_interrupted_skill_approvals(ProceduralSkillStore const& store, SkillClock clock,
                                                               LeaseHolders holders)
{
    std::uint64_t count = 0;
    if (exists_following(store.review_dir)) {
        auto settled = settle_replace_leftovers(store.review_dir, clock());
        if (!settled)
            return settled;
        count += *settled;
    }

    auto leases = remove_abandoned_leases(store.review_dir, clock(), holders);
    if (!leases)
        return leases;
    count += *leases;

    std::error_code error;
    fs::directory_iterator it(store.review_dir / "transactions", error);
    if (!error) {
        std::vector<fs::path> records;
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error)
                return std::unexpected(skill_file_failure("读取 Skill 审批事务失败", error));
            if (it->path().extension() == ".json")
                records.push_back(it->path());
        }
        if (error)
            return std::unexpected(skill_file_failure("读取 Skill 审批事务失败", error));
        for (auto const& record : records) {
            if (auto settled = settle_transaction(store, record, clock); !settled)
                return std::unexpected(std::move(settled).error());
            ++count;
        }
    }

    // An old store may lack an event of every candidate: the audit folder is looked through once.
    // A decision runs this step each time, so it reads of each candidate only what tells whether
    // an event is missing, not its files.
    AtomicWriteRun run;
    if (auto filled = backfill_store_audit_events(store.review_dir, clock); !filled)
        return std::unexpected(std::move(filled).error());
    return count;
}

} // namespace tarvex::skills
