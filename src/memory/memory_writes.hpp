#pragma once
// The memory store's writers acting for the user: one entry's update, deletion and purge, a batch
// of entry writes, and candidate decisions. Each holds the core's write_lock for its whole run,
// checks everything before it writes, and commits its statements with their journey events as
// one transaction. The audit row, where there is one, is a separate write after the commit: when
// it fails the caller gets the failure although the change stays committed.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "memory/memory_core.hpp"

namespace tarvex::memory {

// Text, status and confidence of one entry under the optimistic revision check.
[[nodiscard]] boost::asio::awaitable<Result<MemoryEntry>> update_memory_entry(MemoryCore const& core,
                                                                             std::string account_id,
                                                                             std::string profile_id,
                                                                             MemoryEntryUpdate update);

// Soft delete (status "deleted") or purge (row removed, tombstone left).
[[nodiscard]] boost::asio::awaitable<Result<void>> delete_memory_entry(MemoryCore const& core, std::string account_id,
                                                                      std::string profile_id, std::string id,
                                                                      bool permanent,
                                                                      std::int64_t expected_revision);

struct NewMemoryEntry {
    std::string content;
    MemoryKind kind = MemoryKind::Memory;
    std::optional<MemoryStatus> status;
    std::optional<std::int64_t> confidence;
    std::optional<std::string> account_id;
    std::optional<std::string> profile_id;
    std::optional<std::string> surface;
    std::optional<std::string> project_id;
    std::optional<std::string> workspace_id;
    std::optional<std::string> provenance;
    std::optional<std::string> source_session_id;
    std::optional<std::string> source_message_id;
};
struct MemoryBatchDelete {
    std::string id;
    bool permanent = false;
};
using MemoryBatchItem = std::variant<NewMemoryEntry, MemoryEntryUpdate, MemoryBatchDelete>;

inline constexpr std::size_t max_memory_batch_items = 100;

// Up to 100 inserts, updates and deletes in one transaction with one "batch_committed" event;
// the touched entries as they stand after the commit.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<MemoryEntry>>>
apply_memory_batch(MemoryCore const& core, std::vector<MemoryBatchItem> items);

enum class CandidateDecision { Approve, Reject };

// Settles 1 to 100 pending candidates: approve (capacity checked) or reject.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<MemoryEntry>>>
decide_memory_candidates(MemoryCore const& core, std::string account_id, std::string profile_id,
                         std::vector<std::string> ids, CandidateDecision decision, std::optional<std::string> reason);

} // namespace tarvex::memory
