#pragma once
// Lease files: one task at a time works on a skill candidate; an abandoned lease is reclaimed.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "skills/procedural/skill_metadata.hpp"

namespace tarvex::skills {

inline constexpr std::int64_t skill_lease_ttl_ms = 300'000;

[[nodiscard]] bool is_valid_skill_lease_id(std::string_view lease_id);

class SkillLeaseGuard {
public:
    explicit SkillLeaseGuard(std::filesystem::path file) : file_(std::move(file)) {}
    SkillLeaseGuard(SkillLeaseGuard&& other) noexcept : file_(std::exchange(other.file_, {})) {}
    SkillLeaseGuard& operator=(SkillLeaseGuard&&) = delete;
    SkillLeaseGuard(SkillLeaseGuard const&) = delete;
    ~SkillLeaseGuard();

    [[nodiscard]] std::filesystem::path const& file() const { return file_; }
    // Deletes the lease file; failures are ignored.
    void release();

private:
    std::filesystem::path file_;
};

// The holder's time written in a lease file; 0 when it cannot be read or parsed.
[[nodiscard]] std::int64_t skill_lease_held_since(std::filesystem::path const& file);
// Whether the lease is older than skill_lease_ttl_ms at `now`.
[[nodiscard]] bool skill_lease_abandoned(std::filesystem::path const& file, std::int64_t now);

[[nodiscard]] Result<SkillLeaseGuard> acquire_skill_lease(std::filesystem::path const& review_dir,
                                                          std::string_view lease_id, SkillClock clock = unix_millis_now);
void release_skill_lease(SkillLeaseGuard& guard);

} // namespace tarvex::skills
