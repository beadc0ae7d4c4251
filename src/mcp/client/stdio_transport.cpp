#include "mcp/client/stdio_transport.hpp"

#include <cerrno>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/child_process.hpp"

namespace tarvex::mcp::client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using json = nlohmann::json;

namespace {

constexpr std::string_view log_target = "tarvex::mcp::client";
// execvp's search path when the child has no PATH.
constexpr std::string_view default_search_path = "/bin:/usr/bin";

AppError transport_closed() { return AppError::io(IoErrorKind::Other, "transport closed"); }

enum class Exit { Exited, TimedOut };

// Waits at most `bound` for the child's end.
asio::awaitable<Result<Exit>> wait_exit(child::Child& child, std::chrono::milliseconds bound)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
    auto outcome = co_await serialized(child.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1)
        co_return Exit::TimedOut;
    auto status = std::get<0>(std::move(outcome));
    if (!status)
        co_return std::unexpected(status.error());
    co_return Exit::Exited;
}

asio::awaitable<void> end_child_tree(std::shared_ptr<child::Child> child)
{
    (void)co_await child->end_tree(tree_end_bound);
}

} // namespace

std::vector<std::string> mcp_child_environment(std::map<std::string, std::string> const& server_env,
                                               char const* const* source)
{
    auto inherited = child::allow_listed_environment(MCP_CHILD_ENV_ALLOWLIST, source);
    std::vector<std::string> environment;
    for (auto& entry : inherited) {
        auto name_end = entry.find('=');
        // allow_listed_environment takes a name ending in '*' as a prefix; ours has none, but
        // only the exact names of the list are passed.
        auto name = std::string_view(entry).substr(0, name_end);
        bool listed = std::ranges::find(MCP_CHILD_ENV_ALLOWLIST, name) != std::end(MCP_CHILD_ENV_ALLOWLIST);
        if (listed && is_valid_utf8(std::string_view(entry).substr(name_end + 1)))
            environment.push_back(std::move(entry));
    }
    for (auto const& [name, value] : server_env) {
        std::erase_if(environment, [&name](std::string const& entry) {
            return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
        });
        environment.push_back(name + "=" + value);
    }
    return environment;
}

Result<std::filesystem::path> resolve_mcp_command(std::string const& command, std::optional<std::string> const& cwd,
                                                  std::vector<std::string> const& environment)
{
    if (command.empty())
        return std::unexpected(AppError::io_from_errno(ENOENT));
    std::filesystem::path program(command);
    if (program.is_absolute())
        return program;
    if (command.find('/') != std::string::npos) {
        std::error_code ignored;
        auto base = cwd ? std::filesystem::path(*cwd) : std::filesystem::current_path(ignored);
        return base / program;
    }
    std::string_view search_path = default_search_path;
    for (auto const& entry : environment)
        if (entry.starts_with("PATH="))
            search_path = std::string_view(entry).substr(5);
    auto found = child::find_program(command, search_path);
    if (!found)
        return std::unexpected(AppError::io_from_errno(ENOENT));
    // A PATH entry that is relative is taken from the child's working directory, as execvp does.
    if (found->is_relative() && cwd)
        return std::filesystem::path(*cwd) / *found;
    return *found;
}

bool is_package_runner_command(std::string_view command)
{
    auto stem = std::filesystem::path(std::string(command)).stem().string();
    return stem == "npx" || stem == "uvx";
}

Result<PreparedMcpCommand> prepare_mcp_command(McpStdioTransport const& transport,
                                               std::map<std::string, std::string> const& env)
{
    PreparedMcpCommand prepared;
    prepared.launch_setup.environment = mcp_child_environment(env);
    prepared.launch_setup.program =
        TRY(resolve_mcp_command(transport.command, transport.cwd, prepared.launch_setup.environment));
    prepared.launch_setup.arguments = transport.args;
    if (transport.cwd)
        prepared.launch_setup.working_directory = std::filesystem::path(*transport.cwd);
    prepared.launch_setup.standard_input = child::StreamMode::Pipe;
    prepared.launch_setup.standard_output = child::StreamMode::Pipe;
    prepared.launch_setup.standard_error = child::StreamMode::Pipe;
    for (auto const& [name, value] : env)
        prepared.redaction_values.push_back(value);
    return prepared;
}

