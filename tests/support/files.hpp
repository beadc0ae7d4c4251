#pragma once
// Fresh temporary folders, and writing and reading whole files in test set-ups.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_io.hpp"

namespace tarvex::testing {

// A fresh folder under the system's temporary folder, named by the prefix, the process and a
// counter; removed with everything in it at the end.
class TempDirectory {
public:
    explicit TempDirectory(std::string_view prefix = "tarvex-test")
    {
        static std::atomic<unsigned> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDirectory(TempDirectory const&) = delete;
    TempDirectory& operator=(TempDirectory const&) = delete;
    [[nodiscard]] std::filesystem::path const& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes the bytes, creating the missing parent folders.
inline void write_file(std::filesystem::path const& path, std::string_view bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The whole file, empty when it cannot be read (a /proc file of a process that ended mid-read
// included).
inline std::string read_file(std::filesystem::path const& path) { return read_file_bytes(path).value_or(std::string()); }

// The names of the folder's entries, sorted; none when it cannot be read.
inline std::vector<std::string> entry_names(std::filesystem::path const& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    std::ranges::sort(names);
    return names;
}

// A Unix socket bound at `path`, for the entries a user may name where a file belongs: its
// descriptor, or -1 when none could be made.
inline int bind_unix_socket(std::filesystem::path const& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace tarvex::testing
