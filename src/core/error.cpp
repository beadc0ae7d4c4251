/*
 * Builds AppError values through factory functions and renders them in two forms: a display text
 * from kind_texts and a structured debug text from variant_names. Both tables are indexed by the
 * numeric value of AppErrorKind, so a new kind needs a row at the matching place in each. A
 * database result code travels as text inside a Storage error; app_error_sqlite_code parses it
 * back, and is_storage_full builds on that.
 */
#include "core/error.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace tarvex {

// Folds errno values into the few kinds callers can branch on. The number itself is lost here,
// which is why io_from_errno also writes it into the message.
IoErrorKind io_error_kind_from_errno(int error_number)
{
    switch (error_number) {
    case ENOENT:
        return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
        return IoErrorKind::PermissionDenied;
    case ETIMEDOUT:
        return IoErrorKind::TimedOut;
    case EEXIST:
        return IoErrorKind::AlreadyExists;
    // On Linux EAGAIN has the same value, so this label covers it too, and a separate case for it
    // would not compile.
    case EWOULDBLOCK:
        return IoErrorKind::WouldBlock;
    case EINVAL:
        return IoErrorKind::InvalidInput;
    case EINTR:
        return IoErrorKind::Interrupted;
    case ENOSPC:
        return IoErrorKind::StorageFull;
    // Any other number ends here. UnexpectedEof is never returned, since no errno is mapped to it.
    default:
        return IoErrorKind::Other;
    }
}

AppError AppError::storage(std::string message) { return {AppErrorKind::Storage, std::move(message)}; }

// The code is kept beside the message as decimal text. Its presence is what makes the debug form
// print a DatabaseError and lets app_error_sqlite_code return a value; an error from storage() has
// none.
AppError AppError::storage_from_database(std::string message, int result_code)
{
    AppError error{AppErrorKind::Storage, std::move(message)};
    error.database_code_ = std::to_string(result_code);
    return error;
}

AppError AppError::serialization(std::string message) { return {AppErrorKind::Serialization, std::move(message)}; }

AppError AppError::node_execution(std::string node_id, std::string message)
{
    AppError error{AppErrorKind::NodeExecution, std::move(message)};
    // The node's id is stored apart from the message, so the formatters can place each on its own.
    error.detail_ = std::move(node_id);
    return error;
}

AppError AppError::rule_engine(std::string message) { return {AppErrorKind::RuleEngine, std::move(message)}; }
AppError AppError::llm_gateway(std::string message) { return {AppErrorKind::LlmGateway, std::move(message)}; }
AppError AppError::cloud_api(std::string message) { return {AppErrorKind::CloudApi, std::move(message)}; }
// Takes no message, like the other factories without a parameter: both formatters print a fixed
// text for these kinds and would not show one.
AppError AppError::auth_session_expired() { return {AppErrorKind::AuthSessionExpired, {}}; }
AppError AppError::runtime_unavailable(std::string message) { return {AppErrorKind::RuntimeUnavailable, std::move(message)}; }
AppError AppError::runtime_download(std::string message) { return {AppErrorKind::RuntimeDownload, std::move(message)}; }
AppError AppError::runtime_integrity(std::string message) { return {AppErrorKind::RuntimeIntegrity, std::move(message)}; }
AppError AppError::agent_already_running() { return {AppErrorKind::AgentAlreadyRunning, {}}; }
AppError AppError::agent_start_failed() { return {AppErrorKind::AgentStartFailed, {}}; }
AppError AppError::adapter(std::string message) { return {AppErrorKind::Adapter, std::move(message)}; }
AppError AppError::config(std::string message) { return {AppErrorKind::Config, std::move(message)}; }
AppError AppError::write_actor_closed() { return {AppErrorKind::WriteActorClosed, {}}; }

AppError AppError::io(IoErrorKind kind, std::string message)
{
    AppError error{AppErrorKind::Io, std::move(message)};
    error.io_kind_ = kind;
    return error;
}