Result<SpawnedMcpProcess> spawn_mcp_stdio_process(Runtime& runtime, asio::any_io_executor strand,
                                                  child::ChildSpec launch_setup, std::vector<std::string> redaction_values)
{
    launch_setup.standard_input = child::StreamMode::Pipe;
    launch_setup.standard_output = child::StreamMode::Pipe;
    launch_setup.standard_error = child::StreamMode::Pipe;
    auto started = platform::start_child(strand, launch_setup);
    std::shared_ptr<child::Child> child = TRY(std::move(started));
    SpawnedMcpProcess spawned;
    spawned.child = child;
    spawned.writer = std::make_shared<StdioWriter>(runtime);
    spawned.writer->input = child;
    spawned.guard = std::make_shared<ProcessTreeGuard>(child, strand);
    spawned.stderr_tail = std::make_shared<StderrTail>();
    spawned.stderr_reader =
        BackgroundTask::spawn(strand, read_mcp_stderr(std::move(redaction_values), child, spawned.stderr_tail));
    return spawned;
}

asio::awaitable<McpSendResult> write_stdio_jsonrpc_frame(std::shared_ptr<StdioWriter> writer, json message)
{
    // A pipe that refuses a line means nothing reads the server's input any more (its process
    // ended or closed it) and the server took no part of the line; a line is refused before a
    // byte is written when the message has no JSON text.
    auto encoded = encode_mcp_message(message);
    if (!encoded)
        co_return std::unexpected(std::move(encoded).error());
    auto line = std::move(*encoded);
    line.push_back('\n');
    auto locked = co_await writer->lock.lock();
    if (!locked)
        co_return refused_send(McpSendRefusal::Other, std::move(locked).error());
    auto held = std::move(*locked);
    if (writer->closed || !writer->input)
        co_return refused_send(McpSendRefusal::WayGone, transport_closed());
    auto input = writer->input;
    auto written = co_await input->write(line, stdio_write_bound);
    if (!written)
        co_return refused_send(McpSendRefusal::WayGone, writer->closed ? transport_closed() : std::move(written).error());
    co_return McpSendResult{};
}

BoundedStdioTransport::BoundedStdioTransport(SpawnedMcpProcess parts, asio::any_io_executor strand,
                                             StdioCloseTimings timings)
    : child_(parts.child),
      output_(std::move(parts.child)),
      writer_(std::move(parts.writer)),
      guard_(std::move(parts.guard)),
      stderr_reader_(std::move(parts.stderr_reader)),
      strand_(std::move(strand)),
      timings_(timings)
{
}

BoundedStdioTransport::~BoundedStdioTransport()
{
    if (stderr_reader_)
        stderr_reader_->abort();
    bool ended_before = guard_->killed();
    guard_->kill_detached();
    // The guard keeps the handle alive for its holders, so the direct child is ended here
    // rather than by dropping our reference, unless kill_detached has just started that. After
    // its exit was seen this signals nothing.
    if (child_ && ended_before)
        asio::co_spawn(strand_, end_child_tree(std::move(child_)), asio::detached);
}

asio::awaitable<McpSendResult> BoundedStdioTransport::send(json message)
{
    // The send holds the writer, not the transport: it may outlive it.
    return write_stdio_jsonrpc_frame(writer_, std::move(message));
}

asio::awaitable<std::optional<McpIncoming>> BoundedStdioTransport::receive()
{
    // A complete line in frame_: the message it holds, or the answer it could not be read as;
    // none when it is blank, or refused without naming a request.
    auto complete = [this]() -> std::optional<McpIncoming> {
        std::string_view line = frame_;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty()) {
            frame_.clear();
            return std::nullopt;
        }
        auto read = read_mcp_message(line);
        frame_.clear();
        if (read)
            return std::move(*read);
        // Warned, not skipped quietly: an answer that is refused leaves its request waiting
        // unless the request is named in it.
        log::warn(log_target, "ignored invalid MCP stdio JSON-RPC frame",
                  {{"error", read.error().reason}, {"answers", refused_answer_text(read.error())}});
        return unreadable_answer(read.error());
    };

    if (ended_)
        co_return std::nullopt;
    while (true) {
        if (held_begin_ == held_end_) {
            auto filled = co_await fill_read_buffer();
            if (!filled) {
                auto state = co_await asio::this_coro::cancellation_state;
                if (state.cancelled() != asio::cancellation_type::none)
                    co_return std::nullopt; // (3) abandoned: what was taken is held
                co_return co_await give_up(filled.error());
            }
            // A read that finished as its receive was abandoned must not complete a message
            // nobody takes: the bytes stay held for the next receive (3).
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none)
                co_return std::nullopt;
            if (!*filled) {
                ended_ = true;
                // The output may have ended after a last line without its line feed.
                if (frame_.empty())
                    co_return std::nullopt;
                co_return complete();
            }
        }
        std::string_view held(read_buffer_.data() + held_begin_, held_end_ - held_begin_);
        auto line_feed = held.find('\n');
        auto length = line_feed == std::string_view::npos ? held.size() : line_feed;
        if (frame_.size() + length > max_stdio_frame_bytes) { // (2)
            end_cause_ = oversized_mcp_message();
            co_return co_await give_up(AppError::io(IoErrorKind::InvalidInput, "MCP JSON-RPC frame exceeds 1 MiB"));
        }
        frame_.append(held.substr(0, length));
        held_begin_ += length + (line_feed == std::string_view::npos ? 0 : 1);
        if (line_feed == std::string_view::npos)
            continue;
        if (auto message = complete())
            co_return message;
    }
}

