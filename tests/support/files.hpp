#pragma once
// Writing and reading whole files in test set-ups.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace tarvex::testing {

// Writes the bytes, creating the missing parent folders.
inline void write_file(std::filesystem::path const& path, std::string_view bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The whole file, or what was read of it before an error; empty when it cannot be opened. Plain
// reads rather than a stream: a /proc file of a process that ends mid-read fails the read with
// ESRCH, which a stream buffer turns into an exception.
inline std::string read_file(std::filesystem::path const& path)
{
    std::string text;
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[8192];
    for (;;) {
        auto const got = ::read(fd, buffer, sizeof buffer);
        if (got > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    ::close(fd);
    return text;
}

} // namespace tarvex::testing
