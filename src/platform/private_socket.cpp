#include "platform/private_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "core/file_io.hpp"
#include "core/scope_guard.hpp"
#include "platform/paths.hpp"

namespace tarvex::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t socket_path_capacity = sizeof(sockaddr_un{}.sun_path);
constexpr std::string_view program_socket_prefix = "tarvex-agent-";
constexpr std::size_t program_socket_digits = 20;
// Deep parents move a socket's directory to /tmp under this prefix.
constexpr std::string_view tmp_directory_prefix = "tarvex-";
// Another instance of the program may share the runtime directory (or /tmp): its server is
// between mkdir and listen for a moment, so a directory that young is never judged.
constexpr std::chrono::seconds stale_directory_grace{30};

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

// Whether anybody accepts connections on the socket: a refused connection means nobody does, a
// full backlog that somebody does; anything else is not known.
enum class Listener : std::uint8_t { Present, Absent, Unknown };

Listener probe_listener(fs::path const& socket_path)
{
    if (socket_path.native().size() >= socket_path_capacity)
        return Listener::Unknown;
    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0)
        return Listener::Unknown;
    ScopeGuard close_descriptor([&] { ::close(descriptor); });
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
    if (::connect(descriptor, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) == 0 || errno == EAGAIN)
        return Listener::Present;
    return errno == ECONNREFUSED ? Listener::Absent : Listener::Unknown;
}

// The entries of an open directory other than "." and ".."; none when it cannot be read.
std::optional<std::vector<std::string>> directory_entries(int directory)
{
    int duplicate = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0)
        return std::nullopt;
    DIR* listing = ::fdopendir(duplicate);
    if (listing == nullptr) {
        ::close(duplicate);
        return std::nullopt;
    }
    ScopeGuard close_listing([&] { ::closedir(listing); });
    std::vector<std::string> names;
    while (auto* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    return names;
}

// Removes the directory `name` under the open parent when it is a stale socket directory of ours.
// Every step works on descriptors opened without following links, so a name swapped for a link
// meanwhile is refused rather than followed.
bool remove_if_stale(int parent, fs::path const& parent_path, std::string const& name, std::string const& leaf)
{
    int directory = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0)
        return false;
    ScopeGuard close_directory([&] { ::close(directory); });
    struct stat info {};
    if (::fstat(directory, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0700)
        return false;
    auto changed = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
    if (std::chrono::system_clock::now() - changed < stale_directory_grace)
        return false;

    auto socket_name = leaf + ".sock";
    auto entries = directory_entries(directory);
    if (!entries || entries->size() > 1 || (entries->size() == 1 && entries->front() != socket_name))
        return false;
    if (!entries->empty()) {
        struct stat socket_info {};
        if (::fstatat(directory, socket_name.c_str(), &socket_info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISSOCK(socket_info.st_mode) || socket_info.st_uid != ::geteuid())
            return false;
        if (probe_listener(parent_path / name / socket_name) != Listener::Absent)
            return false;
        if (::unlinkat(directory, socket_name.c_str(), 0) != 0)
            return false;
    }
    return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

} // namespace

PrivateSocketListener::PrivateSocketListener(int descriptor, fs::path directory, fs::path socket_path)
    : descriptor_(descriptor), directory_(std::move(directory)), socket_path_(std::move(socket_path))
{
}

PrivateSocketListener::PrivateSocketListener(PrivateSocketListener&& other) noexcept
    : descriptor_(std::move(other.descriptor_)), directory_(std::move(other.directory_)),
      socket_path_(std::move(other.socket_path_))
{
    other.directory_.clear();
    other.socket_path_.clear();
}

PrivateSocketListener::~PrivateSocketListener()
{
    descriptor_.reset();
    if (!socket_path_.empty())
        ::unlink(socket_path_.c_str());
    if (!directory_.empty())
        ::rmdir(directory_.c_str());
}

int PrivateSocketListener::take_descriptor() { return descriptor_.release(); }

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

bool is_program_socket_name(std::string_view name)
{
    if (!name.starts_with(program_socket_prefix) || name.size() != program_socket_prefix.size() + program_socket_digits)
        return false;
    auto digits = name.substr(program_socket_prefix.size());
    return std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::size_t remove_stale_private_sockets_in(fs::path const& parent_path, std::string_view prefix)
{
    int parent = ::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return 0;
    ScopeGuard close_parent([&] { ::close(parent); });
    auto names = directory_entries(parent);
    if (!names)
        return 0;
    std::size_t removed = 0;
    for (auto const& name : *names) {
        std::string_view view = name;
        if (!view.starts_with(prefix) || !is_program_socket_name(view.substr(prefix.size())))
            continue;
        if (remove_if_stale(parent, parent_path, name, std::string(view.substr(prefix.size()))))
            ++removed;
    }
    return removed;
}

std::size_t remove_stale_private_sockets()
{
    std::size_t removed = 0;
    if (auto runtime = runtime_dir()) {
        // Only a parent that keeps to the rule that the servers hold it to.
        auto parent = *runtime / "tarvex";
        if (check_private_directory(parent))
            removed += remove_stale_private_sockets_in(parent, "");
    } else if (auto data = app_data_dir()) {
        removed += remove_stale_private_sockets_in(*data, "");
    }
    removed += remove_stale_private_sockets_in("/tmp", tmp_directory_prefix);
    return removed;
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
