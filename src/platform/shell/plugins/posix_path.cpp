#include "platform/shell/plugins/posix_path.hpp"

namespace tarvex::shell::plugins::posix_path {

namespace {

// Folds the segments of a path without its root. Above the root ".." is kept only for
// relative paths, where it still means something.
std::string fold_segments(std::string_view path, bool allow_above_root)
{
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        auto segment = path.substr(start, end - start);
        if (segment.empty() || segment == ".") {
            // nothing
        } else if (segment == "..") {
            if (!kept.empty() && kept.back() != "..")
                kept.pop_back();
            else if (allow_above_root)
                kept.push_back(segment);
        } else {
            kept.push_back(segment);
        }
        start = end + 1;
    }
    std::string folded;
    for (auto segment : kept) {
        if (!folded.empty())
            folded.push_back('/');
        folded.append(segment);
    }
    return folded;
}

} // namespace

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string normalize(std::string_view path)
{
    if (path.empty())
        return ".";
    bool absolute = is_absolute(path);
    bool trailing = path.back() == '/';
    auto folded = fold_segments(path, !absolute);
    if (folded.empty()) {
        if (absolute)
            return "/";
        return trailing ? "./" : ".";
    }
    if (trailing)
        folded.push_back('/');
    return absolute ? "/" + folded : folded;
}

std::string join(std::vector<std::string> const& parts)
{
    std::string joined;
    for (auto const& part : parts) {
        if (part.empty())
            continue;
        if (!joined.empty())
            joined.push_back('/');
        joined.append(part);
    }
    if (joined.empty())
        return ".";
    return normalize(joined);
}

std::string resolve(std::vector<std::string> const& parts, std::string_view working_directory)
{
    std::string resolved;
    bool absolute = false;
    for (auto part = parts.rbegin(); part != parts.rend() && !absolute; ++part) {
        if (part->empty())
            continue;
        resolved = resolved.empty() ? *part : *part + "/" + resolved;
        absolute = is_absolute(*part);
    }
    if (!absolute) {
        resolved = resolved.empty() ? std::string(working_directory) : std::string(working_directory) + "/" + resolved;
        absolute = is_absolute(working_directory);
    }
    auto folded = fold_segments(resolved, !absolute);
    if (absolute)
        return "/" + folded;
    return folded.empty() ? "." : folded;
}

std::string dirname(std::string_view path)
{
    if (path.empty())
        return ".";
    bool has_root = path.front() == '/';
    // Skip trailing slashes, then the last segment; what remains before it is the directory.
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    auto slash = path.rfind('/', end - 1);
    if (slash == std::string_view::npos || (slash == 0 && end == 1))
        return has_root ? "/" : ".";
    while (slash > 0 && path[slash - 1] == '/')
        --slash;
    if (slash == 0)
        return "/";
    return std::string(path.substr(0, slash));
}

std::string basename(std::string_view path, std::string_view suffix)
{
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/')
        --end;
    if (end == 0)
        return "";
    auto slash = path.rfind('/', end - 1);
    auto start = slash == std::string_view::npos ? 0 : slash + 1;
    auto name = path.substr(start, end - start);
    if (!suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix))
        name.remove_suffix(suffix.size());
    return std::string(name);
}

std::string extname(std::string_view path)
{
    auto name = basename(path);
    if (name == "..")
        return "";
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return "";
    return name.substr(dot);
}

} // namespace tarvex::shell::plugins::posix_path
