#include "core/path_inside.hpp"

#include <iterator>
#include <system_error>

namespace tarvex {

namespace fs = std::filesystem;

namespace {

// The first component from `at` that is a step: "." and the empty one after a trailing separator
// are none.
fs::path::iterator first_step(fs::path::iterator at, fs::path::iterator end)
{
    while (at != end && (at->empty() || at->native() == "."))
        ++at;
    return at;
}

} // namespace

bool path_is_inside(fs::path const& path, fs::path const& folder, FolderItself itself)
{
    auto head = first_step(folder.begin(), folder.end());
    if (head == folder.end())
        return false; // an empty folder holds nothing
    auto at = first_step(path.begin(), path.end());
    for (; head != folder.end(); head = first_step(std::next(head), folder.end())) {
        if (at == path.end() || *at != *head)
            return false;
        at = first_step(std::next(at), path.end());
    }
    if (at == path.end())
        return itself == FolderItself::Inside;
    for (; at != path.end(); ++at)
        if (at->native() == "..")
            return false;
    return true;
}

std::optional<ResolvedPath> canonical_with_missing_tail(fs::path const& path)
{
    if (!path.is_absolute())
        return std::nullopt;
    // A name found missing may be created by someone else before its ancestor is looked at; the
    // walk then starts again and resolves it as it now stands. Only what stays in the way (a
    // dangling link, a loop) is refused: it is found again on every walk.
    constexpr int walks = 4;
    for (int walk = 0; walk < walks; ++walk) {
        std::error_code error;
        ResolvedPath resolved;
        fs::path existing = path;
        resolved.existing = fs::canonical(existing, error);
        bool appeared = false;
        while (error && !appeared) {
            auto name = existing.filename();
            if (name.empty() || name == "." || name == ".." || !existing.has_relative_path())
                return std::nullopt;
            resolved.missing = resolved.missing.empty() ? name : name / resolved.missing;
            existing = existing.parent_path();
            resolved.existing = fs::canonical(existing, error);
            if (!error) {
                // Only what is plainly absent may be judged by its ancestor: a dangling link or a
                // loop in the way would be resolved elsewhere by the open or create that follows.
                std::error_code absent;
                auto status = fs::symlink_status(resolved.existing / *resolved.missing.begin(), absent);
                appeared = status.type() != fs::file_type::not_found;
            }
        }
        if (!appeared)
            return resolved;
    }
    return std::nullopt;
}

} // namespace tarvex
