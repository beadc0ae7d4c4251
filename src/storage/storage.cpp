// The storage engine: opens the database, migrates it on the write connection, hands that
// connection to the write actor and opens the read pool. The migrations finish before the pool
// exists, so no read ever sees a half-migrated schema.

#include "storage/storage.hpp"

#include <future>
#include <mutex>
#include <utility>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "core/async.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "storage/migration_runner.hpp"
#include "storage/read_pool.hpp"
#include "storage/write_actor.hpp"

namespace tarvex::storage {

namespace {

constexpr std::string_view storage_target = "tarvex::storage";
// close() waits at most this long for the actor to finish the queued writes.
constexpr std::chrono::seconds close_wait{30};

AppError io_error(std::error_code const& code, std::string const& what)
{
    return AppError::io(io_error_kind_from_errno(code.value()), what + ": " + code.message() + " (os error " +
                                                                      std::to_string(code.value()) + ")");
}

// The database holds every chat: owner-only. SQLite gives its -wal, -shm and -journal files the
// mode of the database file, so creating that file 0600 before SQLite opens it covers them all;
// files left by an earlier run under a looser umask are tightened here.
Result<void> prepare_private_database_files(std::filesystem::path const& database)
{
    auto fd = TRY(open_private_file(database, O_RDWR));
    ::close(fd);
    for (auto suffix : {"-wal", "-shm", "-journal"})
        make_file_private(database.string() + suffix);
    return {};
}

// The writer and the pool are copied and taken away under the engine's guard (see close()).
template <class T>
std::shared_ptr<T> copy_under(std::mutex& guard, std::shared_ptr<T> const& slot)
{
    std::lock_guard held(guard);
    return slot;
}

template <class T>
std::shared_ptr<T> take_under(std::mutex& guard, std::shared_ptr<T>& slot)
{
    std::lock_guard held(guard);
    return std::exchange(slot, nullptr);
}

} // namespace

// ---- WriteActorHandle ----

asio::awaitable<Result<void>> WriteActorHandle::request(WriteCommand command) const
{
    auto token = token_; // keep the queue alive across the suspension
    if (!token)
        co_return std::unexpected(AppError::write_actor_closed());
    bool queued = co_await token->send(std::move(command));
    if (!queued)
        co_return std::unexpected(AppError::write_actor_closed());
    co_return Result<void>{};
}

asio::awaitable<Result<void>> WriteActorHandle::exec_raw_with_params(std::string sql, std::vector<json> params) const
{
    co_return co_await call<void>([&](UnitReply reply) {
        return ExecRawWithParams{std::move(sql), std::move(params), std::move(reply)};
    });
}

asio::awaitable<Result<std::uint64_t>> WriteActorHandle::exec_raw_with_params_counted(std::string sql,
                                                                                     std::vector<json> params) const
{
    co_return co_await call<std::uint64_t>([&](CountReply reply) {
        return ExecRawWithParamsCounted{std::move(sql), std::move(params), std::move(reply)};
    });
}

asio::awaitable<Result<void>> WriteActorHandle::exec_transaction(std::vector<SqlStatement> statements) const
{
    co_return co_await call<void>(
        [&](UnitReply reply) { return ExecTransaction{std::move(statements), std::move(reply)}; });
}

asio::awaitable<Result<void>> WriteActorHandle::exec_transaction_checked(std::vector<SqlStatement> statements,
                                                                         std::vector<std::size_t> must_change) const
{
    co_return co_await call<void>([&](UnitReply reply) {
        return ExecTransactionChecked{std::move(statements), std::move(must_change), std::move(reply)};
    });
}

asio::awaitable<Result<void>> WriteActorHandle::run_erased_job(JobTransaction transaction,
                                                               std::function<Result<void>(Connection&)> body) const
{
    co_return co_await call<void>(
        [&](UnitReply reply) { return RunJob{transaction, std::move(body), std::move(reply)}; });
}

asio::awaitable<Result<void>> WriteActorHandle::batch_insert(std::string table, std::vector<json> rows) const
{
    co_return co_await call<void>(
        [&](UnitReply reply) { return BatchInsert{std::move(table), std::move(rows), std::move(reply)}; });
}

asio::awaitable<Result<void>> WriteActorHandle::raw_sql(std::string sql) const
{
    co_return co_await call<void>([&](UnitReply reply) { return RawSql{std::move(sql), std::move(reply)}; });
}

// ---- StorageEngine ----

StorageEngine::StorageEngine(Runtime& runtime, std::filesystem::path data_directory,
                             std::filesystem::path database_path)
    : runtime_(runtime), data_directory_(std::move(data_directory)), database_path_(std::move(database_path))
{
}

StorageEngine::~StorageEngine() { close(); }

Result<std::shared_ptr<StorageEngine>> StorageEngine::open_in_directory(Runtime& runtime,
                                                                        std::filesystem::path const& data_directory,
                                                                        std::span<dispatch::MigrationHook const> hooks)
{
    return open(runtime, data_directory / database_file_name, hooks);
}

Result<std::shared_ptr<StorageEngine>> StorageEngine::open(Runtime& runtime, std::filesystem::path const& database_file,
                                                           std::span<dispatch::MigrationHook const> hooks)
{
    std::error_code code;
    auto folder = database_file.parent_path();
    if (folder.empty())
        folder = ".";
    if (auto created = ensure_private_directory(folder); !created)
        return std::unexpected(
            AppError::io(created.error().io_kind(), "create data directory: " + created.error().message()));
    auto canonical = std::filesystem::canonical(folder, code);
    if (code)
        return std::unexpected(io_error(code, "canonicalize data directory"));
    auto path = canonical / database_file.filename();
    TRY(prepare_private_database_files(path));

    auto write_connection = TRY(Connection::open(path, OpenMode::ReadWriteCreate));
    TRY(run_migrations(write_connection, migrations(), hooks));

    std::shared_ptr<StorageEngine> engine(new StorageEngine(runtime, canonical, path));
    engine->kept_files_ = KeptStoreFiles({path, path.string() + "-wal", path.string() + "-shm", path.string() + "-journal"});
    auto [sender, receiver] = make_channel<WriteCommand>(runtime, write_queue_capacity);
    auto ended = detail::spawn_write_actor(runtime, std::move(receiver), std::move(write_connection));
    engine->actor_exit_ = std::make_shared<std::shared_future<void>>(std::move(ended));
    engine->writer_ = std::make_shared<detail::WriterToken>(std::move(sender));

    auto pool = detail::ReadPool::open(path);
    if (!pool) {
        // Dropping the engine drops the last writer, which stops the actor.
        return std::unexpected(pool.error());
    }
    engine->pool_ = std::move(*pool);
    log::info(storage_target, "存储引擎初始化完成: " + path.string());
    return engine;
}

WriteActorHandle StorageEngine::writer() const { return WriteActorHandle(copy_under(handles_guard_, writer_)); }

asio::awaitable<Result<void>> StorageEngine::read_with(std::function<void(Connection&)> body) const
{
    auto pool = copy_under(handles_guard_, pool_);
    if (!pool)
        co_return std::unexpected(AppError::storage("read pool is closed"));
    // Plain pointers only: the frame's locals keep pool and body alive, and g++ 12 destroys
    // by-value captures of a function handed to a coroutine twice.
    auto* pool_pointer = pool.get();
    auto* body_pointer = &body;
    co_return co_await run_blocking(runtime_, [pool_pointer, body_pointer]() -> Result<void> {
        auto lease = TRY(pool_pointer->acquire());
        (*body_pointer)(lease.connection());
        return {};
    });
}

void StorageEngine::close()
{
    // Each is taken away under the guard and closed outside it: a reader on another thread holds
    // either the live object (kept alive by its copy, and answering closed once it is) or nothing,
    // and never waits for the queued writes to finish. Reads go on until the writes have.
    if (auto writer = take_under(handles_guard_, writer_))
        writer->close();
    if (actor_exit_) {
        auto ended = std::static_pointer_cast<std::shared_future<void>>(actor_exit_);
        if (ended->wait_for(close_wait) != std::future_status::ready)
            log::warn(storage_target, "write actor did not stop in time");
        actor_exit_.reset();
    }
    if (auto pool = take_under(handles_guard_, pool_))
        pool->close();
}

} // namespace tarvex::storage
