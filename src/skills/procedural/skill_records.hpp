#pragma once
// The records of the skill store's review area: candidate changes and their diffs, candidates,
// audit events and tombstones, with their files. Records are written pretty-printed in declared
// order with every field present; they are read by the store's record rules (keys in any order,
// unknown keys skipped, a repeat refused, or the positional array of the fields). A reader's
// failure is a text, not an error: the store quotes it whole after the file's name in its own
// failure ("解析 Skill 候选失败: ..."), the backup after "解析 Skills 备份失败: ".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "skills/procedural/skill_metadata.hpp"
#include "skills/procedural/skill_tree.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex::skills {

enum class SkillCandidateOperation : std::uint8_t { Create, Patch, Edit, Delete, WriteFile, RemoveFile };
[[nodiscard]] std::string_view skill_candidate_operation_text(SkillCandidateOperation operation);
// A variant name, or an object whose one key is the name and whose value is null; the failure is
// the reader's text that the records quote whole.
[[nodiscard]] TextResult<SkillCandidateOperation>
deserialize_skill_candidate_operation(nlohmann::json const& value);

struct SkillFileChange {
    std::string path;
    std::optional<std::string> before;
    std::optional<std::string> after;
    std::string diff;

    bool operator==(SkillFileChange const&) const = default;
};

struct SkillCandidateSource {
    std::string actor;
    std::optional<std::string> session_id;
    std::optional<std::string> message_id;
    std::string reason;

    bool operator==(SkillCandidateSource const&) const = default;
};

// The change of one path, none when it did not change; the diff lists every old line removed and
// every new line added in one hunk.
[[nodiscard]] std::optional<SkillFileChange> build_skill_file_change(std::string const& path, SkillFileTree const& old_tree,
                                                                     SkillFileTree const& new_tree);
// Every changed path once, in byte order.
[[nodiscard]] std::vector<SkillFileChange> compute_skill_file_changes(SkillFileTree const& old_tree,
                                                                      SkillFileTree const& new_tree);
// A file tree as stored (a map of path to text); its failure text is quoted whole by the record
// and backup readers that read one.
[[nodiscard]] TextResult<SkillFileTree> read_skill_file_tree(nlohmann::json const& value);
// The per-file diffs joined with one line feed.
[[nodiscard]] std::string join_skill_diffs(std::vector<SkillFileChange> const& changes);

enum class SkillCandidateStatus : std::uint8_t { Pending, Approved, Rejected, Reverted };
[[nodiscard]] std::string_view skill_candidate_status_text(SkillCandidateStatus status);

struct SkillCandidate {
    std::string id;
    std::string idempotency_key;
    SkillCandidateStatus status = SkillCandidateStatus::Pending;
    SkillCandidateOperation operation = SkillCandidateOperation::Create;
    std::string skill_folder;
    std::string skill_name;
    SkillOrigin origin = SkillOrigin::UserCreated;
    std::optional<std::string> base_revision;
    std::optional<std::string> proposed_revision;
    std::vector<SkillFileChange> changes;
    std::string diff;
    SkillCandidateSource source;
    std::vector<SkillValidationEvidence> validation_evidence;
    std::string rollback_point;
    SkillFileTree rollback_files;
    std::int64_t created_at_ms = 0;
    std::optional<std::int64_t> decided_at_ms;

    bool operator==(SkillCandidate const&) const = default;
};

// The record in declared order, absent values as null.
[[nodiscard]] nlohmann::ordered_json skill_candidate_json(SkillCandidate const& candidate);
// The reader's text, quoted whole by the store and the backup (see above).
[[nodiscard]] TextResult<SkillCandidate>
read_skill_candidate_record(nlohmann::json const& value, nlohmann::json::json_pointer const& where,
                            JsonDocument const& document);

// What a listing does with a file that cannot be read or decoded.
enum class UnreadableRecord : std::uint8_t {
    Skip, // one WARN naming the file; the rest of the store stays usable
    Fail, // the whole listing fails, naming the file (a backup must never be silently partial)
};

[[nodiscard]] std::filesystem::path skill_candidate_path(std::filesystem::path const& review_dir,
                                                         std::string_view candidate_id);
// The id must be a UUID text before it names a file.
[[nodiscard]] Result<SkillCandidate> load_skill_candidate(std::filesystem::path const& review_dir,
                                                          std::string_view candidate_id);