// On Linux, ENOENT becomes kind NotFound with the message "No such file or directory (os error
// 2)". The text of strerror may sit in a buffer that a later call overwrites, so it is formatted
// into an owned string at once.
AppError AppError::io_from_errno(int error_number)
{
    return io(io_error_kind_from_errno(error_number),
              fmt::format("{} (os error {})", std::strerror(error_number), error_number));
}

AppError AppError::invalid_input(std::string message) { return {AppErrorKind::InvalidInput, std::move(message)}; }
AppError AppError::validation(std::string message) { return {AppErrorKind::Validation, std::move(message)}; }
AppError AppError::timeout(std::string message) { return {AppErrorKind::Timeout, std::move(message)}; }
AppError AppError::security_violation(std::string message) { return {AppErrorKind::SecurityViolation, std::move(message)}; }
AppError AppError::internal(std::string message) { return {AppErrorKind::Internal, std::move(message)}; }
AppError AppError::other(std::string message) { return {AppErrorKind::Other, std::move(message)}; }

namespace {

// One row for each AppErrorKind: the name is what app_error_kind_name returns, the prefix what
// format_app_error puts before the message.
struct KindText {
    std::string_view name;
    std::string_view prefix; // display prefix; kinds without payload show it alone
};

// Row order must follow the enumerators, because lookups use the kind's number as the index and
// nothing in a row says which kind it belongs to.
constexpr KindText kind_texts[] = {
    {"storage", "存储错误: "},
    {"serialization", "序列化错误: "},
    {"nodeExecution", "节点执行错误: "},
    {"ruleEngine", "规则引擎错误: "},
    {"llmGateway", "LLM 网关错误: "},
    {"cloudApi", "云端服务错误: "},
    {"authSessionExpired", "登录状态已失效"},
    {"runtimeUnavailable", "运行时不可用: "},
    {"runtimeDownload", "运行时组件下载失败: "},
    {"runtimeIntegrity", "运行时完整性检查失败: "},
    {"agentAlreadyRunning", "Agent 会话已有任务正在运行"},
    {"agentStartFailed", "Agent 任务启动失败"},
    {"adapter", "适配器错误: "},
    {"config", "配置错误: "},
    {"writeActorClosed", "write-actor 通道关闭"},
    {"io", "IO 错误: "},
    {"invalidInput", "非法输入: "},
    {"validation", "业务校验失败: "},
    {"timeout", "超时: "},
    {"securityViolation", "安全沙箱违规: "},
    {"internal", "内部错误: "},
    {"other", ""},
};

// Stops the build when a kind is added without a row, provided Other stays the last enumerator. It
// compares counts only, so rows in the wrong order still compile.
static_assert(std::size(kind_texts) == static_cast<std::size_t>(AppErrorKind::Other) + 1);

} // namespace

std::string_view app_error_kind_name(AppErrorKind kind) { return kind_texts[static_cast<std::size_t>(kind)].name; }

std::string_view app_error_kind_name(AppError const& error) { return app_error_kind_name(error.kind()); }

// The display form. A Storage error with message "x" reads "存储错误: x"; a database code is not shown
// here, only in the debug form.
std::string format_app_error(AppError const& error)
{
    auto const& text = kind_texts[static_cast<std::size_t>(error.kind())];
    switch (error.kind()) {
    case AppErrorKind::AuthSessionExpired:
    case AppErrorKind::AgentAlreadyRunning:
    case AppErrorKind::AgentStartFailed:
    case AppErrorKind::WriteActorClosed:
        return std::string(text.prefix);
    case AppErrorKind::NodeExecution:
        // A node's failure names the node before the message, with an em dash between them.
        return fmt::format("{}{} \u2014 {}", text.prefix, error.node_id(), error.message());
    default:
        return fmt::format("{}{}", text.prefix, error.message());
    }
}