asio::awaitable<Result<std::size_t>> BoundedStdioTransport::read_into_buffer()
{
    auto read = co_await output_->read_some(child::OutputStream::Standard, std::span<char>(read_buffer_));
    if (read && *read > 0) {
        held_begin_ = 0;
        held_end_ = *read;
    }
    co_return read;
}

asio::awaitable<Result<bool>> BoundedStdioTransport::fill_read_buffer()
{
    if (!drain_until_) {
        auto raced = co_await serialized(read_into_buffer() || output_->wait());
        if (held_begin_ != held_end_)
            co_return true; // the read took bytes, whichever side finished first (3)
        if (raced.index() == 0) {
            auto read = std::get<0>(std::move(raced));
            if (!read)
                co_return std::unexpected(std::move(read).error());
            co_return false; // *read == 0: the pipe's end
        }
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            co_return std::unexpected(AppError::io(IoErrorKind::Interrupted, "receive abandoned"));
        // The server has exited (or was reaped elsewhere, which means the same) (4).
        drain_until_ = std::chrono::steady_clock::now() + stdio_exit_drain;
    }
    asio::steady_timer drained(strand_, *drain_until_);
    auto raced = co_await serialized(read_into_buffer() || drained.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (held_begin_ != held_end_)
        co_return true;
    if (raced.index() == 0) {
        auto read = std::get<0>(std::move(raced));
        if (!read)
            co_return std::unexpected(std::move(read).error());
        co_return false;
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        co_return std::unexpected(AppError::io(IoErrorKind::Interrupted, "receive abandoned"));
    log::info(log_target, "MCP stdio server exited while its output stayed open; the stream ends");
    co_return false;
}

asio::awaitable<std::optional<McpIncoming>> BoundedStdioTransport::give_up(AppError const& error)
{
    ended_ = true;
    frame_.clear();
    frame_.shrink_to_fit();
    log::warn(log_target, "closed MCP stdio transport after oversized or invalid frame",
              {{"error", error.message()}, {"max_frame_bytes", max_stdio_frame_bytes}});
    auto terminated = co_await guard_->terminate();
    if (!terminated)
        log::warn(log_target, "failed to terminate MCP process tree after invalid frame",
                  {{"termination_error", terminated.error().message()}});
    co_return std::nullopt;
}

asio::awaitable<Result<void>> BoundedStdioTransport::close()
{
    {
        // A send stuck on a full pipe holds the lock: past the wait its input is closed under
        // it, which fails that send, and close goes on.
        asio::steady_timer timer(strand_, timings_.writer_lock_wait);
        auto locked =
            co_await serialized(writer_->lock.lock() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        writer_->closed = true;
        if (writer_->input)
            writer_->input->close_input();
        if (locked.index() == 0)
            writer_->input.reset();
    }

    if (auto child = std::move(child_)) {
        auto first = co_await wait_exit(*child, timings_.first_exit_wait);
        auto exited = CO_TRY(std::move(first));
        if (exited == Exit::Exited) {
            co_await guard_->terminate_quietly();
        } else {
            auto killed = co_await guard_->kill_process_tree();
            CO_TRY(killed);
            auto second = co_await wait_exit(*child, timings_.second_exit_wait);
            exited = CO_TRY(std::move(second));
            if (exited == Exit::Exited) {
                co_await guard_->terminate_quietly();
            } else {
                auto terminated = co_await guard_->terminate();
                CO_TRY(terminated);
                auto third = co_await wait_exit(*child, timings_.third_exit_wait);
                exited = CO_TRY(std::move(third));
                if (exited == Exit::TimedOut) {
                    auto ended = co_await child->end_tree(tree_end_bound);
                    CO_TRY(ended);
                    auto waited = co_await child->wait();
                    CO_TRY(waited);
                }
                guard_->mark_killed();
            }
        }
    } else {
        auto terminated = co_await guard_->terminate();
        CO_TRY(terminated);
    }

    if (auto reader = std::move(stderr_reader_)) {
        if (!co_await reader->wait_for(timings_.reader_task_wait))
            reader->abort();
    }
    co_return Result<void>{};
}

} // namespace tarvex::mcp::client
