#include "memory/memory_core.hpp"

#include "core/async.hpp"
#include "core/file_io.hpp"
#include "core/json_value.hpp"
#include "core/text.hpp"
#include "ingest/text_decode.hpp"
#include "memory/memory_tombstone.hpp"
#include "storage/core_writes.hpp"
#include "storage/sqlite.hpp"

namespace tarvex::memory {

namespace {

} // namespace

MemoryCore::MemoryCore(std::shared_ptr<storage::StorageEngine> storage)
    : storage_(std::move(storage)), writer_(storage_->writer()),
      write_lock_(std::make_unique<AsyncMutex>(storage_->runtime())),
      skill_store_lock_(std::make_unique<AsyncMutex>(storage_->runtime()))
{
}

boost::asio::awaitable<Result<void>> MemoryCore::set_skill_store(std::optional<skills::SkillStoreConfig> config)
{
    auto locked = co_await skill_store_lock_->lock();
    auto guard = CO_TRY(std::move(locked));
    skill_store_ = std::move(config);
    co_return Result<void>{};
}

boost::asio::awaitable<Result<std::optional<skills::SkillStoreConfig>>> MemoryCore::skill_store() const
{
    auto locked = co_await skill_store_lock_->lock();
    auto guard = CO_TRY(std::move(locked));
    co_return skill_store_;
}

boost::asio::awaitable<Result<void>> memory_exec_write(MemoryCore const& core, std::string_view sql,
                                                       std::vector<json> params)
{
    std::string text(sql);
    co_return co_await core.writer().exec_raw_with_params(std::move(text), std::move(params));
}

boost::asio::awaitable<Result<void>> memory_exec_transaction(MemoryCore const& core,
                                                             std::vector<WriteStatement> statements)
{
    co_return co_await core.writer().exec_transaction(std::move(statements));
}

boost::asio::awaitable<Result<void>> memory_exec_transaction_checked(MemoryCore const& core,
                                                                     std::vector<WriteStatement> statements,
                                                                     std::vector<std::size_t> must_change)
{
    co_return co_await core.writer().exec_transaction_checked(std::move(statements), std::move(must_change));
}

boost::asio::awaitable<Result<void>> memory_write_audit_log(MemoryCore const& core, std::string_view action, json detail)
{
    // Built before the await: g++ 12 destroys a temporary of a co_await expression twice.
    storage::InsertAuditLog write{std::string(action), std::move(detail)};
    co_return co_await core.writer().submit(std::move(write));
}

boost::asio::awaitable<Result<std::vector<MemoryEntry>>> list_memory_entries(MemoryCore const& core,
                                                                             MemoryEntryFilter filter)
{
    auto kind = filter.kind ? json(memory_kind_text(*filter.kind)) : json(nullptr);
    auto status = filter.status ? json(memory_status_text(*filter.status)) : json(nullptr);
    std::vector<json> params{profile_id_or_default(filter.profile_id),
                             account_id_or_local(filter.account_id),
                             text_or_null(filter.surface),
                             text_or_null(filter.surface),
                             text_or_null(filter.project_id),
                             text_or_null(filter.project_id),
                             text_or_null(filter.workspace_id),
                             text_or_null(filter.workspace_id),
                             kind,
                             kind,
                             status,
                             status,
                             sql_row_limit(filter.rows, memory_list_limit)};
    // Named: g++ 12 destroys a closure converted inside a co_await expression twice.
    std::function<Result<std::vector<MemoryEntry>>(storage::Connection&)> query =
        [params = std::move(params)](storage::Connection& connection) -> Result<std::vector<MemoryEntry>> {
            auto rows = TRY(connection.query(
                "SELECT * FROM memory_v2_entries WHERE profile_id = ? AND account_id = ? "
                "AND (? IS NULL OR surface = ?) AND (? IS NULL OR project_id = ?) "
                "AND (? IS NULL OR workspace_id = ?) AND (? IS NULL OR kind = ?) AND (? IS NULL OR status = ?) "
                "ORDER BY updated_at DESC LIMIT ?",
                params));
            return decode_memory_entry_rows(rows);
        };
    co_return co_await core.storage().read<std::vector<MemoryEntry>>(std::move(query));
}

boost::asio::awaitable<Result<MemoryEntry>> get_memory_entry(MemoryCore const& core, std::string id)
{
    std::vector<json> params{std::move(id)};
    // Named: g++ 12 destroys a closure converted inside a co_await expression twice.
    std::function<Result<MemoryEntry>(storage::Connection&)> query =
        [params = std::move(params)](storage::Connection& connection) -> Result<MemoryEntry> {
            auto row = TRY(connection.query_row("SELECT * FROM memory_v2_entries WHERE id=?", params));
            if (!row)
                return std::unexpected(AppError::validation("记忆不存在"));
            return decode_memory_entry_row(*row);
        };
    co_return co_await core.storage().read<MemoryEntry>(std::move(query));
}

boost::asio::awaitable<Result<std::optional<std::string>>>
find_memory_duplicate(MemoryCore const& core, std::vector<WriteStatement>& statements, std::string account_id,
                      std::string profile_id, MemoryKind kind, std::string content_hash,
                      std::optional<std::string> exclude_id)
{
    struct Found {
        std::string id;
        std::string status;
    };
    std::vector<json> params{std::move(account_id), std::move(profile_id), std::string(memory_kind_text(kind)),
                             std::move(content_hash), exclude_id.value_or(std::string())};
    // Named: g++ 12 destroys a closure converted inside a co_await expression twice.
    std::function<Result<std::optional<Found>>(storage::Connection&)> query =
        [params = std::move(params)](storage::Connection& connection) -> Result<std::optional<Found>> {
            auto row = TRY(connection.query_row("SELECT id, status FROM memory_v2_entries WHERE account_id=? AND "
                                                "profile_id=? AND kind=? AND content_hash=? AND id<>?",
                                                params));
            if (!row)
                return std::optional<Found>();
            return std::optional<Found>(Found{TRY(row->text("id")), TRY(row->text("status"))});
        };
    auto read = co_await core.storage().read<std::optional<Found>>(std::move(query));
    auto found = CO_TRY(std::move(read));
    if (!found)
        co_return std::optional<std::string>();
    if (found->status != memory_status_text(MemoryStatus::Deleted))
        co_return std::optional<std::string>(std::move(found->id));
    auto loaded = co_await get_memory_entry(core, found->id);
    auto twin = CO_TRY(std::move(loaded));
    statements.push_back(upsert_memory_tombstone(twin));
    statements.push_back(WriteStatement{"DELETE FROM memory_v2_entries WHERE id=?", {twin.id}});
    co_return std::optional<std::string>();
}

Result<void> check_memory_owner(MemoryEntry const& entry, std::optional<std::string_view> account_id,
                                std::optional<std::string_view> profile_id)
{
    auto const account = account_id_or_local(account_id);
    auto const profile = profile_id_or_default(profile_id);
    if (entry.account_id && *entry.account_id == account && entry.profile_id == profile)
        return {};
    return std::unexpected(AppError::security_violation("记忆不属于当前账户或 Profile"));
}

boost::asio::awaitable<Result<std::int64_t>> active_content_chars(MemoryCore const& core, std::string account_id,
                                                                  std::string profile_id, MemoryKind kind,
                                                                  std::optional<std::string> exclude_id)
{
    std::vector<json> params{std::move(account_id), std::move(profile_id), std::string(memory_kind_text(kind)),
                             text_or_null(exclude_id), text_or_null(exclude_id)};
    // Named: g++ 12 destroys a closure converted inside a co_await expression twice.
    std::function<Result<std::int64_t>(storage::Connection&)> query =
        [params = std::move(params)](storage::Connection& connection) -> Result<std::int64_t> {
            auto rows = TRY(connection.query("SELECT content FROM memory_v2_entries WHERE account_id=? AND "
                                             "profile_id=? AND kind=? AND status='active' AND (? IS NULL OR id<>?)",
                                             params));
            std::int64_t used = 0;
            // A row whose content cannot be read as text adds nothing.
            for (auto const& row : rows)
                if (auto content = row.text("content"))
                    used += static_cast<std::int64_t>(utf8_char_count(*content));
            return used;
        };
    co_return co_await core.storage().read<std::int64_t>(std::move(query));
}

boost::asio::awaitable<Result<std::optional<skills::ProfileSkillStore>>>
open_profile_skill_store(MemoryCore const& core, std::string account_id, std::string profile_id)
{
    auto read = co_await core.skill_store();
    auto config = CO_TRY(std::move(read));
    if (!config)
        co_return std::optional<skills::ProfileSkillStore>();
    co_return std::optional<skills::ProfileSkillStore>(
        skills::profile_skill_store_paths(*config, account_id, profile_id));
}

AppError skill_store_failure(AppError error)
{
    switch (error.kind()) {
    case AppErrorKind::Storage:
    case AppErrorKind::WriteActorClosed:
    case AppErrorKind::Io: return error;
    default: return AppError::invalid_input(error.message());
    }
}

boost::asio::awaitable<Result<std::string>> read_text_file_without_bom(MemoryCore const& core,
                                                                     std::filesystem::path path)
{
    auto read = [&path]() -> Result<std::string> {
        // A FIFO or a device in the file's place fails instead of holding the read for ever.
        auto bytes = TRY(read_regular_file(path, max_memory_text_file_bytes));
        return ingest::decode_text_bytes(bytes).text;
    };
    co_return co_await run_blocking(core.storage().runtime(), std::move(read));
}

} // namespace tarvex::memory
