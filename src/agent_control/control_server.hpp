#pragma once
// The agent control server: one per child that reaches back into the program (a runtime
// launch, a helper run, a package operation). It listens on a private Unix socket, serves only
// the child it was started for (same user, the pid the launcher hands over), and answers one
// JSON request per line with one JSON reply per line.
//
// Calling order of a launcher: new_control_pipe_name, generate_control_token, build the
// handlers, start_control_server, hand endpoint() and the token to the child on an inherited
// pipe (child::ChildSpec::inherited_data; never its environment, which /proc shows), start the child, set_client_pid(child pid) at once, and at the end shutdown_control_server
// or drop the handle (which stops the accept loop without waiting for it).

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "agent_control/handlers.hpp"
#include "core/result.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::agent_control {

struct ControlServerState;
struct ControlServerRegistry;

// Every launcher uses this limit for request and reply lines.
inline constexpr std::uint64_t control_frame_limit = 2'097'152;

struct ControlServerConfig {
    std::string pipe_name;
    std::string capability_token;
    std::uint64_t frame_limit = control_frame_limit;
};

// "tarvex-agent-" and 20 random lower-case hexadecimal digits.
[[nodiscard]] std::string new_control_pipe_name();
// 64 random lower-case hexadecimal digits.
[[nodiscard]] std::string generate_control_token();
// The token (at least 32 bytes) first, then the frame limit (not 0).
[[nodiscard]] Result<void> validate_control_server_config(ControlServerConfig const& config);

// The process-wide registry that every server shares: the browser tool lock and the
// per-credential locks. Made on first use, kept until the process ends.
[[nodiscard]] std::shared_ptr<ControlServerRegistry> control_server_registry(Runtime& runtime);

class ControlServerHandle {
public:
    ControlServerHandle(ControlServerHandle&&) noexcept;
    ControlServerHandle& operator=(ControlServerHandle&&) noexcept;
    ControlServerHandle(ControlServerHandle const&) = delete;
    ControlServerHandle& operator=(ControlServerHandle const&) = delete;
    // Release: empties the lease table and stops the accept loop; nobody waits for it.
    ~ControlServerHandle();

    [[nodiscard]] std::string const& pipe_name() const;
    // "unix://" and the socket's absolute path.
    [[nodiscard]] std::string const& endpoint() const;
    // The launcher's hook right after the spawn: only this process may use the server.
    // Connections that came earlier wait a few seconds for it.
    void set_client_pid(pid_t pid) const;

private:
    friend Result<ControlServerHandle> start_control_server(Runtime&, ControlServerConfig, ControlHandlers);
    friend boost::asio::awaitable<Result<void>> shutdown_control_server(ControlServerHandle);
    struct Impl;
    explicit ControlServerHandle(std::unique_ptr<Impl> impl);
    void release();
    std::unique_ptr<Impl> impl_;
};

// Checks the settings, creates the socket and spawns the accept loop; waits for nothing.
[[nodiscard]] Result<ControlServerHandle> start_control_server(Runtime& runtime, ControlServerConfig config,
                                                               ControlHandlers handlers);
// Empties the lease table, stops the accept loop and waits for it to end. Connections accepted
// earlier go on until their clients leave.
[[nodiscard]] boost::asio::awaitable<Result<void>> shutdown_control_server(ControlServerHandle handle);

} // namespace tarvex::agent_control
