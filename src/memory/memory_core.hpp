#pragma once
// The memory store's shared handle and the primitives every memory operation reads and writes
// through. One MemoryCore per process: every memory writer holds its write_lock across its checks
// and its writes, so the memory store's read-check-write sequences run one after another.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async_mutex.hpp"
#include "memory/memory_entry.hpp"
#include "memory/memory_records.hpp"
#include "skills/skill_store_config.hpp"
#include "storage/storage.hpp"

namespace tarvex::llm {
class LlmClient;
}

namespace tarvex::memory {

class MemoryCore {
public:
    explicit MemoryCore(std::shared_ptr<storage::StorageEngine> storage);

    [[nodiscard]] storage::StorageEngine const& storage() const { return *storage_; }
    [[nodiscard]] std::shared_ptr<storage::StorageEngine> const& storage_ptr() const { return storage_; }
    [[nodiscard]] storage::WriteActorHandle const& writer() const { return writer_; }
    // Held by every memory writer for its whole run; waiters are served in arrival order.
    [[nodiscard]] AsyncMutex& write_lock() const { return *write_lock_; }

    // The model client the memory features call; set once at start-up.
    void attach_llm_client(std::shared_ptr<llm::LlmClient> client) { llm_client_ = std::move(client); }
    [[nodiscard]] std::shared_ptr<llm::LlmClient> const& llm_client() const { return llm_client_; }

    // The procedural skill store's configuration, empty until the skill store is set up.
    [[nodiscard]] boost::asio::awaitable<Result<void>> set_skill_store(std::optional<skills::SkillStoreConfig> config);
    [[nodiscard]] boost::asio::awaitable<Result<std::optional<skills::SkillStoreConfig>>> skill_store() const;

private:
    std::shared_ptr<storage::StorageEngine> storage_;
    storage::WriteActorHandle writer_;
    std::unique_ptr<AsyncMutex> write_lock_;
    std::unique_ptr<AsyncMutex> skill_store_lock_;
    std::optional<skills::SkillStoreConfig> skill_store_;
    std::shared_ptr<llm::LlmClient> llm_client_;
};

// ---- writes: every memory write reaches the write actor through these ----

[[nodiscard]] boost::asio::awaitable<Result<void>> memory_exec_write(MemoryCore const& core, std::string_view sql,
                                                                     std::vector<json> params);
// All statements in one immediate transaction, or none.
[[nodiscard]] boost::asio::awaitable<Result<void>> memory_exec_transaction(MemoryCore const& core,
                                                                           std::vector<WriteStatement> statements);
// As memory_exec_transaction; every listed statement must change a row, else nothing is written
// and the failure is validation "事务语句未影响任何行: N".
[[nodiscard]] boost::asio::awaitable<Result<void>>
memory_exec_transaction_checked(MemoryCore const& core, std::vector<WriteStatement> statements,
                                std::vector<std::size_t> must_change);
// One audit_log row, outside any transaction of the caller.
[[nodiscard]] boost::asio::awaitable<Result<void>> memory_write_audit_log(MemoryCore const& core, std::string_view action,
                                                                          json detail);

// ---- reads ----

inline constexpr std::int64_t memory_list_limit = 1000;

// The newest 1000 entries (or every one, as the filter says) of the filter's account and profile
// (normalised) matching its other values exactly; an absent value is no condition.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<MemoryEntry>>>
list_memory_entries(MemoryCore const& core, MemoryEntryFilter filter);
// validation "记忆不存在" when no entry has the id (used exactly as given).
[[nodiscard]] boost::asio::awaitable<Result<MemoryEntry>> get_memory_entry(MemoryCore const& core, std::string id);

// The id of another live entry with the same account, profile, kind and content hash, if any.
// A soft-deleted twin is no duplicate: its tombstone and removal are appended to `statements`, so
// the caller's transaction frees the unique key before its own write.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<std::string>>>
find_memory_duplicate(MemoryCore const& core, std::vector<WriteStatement>& statements, std::string account_id,
                      std::string profile_id, MemoryKind kind, std::string content_hash,
                      std::optional<std::string> exclude_id);

// securityViolation "记忆不属于当前账户或 Profile" unless the entry's stored account and profile
// equal the current ones (normalised); an entry without an account never passes.
[[nodiscard]] Result<void> check_memory_owner(MemoryEntry const& entry, std::optional<std::string_view> account_id,
                                              std::optional<std::string_view> profile_id);

// Code points of the active entries of a kind in a profile, leaving out one entry when given.
[[nodiscard]] boost::asio::awaitable<Result<std::int64_t>>
active_content_chars(MemoryCore const& core, std::string account_id, std::string profile_id, MemoryKind kind,
                     std::optional<std::string> exclude_id);

// The skill folders of one account's profile; none while no skill store is set up.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<skills::ProfileSkillStore>>>
open_profile_skill_store(MemoryCore const& core, std::string account_id, std::string profile_id);

// A failure of the profile's skill folders as the memory commands tell it: the skills' refusals
// are bad input with their own texts; a fault of the disk or the database stays what it is, so that
// a full disk answers its storage code.
[[nodiscard]] AppError skill_store_failure(AppError error);

// A memory text file (USER.md, MEMORY.md) larger than this is refused rather than read whole.
inline constexpr std::size_t max_memory_text_file_bytes = 16u << 20;

// A regular text file of unknown encoding as UTF-8, without its byte-order mark; io when it is
// unreadable, not a regular file or over max_memory_text_file_bytes.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> read_text_file_without_bom(MemoryCore const& core,
                                                                                   std::filesystem::path path);

} // namespace tarvex::memory
