#include "skills/procedural/skill_backup_restore.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <sys/stat.h>

#include "core/error_retell.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/staged_folder.hpp"
#include "core/text.hpp"
#include "skills/procedural/skill_approval.hpp"
#include "skills/procedural/skill_files.hpp"
#include "skills/procedural/skill_md.hpp"
#include "skills/procedural/skill_paths.hpp"
#include "skills/procedural/skill_proposal.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex::skills {

namespace fs = std::filesystem;
using nlohmann::json;
using Pointer = json::json_pointer;

namespace {

constexpr std::string_view log_target = "tarvex::skills::procedural";

bool exists_following(fs::path const& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The readers of an active skill's backup give texts that the restore quotes whole after
// "解析 Skills 备份失败: ".
TextResult<SkillOrigin> read_origin(json const& value)
{
    if (!value.is_string())
        return std::unexpected(invalid_type_text(value, "a string"));
    if (auto origin = parse_skill_origin(value.get_ref<std::string const&>()))
        return *origin;
    return std::unexpected("unknown variant `" + value.get<std::string>() + "`");
}

TextResult<SkillTreeBackup> read_tree_backup(json const& value, JsonDocument const& document)
{
    JsonStructReader reader(value, Pointer(), document, 3, {.map = {.record = "SkillTreeBackup"}});
    SkillTreeBackup backup;
    backup.folder = reader.required<std::string>("folder", exact_member<std::string>);
    backup.origin = reader.required<SkillOrigin>(
        "origin", [](json const& v, Pointer const&, JsonDocument const&) { return read_origin(v); });
    backup.files = reader.required<SkillFileTree>(
        "files", [](json const& v, Pointer const&, JsonDocument const&) { return read_skill_file_tree(v); });
    return reader.finish(std::move(backup));
}

// What a restore leaves out: each refused record alone, named and logged, so one damaged or
// tampered entry never costs the others.
class Refusals {
public:
    void add(std::string name, std::string reason)
    {
        log::warn(log_target, "Skills 备份条目无效，已跳过", {{"item", name}, {"error", reason}});
        skipped_.push_back({std::move(name), std::move(reason)});
    }
    [[nodiscard]] std::vector<SkippedItem> take() { return std::move(skipped_); }

private:
    std::vector<SkippedItem> skipped_;
};

// A record of the bundle is named by its list and place: what names it inside may be what was
// refused.
std::string record_name(std::string_view list, std::size_t at)
{
    return std::string(list) + "/" + std::to_string(at);
}

// The records of one list that decode and pass `check` (which gives the refusal's text, or
// nothing); the others go to `refusals`.
template <class T, class Read, class Check>
std::vector<T> usable_records(nlohmann::ordered_json const& list, std::string_view name, Read read, Check check,
                              Refusals& refusals)
{
    std::vector<T> records;
    JsonDocument const document;
    for (std::size_t at = 0; at < list.size(); ++at) {
        auto record = read(json(list[at]), Pointer(), document);
        if (!record) {
            refusals.add(record_name(name, at), "解析 Skills 备份失败: " + record.error());
            continue;
        }
        if (auto refused = check(*record)) {
            refusals.add(record_name(name, at), std::move(*refused));
            continue;
        }
        records.push_back(std::move(*record));
    }
    return records;
}

// What the program creates, its backup restores: every folder name the program can give a skill
// passes.
std::vector<SkillTreeBackup> usable_active_skills(nlohmann::ordered_json const& list, Refusals& refusals)
{
    std::vector<SkillTreeBackup> skills;
    JsonDocument const document;
    for (std::size_t at = 0; at < list.size(); ++at) {
        auto skill = read_tree_backup(json(list[at]), document);
        if (!skill) {
            refusals.add(record_name("activeSkills", at), "解析 Skills 备份失败: " + skill.error());
            continue;
        }
        auto const evidence = validate_skill_structure(skill->files);
        if (!is_skill_folder_name_of_ours(skill->folder) || !std::ranges::all_of(evidence, &SkillValidationEvidence::passed) ||
            !checked_skill_name(skill->files, skill->folder)) {
            refusals.add(utf8_lossy(skill->folder), "Skills 备份条目无效：" + utf8_lossy(skill->folder));
            continue;
        }
        skills.push_back(std::move(*skill));
    }
    return skills;
}

bool safe_event_name(std::string_view event)
{
    return !event.empty() && std::ranges::all_of(event, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

struct DecodedBundle {
    std::vector<SkillTreeBackup> active_skills;
    std::vector<SkillCandidate> candidates;
    std::vector<SkillAuditEvent> audit_events;
    std::vector<SkillTombstone> tombstones;
    std::vector<SkippedItem> skipped;
};

using Refusal = std::optional<std::string>;

Refusal candidate_refusal(SkillCandidate const& candidate)
{
    std::string const unsafe = "Skills 备份候选包含不安全路径或 ID。";
    if (!parse_uuid_text(candidate.id) || !is_skill_folder_name_of_ours(candidate.skill_folder))
        return unsafe;
    for (auto const& change : candidate.changes)
        if (!validate_skill_relative_path(change.path))
            return unsafe;
    for (auto const& [path, text] : candidate.rollback_files)
        if (!validate_skill_relative_path(path))
            return unsafe;
    if (auto named = normalize_skill_name(candidate.skill_name); !named)
        return named.error().message();
    return std::nullopt;
}

Refusal audit_event_refusal(SkillAuditEvent const& event)
{
    if (!parse_uuid_text(event.candidate_id) || !safe_event_name(event.event))
        return "Skills 备份审计事件包含不安全 ID。";
    return std::nullopt;
}

Refusal tombstone_refusal(SkillTombstone const& tombstone)
{
    if (!is_skill_folder_name_of_ours(tombstone.folder) || !parse_uuid_text(tombstone.candidate_id))
        return "Skills 备份 tombstone 路径无效。";
    return std::nullopt;
}

// Every check of the bundle, before anything is written: another format refuses the bundle, a
// record that fails its own checks is left out alone.
Result<DecodedBundle> checked_bundle(SkillBackupBundle const& bundle)
{
    if (bundle.format_version != skill_backup_format_version)
        return std::unexpected(AppError::invalid_input("不支持的 Skills 备份版本。"));
    Refusals refusals;
    DecodedBundle decoded;
    decoded.candidates = usable_records<SkillCandidate>(bundle.candidates, "candidates", &read_skill_candidate_record,
                                                        &candidate_refusal, refusals);
    decoded.audit_events = usable_records<SkillAuditEvent>(bundle.audit_events, "auditEvents",
                                                           &read_skill_audit_event_record, &audit_event_refusal, refusals);
    decoded.tombstones = usable_records<SkillTombstone>(bundle.tombstones, "tombstones", &read_skill_tombstone_record,
                                                        &tombstone_refusal, refusals);
    decoded.active_skills = usable_active_skills(bundle.active_skills, refusals);
    decoded.skipped = refusals.take();
    return decoded;
}

constexpr std::string_view restore_staging_prefix = ".skill-restore-";

// The rollback point enters by one rename of a complete staging folder; a failed one is removed,
// so a later restore never skips a half-written point as present.
Result<void> restore_rollback_point(ProceduralSkillStore const& store, SkillCandidate const& candidate)
{
    auto const point = skill_rollback_point(store.review_dir, candidate.id);
    auto const folder = point.parent_path();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return std::unexpected(skill_file_failure("创建 Skill staging 目录失败", error));
    // What killed restores left goes; a running restore's folder is locked and stays.
    install::sweep_staging_folders(folder, restore_staging_prefix);
    auto staged = install::StagingFolder::make(folder, restore_staging_prefix);
    if (!staged)
        return std::unexpected(with_message_prefix("创建 Skill staging 目录失败: ", staged.error()));
    auto const& staging = staged->path();
    if (auto tree = write_skill_tree(staging, candidate.rollback_files); !tree)
        return tree;
    if (auto metadata = write_skill_metadata(staging, candidate.origin); !metadata)
        return metadata;
    // A failure before this rename leaves the staging folder, which goes with `staged`.
    if (auto const code = staged->move_to(point); code != 0)
        return std::unexpected(skill_file_failure("恢复 Skill 回滚点失败", code));
    return {};
}

} // namespace

void sweep_skill_restore_staging(fs::path const& review_dir)
{
    std::error_code error;
    for (fs::directory_iterator it(review_dir / "rollbacks", error), end; !error && it != end; it.increment(error)) {
        std::error_code kind_error;
        if (it->is_directory(kind_error) && !it->is_symlink(kind_error))
            install::sweep_staging_folders(it->path(), restore_staging_prefix);
    }
}

Result<SkillsRestore> restore_skills_backup(ProceduralSkillStore const& store, SkillBackupBundle bundle)
{
    auto checked = checked_bundle(bundle);
    if (!checked)
        return std::unexpected(std::move(checked).error());
    auto& decoded = *checked;
    // Thousands of records go into a few folders: each is looked through for leftovers once.
    AtomicWriteRun run;

    auto stored = load_skill_tombstones(store.review_dir);
    if (!stored)
        return std::unexpected(std::move(stored).error());
    std::map<std::string, SkillTombstone> tombstones;
    for (auto& tombstone : *stored)
        tombstones.insert_or_assign(tombstone.folder, std::move(tombstone));
    for (auto& tombstone : decoded.tombstones)
        tombstones.try_emplace(tombstone.folder, std::move(tombstone));
    for (auto const& [folder, tombstone] : tombstones)
        if (auto written = write_skill_tombstone(store.review_dir, tombstone); !written)
            return std::unexpected(std::move(written).error());

    std::uint64_t count = 0;
    KnownSkillCandidates known(store.review_dir);
    for (auto& skill : decoded.active_skills) {
        if (tombstones.contains(skill.folder) || exists_following(store.skills_dir / skill.folder))
            continue;
        ExternalSkill external;
        external.idempotency_key =
            "backup-restore-" + sha256_hex(skill.folder + "\n" + skill_tree_revision(skill.files));
        external.folder = skill.folder;
        external.tree = std::move(skill.files);
        external.actor = "backup_restore";
        external.reason = "Restored from a memory backup";
        external.invalid_failure = "Skills 备份条目无效：" + skill.folder;
        auto proposed = propose_external_skill(store, known, external);
        if (!proposed)
            return std::unexpected(std::move(proposed).error());
        if (*proposed && (*proposed)->made)
            ++count;
    }

    for (auto const& candidate : decoded.candidates) {
        if (auto const found = tombstones.find(candidate.skill_folder);
            found != tombstones.end() && found->second.candidate_id != candidate.id)
            continue;
        if (!exists_following(skill_candidate_path(store.review_dir, candidate.id))) {
            if (auto written = write_skill_candidate(store.review_dir, candidate); !written)
                return std::unexpected(std::move(written).error());
            ++count;
        }
        if (candidate.status == SkillCandidateStatus::Approved && !candidate.rollback_files.empty() &&
            !exists_following(skill_rollback_point(store.review_dir, candidate.id)))
            if (auto written = restore_rollback_point(store, candidate); !written)
                return std::unexpected(std::move(written).error());
    }

    for (auto const& event : decoded.audit_events) {
        auto const path = skill_audit_event_path(store.review_dir, event.candidate_id, event.event);
        if (exists_following(path))
            continue;
        if (auto written = atomic_replace_skill_file(store.review_dir, path, encode_skill_audit_event(event)); !written)
            return std::unexpected(std::move(written).error());
    }
    return SkillsRestore{count, std::move(decoded.skipped)};
}

} // namespace tarvex::skills
