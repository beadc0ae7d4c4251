#include "agent_runtime/binding_skills.hpp"

#include "core/crypto.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvex::agent_runtime {
namespace fs = std::filesystem;
namespace {

AppError io_error(std::error_code const& error)
{
    return AppError::io(io_error_kind_from_errno(error.value()), error.message() + " (os error " +
                                                                     std::to_string(error.value()) + ")");
}

std::string folder_name_text(fs::path const& directory)
{
    auto name = directory.filename().string();
    return is_valid_utf8(name) ? name : std::string();
}

Result<fs::path> canonical_folder(fs::path const& folder)
{
    std::error_code error;
    auto canonical = fs::canonical(folder, error);
    if (error)
        return std::unexpected(io_error(error));
    return canonical;
}

} // namespace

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
        auto digest = TRY(digest_selected_skill(directory));
        feed_skill_entry(hash, "bundled-office-skill", folder_name_text(directory), digest);
        skill_dirs.push_back(directory);
    }
    for (auto const& selection : selections) {
        std::string_view short_form = selection;
        if (short_form.starts_with("local:"))
            short_form.remove_prefix(6);
        skills::DiscoveredSkill const* match = nullptr;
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
        auto directory = TRY(canonical_folder(match->path));
        auto digest = TRY(digest_selected_skill(directory));
        feed_skill_entry(hash, "standalone-skill", selection, digest);
        skill_dirs.push_back(std::move(directory));
    }
    for (auto const& skill : installed) {
        auto directory = TRY(canonical_folder(skill.path));
        auto digest = TRY(digest_selected_skill(directory));
        feed_skill_entry(hash, "installed-skill", skill.name, digest);
        skill_dirs.push_back(std::move(directory));
    }
    return {};
}

} // namespace tarvex::agent_runtime
