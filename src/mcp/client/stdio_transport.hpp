#pragma once
// A stdio MCP server: the child started from a server entry, and the transport that carries
// one JSON-RPC message per line over its standard streams, bounded to 1 MiB a line.
//
// (1) Receive and close are called by one task at a time (the handshake, then the service
//     task); sends run beside them and take the writer lock for a whole line.
// (2) The frame buffer never holds more than max_stdio_frame_bytes: the bound is checked before
//     bytes are copied, and a longer line ends the stream and the server's tree.
// (3) An abandoned receive keeps what it took in the frame and read buffers, which belong to the
//     transport, so the next receive continues the same frame. A read raced with something
//     else records what it took there itself, so the race cannot drop it.
// (4) The server's exit ends the stream, not the end of its output pipe, which a process it
//     left behind may hold open: once it has exited, what the pipe still holds is read for at
//     most stdio_exit_drain, and the stream ends.

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async_mutex.hpp"
#include "core/child_process.hpp"
#include "core/result.hpp"
#include "mcp/client/process_tree_guard.hpp"
#include "mcp/client/stderr_tail.hpp"
#include "mcp/client/transport.hpp"
#include "mcp/mcp_server_config.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::mcp::client {

inline constexpr std::size_t max_stdio_frame_bytes = max_mcp_message_bytes;
inline constexpr std::size_t stdio_read_buffer_bytes = 8192;
// Named in the failure words a user may read: the way the server is reached, not our type.
inline constexpr std::string_view stdio_transport_name = "stdio";
// The server's process is what carries its way: one that ended, or no longer reads its input.
inline constexpr std::string_view stdio_lost_way_words = " 的进程已退出或不再读取输入，重新启动失败: ";

// The variables of ours that a stdio server inherits, in this order, names compared exactly.
// Names Linux programs do not have are simply never set here.
inline constexpr std::string_view MCP_CHILD_ENV_ALLOWLIST[] = {"PATH", "LANG", "LC_ALL",  "TMPDIR",     "TEMP",   "TMP",
                                                               "HOME", "USERPROFILE", "SHELL", "SYSTEMROOT", "WINDIR", "PATHEXT"};

// The waits of close: for the child to exit after its input closed, after the tree end, after a
// second try, for the standard-error reader, and for a send that holds the writer lock.
struct StdioCloseTimings {
    std::chrono::milliseconds first_exit_wait{3000};
    std::chrono::milliseconds second_exit_wait{2000};
    std::chrono::milliseconds third_exit_wait{5000};
    std::chrono::milliseconds reader_task_wait{1000};
    std::chrono::milliseconds writer_lock_wait{3000};
};

// How long the output of a server that has exited is still read (4): what it wrote before its
// exit is in the pipe already.
inline constexpr std::chrono::milliseconds stdio_exit_drain{500};

// A write to a child that takes no input is not bounded by itself: close ends it.
inline constexpr std::chrono::milliseconds stdio_write_bound = std::chrono::hours(24);

// The allow-listed variables of `source` (ours by default) with valid UTF-8 values, then the
// server's own, which replace an allow-listed one of the same name.
[[nodiscard]] std::vector<std::string> mcp_child_environment(std::map<std::string, std::string> const& server_env,
                                                             char const* const* source = nullptr);

// The program to execute: an absolute command as it is, one with a slash against the child's
// working directory, a bare name looked up once in the child's PATH, as execvp would.
[[nodiscard]] Result<std::filesystem::path> resolve_mcp_command(std::string const& command,
                                                                std::optional<std::string> const& cwd,
                                                                std::vector<std::string> const& environment);

// Whether the command is a package runner that may download before it answers: the file stem
// (last path component without its last extension) is exactly "npx" or "uvx".
[[nodiscard]] bool is_package_runner_command(std::string_view command);

