/*
 * Builds the list of skill folders a run is given and feeds what it stages there to the snapshot
 * hash. stage_skill_directories comes first: it digests office, selected and installed skills in
 * that order, feeds each digest to the hash and appends the folder to the list.
 * offer_skill_directories then rewrites that list, dropping skills, keeping folders as they are or
 * putting a staged copy in a folder's place. It looks folders up by canonical path, so it relies
 * on the paths stage_installed_skill resolved. The copies live on disk between bindings, and each
 * offering ends by sweeping out the aged ones.
 */
#include "agent_runtime/binding_skills.hpp"

#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/staged_folder.hpp"
#include "core/text.hpp"
#include "skills/skill_offer.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvex::agent_runtime {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view binding_skills_target = "tarvex::agent_runtime::binding";

// Keeps both the system's text and its number: on Linux errno 2 reads "No such file or directory
// (os error 2)".
AppError io_error(std::error_code const& error)
{
    return AppError::io(io_error_kind_from_errno(error.value()), error.message() + " (os error " +
                                                                     std::to_string(error.value()) + ")");
}

std::string folder_name_text(fs::path const& directory)
{
    auto name = directory.filename().string();
    // A name that is not valid UTF-8 goes into the hash as an empty identifier; the label and the
    // digest still stand for the folder.
    return is_valid_utf8(name) ? name : std::string();
}

// An installed skill's folder as the run is handed it, and the digest of what the run reads there.
struct StagedSkill {
    fs::path directory;
    std::string digest;
};
Result<StagedSkill> stage_installed_skill(fs::path const& folder)
{
    std::error_code error;
    // canonical resolves links and fails when the folder is gone. Its result is the path the run
    // gets and the key offer_skill_directories later finds the skill by.
    auto directory = fs::canonical(folder, error);
    if (error)
        return std::unexpected(io_error(error));
    auto digest = TRY(digest_selected_skill(directory));
    return StagedSkill{std::move(directory), std::move(digest)};
}

// The leading dot matters: sweep_offered_copies skips dotted names when it judges ages and leaves
// unfinished stagings to sweep_staging_folders.
constexpr std::string_view offering_prefix = ".offering-";

// The key of a copy: the folder it stands for, what its SKILL.md holds and which entries it links.
std::string offered_copy_key(fs::path const& folder, std::string_view skill_md, std::vector<fs::path> const& entries)
{
    Sha256Stream hash;
    hash.update("offered-skill-copy-v1");
    for (auto const& part : {folder.native(), std::string(skill_md)}) {
        // The zero byte before each part keeps the borders visible: entries "ab", "c" and "a",
        // "bc" would otherwise hash alike.
        hash.update(std::string_view("\0", 1));
        hash.update(part);
    }
    for (auto const& entry : entries) {
        hash.update(std::string_view("\0", 1));
        hash.update(entry.native());
    }
    // 32 hex digits are half of the SHA-256, 128 bits, and serve as the folder name of the copy.
    return hash.finish_hex().substr(0, 32);
}

Result<fs::path> stage_offered_copy(fs::path const& folder, std::string const& skill_md, fs::path const& offered_root)
{
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error))
        if (it->path().filename() != "SKILL.md")
            entries.push_back(it->path().filename());
    // An error from opening or advancing the iterator ends the loop, so it is checked here; a
    // half-read listing would leave links out of the copy.
    if (error)
        return std::unexpected(io_error(error));
    // Directory order is unspecified. Sorting gives the same entries the same key at each binding.
    std::ranges::sort(entries);
    auto const target = offered_root / offered_copy_key(folder, skill_md, entries);
    // A copy in place took its name by one rename once filled. It is written without a sync, as
    // the program makes it again from the skill: one a crash left without its whole SKILL.md goes.
    if (fs::is_directory(fs::symlink_status(target, error))) {
        // The limit is one byte above the expected size, so a longer file cannot match by being
        // cut at exactly that length.
        auto const held = read_regular_file(target / "SKILL.md", skill_md.size() + 1);
        if (held && *held == skill_md) {
            // sweep_offered_copies measures age by this time, so reuse starts the lifetime again.
            // A failure to set it does not stop the reuse.
            fs::last_write_time(target, fs::file_time_type::clock::now(), error);
            return target;
        }
        fs::remove_all(target, error);
    }
    fs::create_directories(offered_root, error);
    if (error)
        return std::unexpected(io_error(error));
    // Staging inside offered_root keeps the later rename within one directory, so the copy appears
    // under its key complete or not at all.
    auto staging = TRY(install::StagingFolder::make(offered_root, offering_prefix));
    TRY(write_file_atomically(staging.path() / "SKILL.md", skill_md, 0666, FileDurability::Rebuildable));
    // The skill's other files are reached where they live, so its relative paths still lead to them.
    for (auto const& entry : entries) {
        fs::create_symlink(folder / entry, staging.path() / entry, error);
        if (error)
            return std::unexpected(io_error(error));
    }
    auto const moved = staging.move_to(target);
    // Another binding staged the same copy meanwhile: its copy serves.
    if (moved != 0 && moved != EEXIST && moved != ENOTEMPTY)
        return std::unexpected(AppError::io_from_errno(moved));
    return target;
}

