#pragma once
// The run counter of a user node and the output-schema hashes of its latest runs, written on the
// write actor as a job: writer.submit(RecordNodeExecution{...}).

#include <cstddef>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "storage/job_transaction.hpp"

namespace tarvex::rule {

// Counts one run of the node; with a hash, also appends it to the node's recent hashes, keeping
// the newest `keep`. A stored list that does not read as a list of texts counts as empty. No
// transaction: the actor's one-at-a-time order keeps the read and the write together.
struct RecordNodeExecution {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::None;
    std::string node_id;
    std::optional<std::string> output_schema_hash;
    std::size_t keep = 5; // how many recent hashes stay
    [[nodiscard]] Result<void> run(storage::Connection& connection) const;
};

} // namespace tarvex::rule
