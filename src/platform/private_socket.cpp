#include "platform/private_socket.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/file_io.hpp"
#include "core/scope_guard.hpp"
#include "platform/paths.hpp"

namespace tarvex::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t socket_path_capacity = sizeof(sockaddr_un{}.sun_path);

bool safe_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

AppError not_private(fs::path const& path)
{
    return AppError::io(IoErrorKind::PermissionDenied,
                        "agent control directory is not private: " + path.string());
}

// The directory must be a real directory of the effective user that nobody else can enter.
Result<void> check_private_directory(fs::path const& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return std::unexpected(AppError::io_from_errno(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0700)
        return std::unexpected(not_private(path));
    return {};
}

// The shared parent under the runtime directory: made when missing, and held to the same rule.
Result<fs::path> shared_parent()
{
    if (auto runtime = runtime_dir()) {
        auto parent = *runtime / "tarvex";
        if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(AppError::io_from_errno(errno));
        TRY(check_private_directory(parent));
        return parent;
    }
    auto data = app_data_dir();
    if (!data)
        return std::unexpected(AppError::io(IoErrorKind::NotFound, "no runtime or data directory for agent control"));
    (void)ensure_private_directory(*data); // a failure shows in the socket's own creation
    return *data;
}

} // namespace

PrivateSocketListener::PrivateSocketListener(int descriptor, fs::path directory, fs::path socket_path)
    : descriptor_(descriptor), directory_(std::move(directory)), socket_path_(std::move(socket_path))
{
}

PrivateSocketListener::PrivateSocketListener(PrivateSocketListener&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), directory_(std::move(other.directory_)),
      socket_path_(std::move(other.socket_path_))
{
    other.directory_.clear();
    other.socket_path_.clear();
}

PrivateSocketListener::~PrivateSocketListener()
{
    if (descriptor_ >= 0)
        ::close(descriptor_);
    if (!socket_path_.empty())
        ::unlink(socket_path_.c_str());
    if (!directory_.empty())
        ::rmdir(directory_.c_str());
}

int PrivateSocketListener::take_descriptor() { return std::exchange(descriptor_, -1); }

Result<PrivateSocketListener> listen_private_socket_in(fs::path const& parent, std::string_view name)
{
    if (!safe_name(name))
        return std::unexpected(AppError::validation("unsafe Windows named pipe name"));
    std::string leaf(name);
    auto directory = parent / leaf;
    auto socket_path = directory / (leaf + ".sock");
    if (socket_path.native().size() >= socket_path_capacity) {
        // Deep runtime or data directories do not fit a socket address; /tmp does.
        directory = fs::path("/tmp") / ("tarvex-" + leaf);
        socket_path = directory / (leaf + ".sock");
    }

    // A fresh directory: an existing one (ours from an earlier server or anybody's) is refused.
    if (::mkdir(directory.c_str(), 0700) != 0)
        return std::unexpected(AppError::io_from_errno(errno));
    ScopeGuard remove_directory([&] { ::rmdir(directory.c_str()); });
    TRY(check_private_directory(directory));

    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return std::unexpected(AppError::io_from_errno(errno));
    ScopeGuard close_descriptor([&] { ::close(descriptor); });

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
    // umask is process-wide; the directory already keeps others out, so the short window in
    // which another thread's umask might apply cannot open the socket to anybody.
    mode_t previous = ::umask(077);
    int bound = ::bind(descriptor, reinterpret_cast<sockaddr const*>(&address), sizeof(address));
    int bind_error = errno;
    ::umask(previous);
    if (bound != 0)
        return std::unexpected(AppError::io_from_errno(bind_error));
    ScopeGuard unlink_socket([&] { ::unlink(socket_path.c_str()); });
    if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(descriptor, SOMAXCONN) != 0)
        return std::unexpected(AppError::io_from_errno(errno));

    unlink_socket.release();
    close_descriptor.release();
    remove_directory.release();
    return PrivateSocketListener(descriptor, std::move(directory), std::move(socket_path));
}

Result<PrivateSocketListener> listen_private_socket(std::string_view name)
{
    if (!safe_name(name))
        return std::unexpected(AppError::validation("unsafe Windows named pipe name"));
    auto parent = TRY(shared_parent());
    return listen_private_socket_in(parent, name);
}

std::string unix_socket_endpoint(fs::path const& socket_path) { return "unix://" + socket_path.string(); }

Result<PeerCredentials> socket_peer_credentials(int descriptor)
{
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return std::unexpected(AppError::io_from_errno(errno));
    return PeerCredentials{credentials.pid, credentials.uid};
}

} // namespace tarvex::platform
