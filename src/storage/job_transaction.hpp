#pragma once
// How a job of the write actor runs (see RunJob in write_command.hpp). Small on purpose: the
// areas' write records include it in their public headers.

#include <cstdint>

namespace tarvex::storage {

class Connection;

// Whether a job runs inside a transaction of its own.
enum class JobTransaction : std::uint8_t {
    Immediate, // BEGIN IMMEDIATE ... COMMIT: a failure anywhere in the job leaves nothing behind
    None,      // each statement commits alone: single statements, or a read then one write
};

} // namespace tarvex::storage
