#pragma once
// Starting child processes on Linux: the implementation of core/child_process.hpp.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/child_process.hpp"

namespace tarvex::platform {

// Starts a child tied to the program (see child::Child); its piped streams and its reaping run
// on `executor`.
[[nodiscard]] Result<std::unique_ptr<child::Child>> start_child(boost::asio::any_io_executor executor,
                                                                 child::ChildSpec const& spec);

// Starts a program that is not tied to ours: in a session of its own, it outlives the program
// (a document viewer stays open when we close). Nobody waits for it; a background reaper
// collects it when it ends. Returns its pid once it is running (the exec succeeded), or the
// reason it could not start.
[[nodiscard]] Result<int> start_detached(child::ChildSpec const& spec);

} // namespace tarvex::platform
