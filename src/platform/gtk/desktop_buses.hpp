#pragma once
// While the main window and its web view are made, GTK and WebKit look up the D-Bus session bus
// (GTK's file-transfer portal check) and the accessibility bus's address (for every web process)
// on the window's thread and wait for the answers. Where no session bus runs yet, as in a bare X
// session, the first look-up starts one through dbus-launch and the second has the session bus
// start the accessibility bus: most of a tenth of a second before the web process can start.
// DesktopBuses does those same two look-ups on a thread of its own from before GTK starts, and
// holds the session bus's connection, which GTK, WebKit and the program's own D-Bus clients
// share: when they ask, the connection is there and the accessibility bus runs.

#include <memory>
#include <optional>
#include <string>

namespace tarvex::gtk {

class DesktopBuses {
public:
    // Starts the look-ups at once.
    DesktopBuses();
    // Stops a look-up still waiting, and lets go of the connection.
    ~DesktopBuses();
    DesktopBuses(DesktopBuses const&) = delete;
    DesktopBuses& operator=(DesktopBuses const&) = delete;

    // Waits until the session bus's look-up has ended. Starting a session bus runs dbus-launch
    // and reads its output through pipes: a process started meanwhile, as WebKit starts its own
    // with the descriptors it finds open, would hold them open, and the look-up would wait until
    // that process ends.
    void wait_for_session() const;
    // Waits until both look-ups have ended, answered or not.
    void wait() const;
    // The held session connection's unique name on the bus, when it was reached; after wait().
    [[nodiscard]] std::optional<std::string> session_bus_name() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tarvex::gtk
