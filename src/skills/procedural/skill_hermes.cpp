#include "skills/procedural/skill_hermes.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "core/error_retell.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "skills/procedural/skill_active.hpp"
#include "skills/procedural/skill_files.hpp"
#include "skills/procedural/skill_md.hpp"
#include "skills/procedural/skill_paths.hpp"
#include "skills/procedural/skill_proposal.hpp"
#include "skills/procedural/skill_tree.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "tarvex::skills::procedural";
constexpr std::string_view skills_folder_exists = "Hermes 导出目标已包含 skills 目录；拒绝覆盖。";
constexpr std::string_view skills_export_staging = ".skills-export-";

std::string already_imported(std::string_view name)
{
    return "导入 Skill 已存在，拒绝覆盖：" + std::string(name);
}

bool exists_following(fs::path const& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Every folder name the program gives a skill is exported as it is: a skill the user named
// "数据 分析" lives in "数据-分析", which the Hermes-safe rule alone would refuse. Another name
// fails with the text of that rule.
Result<std::string> export_folder_name(fs::path const& folder)
{
    auto name = folder.filename().string();
    if (!is_valid_utf8(name))
        return std::unexpected(AppError::validation("Skill 目录名必须是 UTF-8。"));
    if (is_skill_folder_name_of_ours(name))
        return name;
    if (auto derived = derive_skill_folder_name(name); !derived)
        return std::unexpected(std::move(derived).error());
    return std::unexpected(AppError::validation("Skill 目录名不符合 Hermes 安全格式：" + name));
}

// What a skill folder of the layout holds, one rule for both sides, so an export writes no folder
// its own import refuses: a name a template would take, and the store's structure (a SKILL.md
// with a name and a body; a code fence before the front matter leaves it nameless).
Result<void> check_hermes_skill(SkillFileTree const& tree, std::string const& folder)
{
    TRY(checked_skill_name(tree, folder));
    auto const evidence = validate_skill_structure(tree);
    if (!std::ranges::all_of(evidence, &SkillValidationEvidence::passed))
        return std::unexpected(AppError::validation("Hermes Skill 未通过结构校验：" + folder));
    return {};
}

// The folder a skill folder of the roots is, through every link that leads to it.
using FolderIdentity = std::pair<dev_t, ino_t>;
std::optional<FolderIdentity> folder_identity(fs::path const& folder)
{
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        return std::nullopt;
    return FolderIdentity{info.st_dev, info.st_ino};
}

} // namespace

Result<void> check_hermes_skills_export(fs::path const& target)
{
    if (exists_following(target / "skills"))
        return std::unexpected(AppError::validation(std::string(skills_folder_exists)));
    return {};
}

Result<StagedHermesSkills> stage_hermes_skills(ProceduralSkillStore const& store, fs::path const& target)
{
    if (exists_following(target / "skills"))
        return std::unexpected(AppError::validation(std::string(skills_folder_exists)));
    // What killed exports into this folder left; a running export's folder is locked and stays.
    install::sweep_staging_folders(target, skills_export_staging);
    auto made = install::StagingFolder::make(target, skills_export_staging);
    if (!made)
        return std::unexpected(with_message_prefix("创建 Skills 导出 staging 失败: ", made.error()));
    StagedHermesSkills staged{std::move(*made), 0, {}};
    // A folder the export refuses to write (one the user made by hand under a name Hermes refuses,
    // a tree it cannot read as a run reads it, a file name the target's rules refuse) costs that
    // folder alone, named; the rest is still exported. A write the system failed (a full disk) is
    // no refusal of the folder: it ends the export, as a read the import could not make ends the
    // import.
    auto const note = [&staged](SkippedItem item) {
        log::warn(log_target, "Hermes Skill 导出已跳过", {{"folder", item.name}, {"reason", item.reason}});
        staged.skipped.push_back(std::move(item));
    };
    auto const skip = [&note](fs::path const& folder, AppError const& refusal) {
        note({utf8_lossy(folder.filename().string()), refusal.message()});
    };
    // The store's skill folders as a run reads them: what the scan could not read is named too.
    auto scanned = scan_active_skills(store, SkillTreeReading::AsTheRunReads);
    if (!scanned)
        return std::unexpected(std::move(scanned).error());
    // A folder is written once, however many links lead to it: under its own name where it lies
    // in a root itself, else under the first link's that the export takes; the other links are
    // named with the folder that was written.
    std::ranges::stable_partition(scanned->skills, [](ActiveSkill const& skill) {
        std::error_code unknown; // a folder that cannot be told a link counts as none
        return !fs::is_symlink(skill.folder, unknown);
    });
    std::map<FolderIdentity, std::string> exported;
    for (auto const& skill : scanned->skills) {
        auto name = export_folder_name(skill.folder);
        if (!name) {
            skip(skill.folder, name.error());
            continue;
        }
        auto const identity = folder_identity(skill.folder);
        if (auto const same = identity ? exported.find(*identity) : exported.end(); same != exported.end()) {
            skip(skill.folder, AppError::validation("Skill 目录所指的目录已作为 " + same->second + " 导出。"));
            continue;
        }
        if (auto checked = check_hermes_skill(skill.tree, *name); !checked) {
            skip(skill.folder, checked.error());
            continue;
        }
        auto const written_to = staged.folder.path() / *name;
        if (auto written = write_skill_tree(written_to, skill.tree); !written) {
            if (written.error().kind() == AppErrorKind::Io)
                return std::unexpected(std::move(written).error());
            std::error_code ignored;
            fs::remove_all(written_to, ignored);
            skip(skill.folder, written.error());
            continue;
        }
        if (identity)
            exported.emplace(*identity, *name);
        ++staged.count;
    }
    for (auto& item : scanned->skipped)
        note(std::move(item));
    std::ranges::stable_sort(staged.skipped, {}, &SkippedItem::name);
    return staged;
}

