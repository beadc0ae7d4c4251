#pragma once
// Finding a process tree under /proc and stopping it, by parent chain and start time, so that a
// reused pid is never hit. Shared by the child frame and the keeper program, which links nothing
// else of ours: this file uses the C library, the standard library and core's header-only
// descriptor only.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "core/file_descriptor.hpp"

namespace tarvex::platform {

// Rounds of looking for descendants that appeared while the tree was being stopped.
inline constexpr int max_descendant_rounds = 16;

[[nodiscard]] int pidfd_open(pid_t pid);
int pidfd_send_signal(int pidfd, int signal);

struct ProcessIdentity {
    pid_t parent = 0;
    unsigned long long start_time = 0; // clock ticks after boot: with the pid, names one process
};

[[nodiscard]] std::optional<ProcessIdentity> read_identity(pid_t pid);

struct Descendant {
    pid_t pid = 0;
    unsigned long long start_time = 0;
    FileDescriptor pidfd;
};

// Stops every process under `root` (started at `root_start`), found by parent chain under /proc,
// each through a pidfd opened after its identity was checked again, so that it neither forks
// nor exits (orphaning its children) while the rest is collected. Looks again until a round
// finds nothing new, at most max_descendant_rounds times. The root itself is not signalled.
[[nodiscard]] std::vector<Descendant> stop_descendants(pid_t root, unsigned long long root_start);

} // namespace tarvex::platform
