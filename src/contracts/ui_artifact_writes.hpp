#pragma once
// The writes of UI artifacts and their bound data, run on the write actor as jobs:
// writer.submit(UpsertUiArtifact{...}). Each is owner-scoped and gives the number of rows it
// changed: 0 when the owner differs, the artifact is unknown or, for an update, the sequence is
// not the next one.

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "storage/job_transaction.hpp"

namespace tarvex::contracts {

// Inserts the artifact, or updates it when the owner is the same and `sequence` is the stored
// one plus one.
struct UpsertUiArtifact {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::None;
    std::string id;
    std::optional<std::string> owner_user_id;
    std::string session_id;
    std::optional<std::string> message_id;
    std::optional<std::string> execution_id;
    std::optional<std::string> workflow_id;
    std::int64_t schema_version = 1;
    std::string title;
    std::optional<std::string> summary;
    std::string status;
    std::int64_t sequence = 0;
    std::string document_hash;
    std::string document_json;
    [[nodiscard]] Result<std::uint64_t> run(storage::Connection& connection) const;
};

// Updates an existing artifact under the same guard as the upsert, never inserting: a write of
// an artifact that was deleted meanwhile must not bring it back without its data.
struct UpdateUiArtifact {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::None;
    UpsertUiArtifact row;
    [[nodiscard]] Result<std::uint64_t> run(storage::Connection& connection) const;
};

// The data bound to one binding of an artifact of the same owner, inserted or replaced.
struct UpsertUiArtifactData {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::None;
    std::string id;
    std::string artifact_id;
    std::optional<std::string> owner_user_id;
    std::string binding_id;
    std::string data_json;
    std::string data_hash;
    [[nodiscard]] Result<std::uint64_t> run(storage::Connection& connection) const;
};

// Deletes the owner's artifact (its data goes with it).
struct DeleteUiArtifact {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::None;
    std::string id;
    std::optional<std::string> owner_user_id;
    [[nodiscard]] Result<std::uint64_t> run(storage::Connection& connection) const;
};

} // namespace tarvex::contracts
