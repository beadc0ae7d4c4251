#pragma once
// The file primitives of the procedural skill store: skill trees and their revision, the per-skill
// metadata file, the crash-safe replace, relative-path checks, the reading of a skill folder under
// fixed limits, SKILL.md splitting, the active-skill scan and the lease files. Everything here is
// synchronous file work without state of its own; callers run it on blocking tasks. Failures carry
// the store's Chinese texts as their messages, passed up unchanged.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/time_text.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex::skills {

// A file operation's failure: "prefix: the system's text", as an I/O error of that kind.
[[nodiscard]] AppError skill_file_failure(std::string_view prefix, int code);
[[nodiscard]] AppError skill_file_failure(std::string_view prefix, std::error_code const& error);

// Relative path ("/" separated) to the file's UTF-8 text; byte order, so upper case sorts first.
using SkillFileTree = std::map<std::string, std::string>;

enum class SkillOrigin : std::uint8_t { Official, UserCreated, AgentCreated, ExternalInstalled };
[[nodiscard]] std::string_view skill_origin_text(SkillOrigin origin);
[[nodiscard]] std::optional<SkillOrigin> parse_skill_origin(std::string_view text);

struct SkillMetadata {
    SkillOrigin origin = SkillOrigin::UserCreated;
    std::string revision;
    std::int64_t created_at_ms = 0;
    std::int64_t updated_at_ms = 0;

    bool operator==(SkillMetadata const&) const = default;
};

inline constexpr std::string_view skill_metadata_file_name = ".tarvex-skill.json";
inline constexpr std::size_t max_skill_files = 512;
inline constexpr std::uint64_t max_skill_file_bytes = 2'097'152;
inline constexpr std::uint64_t max_skill_tree_bytes = 20'971'520;
inline constexpr std::int64_t skill_lease_ttl_ms = 300'000;

// Milliseconds since the Unix epoch (core's unix_millis_now, or a test's fixed clock).
using SkillClock = std::int64_t (*)();

// SHA-256 over key, 0x00, text, 0xFF of every entry in key order; 64 lower-case hex digits.
[[nodiscard]] std::string skill_tree_revision(SkillFileTree const& tree);

// The record as written: four members, two-space indent, no line break after the brace.
[[nodiscard]] std::string skill_metadata_text(SkillMetadata const& metadata);
// The stored record, or none when it does not decode by the record rules.
[[nodiscard]] std::optional<SkillMetadata> parse_skill_metadata(std::string_view bytes);
// Never fails: an unreadable file gives origin user_created, the tree's revision and times 0.
[[nodiscard]] SkillMetadata read_skill_metadata(std::filesystem::path const& folder, SkillFileTree const& tree);
[[nodiscard]] Result<void> write_skill_metadata(std::filesystem::path const& folder, SkillOrigin origin,
                                                     SkillClock clock = unix_millis_now);

// Replaces the file so that it holds its old or its new content whole; settles a backup left by an
// interrupted replace first.
[[nodiscard]] Result<void> atomic_replace_skill_file(std::filesystem::path const& target, std::string_view bytes);

// SKILL.md, or a path under references/, templates/ or scripts/; both "/" and "\" separate.
[[nodiscard]] Result<std::filesystem::path> validate_skill_relative_path(std::string_view path);

// ---- SKILL.md and the tree reader ----

struct ParsedSkillMd {
    std::string name;
    std::string description;
    std::string body;
};
// Never fails; a leading U+FEFF is dropped before the text is split.
[[nodiscard]] ParsedSkillMd parse_skill_md(std::string_view text, std::string_view fallback_name);
[[nodiscard]] std::string skill_md_name(std::string_view text, std::string_view fallback_name);
[[nodiscard]] std::optional<std::string> skill_name_from_tree(std::optional<std::string> preferred,
                                                              SkillFileTree const& tree, std::string_view fallback_name);

// The folder's managed files, links and special files refused, within the file and size limits.
// A missing folder is the empty tree.
[[nodiscard]] Result<SkillFileTree> load_skill_tree(std::filesystem::path const& folder);
// Whether the folder holds a link or a file the tree reader would leave out.
[[nodiscard]] Result<bool> skill_tree_has_unmanaged_entries(std::filesystem::path const& folder);

struct SkillValidationEvidence {
    std::string check;
    bool passed = false;
    std::string detail;

    bool operator==(SkillValidationEvidence const&) const = default;
};
[[nodiscard]] std::vector<SkillValidationEvidence> validate_skill_structure(SkillFileTree const& tree);

// ---- active skills ----

struct ActiveSkill {
    std::filesystem::path folder;
    SkillFileTree tree;
};
// Real folders of every root holding SKILL.md, in folder-name order; a later root wins a name.
// Names beginning with "." (staging folders) are not skills.
[[nodiscard]] Result<std::vector<ActiveSkill>> scan_active_skills(ProceduralSkillStore const& store);
[[nodiscard]] Result<ActiveSkill> locate_skill(ProceduralSkillStore const& store, std::string_view wanted);

// Writes every file of the tree below the folder, in path order; stops at the first failure.
[[nodiscard]] Result<void> write_skill_tree(std::filesystem::path const& folder, SkillFileTree const& tree);

// The folder name of a skill name: lower-case ASCII letters, digits and single hyphens.
[[nodiscard]] Result<std::string> derive_skill_folder_name(std::string_view name);

inline constexpr std::size_t max_sanitized_folder_chars = 64;
// The folder name of a skill the user writes or imports: ASCII letters lowered, other letters
// and digits of any script kept, runs of separators (white space, "-", "_") one "-", everything
// else dropped; "skill" when nothing is left; at most 64 characters. The name must be valid UTF-8.
[[nodiscard]] std::string sanitize_skill_folder_name(std::string_view name);
// Whether the program can have named a skill folder so: derive_skill_folder_name gives it back
// unchanged, or sanitize_skill_folder_name can produce it. Such a name is one path component
// that never begins with "." and holds no separator.
[[nodiscard]] bool is_skill_folder_name_of_ours(std::string_view name);

// ---- leases ----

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
                                                               std::string_view lease_id,
                                                               SkillClock clock = unix_millis_now);
void release_skill_lease(SkillLeaseGuard& guard);

} // namespace tarvex::skills