namespace {

// Names for the debug form, under the same order rule as kind_texts; they start with a capital
// where the names there start in lower case.
constexpr std::string_view variant_names[] = {
    "Storage",       "Serialization",     "NodeExecution",      "RuleEngine",       "LlmGateway",        "CloudApi",
    "AuthSessionExpired", "RuntimeUnavailable", "RuntimeDownload", "RuntimeIntegrity", "AgentAlreadyRunning",
    "AgentStartFailed", "Adapter",         "Config",             "WriteActorClosed", "Io",                "InvalidInput",
    "Validation",    "Timeout",           "SecurityViolation",  "Internal",         "Other",
};

static_assert(std::size(variant_names) == static_cast<std::size_t>(AppErrorKind::Other) + 1);

std::string_view io_kind_name(IoErrorKind kind)
{
    // Indexed by the number of the IoErrorKind, so this list has to change together with that
    // enumeration. No assertion checks its length.
    constexpr std::string_view names[] = {"NotFound",     "PermissionDenied", "TimedOut",      "AlreadyExists", "WouldBlock",
                                          "InvalidInput", "Interrupted",      "UnexpectedEof", "StorageFull",   "Other"};
    return names[static_cast<std::size_t>(kind)];
}

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text)
{
    std::string out = "\"";
    // Read as unsigned char so that bytes of 0x80 and above are not negative: they would otherwise
    // pass the test for control characters below, and UTF-8 text would be escaped byte by byte.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out.push_back(static_cast<char>(c));
        }
    }
    out += '"';
    return out;
}

} // namespace

// The debug form: variant name, then the payload with its strings quoted. A node error with id
// "n1" and message "boom" gives NodeExecution { node_id: "n1", message: "boom" }.
std::string format_app_error_debug(AppError const& error)
{
    auto name = variant_names[static_cast<std::size_t>(error.kind())];
    switch (error.kind()) {
    case AppErrorKind::AuthSessionExpired:
    case AppErrorKind::AgentAlreadyRunning:
    case AppErrorKind::AgentStartFailed:
    case AppErrorKind::WriteActorClosed:
        return std::string(name);
    case AppErrorKind::NodeExecution:
        return fmt::format("{} {{ node_id: {}, message: {} }}", name, quoted(error.node_id()), quoted(error.message()));
    case AppErrorKind::Storage:
        // With code 13 and message "full" this gives Storage(DatabaseError { code: 13, message:
        // "full" }); the code is printed without quotes.
        if (error.database_code())
            return fmt::format("{}(DatabaseError {{ code: {}, message: {} }})", name, *error.database_code(),
                               quoted(error.message()));
        return fmt::format("{}({})", name, quoted(error.message()));
    case AppErrorKind::Io:
        return fmt::format("{}(IoError {{ kind: {}, message: {} }})", name, io_kind_name(error.io_kind()),
                           quoted(error.message()));
    default:
        return fmt::format("{}({})", name, quoted(error.message()));
    }
}

// Gives the code back as a number, or none when the error is not a Storage error, carries no code,
// or the code's text is not entirely a decimal number that fits 32 bits.
std::optional<std::int32_t> app_error_sqlite_code(AppError const& error)
{
    if (error.kind() != AppErrorKind::Storage || !error.database_code())
        return std::nullopt;
    std::string_view text = *error.database_code();
    // from_chars does not accept a leading plus sign, so it is dropped first.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    std::int32_t code = 0;
    auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), code);
    // Comparing `end` with the end of the text refuses trailing characters: "13x" would otherwise
    // be read as 13.
    if (status != std::errc{} || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return code;
}

// A full disk can arrive by two routes, as ENOSPC from a file operation or as a result code from
// SQLite, and both count.
bool is_storage_full(AppError const& error)
{
    // SQLite's primary code sits in the low byte of its extended codes.
    constexpr std::int32_t sqlite_full = 13;
    if (error.kind() == AppErrorKind::Io)
        return error.io_kind() == IoErrorKind::StorageFull;
    auto code = app_error_sqlite_code(error);
    // The mask keeps the primary code: 269 is 256 + 13 and matches, while 778 is 768 + 10 and does
    // not. An error without a code gives false.
    return code && (*code & 0xff) == sqlite_full;
}

} // namespace tarvex
