#pragma once
// Starting child processes on Linux: the implementation of core/child_process.hpp.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/child_process.hpp"

namespace tarvex::platform {

// Starts a child tied to the program (see child::Child); its piped streams and its reaping run
// on `executor`.
[[nodiscard]] Result<std::unique_ptr<child::Child>> start_child(boost::asio::any_io_executor executor,
                                                                 child::ChildSpec const& child_spec);

// Starts a program that is not tied to ours: in a session of its own, it outlives the program
// (a document viewer stays open when we close). Nobody waits for it; a background reaper
// collects it when it ends. Returns its pid once it is running (the exec succeeded), or the
// reason it could not start.
[[nodiscard]] Result<int> start_detached(child::ChildSpec const& child_spec);

// What a child that ran to its end wrote: each piped stream whole up to its bound, its lines
// joined by "\n" (a "\r\n" end reads as "\n"; a last line without one gains it).
struct CapturedRun {
    child::ExitStatus status;
    std::string standard_output;
    std::string standard_error;
    // Standard output passed its bound: the child's tree was ended there, standard_output holds
    // its head, and the status is not the child's (it reads as no success).
    bool output_over = false;
};

// What run_captured holds of each stream. Each caller names its own, with its reason: what a
// child prints is parsed whole, so it is never held without a bound.
struct CaptureBounds {
    std::size_t output; // past it the child is ended
    std::size_t error;  // past it the head is kept and the rest drained
    // Drained: nobody reads standard output (the verdict is the exit), so none of it is held and
    // none of it ends the run; standard_output is empty.
    child::OutputUse output_use = child::OutputUse::Held;
};

// Ending the tree of a captured child that outran its deadline or its bound waits this long.
inline constexpr std::chrono::milliseconds captured_end_bound{2000};

// Starts the child with both output streams piped, reads them to their end under `bounds` and
// waits for its exit, all within `deadline` counted from the start. Past the deadline the child's
// tree is ended and the result is a `timeout` error; past the output bound it is ended too and
// the run comes back with output_over; a start or read failure is returned as it is.
[[nodiscard]] boost::asio::awaitable<Result<CapturedRun>> run_captured(child::ChildSpec child_spec,
                                                                      std::chrono::milliseconds deadline,
                                                                      CaptureBounds bounds);

} // namespace tarvex::platform
