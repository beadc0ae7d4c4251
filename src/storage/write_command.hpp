#pragma once
// The typed write commands of the write actor. Every database write of the program is one of
// these: the writer builds the command with its own one-shot reply sender as last field, queues
// it through WriteActorHandle::request and awaits the reply receiver. A reply sender dropped
// without an answer makes the receiver give writeActorClosed.
//
// This is the one list of write commands; an area that needs a new fixed-shape write adds its
// variant here and its statements in write_commands.cpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace tarvex::storage {

using json = nlohmann::json;

namespace detail {
template <class T>
struct ReplyState;
} // namespace detail

// The sending end of a one-shot reply channel; T is void (unit replies) or std::uint64_t (rows
// changed). Move-only; dropping it unanswered closes the channel.
template <class T>
class ReplySender {
public:
    ReplySender() = default;
    explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept;
    ReplySender(ReplySender const&) = delete;
    ReplySender& operator=(ReplySender const&) = delete;
    ~ReplySender();

    // Answers once; later calls are ignored. A receiver that is gone drops the value silently.
    void send(Result<T> result);

private:
    std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
class ReplyReceiver {
public:
    explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
    // The reply, or writeActorClosed when the sender was dropped without one.
    [[nodiscard]] boost::asio::awaitable<Result<T>> wait();

private:
    std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
[[nodiscard]] std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel();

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

// ---- Domain records ----

struct UpsertNodeRule {
    std::string id;
    std::string node_category;
    std::string rule_type;
    std::string name;
    json match_conditions;
    json action_payload;
    std::optional<json> references;
    std::int32_t priority = 0;
    std::uint64_t hit_count = 0;
    std::string created_by;
    bool confirmed_by_user = false;
    UnitReply reply;
};
struct RecordNodeExecution {
    std::string node_id;
    std::optional<std::string> output_schema_hash;
    std::size_t keep = 5; // how many recent hashes stay
    UnitReply reply;
};
struct InsertChatSession {
    std::string id;
    std::optional<std::string> owner_user_id;
    std::optional<std::string> title;
    std::optional<std::string> project_id;
    std::string adapter_kind;
    std::optional<std::string> adapter_session_id;
    UnitReply reply;
};
struct TouchChatSession {
    std::string id;
    UnitReply reply;
};
struct InsertChatMessage {
    std::string id;
    std::string session_id;
    std::string role;
    std::string content;
    std::string message_kind;
    std::optional<json> tool_calls;
    std::optional<json> metadata;
    std::optional<json> content_blocks;
    std::optional<json> token_usage;
    std::optional<std::int64_t> reasoning_duration_ms;
    UnitReply reply;
};
struct InsertAuditLog {
    std::string action;
    json detail;
    UnitReply reply;
};
struct InsertApiCallLog {
    std::string endpoint;
    std::int32_t response_status = 0;
    std::int64_t latency_ms = 0;
    UnitReply reply;
};
struct UpsertUiArtifact {
    std::string id;
    std::optional<std::string> owner_user_id;
    std::string session_id;
    std::optional<std::string> message_id;
    std::optional<std::string> execution_id;
    std::optional<std::string> workflow_id;
    std::int64_t schema_version = 1;
    std::string title;
    std::optional<std::string> summary;
    std::string status;
    std::int64_t sequence = 0;
    std::string document_hash;
    std::string document_json;
    CountReply reply;
};
struct UpsertUiArtifactData {
    std::string id;
    std::string artifact_id;
    std::optional<std::string> owner_user_id;
    std::string binding_id;
    std::string data_json;
    std::string data_hash;
    CountReply reply;
};
struct DeleteUiArtifact {
    std::string id;
    std::optional<std::string> owner_user_id;
    CountReply reply;
};
struct SaveToolCapabilitySnapshot {
    std::string capability_id;
    std::string capability_version;
    std::string schema_hash;
    std::string llm_alias;
    std::optional<std::string> source_tag;
    std::string availability;
    std::string descriptor_json;
    std::string node_json;
    UnitReply reply;
};

using WriteCommand = std::variant<UpsertNodeRule, BatchInsert, RawSql, ExecRawWithParams, ExecRawWithParamsCounted,
                                  RecordNodeExecution, ExecTransaction, ExecTransactionChecked, InsertChatSession,
                                  TouchChatSession, InsertChatMessage, InsertAuditLog, InsertApiCallLog,
                                  UpsertUiArtifact, UpsertUiArtifactData, DeleteUiArtifact,
                                  SaveToolCapabilitySnapshot>;

} // namespace tarvex::storage
