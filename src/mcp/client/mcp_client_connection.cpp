/*
 * Keeps one client connection to an MCP server over stdio, legacy SSE or streamable HTTP: it makes
 * the handshake, lists tools, calls them and brings the connection back when the way to the server
 * is lost. Both the first connect and a renewal go through connect_transport, whose result is then
 * swapped into the shared service and process guard under service_mutex_. Callers work on their
 * own shared_ptr copy, so a swap does not pull the service from under a running request.
 * Connecting must come first; without a current service, listing and calling are refused.
 */
#include "mcp/client/mcp_client_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <fstream>

#include "core/async.hpp"
#include "core/json_write.hpp"
#include "core/runtime.hpp"
#include "mcp/client/legacy_sse_transport.hpp"
#include "mcp/client/process_tree_guard.hpp"
#include "mcp/client/protocol_client.hpp"
#include "mcp/client/stdio_transport.hpp"
#include "mcp/client/streamable_http_transport.hpp"

namespace tarvex::mcp::client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using json = nlohmann::json;

namespace {

constexpr std::string_view http_failed = "MCP HTTP 初始化失败";

AppError not_connected() { return AppError::internal("MCP 客户端未连接"); }

// Whether a process is gone: no longer listed, or ended and not yet reaped.
bool process_ended(int pid)
{
    // The state letter follows the process name, which stands in parentheses and may itself hold
    // spaces or ')', so the last ')' is the one to search for. For "42 (a) b) Z 1" it is at index
    // 8, and index 10 gives 'Z': ended but not yet reaped.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // The file goes away with the process, so failing to open or read it counts as ended; so does
    // a line too short to hold a state.
    if (!stat || !std::getline(stat, text))
        return true;
    auto const name_end = text.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= text.size() || text[name_end + 2] == 'Z' ||
           text[name_end + 2] == 'X';
}

std::string fmt_restarts_exhausted()
{
    return "连续重启 " + std::to_string(mcp_max_restarts_in_a_row) + " 次后仍未得到回答，请在插件详情里检查后停用再启用";
}

// Why the server's program did not start, in words that name it and tell the user what to mend,
// as the file fault it is; the system's own text for any other cause.
AppError start_failure(std::string const& program, AppError const& error)
{
    // The error carries no errno to compare here, so each cause is recognised by building the Io
    // error of that errno and comparing the message texts.
    struct Cause {
        int error_number;
        std::string_view words;
    };
    static constexpr Cause causes[] = {
        {EACCES, " 没有执行权限：请给它加上执行权限，或用解释器运行它"},
        {ENOENT, " 不存在，或它 #! 行所指的解释器不存在"},
        {ENOEXEC, " 不是可执行程序：脚本需以 #! 行开头"},
    };
    for (auto const& cause : causes)
        if (error.kind() == AppErrorKind::Io && error.message() == AppError::io_from_errno(cause.error_number).message())
            return AppError::io(error.io_kind(), "启动 MCP 服务器进程失败: " + program + std::string(cause.words));
    // Reached for a non-Io error or an errno outside the table; only this form carries the error's
    // own message.
    return AppError::internal("启动 MCP 服务器进程失败: " + program + ": " + error.message());
}

// Rounds down: 30000 ms gives "30", 1500 ms gives "1", and a limit below one second gives "0".
std::string whole_seconds(std::chrono::milliseconds limit)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// Absent and not boolean both give nullopt, so a hint the server did not state stays distinct from
// one it set to false.
std::optional<bool> flag(json const& annotations, char const* name)
{
    auto found = annotations.find(name);
    if (found == annotations.end() || !found->is_boolean())
        return std::nullopt;
    return found->get<bool>();
}

// An empty string is a value and is returned as one; only a missing or non-string member gives
// nullopt. Callers rely on this to refuse a block without text yet accept one whose text is "".
std::optional<std::string> text_member(json const& object, char const* name)
{
    auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// The capabilities the initialize result announced, as the members we know.
json server_capabilities(json const& result)
{
    auto found = result.find("capabilities");
    // Null means that no capabilities object was announced, while an empty object means that one
    // was announced with none of the names below. For example {"tools":{},"other":1} gives
    // {"tools":{}}.
    if (found == result.end() || !found->is_object())
        return nullptr;
    json capabilities = json::object();
    for (char const* name :
         {"experimental", "extensions", "logging", "completions", "prompts", "resources", "tools", "tasks"})
        if (auto member = found->find(name); member != found->end())
            capabilities[name] = *member;
    return capabilities;
}

} // namespace

// The conversion is all or nothing: a block that is no object, has no type, or lacks a required
// member of its known kind refuses the whole content. Otherwise each block gives exactly one item,
// in the same order. The caller must have checked that the content is an array.
std::optional<std::vector<McpToolContent>> convert_mcp_tool_content(json content)
{
    std::vector<McpToolContent> converted;
    converted.reserve(content.size());
    for (auto& block : content) {
        if (!block.is_object())
            return std::nullopt;
        auto type = text_member(block, "type");
        if (!type)
            return std::nullopt;
        if (*type == "text") {
            auto text = text_member(block, "text");
            if (!text)
                return std::nullopt;
            converted.emplace_back(McpTextContent{std::move(*text)});
        } else if (*type == "image") {
            auto data = text_member(block, "data");
            auto mime_type = text_member(block, "mimeType");
            if (!data || !mime_type)
                return std::nullopt;
            converted.emplace_back(McpImageContent{std::move(*data), std::move(*mime_type)});
        } else if (*type == "resource") {
            auto resource = block.find("resource");
            if (resource == block.end() || !resource->is_object())
                return std::nullopt;
            auto uri = text_member(*resource, "uri");
            if (!uri)
                return std::nullopt;
            // The text is optional, so a resource that holds only binary data keeps its uri and
            // carries no text; its data is not passed on.
            converted.emplace_back(McpResourceContent{std::move(*uri), text_member(*resource, "text")});
        } else {
            // Audio, resource links and kinds yet to come travel as their JSON text.
            block.erase("annotations");
            std::string text;
            try {
                // dump throws when a string is not valid UTF-8. The block then becomes an empty
                // text, so that it keeps its place and the rest of the answer still arrives. A
                // readable block such as {"type":"audio","data":"x","annotations":{}} becomes the
                // text {"data":"x","type":"audio"}.
                text = block.dump();
            } catch (json::exception const&) {
                text.clear();
            }
            converted.emplace_back(McpTextContent{std::move(text)});
        }
    }
    return converted;
}

// Only the name is required. A missing or wrongly typed description becomes "", such a schema
// becomes an empty object, and hints stay unset, so a careless server still has its tools listed.
std::optional<McpToolInfo> to_mcp_tool_info(json const& tool)
{
    if (!tool.is_object())
        return std::nullopt;
    auto name = text_member(tool, "name");
    if (!name)
        return std::nullopt;
    McpToolInfo info;
    info.name = std::move(*name);
    info.description = text_member(tool, "description").value_or("");
    info.input_schema = json::object();
    if (auto schema = tool.find("inputSchema"); schema != tool.end() && schema->is_object())
        info.input_schema = *schema;
    if (auto annotations = tool.find("annotations"); annotations != tool.end() && annotations->is_object()) {
        info.read_only_hint = flag(*annotations, "readOnlyHint");
        info.destructive_hint = flag(*annotations, "destructiveHint");
        info.idempotent_hint = flag(*annotations, "idempotentHint");
    }
    return info;
}

// What a finished handshake hands over. The guard is null for both HTTP transports, and renew
// reads that null as "no process of ours", so it counts no restart for them.
struct McpClientConnection::Connected {
    std::shared_ptr<McpClientService> service;
    std::shared_ptr<ProcessTreeGuard> guard;
};

// Renewal needs an asynchronous mutex because it is held across a whole reconnect with its awaits;
// the other locks in this class cover short blocks with no co_await inside, and must stay that
// way.
McpClientConnection::McpClientConnection(Runtime& runtime, McpTimingPolicy timing, RemoteMcpResolver resolver)
    : runtime_(runtime), timing_(timing), resolver_(std::move(resolver)), renewal_(std::make_unique<AsyncMutex>(runtime))
{
}

// The copy taken under the lock keeps the service alive for the caller even when a renewal or a
// close replaces service_ meanwhile.
std::shared_ptr<McpClientService> McpClientConnection::current_service() const
{
    std::lock_guard lock(service_mutex_);
    return service_;
}

// Makes a new connection without touching the current one, so that connect_mcp_server and renew
// can each decide when to swap. The last line assumes the third alternative: a transport added to
// the variant needs its own branch before it, or std::get throws.
asio::awaitable<Result<McpClientConnection::Connected>>
McpClientConnection::connect_transport(McpServerConfig const& config) const
{
    if (auto const* stdio = std::get_if<McpStdioTransport>(&config.transport))
        co_return co_await connect_stdio(config, *stdio);
    if (auto const* sse = std::get_if<McpSseTransport>(&config.transport))
        co_return co_await connect_sse(*sse);
    co_return co_await connect_streamable(std::get<McpStreamableHttpTransport>(config.transport));
}

// A destructor cannot await the guard's terminate, so the process tree is ended by the detached
// form.
McpClientConnection::~McpClientConnection()
{
    if (process_guard_)
        process_guard_->kill_detached();
    if (service_)
        service_->cancel();
}

asio::awaitable<Result<McpServerInfo>> McpClientConnection::connect_mcp_server(McpServerConfig const& config)
{
    server_name_ = config.name;
    auto const* streamable = std::get_if<McpStreamableHttpTransport>(&config.transport);
    oauth_transport_ = streamable != nullptr && streamable->oauth;
    // Kept for renew, which reconnects from this copy long after the caller's config may be gone.
    config_ = config;

    auto connected = co_await connect_transport(config);
    // A failed handshake returns here, before the swap, so the previous service and guard stay in
    // place.
    auto fresh = CO_TRY(std::move(connected));

    // These defaults hold only when the server sent no serverInfo object. With one, a missing
    // member becomes an empty string instead: {"name":"x"} gives version "", not "unknown".
    McpServerInfo info{config.name, "unknown", nullptr};
    if (auto const& result = fresh.service->initialize_result()) {
        if (auto server = result->find("serverInfo"); server != result->end() && server->is_object()) {
            info.name = text_member(*server, "name").value_or("");
            info.version = text_member(*server, "version").value_or("");
        }
        info.capabilities = server_capabilities(*result);
    }
    {
        std::lock_guard lock(service_mutex_);
        if (service_)
            service_->cancel(); // the previous connection ends; its transport closes its server
        service_ = std::move(fresh.service);
        process_guard_ = std::move(fresh.guard);
    }
    {
        // exit_guard_ is a weak reference under a mutex of its own, so end_process_tree can reach
        // the process tree without taking service_mutex_ and without prolonging the guard's life.
        std::lock_guard lock(exit_guard_mutex_);
        exit_guard_ = process_guard_;
    }
    restarts_in_a_row_ = 0;
    connected_ = true;
    co_return info;
}

asio::awaitable<Result<McpClientConnection::Connected>>
McpClientConnection::connect_stdio(McpServerConfig const& config, McpStdioTransport const& transport) const
{
    // The limit covers the handshake alone: its timer is created after the process has been
    // spawned and the service started.
    auto limit = is_package_runner_command(transport.command_as_written()) ? timing_.package_runner_handshake : timing_.stdio_handshake;
    auto prepared = prepare_mcp_command(transport, config.env);
    // Only a command that names no file of its own fails here: an empty one, or one not on PATH.
    if (!prepared)
        co_return std::unexpected(AppError::io(IoErrorKind::NotFound,
                                               transport.command.empty()
                                                   ? std::string("启动 MCP 服务器进程失败: 没有配置命令")
                                                   : "启动 MCP 服务器进程失败: 在 PATH 中找不到命令 " + transport.command));
    // Taken now because launch_setup is moved into the spawn below, and start_failure still has to
    // name the program.
    auto const program = prepared->launch_setup.program.lexically_normal().string();
    auto strand = asio::make_strand(runtime_.io());
    auto spawned = spawn_mcp_stdio_process(runtime_, strand, std::move(prepared->launch_setup),
                                           std::move(prepared->redaction_values));
    if (!spawned)
        co_return std::unexpected(start_failure(program, spawned.error()));
    // These three handles are copied before the spawned process is moved into the transport. The
    // guard goes into the result or ends the tree after a failure; the tail and its reader serve
    // to explain a server that died during startup.
    auto guard = spawned->guard;
    auto tail = spawned->stderr_tail;
    auto reader = spawned->stderr_reader;
    StdioCloseTimings close_timings{timing_.close_first_wait, timing_.close_second_wait, timing_.close_third_wait,
                                    timing_.close_reader_wait, timing_.close_writer_lock_wait};
    auto service = McpClientService::start(
        strand, std::make_unique<BoundedStdioTransport>(std::move(*spawned), strand, close_timings),
        ServiceGrace{timing_.grace_after_end_of_stream, timing_.grace_after_cancel});

    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The first of the two to complete wins and the other is cancelled: index 0 is the handshake,
    // index 1 the timer. Index 0 does not yet mean success, since initialize may have completed
    // with an error, so the Result inside is tested too. as_tuple keeps the timer's error code
    // from being thrown.
    auto outcome = co_await serialized(service->initialize() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 0 && std::get<0>(outcome))
        co_return Connected{std::move(service), std::move(guard)};

    (void)co_await guard->terminate();
    service->cancel();
    if (outcome.index() == 1)
        co_return std::unexpected(AppError::timeout("MCP 初始化超时 (" + whole_seconds(limit) + "s)"));
    // The tree is gone, so its standard error ends: let the reader record the last lines.
    co_await asio::co_spawn(strand, reader->wait_for(timing_.close_reader_wait), asio::use_awaitable);
    // A cause recognised in the standard error output is more useful than the handshake's own
    // error and replaces it. A code "c" with module "m" reads "MCP process_startup c module=m".
    // This must follow the wait above, or the telling last lines could be missing from the tail.
    if (auto failure = classify_stdio_startup_failure(*tail)) {
        auto text = "MCP process_startup " + failure->code;
        if (failure->module)
            text += " module=" + *failure->module;
        co_return std::unexpected(AppError::internal(std::move(text)));
    }
    co_return std::unexpected(AppError::internal("MCP 初始化失败: " + std::get<0>(outcome).error().message()));
}

// Attempts count from 0, and callers pause only after attempts 0 and 1, so two values are enough
// for three attempts.
std::chrono::milliseconds McpClientConnection::backoff(int attempt) const
{
    return attempt == 0 ? timing_.first_backoff : timing_.second_backoff;
}

// Makes a single attempt; a failed handshake is not repeated as it is for streamable HTTP.
// Resolving the host has its own limit and is done before the handshake timer starts, so a slow
// lookup takes nothing from the handshake's time.
asio::awaitable<Result<McpClientConnection::Connected>>
McpClientConnection::connect_sse(McpSseTransport const& transport) const
{
    auto resolving = resolve_remote_mcp_host(runtime_, transport.url, resolver_, timing_.dns_limit);
    auto resolution = co_await std::move(resolving);
    auto resolved = CO_TRY(std::move(resolution));
    auto headers = CO_TRY(convert_mcp_http_headers(transport.headers));
    auto client = std::make_shared<RemoteHttpClient const>(RemoteHttpClient{runtime_, pinned_host(resolved), std::move(headers)});
    auto strand = asio::make_strand(runtime_.io());
    auto sse = std::make_unique<LegacySseTransport>(client, std::string(resolved.url.buffer()), strand,
                                                    LegacySseTimings{timing_.sse_head_limit, timing_.sse_post_limit});
    auto service = McpClientService::start(strand, std::move(sse),
                                           ServiceGrace{timing_.grace_after_end_of_stream, timing_.grace_after_cancel});
    asio::steady_timer timer(co_await asio::this_coro::executor, timing_.sse_handshake);
    auto outcome = co_await serialized(service->initialize() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 0 && std::get<0>(outcome))
        co_return Connected{std::move(service), nullptr};
    service->cancel();
    if (outcome.index() == 1)
        co_return std::unexpected(AppError::timeout("MCP SSE 初始化超时 (" + whole_seconds(timing_.sse_handshake) + "s)"));
    co_return std::unexpected(AppError::internal("MCP SSE 初始化失败: " + std::get<0>(outcome).error().message()));
}

asio::awaitable<Result<McpClientConnection::Connected>>
McpClientConnection::connect_streamable(McpStreamableHttpTransport const& transport) const
{
    auto resolving = resolve_remote_mcp_host(runtime_, transport.url, resolver_, timing_.dns_limit);
    auto resolution = co_await std::move(resolving);
    auto resolved = CO_TRY(std::move(resolution));
    std::optional<std::string> bearer;
    // An empty token counts as none, so the transport is given no bearer at all rather than an
    // empty one.
    if (transport.auth_token && !transport.auth_token->empty())
        bearer = *transport.auth_token;
    std::vector<std::string> headers;
    if (!transport.headers.empty())
        headers = CO_TRY(convert_mcp_http_headers(transport.headers));
    auto client = std::make_shared<RemoteHttpClient const>(RemoteHttpClient{runtime_, pinned_host(resolved), std::move(headers)});
    std::string url(resolved.url.buffer());
    auto budget_text = "MCP HTTP 初始化超时 (" + whole_seconds(timing_.http_budget) + "s)";
    // One deadline spans all attempts and the pauses between them. With a budget of 30 s, a first
    // attempt that fails after 12 s and a pause of 1 s leave 17 s for the second. Resolving the
    // host lies outside it.
    auto deadline = std::chrono::steady_clock::now() + timing_.http_budget;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            co_return std::unexpected(AppError::timeout(budget_text));
        // Each attempt gets a new strand, transport and service, because the service of a failed
        // attempt is cancelled and cannot be used again. Only the HTTP client, which is const, is
        // shared between them.
        auto strand = asio::make_strand(runtime_.io());
        auto service = McpClientService::start(
            strand, std::make_unique<StreamableHttpTransport>(client, url, bearer, strand, timing_.http_session_delete),
            ServiceGrace{timing_.grace_after_end_of_stream, timing_.grace_after_cancel});
        // Filled by initialize with what the transport saw. The retry is decided from this and not
        // from the returned error, so an attempt that leaves it empty is not repeated.
        std::optional<McpTransportFailure> failure;
        asio::steady_timer timer(co_await asio::this_coro::executor, left);
        auto initializing = service->initialize(&failure);
        auto outcome =
            co_await serialized(std::move(initializing) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (outcome.index() == 0 && std::get<0>(outcome))
            co_return Connected{std::move(service), nullptr};
        service->cancel();
        if (outcome.index() == 1)
            co_return std::unexpected(AppError::timeout(budget_text));
        // At most two pauses, after attempts 0 and 1. The pause is not cut short by the deadline;
        // the check at the top of the loop catches a budget that ran out during it.
        if (attempt < 2 && failure && is_retryable_mcp_http_status(*failure)) {
            asio::steady_timer pause(co_await asio::this_coro::executor, backoff(attempt));
            (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        break;
    }
    co_return std::unexpected(AppError::internal(std::string(http_failed)));
}

// Takes the service and guard out of the members first, so that new calls are refused at once
// while the slow ending is awaited without a lock. A second close finds both empty and succeeds.
asio::awaitable<Result<void>> McpClientConnection::close_mcp_connection()
{
    connected_ = false;
    std::shared_ptr<McpClientService> service;
    std::shared_ptr<ProcessTreeGuard> guard;
    {
        std::lock_guard lock(service_mutex_);
        service = std::move(service_);
        service_.reset();
        guard = std::move(process_guard_);
        process_guard_.reset();
    }
    if (service) {
        service->cancel();
        auto finished = co_await service->finished();
        if (!finished)
            co_return std::unexpected(AppError::internal("关闭 MCP 连接失败: " + finished.error().message()));
    }
    if (guard) {
        auto terminated = co_await guard->terminate();
        if (!terminated)
            co_return std::unexpected(AppError::internal("关闭 MCP 进程树失败: " + terminated.error().message()));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<std::vector<McpToolInfo>>> McpClientConnection::list_mcp_tools() const
{
    auto service = current_service();
    if (!service)
        co_return std::unexpected(not_connected());
    // Transient failures of a streamable HTTP server are tried again within the one budget; on
    // the other transports the first failure is the answer.
    auto deadline = std::chrono::steady_clock::now() + timing_.list_budget;
    // A placeholder that is never returned: the first pass either overwrites it or leaves the
    // function with a timeout.
    Result<std::vector<json>> listed = std::unexpected(AppError::internal("not listed"));
    std::optional<McpTransportFailure> failure;
    for (int attempt = 0;; ++attempt) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Cleared so that a failure left by the previous attempt cannot decide the retry or the
        // error text of this one.
        failure.reset();
        // A pause may have used up the budget; the negative rest then becomes zero and the timer
        // expires at once, which leads to the timeout below.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::max(left, std::chrono::milliseconds(0)));
        auto listing = service->list_all_tools(&failure);
        auto outcome = co_await serialized(std::move(listing) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        // A timeout ends the connection and not just the listing: a stdio server's process tree is
        // terminated and the service cancelled.
        if (outcome.index() == 1) {
            std::shared_ptr<ProcessTreeGuard> guard;
            {
                // Only the copy is made under the lock, since terminate is awaited and a mutex
                // must not be held while the coroutine is suspended.
                std::lock_guard lock(service_mutex_);
                guard = process_guard_;
            }
            if (guard)
                (void)co_await guard->terminate();
            service->cancel();
            co_return std::unexpected(
                AppError::timeout("读取 MCP 工具列表超时 (" + whole_seconds(timing_.list_budget) + "s)"));
        }
        listed = std::get<0>(std::move(outcome));
        // Ends on success, after the third attempt, or on a failure that waiting would not mend.
        // An error with no transport failure recorded counts among the last.
        if (listed || attempt >= 2 || !failure || !is_retryable_mcp_http_status(*failure))
            break;
        asio::steady_timer pause(co_await asio::this_coro::executor, backoff(attempt));
        (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!listed) {
        // A list too large for one message is what the discovery's limits refuse, on whichever
        // transport it came.
        if (is_oversized_mcp_message(listed.error()) || (failure && is_oversized_mcp_message(failure->error)))
            co_return std::unexpected(AppError::validation(std::string(mcp_discovery_limits_text)));
        // A list the server sent but no reader takes is named for what it holds: the user can
        // take that to the server's maker.
        if (is_unreadable_mcp_message(listed.error()))
            co_return std::unexpected(AppError::internal("读取 MCP 工具列表失败: " + listed.error().message()));
        // Other failures get this fixed text without their cause.
        co_return std::unexpected(AppError::internal("读取 MCP 工具列表失败"));
    }
    std::vector<McpToolInfo> tools;
    tools.reserve(listed->size());
    for (auto const& tool : *listed) {
        auto info = to_mcp_tool_info(tool);
        // One tool without a usable name fails the whole list, so the user never sees a list with
        // tools silently left out.
        if (!info)
            co_return std::unexpected(AppError::internal("读取 MCP 工具列表失败"));
        tools.push_back(std::move(*info));
    }
    co_return tools;
}

// Replaces the connection that the caller found broken, named by `used`. If calls A and B both
// fail on service 1, A takes the lock and installs service 2; B then sees that the current service
// is not the one it used and gets service 2 without another restart.
asio::awaitable<Result<std::shared_ptr<McpClientService>>>
McpClientConnection::renew(std::shared_ptr<McpClientService> used) const
{
    // The result holds the lock and must live until the function returns; released earlier, two
    // calls could reconnect at the same time.
    auto locked = co_await renewal_->lock();
    if (!locked)
        co_return std::unexpected(locked.error());
    bool starts_a_process = false;
    {
        std::lock_guard lock(service_mutex_);
        if (!service_)
            co_return std::unexpected(not_connected());
        if (service_ != used)
            co_return service_; // another call renewed it already
        starts_a_process = process_guard_ != nullptr;
    }
    // Only servers that run as our process are counted, and the attempt counts before its outcome
    // is known. With a limit of 3, renewals that find 0, 1 or 2 go on and one that finds 3 is
    // refused.
    if (starts_a_process && restarts_in_a_row_.fetch_add(1) >= mcp_max_restarts_in_a_row) {
        // Puts the count back to the limit, so refused calls do not drive it ever higher. It
        // returns to 0 when a call is answered or a new connect succeeds.
        restarts_in_a_row_ = mcp_max_restarts_in_a_row;
        co_return std::unexpected(AppError::internal(fmt_restarts_exhausted()));
    }
    // The old service stays current while this runs. If it fails, nothing has been swapped and a
    // later call can try again.
    auto connected = co_await connect_transport(*config_);
    auto fresh = CO_TRY(std::move(connected));
    std::shared_ptr<ProcessTreeGuard> old_guard;
    {
        std::lock_guard lock(service_mutex_);
        if (service_)
            service_->cancel();
        service_ = fresh.service;
        old_guard = std::exchange(process_guard_, std::move(fresh.guard));
    }
    {
        std::lock_guard lock(exit_guard_mutex_);
        exit_guard_ = process_guard_;
    }
    // The old process tree is ended only after the new service is in place, and outside the lock
    // because it is awaited.
    if (old_guard)
        (void)co_await old_guard->terminate();
    co_return fresh.service;
}

// Renews a connection already known to be lost, sends the request, renews and sends again if the
// server never took it, then converts the answer. A call can thus renew twice. A failure reported
// by the tool itself is a successful result with is_error set; an error result means that no
// usable answer came.
asio::awaitable<Result<McpToolCallResult>> McpClientConnection::call_mcp_tool(std::string name, json arguments) const
{
    auto service = current_service();
    if (!service)
        co_return std::unexpected(not_connected());
    // Null stands for "no arguments" and is sent as an empty object; any other value that is not
    // an object is refused before anything is sent.
    if (arguments.is_null())
        arguments = json::object();
    if (!arguments.is_object())
        co_return std::unexpected(AppError::invalid_input("MCP 工具参数必须是对象: " + write_json_text(arguments)));
    // Only an OAuth grant expires; any other server's failure says nothing of tokens.
    std::string_view hint = oauth_transport_ ? mcp_reauthorize_hint : std::string_view{};
    // The words name the server: an agent's tools come from many.
    auto const server = "MCP 服务器 " + server_name_;
    auto failed = [hint, &server](std::string text) {
        return std::unexpected(AppError::internal("调用 MCP 工具失败: " + server + ": " + text + std::string(hint)));
    };
    // The way to the server could not be brought back: its status says so until a call is
    // answered again, in the words of the transport whose way was lost.
    auto lost = [this, hint, &server](McpClientService const& used, std::string text) {
        auto words = server + std::string(used.lost_way_words()) + text + std::string(hint);
        note_health(words);
        return std::unexpected(AppError::internal("调用 MCP 工具失败: " + words));
    };
    json params = json::object();
    params["name"] = std::move(name);
    params["arguments"] = std::move(arguments);
    // A connection whose way to the server ended since the last call is renewed first: a stdio
    // server's process ended, or the stream of its pipe or of a legacy SSE server closed (the
    // server went away or restarted).
    std::shared_ptr<ProcessTreeGuard> guard;
    {
        std::lock_guard lock(service_mutex_);
        guard = process_guard_;
    }
    if (service->ended() || (guard && process_ended(guard->pid()))) {
        auto renewed = co_await renew(service);
        if (!renewed)
            co_return lost(*service, renewed.error().message());
        service = std::move(*renewed);
    }
    std::optional<McpTransportFailure> failure;
    // params is passed here without being moved, because the same request may have to be sent
    // again below. Only a WayGone refusal allows that: after a timeout or a broken answer the tool
    // may already have run, and a second request could run it twice.
    auto answered = co_await service->request(std::string("tools/call"), params, timing_.call_limit, &failure);
    // Once per call, a request the server never took is sent again on a renewed connection: one
    // its transport refused because the way to the server is gone (its session forgotten, its
    // stream ended, its process ended or no longer reading its input).
    if (!answered && failure && failure->refusal == McpSendRefusal::WayGone) {
        auto renewed = co_await renew(service);
        if (!renewed)
            co_return lost(*service, renewed.error().message());
        service = std::move(*renewed);
        // The second request has a full call_limit of its own, so one call can last longer than a
        // single limit. Its transport failure is not asked for, as nothing more is retried.
        answered = co_await service->request(std::string("tools/call"), std::move(params), timing_.call_limit, nullptr);
    }
    if (!answered) {
        // A server whose answer was too large for one message, or could not be read, did
        // answer: the restart before it was no restart without an answer, and the next call may
        // be answered in full.
        if (is_oversized_mcp_message(answered.error()) || is_unreadable_mcp_message(answered.error())) {
            restarts_in_a_row_ = 0;
            note_health(std::nullopt);
        }
        co_return failed(answered.error().message());
    }
    // Done before the content is checked: even an answer of an unexpected shape shows that the
    // server is reachable.
    restarts_in_a_row_ = 0;
    note_health(std::nullopt);
    auto& result = *answered;
    auto content = result.is_object() ? result.find("content") : result.end();
    if (!result.is_object() || content == result.end() || !content->is_array())
        co_return std::unexpected(AppError::internal("调用 MCP 工具返回了意外响应"));
    auto converted = convert_mcp_tool_content(std::move(*content));
    if (!converted)
        co_return std::unexpected(AppError::internal("调用 MCP 工具返回了意外响应"));
    McpToolCallResult call;
    call.content = std::move(*converted);
    // Read after content has been moved out of result, which leaves the other members intact. A
    // missing or non-boolean isError counts as false.
    auto is_error = result.find("isError");
    call.is_error = is_error != result.end() && is_error->is_boolean() && is_error->get<bool>();
    co_return call;
}

asio::awaitable<Result<McpCallResult>> McpClientConnection::call_tool(std::string name, json arguments)
{
    co_return co_await call_mcp_tool(std::move(name), std::move(arguments));
}

// Empty means that no loss is on record; otherwise it holds the words of the first failed renewal
// since the last answer.
std::optional<std::string> McpClientConnection::lost_reason() const
{
    std::lock_guard lock(health_mutex_);
    return lost_;
}

// Replaces any earlier watcher. It is told of later changes only, so the state at the time of
// registering has to be read through lost_reason.
void McpClientConnection::watch_health(std::function<void(std::string const&)> changed)
{
    std::lock_guard lock(health_mutex_);
    health_watcher_ = std::move(changed);
}

// Only the change between lost and not lost is compared. From empty, "a" is stored and reported; a
// following "b" is dropped and "a" stays; empty then clears it and is reported again.
void McpClientConnection::note_health(std::optional<std::string> lost) const
{
    std::function<void(std::string const&)> watcher;
    {
        std::lock_guard lock(health_mutex_);
        if (lost.has_value() == lost_.has_value())
            return; // only a change is news; the first words stay
        lost_ = std::move(lost);
        watcher = health_watcher_;
    }
    // Called on a copy after the lock is released, so the watcher may itself call lost_reason or
    // watch_health, which take the same mutex.
    if (watcher)
        watcher(server_name_);
}

asio::awaitable<Result<McpServerInfo>> McpClientConnection::connect(McpServerConfig const& config)
{
    co_return co_await connect_mcp_server(config);
}

asio::awaitable<Result<std::vector<McpDiscoveredTool>>> McpClientConnection::list_tools()
{
    co_return co_await list_mcp_tools();
}

asio::awaitable<Result<void>> McpClientConnection::close()
{
    co_return co_await close_mcp_connection();
}

asio::awaitable<void> McpClientConnection::end_process_tree()
{
    std::shared_ptr<ProcessTreeGuard> guard;
    {
        std::lock_guard lock(exit_guard_mutex_);
        // Gives null once the guard is gone, and then there is nothing to do. While
        // close_mcp_connection still holds the guard it is found here, although process_guard_ is
        // already empty.
        guard = exit_guard_.lock();
    }
    // Past the guard's once-only flag: a detached end that was started may never run at exit.
    if (guard)
        (void)co_await guard->kill_process_tree();
}

} // namespace tarvex::mcp::client
