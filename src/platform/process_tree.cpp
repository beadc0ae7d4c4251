#include "platform/process_tree.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

namespace tarvex::platform {

namespace {

std::map<pid_t, ProcessIdentity> scan_processes()
{
    std::map<pid_t, ProcessIdentity> found;
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator("/proc", error)) {
        auto name = entry.path().filename().string();
        pid_t pid = 0;
        auto [end, parse_error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parse_error != std::errc() || end != name.data() + name.size())
            continue;
        if (auto identity = read_identity(pid))
            found.emplace(pid, *identity);
    }
    return found;
}

// One round: adds each process under `root` not yet in `known`, stopped. Returns how many.
std::size_t collect_and_stop(pid_t root, unsigned long long root_start, std::vector<Descendant>& known)
{
    auto table = scan_processes();
    std::multimap<pid_t, pid_t> children;
    for (auto const& [pid, identity] : table)
        children.emplace(identity.parent, pid);
    std::map<pid_t, unsigned long long> parents{{root, root_start}};
    for (auto const& descendant : known)
        parents.emplace(descendant.pid, descendant.start_time);

    std::size_t added = 0;
    std::vector<pid_t> queue{root};
    while (!queue.empty()) {
        pid_t parent = queue.back();
        queue.pop_back();
        auto parent_start = parents.at(parent);
        auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            pid_t pid = it->second;
            auto const& seen = table.at(pid);
            // A child cannot be older than its parent: otherwise the parent pid was reused.
            if (seen.start_time < parent_start)
                continue;
            bool already = false;
            for (auto const& descendant : known)
                already = already || descendant.pid == pid;
            if (!already) {
                FileDescriptor pidfd(pidfd_open(pid));
                if (pidfd.get() < 0)
                    continue;
                // Check again now that the pidfd pins the process: the same parent and start.
                auto now = read_identity(pid);
                if (!now || now->parent != parent || now->start_time != seen.start_time)
                    continue;
                pidfd_send_signal(pidfd.get(), SIGSTOP);
                known.push_back({pid, seen.start_time, std::move(pidfd)});
                ++added;
            }
            parents.emplace(pid, seen.start_time);
            queue.push_back(pid);
        }
    }
    return added;
}

} // namespace

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int signal)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

std::optional<ProcessIdentity> read_identity(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(file, text))
        return std::nullopt;
    // The command name in parentheses may hold spaces and parentheses: fields follow the last ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::string_view rest(text);
    rest.remove_prefix(close + 1);
    // Fields after the name: state(3) ppid(4) ... starttime(22).
    ProcessIdentity identity;
    int field = 2;
    while (!rest.empty() && field < 22) {
        auto begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos)
            break;
        rest.remove_prefix(begin);
        auto end = rest.find(' ');
        auto value = rest.substr(0, end);
        ++field;
        if (field == 4)
            std::from_chars(value.data(), value.data() + value.size(), identity.parent);
        if (field == 22)
            std::from_chars(value.data(), value.data() + value.size(), identity.start_time);
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end);
    }
    if (field < 22)
        return std::nullopt;
    return identity;
}

std::vector<Descendant> stop_descendants(pid_t root, unsigned long long root_start)
{
    std::vector<Descendant> descendants;
    for (int round = 0; round < max_descendant_rounds; ++round)
        if (collect_and_stop(root, root_start, descendants) == 0)
            break;
    return descendants;
}

} // namespace tarvex::platform
