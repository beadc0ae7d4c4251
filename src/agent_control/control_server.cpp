#include "agent_control/control_server.hpp"

// Lifecycle of one server:
// (1) start_control_server creates the socket (or fails with nothing left behind) and spawns
//     the accept loop on a strand of its own; the loop owns the socket's files and removes
//     them when it ends.
// (2) The loop ends when the acceptor is closed (shutdown or release post the close onto the
//     loop's strand, so the acceptor is only ever touched there) or an accept fails for good.
//     A failure that passes (descriptors or memory short for a moment, a peer that left before
//     it was taken) waits accept_backoff and accepts again: the child keeps its channel.
// (3) Connection tasks own a reference to the state and outlive the loop; each releases its
//     own credential leases when it ends.
// (4) A connection is served only when its peer is the effective user and the launched
//     child's process; anything else is closed before a byte is read.

#include <algorithm>
#include <array>
#include <chrono>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "agent_control/dispatch.hpp"
#include "agent_control/frames.hpp"
#include "agent_control/server_state.hpp"
#include "core/async.hpp"
#include "core/freed_memory.hpp"
#include "core/ids.hpp"
#include "core/oneshot.hpp"
#include "core/scope_guard.hpp"
#include "platform/private_socket.hpp"

namespace tarvex::agent_control {

namespace {

using stream = asio::local::stream_protocol;
using Strand = asio::strand<asio::io_context::executor_type>;

// How long an early connection waits for the launcher to hand over the child's pid.
constexpr std::chrono::seconds client_pid_wait{5};
constexpr std::chrono::milliseconds client_pid_poll{10};
constexpr std::size_t read_chunk_bytes = 4096;
// Long enough not to spin on a descriptor shortage, short enough that a client barely notices.
constexpr std::chrono::milliseconds accept_backoff{50};

std::string random_hex32()
{
    auto uuid = new_uuid_v4();
    std::string out;
    for (char c : uuid)
        if (c != '-')
            out.push_back(c);
    return out;
}

// Failures of accept that pass by themselves; anything else means the acceptor is closed or broken.
bool transient_accept_failure(boost::system::error_code const& error)
{
    namespace errc = boost::system::errc;
    return error == errc::too_many_files_open || error == errc::too_many_files_open_in_system ||
           error == errc::no_buffer_space || error == errc::not_enough_memory ||
           error == errc::connection_aborted;
}

struct Acceptor {
    Acceptor(Strand strand, stream::acceptor acceptor) : strand(std::move(strand)), acceptor(std::move(acceptor)) {}
    Strand strand;
    stream::acceptor acceptor;
};

asio::awaitable<bool> peer_allowed(stream::socket& socket, ControlServerState& state)
{
    auto peer = platform::socket_peer_credentials(socket.native_handle());
    if (!peer || peer->uid != ::geteuid())
        co_return false;
    auto deadline = std::chrono::steady_clock::now() + client_pid_wait;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (state.client_pid.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(client_pid_poll);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return state.client_pid.load() == peer->pid;
}

asio::awaitable<void> serve_control_connection(stream::socket socket, std::shared_ptr<ControlServerState> state)
{
    auto connection_id = new_uuid_v4();
    ScopeGuard release_leases([&] { state->release_connection_leases(connection_id); });
    if (!co_await peer_allowed(socket, *state))
        co_return;

    auto const limit = state->frame_limit;
    // The frames read are cut off only when more is read, and only the bytes not looked
    // through yet are searched for a line end: a long frame in small pieces, or many frames in
    // one read, cost their length.
    std::string buffer;
    std::size_t start = 0;   // where the next frame begins
    std::size_t scanned = 0; // where the search for its end goes on
    std::array<char, read_chunk_bytes> scratch{};
    for (;;) {
        auto newline = buffer.find('\n', std::max(start, scanned));
        if (newline == std::string::npos) {
            if (buffer.size() - start > limit)
                co_return; // a line over the limit: closed without a reply
            buffer.erase(0, start);
            start = 0;
            scanned = buffer.size();
            auto [error, read] = co_await socket.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
            if (error || read == 0)
                co_return; // closed between lines, or inside one (an unfinished frame)
            buffer.append(scratch.data(), read);
            continue;
        }
        if (newline - start > limit)
            co_return;
        // The frame and its reply are freed once the reply is written, and what they held goes back.
        WorkMemory const work;
        {
            std::string frame = buffer.substr(start, newline - start);
            start = newline + 1;
            if (!frame.empty() && frame.back() == '\r')
                frame.pop_back();
            if (frame.empty())
                continue;

            ControlReply reply;
            if (auto request = read_control_request(frame))
                reply = co_await dispatch_control_request(std::move(*request), *state, connection_id);
            else
                reply = invalid_frame_reply();

            std::optional<std::string> text;
            try {
                text = serialize_control_reply(reply);
            } catch (json::exception const&) {
                co_return;
            }
            if (text->size() > limit)
                text = write_control_reply(std::move(reply), limit);
            if (!text)
                co_return;
            text->push_back('\n');
            auto [error, written] = co_await asio::async_write(socket, asio::buffer(*text), asio::as_tuple(asio::use_awaitable));
            if (error || written == 0)
                co_return;
        }
        work.ended();
    }
}

asio::awaitable<Result<void>> accept_loop(std::shared_ptr<Acceptor> acceptor, platform::PrivateSocketListener files,
                                          std::shared_ptr<ControlServerState> state, asio::io_context::executor_type io)
{
    for (;;) {
        auto [error, socket] = co_await acceptor->acceptor.async_accept(io, asio::as_tuple(asio::use_awaitable));
        if (error && transient_accept_failure(error) && acceptor->acceptor.is_open()) {
            asio::steady_timer pause(acceptor->strand, accept_backoff);
            (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue; // a close posted meanwhile makes the next accept fail at once
        }
        if (error)
            break; // closed by shutdown or release, or a failure that does not pass: the loop ends silently
        asio::co_spawn(io, serve_control_connection(std::move(socket), state), asio::detached);
    }
    boost::system::error_code ignored;
    acceptor->acceptor.close(ignored);
    (void)files; // removed with this frame
    co_return Result<void>{};
}

} // namespace

void ControlServerState::clear_leases()
{
    std::map<std::string, CredentialLease> dropped;
    std::lock_guard lock(leases_mutex);
    dropped.swap(leases);
}

void ControlServerState::release_connection_leases(std::string const& connection_id)
{
    std::lock_guard lock(leases_mutex);
    std::erase_if(leases, [&](auto const& item) { return item.second.owner == connection_id; });
}

std::string new_control_pipe_name() { return "tarvex-agent-" + random_hex32().substr(0, 20); }

std::string generate_control_token() { return random_hex32() + random_hex32(); }

Result<void> validate_control_server_config(ControlServerConfig const& config)
{
    if (config.capability_token.size() < 32)
        return std::unexpected(AppError::security_violation("agent control capability token is too short"));
    if (config.frame_limit == 0)
        return std::unexpected(AppError::validation("agent control frame limit must be positive"));
    return {};
}

std::shared_ptr<ControlServerRegistry> control_server_registry(Runtime& runtime)
{
    // One per runtime; the program has one runtime, tests make several in turn.
    static std::mutex mutex;
    static std::map<Runtime*, std::weak_ptr<ControlServerRegistry>> registries;
    std::lock_guard lock(mutex);
    auto& slot = registries[&runtime];
    auto registry = slot.lock();
    if (!registry) {
        registry = std::make_shared<ControlServerRegistry>(runtime);
        slot = registry;
    }
    return registry;
}

struct ControlServerHandle::Impl {
    std::string pipe_name;
    std::string endpoint;
    std::shared_ptr<ControlServerState> state;
    std::shared_ptr<Acceptor> acceptor;
    std::optional<OneShotReceiver<void>> finished;
    bool stopped = false;

    void stop()
    {
        state->clear_leases();
        if (stopped)
            return;
        stopped = true;
        asio::post(acceptor->strand, [acceptor = acceptor] {
            boost::system::error_code ignored;
            acceptor->acceptor.close(ignored);
        });
    }
};

ControlServerHandle::ControlServerHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControlServerHandle::ControlServerHandle(ControlServerHandle&&) noexcept = default;
ControlServerHandle& ControlServerHandle::operator=(ControlServerHandle&& other) noexcept
{
    if (this != &other) {
        release();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
ControlServerHandle::~ControlServerHandle() { release(); }

void ControlServerHandle::release()
{
    if (impl_)
        impl_->stop();
    impl_.reset();
}

std::string const& ControlServerHandle::pipe_name() const { return impl_->pipe_name; }
std::string const& ControlServerHandle::endpoint() const { return impl_->endpoint; }
void ControlServerHandle::set_client_pid(pid_t pid) const { impl_->state->client_pid.store(pid); }

Result<ControlServerHandle> start_control_server(Runtime& runtime, ControlServerConfig config, ControlHandlers handlers)
{
    TRY(validate_control_server_config(config));
    auto state = std::make_shared<ControlServerState>();
    state->capability_token = std::move(config.capability_token);
    state->frame_limit = config.frame_limit;
    state->handlers = std::move(handlers);
    state->registry = control_server_registry(runtime);

    auto files = TRY(platform::listen_private_socket(config.pipe_name));
    auto endpoint = platform::unix_socket_endpoint(files.socket_path());
    auto strand = asio::make_strand(runtime.io().get_executor());
    stream::acceptor acceptor(strand);
    boost::system::error_code error;
    acceptor.assign(stream(), files.take_descriptor(), error);
    if (error)
        return std::unexpected(AppError::io(IoErrorKind::Other, error.message()));
    auto shared_acceptor = std::make_shared<Acceptor>(strand, std::move(acceptor));

    auto [sender, receiver] = make_oneshot<void>(AppError::internal("control server task failed: dropped"));
    auto done = std::make_shared<OneShotSender<void>>(std::move(sender));
    asio::co_spawn(strand, accept_loop(shared_acceptor, std::move(files), state, runtime.io().get_executor()),
                   [done](std::exception_ptr thrown, Result<void> result) {
                       if (thrown)
                           result = std::unexpected(AppError::internal("control server task failed: it threw"));
                       done->send(std::move(result));
                   });

    auto impl = std::make_unique<ControlServerHandle::Impl>();
    impl->pipe_name = std::move(config.pipe_name);
    impl->endpoint = std::move(endpoint);
    impl->state = std::move(state);
    impl->acceptor = std::move(shared_acceptor);
    impl->finished.emplace(std::move(receiver));
    return ControlServerHandle(std::move(impl));
}

asio::awaitable<Result<void>> shutdown_control_server(ControlServerHandle handle)
{
    auto impl = std::move(handle.impl_);
    if (!impl)
        co_return Result<void>{};
    impl->stop();
    if (!impl->finished)
        co_return Result<void>{};
    auto receiver = std::move(*impl->finished);
    impl->finished.reset();
    co_return co_await receiver.receive();
}

} // namespace tarvex::agent_control
