#include "skills/catalog/official_install.hpp"

#include <chrono>
#include <system_error>

#include "core/archive.hpp"
#include "core/error.hpp"
#include "core/error_retell.hpp"
#include "core/file_io.hpp"
#include "core/http_async.hpp"
#include "core/ids.hpp"
#include "core/scope_guard.hpp"
#include "core/staged_folder.hpp"
#include "core/text.hpp"
#include "skills/catalog/skill_authoring.hpp"
#include "skills/procedural/skill_metadata.hpp"
#include "skills/skill_digest.hpp"
#include "skills/skill_dirs.hpp"

namespace tarvex::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds download_time_limit{90'000};
constexpr std::string_view too_large = "官方技能压缩包超过 50MB 安全上限";


bool exists_without_following(fs::path const& path)
{
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

std::vector<std::string> path_segments(std::string_view path)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            out.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

AppError extraction_failure(ArchiveFailure const& failure)
{
    switch (failure.fault) {
    case ArchiveFault::Unreadable: return AppError::validation("读取官方技能包失败: " + failure.cause);
    case ArchiveFault::EntryInvalid:
    case ArchiveFault::EntrySizeInvalid: return AppError::validation("读取官方技能条目失败: " + failure.cause);
    case ArchiveFault::PathInvalid: return AppError::validation("读取官方技能路径失败: " + failure.cause);
    case ArchiveFault::PathTraversal:
    case ArchiveFault::DuplicatePath: return AppError::security_violation("官方技能包包含不安全路径：" + failure.path);
    case ArchiveFault::EntryTypeUnsafe:
    case ArchiveFault::LinkTargetMissing: // links are refused here, so these read as an unsafe type
    case ArchiveFault::LinkUnsafe:
    case ArchiveFault::ThroughLink:
        return AppError::security_violation("官方技能包包含不支持的文件类型：" + failure.path);
    case ArchiveFault::EntryLimitExceeded:
        return AppError::validation("技能文件数量超过上限 " + std::to_string(max_installed_skill_files) + "。");
    case ArchiveFault::SizeOverflow:
    case ArchiveFault::ExtractedSizeExceeded:
        return AppError::validation("技能文件总大小超过上限 " + std::to_string(max_installed_skill_bytes / (1024 * 1024)) +
                                    " MB。");
    case ArchiveFault::DirectoryCreateFailed:
    case ArchiveFault::ParentCreateFailed: return AppError::io(IoErrorKind::Other, "创建技能目录失败: " + failure.cause);
    case ArchiveFault::UnpackFailed:
    case ArchiveFault::EntrySizeMismatch: return AppError::io(IoErrorKind::Other, "写入技能文件失败: " + failure.cause);
    }
    return AppError::validation("读取官方技能条目失败: " + failure.cause);
}

// Steps 5 to 12 of an install, into the staging folder that exists already.
Result<SkillInfo> fill_and_commit(fs::path const& staging, fs::path const& target,
                                                      OfficialSkillCatalog const& catalog, OfficialSkillRow const& row,
                                                      std::span<std::byte const> archive)
{
    // Folders come only from the files' paths, so the file limits bound them too.
    // A later file of a path replaces the earlier one, as tar does.
    ArchiveRules const rules{.table = {.directories = EntryAction::Ignore, .other = EntryAction::Refuse},
                             .repeats = RepeatedPaths::Replace};
    ArchiveLimits const limits{.max_total_bytes = max_installed_skill_bytes,
                               .max_files = max_installed_skill_files,
                               .max_decoded_bytes = max_official_archive_decoded_bytes};
    auto extracted =
        extract_tar_gz_selected(archive, staging, ArchiveSelection{1, path_segments(row.path)}, rules, limits);
    if (!extracted)
        return std::unexpected(extraction_failure(extracted.error()));
    if (*extracted == 0)
        return std::unexpected(AppError::validation("官方技能包中没有找到目录：" + std::string(row.path)));
    // Named as the folder it becomes: a front matter without a name gives the target's name.
    auto skill = require_staged_skill_front_matter(staging, target);
    if (!skill)
        return std::unexpected(std::move(skill).error());
    // The archive is only trusted as far as its content equals what was measured at the pin.
    auto digest = digest_selected_skill(staging);
    if (!digest || *digest != row.digest)
        return std::unexpected(AppError::validation("官方技能包校验失败：" + std::string(row.id)));
    if (auto named = normalize_skill_name(skill->name, SkillNameLength::Any); !named)
        return std::unexpected(std::move(named).error());
    if (exists_without_following(target))
        return std::unexpected(AppError::validation("技能已存在：" + std::string(row.folder)));
    if (auto written = write_skill_metadata(staging, SkillOrigin::Official); !written)
        return std::unexpected(std::move(written).error());
    auto const* source = find_official_skill_source(catalog, row.source);
    if (!source)
        return std::unexpected(AppError::validation("官方技能来源缺失：" + std::string(row.source)));
    auto const provenance = official_skill_provenance_text(
        {std::string(row.id), std::string(source->repository), std::string(source->commit), std::string(row.path)});
    if (auto written = write_file_atomically(FileInFilledFolder{staging, official_provenance_file_name}, provenance); !written)
        return std::unexpected(with_message_prefix("写入官方技能来源失败: ", written.error()));
    if (int const failed = move_entry_no_replace(staging, target); failed != 0)
        return std::unexpected(with_message_prefix("安装技能失败: ", AppError::io_from_errno(failed)));
    return skill_info(*skill);
}

} // namespace

Result<SkillInfo> install_official_skill_archive(fs::path const& skills_root,
                                                                     OfficialSkillCatalog const& catalog,
                                                                     OfficialSkillRow const& row,
                                                                     std::span<std::byte const> archive)
{
    std::error_code error;
    fs::create_directories(skills_root, error);
    if (error)
        return std::unexpected(with_message_prefix("创建技能根目录失败: ", AppError::io_from_errno(error.value())));
    auto const target = skills_root / row.folder;
    if (exists_without_following(target)) {
        auto const* source = find_official_skill_source(catalog, row.source);
        if (!source)
            return std::unexpected(AppError::validation("官方技能来源缺失：" + std::string(row.source)));
        if (!official_skill_provenance_matches(target, row, *source))
            return std::unexpected(AppError::validation("目标目录 " + std::string(row.folder) +
                                   " 已存在，但来源或固定 commit 不匹配；拒绝把它冒充为官方技能。"));
        auto skill = require_skill_front_matter(target);
        if (!skill)
            return std::unexpected(std::move(skill).error());
        return skill_info(*skill);
    }
    // What killed installs and uninstalls left here goes; a running one's folder is locked and stays.
    sweep_skill_staging_folders(skills_root);
    auto staging = install::StagingFolder::make(skills_root, installing_prefix, std::string(row.id) + "-");
    if (!staging)
        return std::unexpected(with_message_prefix("创建技能临时目录失败: ", staging.error()));
    // A failed fill or commit leaves the staging folder, which goes with it.
    return fill_and_commit(staging->path(), target, catalog, row, archive);
}

boost::asio::awaitable<Result<SkillInfo>>
install_official_skill(Runtime& runtime, fs::path skills_root, std::string skill_id, OfficialSkillCatalog catalog,
                       std::string api_base)
{
    auto const* row = find_official_skill(catalog, skill_id);
    if (!row)
        co_return std::unexpected(AppError::validation("未知官方技能：" + skill_id));
    auto const* source = find_official_skill_source(catalog, row->source);
    if (!source)
        co_return std::unexpected(AppError::validation("官方技能来源缺失：" + std::string(row->source)));

    // A declared length above the limit is refused before any of the body is read.
    auto request = http::repository_tarball_request(api_base, source->repository, source->commit,
                                                    "Tarvex official skill installer", download_time_limit,
                                                    max_official_archive_bytes);
    auto fetched = co_await http::get(runtime, std::move(request));
    if (!fetched) {
        if (fetched.error().kind() == AppErrorKind::Validation)
            co_return std::unexpected(AppError::validation(std::string(too_large)));
        co_return std::unexpected(with_message_prefix("下载官方技能失败: ", fetched.error()));
    }
    auto const& body = fetched->body;
    co_return install_official_skill_archive(skills_root, catalog, *row, std::as_bytes(std::span(body)));
}

namespace {

// The folder holds the install of the catalogue row: its provenance file names the row.
bool holds_official_install(fs::path const& folder, OfficialSkillRow const& row)
{
    auto bytes = read_regular_file(folder / official_provenance_file_name, 64 * 1024);
    auto provenance = bytes ? parse_official_skill_provenance(*bytes) : std::nullopt;
    return provenance && provenance->skill_id == row.id;
}

} // namespace

Result<SkillInfo> uninstall_skill(fs::path const& skills_root, std::optional<fs::path> const& profile_skills_dir,
                                  std::vector<fs::path> const& roots, OfficialSkillCatalog const& catalog,
                                  std::string_view skill_id)
{
    auto const ambiguous = "无法唯一定位待卸载技能：" + std::string(skill_id);
    fs::path target;
    // The copy the listing shows under the name is the one removed, so that each uninstall takes
    // what the listing shows and the next one the copy it shows then.
    auto const shown = resolve_skill_copy(roots, skill_id);
    if (shown) {
        // Only the folders the user's skills are written to give up a skill: one the office
        // skills, the home folder or a plugin supply stays theirs, and the copy the listing hides
        // behind it is not removed in its place.
        auto const parent = shown->skill.path.parent_path();
        if (parent != skills_root && parent != profile_skills_dir)
            return std::unexpected(AppError::validation("该技能由程序、插件或用户主目录提供，不能在此卸载：" +
                                                        utf8_lossy(shown->skill.path.string())));
        target = shown->skill.path;
    } else if (auto const* row = find_official_skill(catalog, skill_id);
               row && holds_official_install(skills_root / row->folder, *row)) {
        // An official skill whose own name is not its catalogue id.
        target = skills_root / row->folder;
    } else {
        return std::unexpected(AppError::validation(ambiguous));
    }
    auto skill = require_skill_front_matter(target);
    if (!skill)
        return std::unexpected(std::move(skill).error());
    // The target is staged in its own folder, so that the rename stays on its disk.
    sweep_skill_staging_folders(target.parent_path());
    auto staging = install::StagingFolder::move_aside(target, uninstalling_prefix);
    if (!staging)
        return std::unexpected(with_message_prefix("暂存待卸载技能失败: ", staging.error()));
    if (auto const error = staging->remove()) {
        (void)staging->move_to(target);
        return std::unexpected(with_message_prefix("卸载技能失败: ", AppError::io_from_errno(error.value())));
    }
    return skill_info(*skill);
}

} // namespace tarvex::skills
