#pragma once
// The typed write commands of the write actor. Every database write of the program is one of
// these: the writer builds the command with its own one-shot reply sender as last field, queues
// it through WriteActorHandle::request and awaits the reply receiver. A reply sender dropped
// without an answer makes the receiver give writeActorClosed.
//
// Storage knows no area's tables: the commands here are generic, and a write of fixed shape is a
// job (RunJob) that the area owning the table defines, with its statements, in its own folder.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/oneshot.hpp"
#include "core/result.hpp"
#include "storage/job_transaction.hpp"

namespace tarvex::storage {

using json = nlohmann::json;

// The one-shot reply channel of a command; T is void (unit replies) or std::uint64_t (rows
// changed). A sender dropped without an answer gives the waiting writer writeActorClosed.
template <class T>
using ReplySender = OneShotSender<T>;
template <class T>
using ReplyReceiver = OneShotReceiver<T>;

template <class T>
[[nodiscard]] std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel()
{
    return make_oneshot<T>(AppError::write_actor_closed());
}

using UnitReply = ReplySender<void>;
using CountReply = ReplySender<std::uint64_t>;

struct SqlStatement {
    std::string sql;
    std::vector<json> params;
};

// ---- Generic statements ----

// Rows (JSON objects) into a table, all or none, in one deferred transaction.
struct BatchInsert {
    std::string table;
    std::vector<json> rows;
    UnitReply reply;
};
// One static DDL text (CREATE, ALTER or DROP).
struct RawSql {
    std::string sql;
    UnitReply reply;
};
struct ExecRawWithParams {
    std::string sql;
    std::vector<json> params;
    UnitReply reply;
};
struct ExecRawWithParamsCounted {
    std::string sql;
    std::vector<json> params;
    CountReply reply;
};
// Statements in one immediate transaction.
struct ExecTransaction {
    std::vector<SqlStatement> statements;
    UnitReply reply;
};
// As ExecTransaction; each listed position (0-based) must change at least one row.
struct ExecTransactionChecked {
    std::vector<SqlStatement> statements;
    std::vector<std::size_t> must_change;
    UnitReply reply;
};
// Its failure when the listed statement at `index` changed no row, and the test for that
// failure: a caller answers it as the row it needed being gone.
[[nodiscard]] AppError unchanged_checked_statement(std::size_t index);
[[nodiscard]] bool is_unchanged_checked_statement(AppError const& error, std::size_t index);

// ---- Jobs ----

// A write that the area owning the table defines: a callable run on the write connection, in
// arrival order like every other command. Its typed value travels through the caller's own
// capture (see WriteActorHandle::run_job); the reply carries the outcome.
struct RunJob {
    JobTransaction transaction = JobTransaction::Immediate;
    std::function<Result<void>(Connection&)> body;
    UnitReply reply;
};

using WriteCommand = std::variant<BatchInsert, RawSql, ExecRawWithParams, ExecRawWithParamsCounted, ExecTransaction,
                                  ExecTransactionChecked, RunJob>;

} // namespace tarvex::storage
