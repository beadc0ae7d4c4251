#include "skills/skill_digest.hpp"

#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <unistd.h>

namespace tarvex::skills {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view skill_digest_label = "tarvex-pi-skill-directory-v1";

struct FileRecord {
    std::string relative; // "/"-separated below the skill folder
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

// The file as it is opened, through the links the walk followed, judged by its descriptor (a FIFO
// or a device swapped in after the walk is refused), read no further than the size the walk counted.
Result<void> feed_file(Sha256Stream& hash, fs::path const& path, std::uint64_t size)
{
    auto opened = TRY(open_regular_file(path, max_digest_bytes));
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

    // The folder as the run reads it, under the walk's limits: what the run can read is what the
    // digest covers.
    std::vector<FileRecord> files;
    std::uint64_t total = 0;
    TRY(walk_skill_folder(root, SkillTreeReading::AsTheRunReads, [&](SkillFolderFile const& met) -> Result<void> {
        files.push_back({std::string(met.relative), met.size});
        total += met.size;
        return {};
    }));
    std::sort(files.begin(), files.end(),
              [](auto const& a, auto const& b) { return path_less(fs::path(a.relative), fs::path(b.relative)); });

    Sha256Stream hash;
    hash.update(skill_digest_label);
    hash.update(std::string_view("\0", 1));
    hash.update_u64_le(total);
    for (auto const& file : files) {
        hash.update(utf8_lossy(file.relative));
        hash.update(std::string_view("\0", 1));
        hash.update_u64_le(file.size);
        TRY(feed_file(hash, root / file.relative, file.size));
    }
    return hash.finish_hex();
}

} // namespace tarvex::skills
