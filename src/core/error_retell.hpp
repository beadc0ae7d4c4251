#pragma once
// One failure told with another text. Areas whose answers are one text keep that text as the
// error's message, and carry a lower layer's error with the text they have always given for it,
// so that a caller still tells a refusal from a fault by the kind.

#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace tarvex {

// The same failure (kind, I/O kind, node id, database code kept) with `message` as its text. The
// kinds that carry no text cannot hold one: a closed write actor is told as a storage error, the
// other three as Other.
[[nodiscard]] inline AppError with_message(AppError const& error, std::string message)
{
    switch (error.kind()) {
    case AppErrorKind::Storage:
        if (auto code = app_error_sqlite_code(error))
            return AppError::storage_from_database(std::move(message), *code);
        return AppError::storage(std::move(message));
    case AppErrorKind::Serialization: return AppError::serialization(std::move(message));
    case AppErrorKind::NodeExecution: return AppError::node_execution(error.node_id(), std::move(message));
    case AppErrorKind::RuleEngine: return AppError::rule_engine(std::move(message));
    case AppErrorKind::LlmGateway: return AppError::llm_gateway(std::move(message));
    case AppErrorKind::CloudApi: return AppError::cloud_api(std::move(message));
    case AppErrorKind::RuntimeUnavailable: return AppError::runtime_unavailable(std::move(message));
    case AppErrorKind::RuntimeDownload: return AppError::runtime_download(std::move(message));
    case AppErrorKind::RuntimeIntegrity: return AppError::runtime_integrity(std::move(message));
    case AppErrorKind::Adapter: return AppError::adapter(std::move(message));
    case AppErrorKind::Config: return AppError::config(std::move(message));
    case AppErrorKind::WriteActorClosed: return AppError::storage(std::move(message));
    case AppErrorKind::Io: return AppError::io(error.io_kind(), std::move(message));
    case AppErrorKind::InvalidInput: return AppError::invalid_input(std::move(message));
    case AppErrorKind::Validation: return AppError::validation(std::move(message));
    case AppErrorKind::Timeout: return AppError::timeout(std::move(message));
    case AppErrorKind::SecurityViolation: return AppError::security_violation(std::move(message));
    case AppErrorKind::Internal: return AppError::internal(std::move(message));
    case AppErrorKind::AuthSessionExpired:
    case AppErrorKind::AgentAlreadyRunning:
    case AppErrorKind::AgentStartFailed:
    case AppErrorKind::Other: break;
    }
    return AppError::other(std::move(message));
}

// The same failure whose message is its display text, for an area that has always answered a
// lower layer's error by that text.
[[nodiscard]] inline AppError with_display_message(AppError const& error)
{
    return with_message(error, format_app_error(error));
}

// The same failure with `prefix` written before its message ("写入失败: " + the cause's text).
[[nodiscard]] inline AppError with_message_prefix(std::string_view prefix, AppError const& error)
{
    return with_message(error, std::string(prefix) + error.message());
}

} // namespace tarvex
