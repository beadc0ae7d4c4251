#pragma once
// The request records of the memory store, read from JSON values: the entry update, the entry
// and journey filters and the memory tool's request with its operations. An object is read key by
// key (unknown keys skipped, the first wrong value ends the read), an array as the fields in
// declaration order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "memory/memory_entry.hpp"

namespace tarvex::memory {

struct MemoryEntryUpdate {
    std::string id;
    std::optional<std::string> content;
    std::optional<MemoryStatus> status;
    std::optional<std::int64_t> confidence;
    std::optional<std::int64_t> expected_revision;
};

// How many rows a listing gives: the page of the newest that the commands show, or every row,
// for a backup or an export, which must hold all that the user keeps.
enum class ListedRows { NewestPage, Every };
// The value bound to a listing's "LIMIT ?": SQLite reads a negative limit as none.
[[nodiscard]] inline std::int64_t sql_row_limit(ListedRows rows, std::int64_t page)
{
    return rows == ListedRows::Every ? -1 : page;
}

struct MemoryEntryFilter {
    std::optional<std::string> account_id;
    std::optional<std::string> profile_id;
    std::optional<std::string> surface;
    std::optional<std::string> project_id;
    std::optional<std::string> workspace_id;
    std::optional<MemoryKind> kind;
    std::optional<MemoryStatus> status;
    ListedRows rows = ListedRows::NewestPage;
};

struct JourneyFilter {
    std::optional<std::string> profile_id;
    std::optional<std::string> account_id;
    std::optional<std::string> entry_id;
    ListedRows rows = ListedRows::NewestPage;
};

using ExpectedRevisions = std::map<std::string, std::int64_t>;

struct AddOperation {
    MemoryKind kind = MemoryKind::Memory;
    std::string content;
    std::optional<std::int64_t> confidence;
};
struct ReplaceOperation {
    std::string id;
    std::string content;
    std::int64_t expected_revision = 0;
};
struct DeleteOperation {
    std::string id;
    std::int64_t expected_revision = 0;
    bool permanent = false;
};
struct MergeOperation {
    std::vector<std::string> ids;
    std::string content;
    std::optional<MemoryKind> kind;
    ExpectedRevisions expected_revisions;
};
struct DeduplicateOperation {
    std::string keep_id;
    std::vector<std::string> remove_ids;
    ExpectedRevisions expected_revisions;
};
struct CompactOperation {
    MemoryKind kind = MemoryKind::Memory;
    std::vector<std::string> source_ids;
    std::string content;
    ExpectedRevisions expected_revisions;
};

using MemoryToolOperation =
    std::variant<AddOperation, ReplaceOperation, DeleteOperation, MergeOperation, DeduplicateOperation, CompactOperation>;

struct MemoryToolRequest {
    std::string idempotency_key;
    std::vector<MemoryToolOperation> operations;
};

struct SessionSearchRequest {
    std::optional<std::string> query;
    std::optional<std::string> session_id;
    std::optional<std::string> message_id;
    std::optional<std::string> project_id;
    std::optional<std::string> account_id;
    std::optional<std::string> profile_id;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> before;
    std::optional<std::int64_t> after;
};

// One message found by the session search.
struct SessionSearchHit {
    std::string session_id;
    std::optional<std::string> session_title;
    std::string message_id;
    std::string role;
    std::string content;
    std::string created_at;
    std::optional<std::string> project_id;
    std::string surface;
    std::string source = "local_sqlite_fts5";
    std::optional<double> score;
};
// A score that cannot be read leaves the hit without one; any other unreadable column fails.
[[nodiscard]] Result<SessionSearchHit> decode_session_search_hit(storage::Row const& row);
[[nodiscard]] nlohmann::ordered_json session_search_hit_json(SessionSearchHit const& hit);

// "local" and "tarvex" are the desktop; any other surface stays as it is.
[[nodiscard]] std::string normalize_memory_surface(std::string surface);

// The operation as JSON: "operation" and the variant's fields, absent optionals as null.
[[nodiscard]] json memory_tool_operation_json(MemoryToolOperation const& operation);
// The operations as one compact JSON text with every object's keys in ascending byte order: the
// input of the operation hash, independent of how the caller spelled the request.
[[nodiscard]] std::string canonical_operations_text(std::vector<MemoryToolOperation> const& operations);

} // namespace tarvex::memory

namespace tarvex {
// The request readers' failures are texts: the argument reader quotes them whole in its
// invalid-args text.
template <>
struct JsonRead<memory::MemoryEntryUpdate> {
    static TextResult<memory::MemoryEntryUpdate> read(json const& value);
};
template <>
struct JsonRead<memory::MemoryEntryFilter> {
    static TextResult<memory::MemoryEntryFilter> read(json const& value);
};
template <>
struct JsonRead<memory::JourneyFilter> {
    static TextResult<memory::JourneyFilter> read(json const& value);
};
template <>
struct JsonRead<memory::SessionSearchRequest> {
    static TextResult<memory::SessionSearchRequest> read(json const& value);
};
template <>
struct JsonRead<memory::MemoryToolOperation> {
    static TextResult<memory::MemoryToolOperation> read(json const& value);
};
template <>
struct JsonRead<memory::MemoryToolRequest> {
    static TextResult<memory::MemoryToolRequest> read(json const& value);
};
} // namespace tarvex