// Every candidate in listing order, one file's text held at a time: for a reader that keeps less
// than whole candidates (a list answer, a count).
[[nodiscard]] Result<void> visit_skill_candidates(std::filesystem::path const& review_dir, UnreadableRecord unreadable,
                                                  std::function<void(SkillCandidate&&)> const& visit);
// Every candidate, by creation time (stable over the listing order).
[[nodiscard]] Result<std::vector<SkillCandidate>>
load_skill_candidates(std::filesystem::path const& review_dir, UnreadableRecord unreadable = UnreadableRecord::Skip);
[[nodiscard]] Result<void> write_skill_candidate(std::filesystem::path const& review_dir,
                                                 SkillCandidate const& candidate);

struct SkillAuditEvent {
    std::string id;
    std::string candidate_id;
    std::string event;
    std::string skill_folder;
    SkillCandidateOperation operation = SkillCandidateOperation::Create;
    SkillCandidateStatus status = SkillCandidateStatus::Pending;
    SkillOrigin origin = SkillOrigin::UserCreated;
    std::string actor;
    std::optional<std::string> source_session_id;
    std::optional<std::string> source_message_id;
    std::optional<std::string> base_revision;
    std::optional<std::string> proposed_revision;
    std::int64_t occurred_at_ms = 0;

    bool operator==(SkillAuditEvent const&) const = default;
};

[[nodiscard]] nlohmann::ordered_json skill_audit_event_json(SkillAuditEvent const& event);
// The reader's text, quoted whole by the store and the backup (see above).
[[nodiscard]] TextResult<SkillAuditEvent>
read_skill_audit_event_record(nlohmann::json const& value, nlohmann::json::json_pointer const& where,
                              JsonDocument const& document);
[[nodiscard]] std::string encode_skill_audit_event(SkillAuditEvent const& event);
// The reader's text, quoted whole by the store and the backup (see above).
[[nodiscard]] TextResult<SkillAuditEvent> decode_skill_audit_event(std::string_view bytes);

[[nodiscard]] std::filesystem::path skill_audit_event_path(std::filesystem::path const& review_dir,
                                                           std::string_view candidate_id, std::string_view event);
// Writes the event once; an existing file of the candidate and event stays as it is.
[[nodiscard]] Result<void> append_skill_audit_event(std::filesystem::path const& review_dir,
                                                    SkillCandidate const& candidate, std::string_view event,
                                                    std::string_view actor, SkillClock clock = unix_millis_now);
// Adds the events the candidate's status implies and that are missing, as "recovery".
[[nodiscard]] Result<void> backfill_skill_audit_events(std::filesystem::path const& review_dir,
                                                       SkillCandidate const& candidate,
                                                       SkillClock clock = unix_millis_now);
// The back-fill of every candidate of the store, in listing order: of a candidate whose events are
// all there only its id and status are read, so a store of large candidates costs their count; an
// unreadable candidate is passed over with a WARN, as a listing passes over it.
[[nodiscard]] Result<void> backfill_store_audit_events(std::filesystem::path const& review_dir,
                                                       SkillClock clock = unix_millis_now);
[[nodiscard]] Result<std::vector<SkillAuditEvent>>
list_skill_audit_events(ProceduralSkillStore const& store, UnreadableRecord unreadable = UnreadableRecord::Skip);

struct SkillTombstone {
    std::string folder;
    std::string candidate_id;
    std::optional<std::string> deleted_revision;
    std::int64_t deleted_at_ms = 0;

    bool operator==(SkillTombstone const&) const = default;
};

[[nodiscard]] nlohmann::ordered_json skill_tombstone_json(SkillTombstone const& tombstone);
// The reader's text, quoted whole by the store and the backup (see above).
[[nodiscard]] TextResult<SkillTombstone>
read_skill_tombstone_record(nlohmann::json const& value, nlohmann::json::json_pointer const& where,
                            JsonDocument const& document);
[[nodiscard]] std::filesystem::path skill_tombstone_path(std::filesystem::path const& review_dir,
                                                         std::string_view folder);
[[nodiscard]] Result<std::vector<SkillTombstone>> load_skill_tombstones(std::filesystem::path const& review_dir);
[[nodiscard]] Result<void> write_skill_tombstone(std::filesystem::path const& review_dir,
                                                 SkillTombstone const& tombstone);

} // namespace tarvex::skills
