#pragma once
// What tests see of other processes through /proc; every read tolerates a process that ends.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/freed_memory.hpp"
#include "support/files.hpp"

namespace tarvex::testing {

// A /proc file of the process; empty once it is gone.
inline std::string proc_file(int pid, char const* name)
{
    return read_file("/proc/" + std::to_string(pid) + "/" + name);
}

// The resident size of this process in bytes, as the freed-memory rule asks it.
inline std::size_t resident_bytes()
{
    auto const bytes = process_resident_bytes();
    return bytes < 0 ? 0 : static_cast<std::size_t>(bytes);
}

// Whether malloc is the C library's: AddressSanitizer's allocator quarantines what is freed and
// keeps its own pools, so a test of what malloc gives back to the system measures nothing there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool malloc_is_the_c_librarys = false;
#else
inline constexpr bool malloc_is_the_c_librarys = true;
#endif

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...); 'X' once the process is gone.
inline char process_state(int pid)
{
    auto const stat = proc_file(pid, "stat");
    auto const close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 'X' : stat[close + 2];
}

// Running: neither gone nor a zombie awaiting its reaper (a zombie still answers kill(pid, 0)).
inline bool process_alive(int pid)
{
    auto const state = process_state(pid);
    return state != 'X' && state != 'Z';
}

// The parent of the process in /proc/<pid>/stat; 0 once it is gone.
inline int parent_of(int pid)
{
    auto const stat = proc_file(pid, "stat");
    auto const close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size())
        return 0;
    return std::atoi(stat.c_str() + close + 4);
}

// The process's working directory; none once it has ended (or is not ours to read).
inline std::optional<std::filesystem::path> process_cwd(int pid)
{
    std::error_code ec;
    auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
    if (ec)
        return std::nullopt;
    return cwd;
}

// Every process whose command line names something under `dir` or whose working directory lies
// under it.
inline std::set<int> processes_under(std::filesystem::path const& dir)
{
    std::set<int> found;
    auto const prefix = dir.string() + "/";
    std::error_code listing;
    for (auto const& item : std::filesystem::directory_iterator("/proc", listing)) {
        auto const name = item.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        int const pid = std::stoi(name);
        auto const cwd = process_cwd(pid);
        if (proc_file(pid, "cmdline").find(prefix) != std::string::npos ||
            (cwd && (cwd->string() + "/").starts_with(prefix)))
            found.insert(pid);
    }
    return found;
}

// Every process whose environment holds the entry "NAME=value" exactly.
inline std::vector<int> processes_with_environment(std::string const& entry)
{
    std::vector<int> found;
    std::error_code listing;
    for (auto const& item : std::filesystem::directory_iterator("/proc", listing)) {
        auto const name = item.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        auto const environment = proc_file(std::stoi(name), "environ");
        if (environment.starts_with(entry + '\0') || environment.find('\0' + entry + '\0') != std::string::npos ||
            environment == entry || environment.ends_with('\0' + entry))
            found.push_back(std::stoi(name));
    }
    return found;
}

} // namespace tarvex::testing
