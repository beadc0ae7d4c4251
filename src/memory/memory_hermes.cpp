#include "memory/memory_hermes.hpp"

#include <cerrno>
#include <optional>
#include <system_error>

#include "core/async.hpp"
#include "core/file_io.hpp"
#include "core/scope_guard.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "memory/memory_backup.hpp"
#include "skills/procedural/skill_hermes.hpp"
#include "skills/procedural/skill_store_tasks.hpp"

namespace tarvex::memory {

nlohmann::ordered_json hermes_export_result_json(HermesExportResult const& result)
{
    nlohmann::ordered_json out;
    out["formatVersion"] = result.format_version;
    out["profileId"] = result.profile_id;
    out["userMd"] = result.user_md;
    out["memoryMd"] = result.memory_md;
    out["skillsCount"] = result.skills_count;
    out["exportedAt"] = result.exported_at;
    if (!result.skipped_skills.empty())
        out["skippedSkills"] = skipped_items_json(result.skipped_skills);
    return out;
}

nlohmann::ordered_json hermes_import_result_json(HermesImportResult const& result)
{
    auto entries = memory_entries_json(result.entries);
    if (result.skipped_skills.empty())
        return entries;
    nlohmann::ordered_json out;
    out["entries"] = std::move(entries);
    out["skippedSkills"] = skipped_items_json(result.skipped_skills);
    return out;
}

std::string hermes_memory_text(std::vector<MemoryEntry> const& entries, MemoryKind kind)
{
    std::string text;
    for (auto const& entry : entries) {
        if (entry.kind != kind)
            continue;
        if (!text.empty())
            text += '\n';
        text += "- ";
        text += entry.content;
    }
    return text;
}

std::vector<HermesMemoryLine> hermes_memory_lines(std::string_view text)
{
    std::vector<HermesMemoryLine> lines;
    for (std::size_t number = 1; !text.empty(); ++number) {
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        line = trim_unicode_whitespace(line);
        if (line.starts_with("- "))
            line = trim_unicode_whitespace(line.substr(2));
        if (!line.empty())
            lines.push_back({number, std::string(line)});
    }
    return lines;
}

boost::asio::awaitable<Result<HermesExportResult>> export_hermes_memory(MemoryCore const& core, std::string account_id,
                                                                       std::string profile_id,
                                                                       std::filesystem::path path)
{
    auto const account = account_id_or_local(account_id);
    auto const profile = profile_id_or_default(profile_id);
    auto& runtime = core.storage().runtime();
    // An empty path names no folder: the program's working folder is nobody's export target.
    if (path.empty())
        co_return std::unexpected(AppError::io_from_errno(ENOENT));
    auto opened = co_await open_profile_skill_store(core, account, profile);
    auto const store = CO_TRY(std::move(opened));
    // The skills export's refusals come before the memory files: a refused export changes nothing.
    if (store) {
        auto check = [&path] { return skills::check_hermes_skills_export(path); };
        auto checked = co_await run_blocking(runtime, std::move(check));
        if (!checked)
            co_return std::unexpected(skill_store_failure(std::move(checked).error()));
    }
    MemoryEntryFilter filter;
    filter.account_id = account;
    filter.profile_id = profile;
    filter.status = MemoryStatus::Active;
    // Every active entry: an export that leaves some out would lose them at its import.
    filter.rows = ListedRows::Every;
    auto listed = co_await list_memory_entries(core, std::move(filter));
    auto entries = CO_TRY(std::move(listed));
    json exported{{"count", entries.size()}, {"profileId", profile}};
    auto audited = co_await memory_write_audit_log(core, "memory.v2.exported", std::move(exported));
    CO_TRY(std::move(audited));

    HermesExportResult result;
    result.profile_id = profile;
    result.user_md = hermes_memory_text(entries, MemoryKind::User);
    result.memory_md = hermes_memory_text(entries, MemoryKind::Memory);
    result.exported_at = sqlite_datetime_utc_now();

    // The skills are staged beside their place first; the two files and the skills folder go in
    // together in the last step, so an export that fails before it (a full disk, a refused link,
    // another export's skills folder) leaves the folder as it was, its new folders gone again.
    // They hold the user's memories: a new file is the user's alone.
    std::optional<Result<void>> skills_failure;
    std::vector<SkippedItem> skipped;
    auto const& user_md = result.user_md;
    auto const& memory_md = result.memory_md;
    auto write = [&]() -> Result<std::uint64_t> {
        auto made = create_user_folder(path);
        if (!made)
            return std::unexpected(std::move(made).error());
        ScopeGuard take_back([&] { remove_made_folders(*made); });
        // A file that may not be replaced (a link refused) refuses the export before anything is staged.
        for (auto const* name : {"USER.md", "MEMORY.md"})
            if (auto file = file_to_replace(path / name); !file)
                return std::unexpected(std::move(file).error());
        std::optional<skills::StagedHermesSkills> staged;
        // Without a skill store no skills folder is written and the count stays 0.
        if (store) {
            auto stage = skills::stage_hermes_skills(*store, path);
            if (!stage) {
                skills_failure = std::unexpected(std::move(stage).error());
                return std::uint64_t{0};
            }
            staged.emplace(std::move(*stage));
            skipped = std::move(staged->skipped);
        }
        auto put_skills_in = [&]() -> Result<void> {
            if (!staged)
                return {};
            if (auto moved = staged->move_in(path); !moved) {
                skills_failure = moved;
                return moved;
            }
            return {};
        };
        FileToWrite const files[] = {{path / "USER.md", user_md, private_file_mode},
                                     {path / "MEMORY.md", memory_md, private_file_mode}};
        auto written = write_files_atomically(files, put_skills_in);
        if (!written) {
            // A file that could not take its place after the skills did: they go out again.
            if (staged && !skills_failure && written.error().stage == AtomicWriteStage::Commit) {
                std::error_code ignored;
                std::filesystem::remove_all(path / "skills", ignored);
            }
            return std::unexpected(std::move(written).error().error);
        }
        take_back.release();
        return staged ? staged->count : 0;
    };
    auto written = co_await run_blocking(runtime, std::move(write));
    if (skills_failure)
        co_return std::unexpected(skill_store_failure(std::move(*skills_failure).error()));
    result.skills_count = CO_TRY(std::move(written));

    // The skills left out are named beside the count, in the audit row and in the answer.
    json files{{"profileId", profile}, {"skillsCount", result.skills_count}};
    if (!skipped.empty())
        files["skipped"] = skipped_items_json(skipped);
    auto recorded = co_await memory_write_audit_log(core, "memory.v2.hermes_files_exported", std::move(files));
    CO_TRY(std::move(recorded));
    result.skipped_skills = std::move(skipped);
    co_return result;
}

boost::asio::awaitable<Result<HermesImportResult>> import_hermes_memory(MemoryCore const& core, std::string account_id,
                                                                       std::string profile_id, std::filesystem::path path)
{
    auto user_read = co_await read_text_file_without_bom(core, path / "USER.md");
    auto user_text = CO_TRY(std::move(user_read));
    auto memory_read = co_await read_text_file_without_bom(core, path / "MEMORY.md");
    auto memory_text = CO_TRY(std::move(memory_read));
    auto const account = account_id_or_local(account_id);
    auto const profile = profile_id_or_default(profile_id);

    std::vector<ImportedMemoryItem> additions;
    auto add_lines = [&](std::string_view text, MemoryKind kind, std::string_view file) {
        for (auto& line : hermes_memory_lines(text)) {
            NewMemoryEntry item;
            item.content = std::move(line.text);
            item.kind = kind;
            item.status = MemoryStatus::Pending;
            item.confidence = 100;
            item.provenance = "hermes_import";
            item.surface = "desktop";
            item.account_id = account;
            item.profile_id = profile;
            additions.push_back({std::move(item), std::string(file) + ":" + std::to_string(line.number)});
        }
    };
    add_lines(user_text, MemoryKind::User, "USER.md");
    add_lines(memory_text, MemoryKind::Memory, "MEMORY.md");
    auto applied = co_await apply_memory_batches(core, without_repeated_texts(std::move(additions)));
    auto imported_lines = CO_TRY(std::move(applied));
    auto skipped = std::move(imported_lines.skipped);
    HermesImportResult result{std::move(imported_lines.entries), {}};
    // Without a skill store no skills are imported and no skills audit row is written.
    auto opened = co_await open_profile_skill_store(core, account, profile);
    auto store = CO_TRY(std::move(opened));
    if (store) {
        auto import_skills = skills::import_hermes_skills_task(core.storage().runtime(), std::move(*store), path);
        auto imported = co_await std::move(import_skills);
        if (!imported)
            co_return std::unexpected(skill_store_failure(std::move(imported).error()));
        // What the import refused, lines and folders, is named beside the count; the folders in
        // the answer too.
        skipped.insert(skipped.end(), imported->skipped.begin(), imported->skipped.end());
        json detail{{"candidateCount", imported->candidates.size()}};
        if (!skipped.empty())
            detail["skipped"] = skipped_items_json(skipped);
        auto audited = co_await memory_write_audit_log(core, "memory.v2.hermes_skills_imported", std::move(detail));
        CO_TRY(std::move(audited));
        result.skipped_skills = std::move(imported->skipped);
    }
    co_return result;
}

} // namespace tarvex::memory