// The child's standard input behind the lock that every send and close takes.
struct StdioWriter {
    explicit StdioWriter(Runtime& runtime) : lock(runtime) {}
    AsyncMutex lock;
    std::shared_ptr<child::Child> input; // none once close has run
    bool closed = false;                 // set by close also when it could not take the lock
};

// One line out: compact JSON and a line feed, written whole under the writer lock. A line the
// pipe refuses (its reader is gone) or that close came before is WayGone; a message without a
// JSON text is Unencodable, and nothing of it is written.
[[nodiscard]] boost::asio::awaitable<McpSendResult> write_stdio_jsonrpc_frame(std::shared_ptr<StdioWriter> writer,
                                                                              nlohmann::json message);

// What the spawn hands over.
struct SpawnedMcpProcess {
    std::shared_ptr<child::Child> child;
    std::shared_ptr<StdioWriter> writer;
    std::shared_ptr<ProcessTreeGuard> guard;
    std::shared_ptr<BackgroundTask> stderr_reader;
    std::shared_ptr<StderrTail> stderr_tail;
};

// Starts the server with three pipes in its own group, and its standard-error reader.
[[nodiscard]] Result<SpawnedMcpProcess> spawn_mcp_stdio_process(Runtime& runtime, boost::asio::any_io_executor strand,
                                                                child::ChildSpec launch_setup,
                                                                std::vector<std::string> redaction_values);

// How a stdio server entry is started, and the values its standard error must never show.
struct PreparedMcpCommand {
    child::ChildSpec launch_setup;
    std::vector<std::string> redaction_values;
};
[[nodiscard]] Result<PreparedMcpCommand> prepare_mcp_command(McpStdioTransport const& transport,
                                                             std::map<std::string, std::string> const& env);

class BoundedStdioTransport final : public McpClientTransport {
public:
    BoundedStdioTransport(SpawnedMcpProcess parts, boost::asio::any_io_executor strand, StdioCloseTimings timings = {});
    ~BoundedStdioTransport() override;

    [[nodiscard]] std::string_view name() const override { return stdio_transport_name; }
    [[nodiscard]] boost::asio::awaitable<McpSendResult> send(nlohmann::json message) override;
    [[nodiscard]] std::string_view lost_way_words() const override { return stdio_lost_way_words; }
    [[nodiscard]] boost::asio::awaitable<std::optional<McpIncoming>> receive() override;
    [[nodiscard]] boost::asio::awaitable<Result<void>> close() override;
    [[nodiscard]] std::optional<AppError> end_cause() const override { return end_cause_; }

private:
    boost::asio::awaitable<std::optional<McpIncoming>> give_up(AppError const& error);
    // Takes the server's next bytes into read_buffer_: true when some are held, false at the end
    // of the stream (4).
    boost::asio::awaitable<Result<bool>> fill_read_buffer();
    // One read into read_buffer_, recorded in held_begin_/held_end_ (3).
    boost::asio::awaitable<Result<std::size_t>> read_into_buffer();

    std::shared_ptr<child::Child> child_; // the handle; close takes it
    std::shared_ptr<child::Child> output_; // the reading side of the same child
    std::array<char, stdio_read_buffer_bytes> read_buffer_{};
    std::size_t held_begin_ = 0; // (3) read_buffer_[held_begin_, held_end_) not yet taken
    std::size_t held_end_ = 0;
    std::string frame_; // (2)(3)
    bool ended_ = false;
    std::optional<AppError> end_cause_; // an oversized line ended the stream
    // (4) Set once the server was seen to exit: the time its output stops being read.
    std::optional<std::chrono::steady_clock::time_point> drain_until_;
    std::shared_ptr<StdioWriter> writer_;
    std::shared_ptr<ProcessTreeGuard> guard_;
    std::shared_ptr<BackgroundTask> stderr_reader_;
    boost::asio::any_io_executor strand_;
    StdioCloseTimings timings_;
};

} // namespace tarvex::mcp::client
