#pragma once
// A user's feedback on one claim: one new row per call, read by nothing in the program.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::true_sources {

// validation "reason 非法" unless the reason is one of feedback_reasons exactly, before any
// write; then one insert with a fresh id in one immediate transaction. The claim id is left to
// the foreign key: an unknown claim is the database's storage error, and nothing is stored.
[[nodiscard]] boost::asio::awaitable<Result<void>>
record_true_source_feedback(storage::StorageEngine const& storage, std::string claim_id, std::string reason);

} // namespace tarvex::true_sources