// Copies no binding offered for the lifetime go, and what killed stagings left.
void sweep_offered_copies(fs::path const& offered_root, std::set<fs::path> const& offered)
{
    (void)install::sweep_staging_folders(offered_root, offering_prefix);
    // With a lifetime of 168 hours, a copy last written 169 hours ago goes and one of 167 hours
    // stays.
    auto const oldest = fs::file_time_type::clock::now() - offered_skill_copy_lifetime;
    std::error_code error;
    for (fs::directory_iterator it(offered_root, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        if (it->path().filename().native().starts_with('.') || offered.contains(it->path()))
            continue;
        // Each entry has its own error code. Sharing the loop's would let one entry that cannot be
        // examined or removed end the whole sweep.
        std::error_code age_error;
        auto const written = fs::last_write_time(it->path(), age_error);
        if (!age_error && written < oldest)
            fs::remove_all(it->path(), age_error);
    }
}

} // namespace

fs::path offered_skills_dir(fs::path const& app_data_dir) { return app_data_dir / "agent-runtime" / "offered-skills"; }

Result<void> offer_skill_directories(std::vector<fs::path>& skill_dirs, std::vector<skills::DiscoveredSkill> const& installed,
                                     fs::path const& offered_root)
{
    std::map<fs::path, skills::DiscoveredSkill const*> by_folder;
    for (auto const& skill : installed) {
        std::error_code error;
        auto canonical = fs::canonical(skill.path, error);
        // emplace keeps the first entry, so when two installed skills resolve to one folder the
        // earlier one decides how it is offered.
        if (!error)
            by_folder.emplace(std::move(canonical), &skill);
    }
    // The new list replaces skill_dirs only at the end, while folders are moved out of it on the
    // way. After a failure the caller must not use skill_dirs.
    std::vector<fs::path> offered;
    std::set<fs::path> staged;
    for (auto& folder : skill_dirs) {
        auto const found = by_folder.find(folder);
        if (found == by_folder.end()) {
            // A folder that belongs to no installed skill passes through unchanged and in its
            // place.
            offered.push_back(std::move(folder));
            continue;
        }
        auto const& skill = *found->second;
        if (!skills::runtime_takes_skill(skill.description))
            continue;
        auto bytes = TRY(read_regular_file(folder / "SKILL.md", max_skill_bytes));
        if (skills::runtime_reads_skill_plainly(bytes, skill, folder.filename().string())) {
            offered.push_back(std::move(folder));
            continue;
        }
        auto copy = TRY(stage_offered_copy(folder, skills::offered_skill_md(bytes, skill), offered_root));
        // Recorded before the move below empties copy.
        staged.insert(copy);
        offered.push_back(std::move(copy));
    }
    // Runs once all copies are staged, so the set protects each copy of this offering even where
    // renewing its time failed.
    sweep_offered_copies(offered_root, staged);
    skill_dirs = std::move(offered);
    return {};
}

void feed_skill_entry(Sha256Stream& hash, std::string_view label, std::string_view identifier, std::string_view digest)
{
    hash.update(label);
    hash.update(std::string_view("\0", 1));
    hash.update(identifier);
    hash.update(std::string_view("\0", 1));
    hash.update(digest);
}

Result<void> stage_skill_directories(Sha256Stream& hash, std::vector<fs::path>& skill_dirs,
                                     Result<std::vector<fs::path>> const& office_skill_dirs,
                                     std::vector<std::string> const& selections,
                                     std::vector<skills::DiscoveredSkill> const& installed)
{
    if (!office_skill_dirs)
        return std::unexpected(AppError::runtime_integrity(office_skill_dirs.error().message()));
    for (auto const& directory : *office_skill_dirs) {
        // A refused digest here fails the whole staging, unlike for selected and installed skills,
        // which are only left out.
        auto digest = TRY(digest_selected_skill(directory));
        // The folder's name is fed, not its path, so the hash does not depend on where the
        // resources are installed.
        feed_skill_entry(hash, "bundled-office-skill", folder_name_text(directory), digest);
        skill_dirs.push_back(directory);
    }
    std::set<fs::path> left_out; // named once, though a selection names the skill again
    auto const stage = [&](skills::DiscoveredSkill const& skill, std::string_view label, std::string_view identifier) {
        if (left_out.contains(skill.path))
            return;
        auto staged = stage_installed_skill(skill.path);
        if (!staged) {
            log::warn(binding_skills_target, "a skill the staging cannot take is left out of the run",
                      {{"skill", skill.name}, {"path", utf8_lossy(skill.path.string())}, {"error", staged.error().message()}});
            left_out.insert(skill.path);
            return;
        }
        feed_skill_entry(hash, label, identifier, staged->digest);
        skill_dirs.push_back(std::move(staged->directory));
    };
    for (auto const& selection : selections) {
        std::string_view short_form = selection;
        // "local:notes" is matched as "notes" against skill names and folder names; the full
        // selection is also tried as a folder name.
        if (short_form.starts_with("local:"))
            short_form.remove_prefix(6);
        skills::DiscoveredSkill const* match = nullptr;
        // Matches are counted to the end, not stopped at the first: one skill named "notes" and
        // another in a folder "notes" make two, and the selection is ambiguous.
        std::size_t matches = 0;
        for (auto const& skill : installed) {
            auto folder = skill.path.filename().string();
            bool folder_valid = is_valid_utf8(folder);
            if (skill.name == short_form || (folder_valid && (folder == selection || folder == short_form))) {
                match = &skill;
                ++matches;
            }
        }
        if (matches != 1)
            continue; // no match, or no single one: the selection contributes nothing
        stage(*match, "standalone-skill", selection);
    }
    // A selected skill is staged again here under the second label, so its folder can stand twice
    // in skill_dirs; the caller removes repeats.
    for (auto const& skill : installed)
        stage(skill, "installed-skill", skill.name);
    return {};
}

} // namespace tarvex::agent_runtime