Result<void> StagedHermesSkills::move_in(fs::path const& target)
{
    if (auto const code = folder.move_to(target / "skills"); code != 0) {
        if (code == EEXIST || code == ENOTEMPTY)
            return std::unexpected(AppError::validation(std::string(skills_folder_exists)));
        return std::unexpected(skill_file_failure("激活 Skills 导出目录失败", std::error_code(code, std::generic_category())));
    }
    return {};
}

Result<HermesSkillsExport> export_hermes_skills(ProceduralSkillStore const& store, fs::path const& target)
{
    if (exists_following(target / "skills"))
        return std::unexpected(AppError::validation(std::string(skills_folder_exists)));
    auto made = create_user_folder(target);
    if (!made)
        return std::unexpected(with_message_prefix("创建 Hermes 导出目录失败: ", made.error()));
    auto staged = stage_hermes_skills(store, target);
    if (staged)
        if (auto moved = staged->move_in(target); !moved)
            staged = std::unexpected(std::move(moved).error());
    if (!staged) {
        remove_made_folders(*made);
        return std::unexpected(std::move(staged).error());
    }
    return HermesSkillsExport{staged->count, std::move(staged->skipped)};
}

Result<HermesSkillsImport> import_hermes_skills(ProceduralSkillStore const& store, fs::path const& home)
{
    HermesSkillsImport imported;
    auto const source = home / "skills";
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return imported;

    // A folder the import refuses costs that folder alone; a file it could not read is no
    // refusal but an unknown, and ends the import.
    auto const skip = [&imported](std::string_view name, AppError const& refusal) -> Result<void> {
        if (refusal.kind() == AppErrorKind::Io)
            return std::unexpected(refusal);
        imported.skipped.push_back({utf8_lossy(name), refusal.message()});
        log::warn(log_target, "Hermes Skill 已跳过",
                  {{"folder", imported.skipped.back().name}, {"reason", imported.skipped.back().reason}});
        return {};
    };

    // Listing: only real folders, links found without following them.
    std::vector<fs::path> folders;
    std::error_code error;
    fs::directory_iterator it(source, error);
    if (error)
        return std::unexpected(skill_file_failure("读取 Hermes skills 失败", error));
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        struct stat entry {};
        if (::lstat(it->path().c_str(), &entry) != 0)
            return std::unexpected(skill_file_failure("读取 Hermes Skill 属性失败", std::error_code(errno, std::generic_category())));
        if (!S_ISDIR(entry.st_mode)) {
            TRY(skip(it->path().filename().string(),
                     AppError::validation("Hermes skills 目录只能包含真实 Skill 子目录。")));
            continue;
        }
        folders.push_back(it->path());
    }
    if (error)
        return std::unexpected(skill_file_failure("读取 Hermes Skill 失败", error));
    std::ranges::sort(folders, {}, [](fs::path const& p) { return p.filename().string(); });

    // Checks: nothing is written until every folder was judged.
    auto const judge = [&store](fs::path const& folder, std::string const& name) -> Result<SkillFileTree> {
        if (!is_valid_utf8(name))
            return std::unexpected(AppError::validation("Hermes Skill 目录名必须是 UTF-8。"));
        // The rule the export writes by: every folder name the program gives a skill.
        if (!is_skill_folder_name_of_ours(name))
            return std::unexpected(AppError::validation("Hermes Skill 目录名不安全：" + name));
        if (exists_following(store.skills_dir / name))
            return std::unexpected(AppError::validation(already_imported(name)));
        auto unmanaged = TRY(skill_tree_has_unmanaged_entries(folder));
        if (unmanaged)
            return std::unexpected(AppError::validation("Hermes Skill " + name +
                                   " 含托管范围外文件；只允许 SKILL.md、references/、templates/、scripts/。"));
        auto tree = TRY(load_skill_tree(folder));
        TRY(check_hermes_skill(tree, name));
        return tree;
    };
    std::vector<std::pair<std::string, SkillFileTree>> kept;
    for (auto const& folder : folders) {
        auto name = folder.filename().string();
        auto tree = judge(folder, name);
        if (!tree) {
            TRY(skip(name, tree.error()));
            continue;
        }
        kept.emplace_back(std::move(name), std::move(*tree));
    }

    KnownSkillCandidates known(store.review_dir);
    // A candidate and an event per skill into two folders: each is looked through for leftovers once.
    AtomicWriteRun run;
    for (auto& [name, tree] : kept) {
        ExternalSkill skill;
        skill.idempotency_key = "hermes-import-" + name + "-" + skill_tree_revision(tree);
        skill.folder = name;
        skill.tree = std::move(tree);
        skill.actor = "user_import";
        skill.reason = "Imported from a user-selected Hermes skills directory";
        skill.invalid_failure = "Hermes Skill 未通过结构校验：" + name;
        auto proposed = TRY(propose_external_skill(store, known, skill));
        // The folder appeared in the store since it was checked.
        if (!proposed) {
            TRY(skip(name, AppError::validation(already_imported(name))));
            continue;
        }
        imported.candidates.push_back(std::move(proposed->candidate));
    }
    return imported;
}

} // namespace tarvex::skills
