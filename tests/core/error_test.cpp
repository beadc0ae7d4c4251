#include <cerrno>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/error_retell.hpp"

namespace tarvex {
namespace {

TEST(AppErrorTest, DisplayTextsCarryPrefixAndPayload)
{
    struct Case {
        AppError error;
        std::string kind;
        std::string display;
    };
    Case const cases[] = {
        {AppError::storage("disk I/O error"), "storage", "存储错误: disk I/O error"},
        {AppError::node_execution("alpha", "beta"), "nodeExecution", "节点执行错误: alpha \u2014 beta"},
        {AppError::auth_session_expired(), "authSessionExpired", "登录状态已失效"},
        {AppError::write_actor_closed(), "writeActorClosed", "write-actor 通道关闭"},
        {AppError::agent_already_running(), "agentAlreadyRunning", "Agent 会话已有任务正在运行"},
        {AppError::validation("settings_revision_conflict"), "validation", "业务校验失败: settings_revision_conflict"},
        {AppError::other(""), "other", ""},
        {AppError::llm_gateway("x"), "llmGateway", "LLM 网关错误: x"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(app_error_kind_name(c.error), c.kind);
        EXPECT_EQ(format_app_error(c.error), c.display);
    }
}

// A retold failure keeps what a caller branches on; only its text changes.
TEST(AppErrorTest, RetoldFailuresKeepKindAndDetails)
{
    auto const database = AppError::storage_from_database("UNIQUE constraint failed", 2067);
    auto const node = AppError::node_execution("alpha", "beta");
    auto const io = AppError::io(IoErrorKind::PermissionDenied, "denied");
    struct Case {
        AppError source;
        AppError retold;
        std::string message;
    };
    Case const cases[] = {
        {database, with_message(database, "x"), "x"},
        {node, with_message_prefix("step: ", node), "step: beta"},
        {io, with_message_prefix("读取失败: ", io), "读取失败: denied"},
        {io, with_display_message(io), "IO 错误: denied"},
        {AppError::timeout("fetch"), with_message(AppError::timeout("fetch"), "y"), "y"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.retold.message(), c.message);
        EXPECT_EQ(c.retold.kind(), c.source.kind());
        EXPECT_EQ(c.retold.io_kind(), c.source.io_kind());
        EXPECT_EQ(c.retold.node_id(), c.source.node_id());
        EXPECT_EQ(app_error_sqlite_code(c.retold), app_error_sqlite_code(c.source));
    }
    // A kind without a text keeps its display text under the nearest kind that holds one.
    auto const closed = with_display_message(AppError::write_actor_closed());
    EXPECT_EQ(closed.kind(), AppErrorKind::Storage);
    EXPECT_EQ(closed.message(), "write-actor 通道关闭");
    auto const expired = with_display_message(AppError::auth_session_expired());
    EXPECT_EQ(expired.kind(), AppErrorKind::Other);
    EXPECT_EQ(expired.message(), "登录状态已失效");
}

TEST(AppErrorTest, SqliteCodeOnlyForDatabaseReportedStorageErrors)
{
    EXPECT_EQ(app_error_sqlite_code(AppError::storage_from_database("UNIQUE constraint failed", 2067)), 2067);
    EXPECT_EQ(app_error_sqlite_code(AppError::storage("pool timed out")), std::nullopt);
    EXPECT_EQ(app_error_sqlite_code(AppError::validation("x")), std::nullopt);
}

TEST(AppErrorTest, DebugFormNamesTheVariantAndEscapesItsPayload)
{
    EXPECT_EQ(format_app_error_debug(AppError::auth_session_expired()), "AuthSessionExpired");
    EXPECT_EQ(format_app_error_debug(AppError::node_execution("node-a", "boom")),
              "NodeExecution { node_id: \"node-a\", message: \"boom\" }");
    EXPECT_EQ(format_app_error_debug(AppError::validation("say \"hi\"\nnow")), "Validation(\"say \\\"hi\\\"\\nnow\")");
    EXPECT_EQ(format_app_error_debug(AppError::storage_from_database("UNIQUE", 2067)),
              "Storage(DatabaseError { code: 2067, message: \"UNIQUE\" })");
    EXPECT_EQ(format_app_error_debug(AppError::io(IoErrorKind::NotFound, "gone")), "Io(IoError { kind: NotFound, message: \"gone\" })");
}

TEST(AppErrorTest, IoKindFromErrno)
{
    EXPECT_EQ(AppError::io_from_errno(ENOENT).io_kind(), IoErrorKind::NotFound);
    EXPECT_EQ(AppError::io_from_errno(EACCES).io_kind(), IoErrorKind::PermissionDenied);
    EXPECT_EQ(AppError::io_from_errno(ETIMEDOUT).io_kind(), IoErrorKind::TimedOut);
    EXPECT_EQ(AppError::io_from_errno(ENOSPC).io_kind(), IoErrorKind::StorageFull);
    EXPECT_EQ(format_app_error_debug(AppError::io(IoErrorKind::StorageFull, "full")),
              "Io(IoError { kind: StorageFull, message: \"full\" })");
    EXPECT_NE(AppError::io_from_errno(ENOENT).message().find("(os error 2)"), std::string::npos);
}

TEST(AppErrorTest, AFullDiskIsTheDatabasesFullCodeOrTheSystemsNoSpace)
{
    struct Case {
        AppError error;
        bool full;
    };
    Case const cases[] = {
        {AppError::storage_from_database("database or disk is full", 13), true},
        {AppError::storage_from_database("extended bits above the primary code", 13 | (3 << 8)), true},
        {AppError::io_from_errno(ENOSPC), true},
        {AppError::storage_from_database("disk I/O error", 10), false},
        {AppError::storage_from_database("UNIQUE constraint failed", 2067), false},
        {AppError::storage("database or disk is full"), false}, // no code: not the database's verdict
        {AppError::io_from_errno(EIO), false},
        {AppError::other("13"), false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_storage_full(c.error), c.full) << format_app_error_debug(c.error);
}

} // namespace
} // namespace tarvex
