#pragma once
// A listening Unix domain socket that only its own user can reach: it lives alone in a fresh
// directory of mode 0700, is created under umask 077 with mode 0600, and is never unlinked
// before bind, so a name already in use is a failure rather than a takeover.

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/file_descriptor.hpp"
#include "core/result.hpp"

namespace tarvex::platform {

// The bound and listening socket. Destroying it closes the descriptor (unless it was taken)
// and removes the socket file and its directory.
class PrivateSocketListener {
public:
    PrivateSocketListener(int descriptor, std::filesystem::path directory, std::filesystem::path socket_path);
    PrivateSocketListener(PrivateSocketListener&& other) noexcept;
    PrivateSocketListener& operator=(PrivateSocketListener&&) = delete;
    PrivateSocketListener(PrivateSocketListener const&) = delete;
    PrivateSocketListener& operator=(PrivateSocketListener const&) = delete;
    ~PrivateSocketListener();

    [[nodiscard]] std::filesystem::path const& socket_path() const { return socket_path_; }
    [[nodiscard]] std::filesystem::path const& directory() const { return directory_; }
    // Hands the descriptor to its new owner; the files stay until this object is destroyed.
    [[nodiscard]] int take_descriptor();

private:
    FileDescriptor descriptor_;
    std::filesystem::path directory_;
    std::filesystem::path socket_path_;
};

// Creates "<name>.sock" in the private directory "<name>" under $XDG_RUNTIME_DIR/tarvex (else
// under the data directory); when that path does not fit a socket address, the directory is
// made under /tmp instead. The name must be made of ASCII letters, digits and "-". A directory
// that exists already, or that does not come out as a private directory of the effective user,
// fails with kind io; nothing is removed that this call did not create.
[[nodiscard]] Result<PrivateSocketListener> listen_private_socket(std::string_view name);
// The same under a given parent directory (which must exist); for callers that choose it.
[[nodiscard]] Result<PrivateSocketListener> listen_private_socket_in(std::filesystem::path const& parent,
                                                                     std::string_view name);

// The names the program gives its sockets: "tarvex-agent-" and 20 lower-case hexadecimal digits.
[[nodiscard]] bool is_program_socket_name(std::string_view name);

// Removes the directories that servers of the program left behind when it was killed (a killed
// process runs no destructor): under $XDG_RUNTIME_DIR/tarvex (else the data directory) those
// named by is_program_socket_name, under /tmp those named "tarvex-" and such a name. A directory
// goes only when it is a real directory of the effective user with mode 0700, older than a grace
// period, holding nothing but its socket (or nothing), and nobody accepts a connection on that
// socket. Symbolic links are never followed. Gives how many were removed.
[[nodiscard]] std::size_t remove_stale_private_sockets();
// The same in one parent directory, for names of `prefix` and a program socket name.
[[nodiscard]] std::size_t remove_stale_private_sockets_in(std::filesystem::path const& parent, std::string_view prefix);

// The endpoint text handed to children: "unix://" and the absolute socket path.
[[nodiscard]] std::string unix_socket_endpoint(std::filesystem::path const& socket_path);

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
};
// What the kernel recorded about the process at the other end of a connected Unix socket.
[[nodiscard]] Result<PeerCredentials> socket_peer_credentials(int descriptor);

} // namespace tarvex::platform
