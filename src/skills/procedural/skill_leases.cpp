#include "skills/procedural/skill_leases.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "core/file_descriptor.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"
#include "skills/procedural/skill_files.hpp"

namespace tarvex::skills {

namespace fs = std::filesystem;

bool is_valid_skill_lease_id(std::string_view lease_id)
{
    return !lease_id.empty() && lease_id.size() <= 96 && std::ranges::all_of(lease_id, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
           });
}

SkillLeaseGuard::~SkillLeaseGuard() { release(); }

void SkillLeaseGuard::release()
{
    if (file_.empty())
        return;
    std::error_code ignored;
    fs::remove(file_, ignored);
    file_.clear();
}

void release_skill_lease(SkillLeaseGuard& guard) { guard.release(); }

std::int64_t skill_lease_held_since(fs::path const& file)
{
    auto text = read_regular_file(file, 64);
    if (!text)
        return 0;
    auto digits = trim_unicode_whitespace(*text);
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    std::int64_t parsed = 0;
    auto const [end, code] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (digits.empty() || code != std::errc() || end != digits.data() + digits.size())
        return 0;
    return parsed;
}

bool skill_lease_abandoned(fs::path const& file, std::int64_t now)
{
    auto const held_since = skill_lease_held_since(file);
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now, held_since, &age))
        age = held_since < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return age > skill_lease_ttl_ms;
}

Result<SkillLeaseGuard> acquire_skill_lease(fs::path const& review_dir, std::string_view lease_id,
                                                 SkillClock clock)
{
    if (!is_valid_skill_lease_id(lease_id))
        return std::unexpected(AppError::validation("Skill lease ID 无效。"));
    auto const leases = review_dir / "leases";
    std::error_code error;
    fs::create_directories(leases, error);
    if (error)
        return std::unexpected(skill_file_failure("创建审批 lease 目录失败", error));
    auto const file = leases / (std::string(lease_id) + ".lease");
    auto const now = clock();
    std::error_code missing;
    if (fs::exists(file, missing)) {
        if (skill_lease_abandoned(file, now) && ::unlink(file.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(skill_file_failure("回收过期 lease 失败", errno));
    }
    auto const busy = [] { return std::unexpected(AppError::validation("该 Skill 候选正在由另一任务处理。")); };
    FileDescriptor lease(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!lease.valid())
        return busy();
    // A half-written file stays: its text is no time, so the next taker reclaims it.
    if (!write_all(lease.get(), std::to_string(std::max<std::int64_t>(now, 0))))
        return busy();
    return SkillLeaseGuard(file);
}

} // namespace tarvex::skills
