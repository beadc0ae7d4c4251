#pragma once
// The storage handle every area receives: the one database file, the write actor that performs
// every write, and the pool of read-only connections for queries.
//
// Reads:  engine.read<T>([](Connection& c) -> Result<T> { ... })   (runs on the blocking pool)
// Writes: engine.writer().exec_raw_with_params(sql, params)         (queued to the write actor)
//         engine.writer().submit(chat::InsertChatMessage{...})       (an area's own write, as a job)

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/store_files.hpp"
#include "dispatch/migration_hook.hpp"
#include "storage/sqlite.hpp"
#include "storage/write_command.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::storage {

inline constexpr std::string_view database_file_name = "tarvex.db";
// Commands that may wait in the write actor's queue before writers have to wait for room.
inline constexpr std::size_t write_queue_capacity = 256;

namespace detail {
class WriterToken;
class ReadPool;
} // namespace detail

// Cheap to copy. A default-constructed handle is closed: every request gives writeActorClosed.
class WriteActorHandle {
public:
    WriteActorHandle() = default;

    // Queues the command, waiting for room without blocking a thread; does not await the
    // reply. writeActorClosed (and the command dropped, its reply sender with it) when the actor
    // has ended.
    [[nodiscard]] boost::asio::awaitable<Result<void>> request(WriteCommand command) const;

    // Builds a command around a fresh reply sender, queues it and awaits the reply.
    // build: (ReplySender<T>) -> WriteCommand; it is called before the first suspension.
    template <class T, class Build>
    [[nodiscard]] boost::asio::awaitable<Result<T>> call(Build build) const
    {
        // No structured binding: g++ 12 mishandles them across a coroutine's suspension.
        auto channel = make_reply_channel<T>();
        auto queued = co_await request(build(std::move(channel.first)));
        if (!queued)
            co_return std::unexpected(std::move(queued).error());
        co_return co_await channel.second.receive();
    }

    // Runs `body` on the write connection as one job (see RunJob) and gives its value. With
    // JobTransaction::Immediate a failure of the body, or of its COMMIT, leaves nothing written.
    template <class T>
    [[nodiscard]] boost::asio::awaitable<Result<T>> run_job(JobTransaction transaction,
                                                            std::function<Result<T>(Connection&)> body) const
    {
        auto answer = std::make_shared<std::optional<Result<T>>>();
        auto ran = co_await run_erased_job(transaction, erase_job<T>(std::move(body), answer));
        if (!ran)
            co_return std::unexpected(std::move(ran).error());
        co_return std::move(**answer);
    }

    // Runs a domain write: a record of the area that owns its table, with
    // `static constexpr JobTransaction transaction` and `Result<R> run(Connection&) const`.
    template <class Write>
    [[nodiscard]] auto submit(Write write) const
        -> boost::asio::awaitable<decltype(write.run(std::declval<Connection&>()))>
    {
        using Outcome = decltype(write.run(std::declval<Connection&>()));
        std::function<Outcome(Connection&)> body = [write = std::move(write)](Connection& connection) {
            return write.run(connection);
        };
        return run_job<typename Outcome::value_type>(Write::transaction, std::move(body));
    }

    [[nodiscard]] boost::asio::awaitable<Result<void>> exec_raw_with_params(std::string sql,
                                                                            std::vector<json> params) const;
    [[nodiscard]] boost::asio::awaitable<Result<std::uint64_t>>
    exec_raw_with_params_counted(std::string sql, std::vector<json> params) const;
    [[nodiscard]] boost::asio::awaitable<Result<void>> exec_transaction(std::vector<SqlStatement> statements) const;
    [[nodiscard]] boost::asio::awaitable<Result<void>>
    exec_transaction_checked(std::vector<SqlStatement> statements, std::vector<std::size_t> must_change) const;
    [[nodiscard]] boost::asio::awaitable<Result<void>> batch_insert(std::string table, std::vector<json> rows) const;
    [[nodiscard]] boost::asio::awaitable<Result<void>> raw_sql(std::string sql) const;

private:
    friend class StorageEngine;

    // Built outside the coroutine: g++ 12 mishandles closures made inside a coroutine's co_await.
    template <class T>
    static std::function<Result<void>(Connection&)> erase_job(std::function<Result<T>(Connection&)> body,
                                                              std::shared_ptr<std::optional<Result<T>>> answer)
    {
        return [body = std::move(body), answer = std::move(answer)](Connection& connection) -> Result<void> {
            auto result = body(connection);
            if (!result)
                return std::unexpected(std::move(result).error());
            answer->emplace(std::move(result));
            return {};
        };
    }
    [[nodiscard]] boost::asio::awaitable<Result<void>>
    run_erased_job(JobTransaction transaction, std::function<Result<void>(Connection&)> body) const;

    explicit WriteActorHandle(std::shared_ptr<detail::WriterToken> token) : token_(std::move(token)) {}

    std::shared_ptr<detail::WriterToken> token_;
};

class StorageEngine {
public:
    // Creates the file's folder when missing, opens the write connection (creating the file),
    // runs the migrations on it (with the areas' hooks), starts the write actor with it and
    // opens the read pool.
    [[nodiscard]] static Result<std::shared_ptr<StorageEngine>>
    open(Runtime& runtime, std::filesystem::path const& database_file, std::span<dispatch::MigrationHook const> hooks = {});
    // The same for `tarvex.db` inside the data directory.
    [[nodiscard]] static Result<std::shared_ptr<StorageEngine>>
    open_in_directory(Runtime& runtime, std::filesystem::path const& data_directory,
                      std::span<dispatch::MigrationHook const> hooks = {});

    StorageEngine(StorageEngine const&) = delete;
    StorageEngine& operator=(StorageEngine const&) = delete;
    ~StorageEngine();

    [[nodiscard]] WriteActorHandle writer() const;

    // Runs the query on a pooled read-only connection, on the blocking pool.
    template <class T>
    [[nodiscard]] boost::asio::awaitable<Result<T>> read(std::function<Result<T>(Connection&)> query) const
    {
        std::optional<Result<T>> answer;
        auto ran = co_await read_with([&](Connection& connection) { answer.emplace(query(connection)); });
        if (!ran)
            co_return std::unexpected(std::move(ran).error());
        co_return std::move(*answer);
    }
    // The untyped form of read(): a pool time-out is the only error of its own.
    [[nodiscard]] boost::asio::awaitable<Result<void>> read_with(std::function<void(Connection&)> body) const;

    // The canonical folder of the database file.
    [[nodiscard]] std::filesystem::path const& data_directory() const { return data_directory_; }
    [[nodiscard]] std::filesystem::path const& database_path() const { return database_path_; }
    [[nodiscard]] Runtime& runtime() const { return runtime_; }

    // Stops taking writes, lets the queued ones finish, waits for the write actor to close its
    // connection and closes the pool. Idempotent.
    void close();

private:
    StorageEngine(Runtime& runtime, std::filesystem::path data_directory, std::filesystem::path database_path);

    Runtime& runtime_;
    std::filesystem::path data_directory_;
    std::filesystem::path database_path_;
    // The database and SQLite's files beside it, which no write to a path the user names may replace.
    KeptStoreFiles kept_files_;
    // The runtime's threads copy the writer and the pool while the exit's close() takes them
    // away: both are read and changed only under this guard.
    mutable std::mutex handles_guard_;
    std::shared_ptr<detail::WriterToken> writer_;
    std::shared_ptr<detail::ReadPool> pool_;
    std::shared_ptr<void> actor_exit_; // signalled when the actor task has ended
};

} // namespace tarvex::storage
