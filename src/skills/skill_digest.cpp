#include "skills/skill_digest.hpp"

#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvex::skills {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view skill_digest_label = "tarvex-pi-skill-directory-v1";

struct FileRecord {
    fs::path path;
    std::uint64_t size = 0;
};

AppError io_error(std::error_code const& error)
{
    return AppError::io(io_error_kind_from_errno(error.value()), error.message() + " (os error " +
                                                                     std::to_string(error.value()) + ")");
}

// Component by component, each component by its bytes: "a/b" before "a-b".
bool path_less(fs::path const& a, fs::path const& b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](fs::path const& x, fs::path const& y) { return x.native() < y.native(); });
}

// The file as it is opened, judged by its descriptor (a FIFO or a device swapped in after the
// walk is refused), read no further than the size the walk counted.
Result<void> feed_file(Sha256Stream& hash, fs::path const& path, std::uint64_t size)
{
    auto opened = TRY(open_regular_file(path, max_digest_bytes, FinalLink::Refuse));
    int const fd = opened.fd.get();
    std::array<std::uint8_t, 64 * 1024> buffer{};
    Result<void> outcome;
    for (auto left = size; left > 0;) {
        auto count = ::read(fd, buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            outcome = std::unexpected(AppError::io_from_errno(errno));
            break;
        }
        if (count == 0)
            break;
        hash.update(std::span<std::uint8_t const>(buffer.data(), static_cast<std::size_t>(count)));
        left -= static_cast<std::uint64_t>(count);
    }
    return outcome;
}

} // namespace

Result<std::string> digest_selected_skill(fs::path const& directory)
{
    std::error_code error;
    if (!fs::is_regular_file(directory / "SKILL.md", error))
        return std::unexpected(AppError::validation("selected Skill has no SKILL.md: " + directory.string()));
    auto root = fs::canonical(directory, error);
    if (error)
        return std::unexpected(io_error(error));

    std::vector<FileRecord> files;
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
        auto folder = std::move(stack.back());
        stack.pop_back();
        std::vector<fs::directory_entry> entries;
        fs::directory_iterator it(folder, error);
        if (error)
            return std::unexpected(io_error(error));
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error)
                return std::unexpected(io_error(error));
            entries.push_back(*it);
        }
        if (error)
            return std::unexpected(io_error(error));
        std::sort(entries.begin(), entries.end(), [](auto const& a, auto const& b) {
            return a.path().filename().native() < b.path().filename().native();
        });
        for (auto const& entry : entries) {
            struct stat status {};
            if (::lstat(entry.path().c_str(), &status) != 0)
                return std::unexpected(AppError::io_from_errno(errno));
            if (S_ISLNK(status.st_mode))
                return std::unexpected(
                    AppError::security_violation("selected Skill contains a symbolic link: " + entry.path().string()));
            if (S_ISDIR(status.st_mode)) {
                stack.push_back(entry.path());
                continue;
            }
            // A pipe or a device would block the read or never end it.
            if (!S_ISREG(status.st_mode))
                return std::unexpected(
                    AppError::security_violation("selected Skill contains a special file: " + entry.path().string()));
            files.push_back({entry.path(), static_cast<std::uint64_t>(status.st_size)});
            if (files.size() > max_digest_files)
                return std::unexpected(AppError::validation("selected Skill exceeds the file count limit"));
        }
    }
    std::sort(files.begin(), files.end(), [](auto const& a, auto const& b) { return path_less(a.path, b.path); });
    std::uint64_t total = 0;
    for (auto const& file : files) {
        if (file.size > max_digest_bytes - total)
            return std::unexpected(AppError::validation("selected Skill exceeds the size limit"));
        total += file.size;
    }

    Sha256Stream hash;
    hash.update(skill_digest_label);
    hash.update(std::string_view("\0", 1));
    hash.update_u64_le(total);
    for (auto const& file : files) {
        auto [root_end, file_end] = std::mismatch(root.begin(), root.end(), file.path.begin(), file.path.end());
        if (root_end != root.end())
            return std::unexpected(AppError::security_violation("Skill file escaped its selected directory"));
        std::string relative;
        for (auto part = file_end; part != file.path.end(); ++part) {
            if (!relative.empty())
                relative += '/';
            relative += part->string();
        }
        hash.update(utf8_lossy(relative));
        hash.update(std::string_view("\0", 1));
        hash.update_u64_le(file.size);
        auto fed = feed_file(hash, file.path, file.size);
        if (!fed)
            return std::unexpected(fed.error());
    }
    return hash.finish_hex();
}

} // namespace tarvex::skills
