#pragma once
// How the child frame and the keeper program (keeper.cpp) speak. The frame starts
//     tarvex-keeper REPORT_FD PROGRAM [ARGUMENT...]
// with the tree's streams, environment and working directory; REPORT_FD is an inherited pipe to
// the frame. The keeper starts PROGRAM with the same streams and every other descriptor it got,
// then writes one KeeperReport there and closes it: the program's pid once its exec succeeded,
// or the errno that kept it from starting.

#include <sys/types.h>

namespace tarvex::platform {

struct KeeperReport {
    int error = 0;  // 0 once the program runs
    pid_t pid = -1; // the program's pid, when it runs
};

} // namespace tarvex::platform
