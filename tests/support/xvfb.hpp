#pragma once
// A private Xvfb server on a display it picks itself (-displayfd), for tests that need an X
// display. A missing or failing Xvfb is a failure, never a skip.

#include <sys/types.h>

#include <optional>
#include <string>

namespace tarvex::testing {

class PrivateXvfb {
public:
    PrivateXvfb() = default;
    ~PrivateXvfb() { stop(); }
    PrivateXvfb(PrivateXvfb const&) = delete;
    PrivateXvfb& operator=(PrivateXvfb const&) = delete;

    // Starts the server and returns its DISPLAY value (":N"), or none when it did not start.
    [[nodiscard]] std::optional<std::string> start();
    void stop();

private:
    pid_t pid_ = -1;
};

} // namespace tarvex::testing
