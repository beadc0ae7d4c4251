#pragma once
// The one error type of the program. Every fallible function returns Result<T>;
// library exceptions are caught at the call and become an AppError there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

// In this order; the order is part of the contract (it is logged by index nowhere, but
// other areas switch over it exhaustively).
enum class AppErrorKind : std::uint8_t {
    Storage,
    Serialization,
    NodeExecution,
    RuleEngine,
    LlmGateway,
    CloudApi,
    AuthSessionExpired,
    RuntimeUnavailable,
    RuntimeDownload,
    RuntimeIntegrity,
    AgentAlreadyRunning,
    AgentStartFailed,
    Adapter,
    Config,
    WriteActorClosed,
    Io,
    InvalidInput,
    Validation,
    Timeout,
    SecurityViolation,
    Internal,
    Other,
};

// The portable kind of an operating-system I/O error.
enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    TimedOut,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    Interrupted,
    UnexpectedEof,
    StorageFull,
    Other,
};

[[nodiscard]] IoErrorKind io_error_kind_from_errno(int error_number);

class AppError {
public:
    [[nodiscard]] static AppError storage(std::string message);
    // A failure reported by the database itself, with its result code.
    [[nodiscard]] static AppError storage_from_database(std::string message, int result_code);
    [[nodiscard]] static AppError serialization(std::string message);
    [[nodiscard]] static AppError node_execution(std::string node_id, std::string message);
    [[nodiscard]] static AppError rule_engine(std::string message);
    [[nodiscard]] static AppError llm_gateway(std::string message);
    [[nodiscard]] static AppError cloud_api(std::string message);
    [[nodiscard]] static AppError auth_session_expired();
    [[nodiscard]] static AppError runtime_unavailable(std::string message);
    [[nodiscard]] static AppError runtime_download(std::string message);
    [[nodiscard]] static AppError runtime_integrity(std::string message);
    [[nodiscard]] static AppError agent_already_running();
    [[nodiscard]] static AppError agent_start_failed();
    [[nodiscard]] static AppError adapter(std::string message);
    [[nodiscard]] static AppError config(std::string message);
    [[nodiscard]] static AppError write_actor_closed();
    [[nodiscard]] static AppError io(IoErrorKind kind, std::string message);
    // An I/O error from errno, with the system's message and " (os error N)".
    [[nodiscard]] static AppError io_from_errno(int error_number);
    [[nodiscard]] static AppError invalid_input(std::string message);
    [[nodiscard]] static AppError validation(std::string message);
    [[nodiscard]] static AppError timeout(std::string message);
    [[nodiscard]] static AppError security_violation(std::string message);
    [[nodiscard]] static AppError internal(std::string message);
    [[nodiscard]] static AppError other(std::string message);

    [[nodiscard]] AppErrorKind kind() const { return kind_; }
    // The payload text (for NodeExecution the message; empty for kinds without payload).
    [[nodiscard]] std::string const& message() const { return message_; }
    // NodeExecution: the node id.
    [[nodiscard]] std::string const& node_id() const { return detail_; }
    // Io: the I/O error's kind.
    [[nodiscard]] IoErrorKind io_kind() const { return io_kind_; }
    // Storage: the database's result code as text, when the database reported the error.
    [[nodiscard]] std::optional<std::string> const& database_code() const { return database_code_; }

private:
    AppError(AppErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    AppErrorKind kind_;
    std::string message_;
    std::string detail_;
    IoErrorKind io_kind_ = IoErrorKind::Other;
    std::optional<std::string> database_code_;
};

// The user-facing display text: the kind's Chinese prefix and the payload.
[[nodiscard]] std::string format_app_error(AppError const& error);
// The developer-facing form: the variant's name and its payload, untranslated, as in
// Storage(DatabaseError { code: 2067, message: "..." }) or AuthSessionExpired.
[[nodiscard]] std::string format_app_error_debug(AppError const& error);
// The camelCase kind name ("storage", "writeActorClosed", ...).
[[nodiscard]] std::string_view app_error_kind_name(AppError const& error);
[[nodiscard]] std::string_view app_error_kind_name(AppErrorKind kind);
// The SQLite result code of a Storage error that the database reported; none otherwise.
[[nodiscard]] std::optional<std::int32_t> app_error_sqlite_code(AppError const& error);
// A full disk: the database's SQLITE_FULL (whatever its extended bits) or the system's ENOSPC.
[[nodiscard]] bool is_storage_full(AppError const& error);

} // namespace tarvex
