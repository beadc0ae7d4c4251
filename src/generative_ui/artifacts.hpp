#pragma once
// What the artifact commands do, step by step. Every failure carries the operation of the step
// it happened in, which the fault log records beside the error.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "contracts/generative_ui/requests.hpp"
#include "core/fault.hpp"
#include "generative_ui/store.hpp"

namespace tarvex::generative_ui {

struct UiFailure {
    AppError error;
    std::string_view operation;
};
template <class T>
using UiOutcome = std::expected<T, UiFailure>;

// The client fault record of a failed step. The fault event carries no error text, so the text
// is logged here beside the operation: the texts of these steps are ours or the database's.
[[nodiscard]] ClientFaultV1 ui_command_fault(UiFailure failure);

[[nodiscard]] boost::asio::awaitable<UiOutcome<std::vector<UiArtifactV1>>>
list_artifacts_for_session(storage::StorageEngine const& engine, std::string session_id, Owner owner);

[[nodiscard]] boost::asio::awaitable<UiOutcome<std::optional<UiArtifactV1>>>
get_artifact(storage::StorageEngine const& engine, std::string artifact_id, Owner owner);

// True when a row was deleted; the row is not read first, so a damaged artifact can go.
[[nodiscard]] boost::asio::awaitable<UiOutcome<bool>> delete_artifact(storage::WriteActorHandle writer,
                                                                     
                                                                      std::string artifact_id, Owner owner);

// The session must be the owner's, the message and the agent run of that session; the stored
// artifact is read back under the same owner.
[[nodiscard]] boost::asio::awaitable<UiOutcome<UiArtifactV1>>
create_artifact(storage::StorageEngine const& engine, storage::WriteActorHandle writer,
                contracts::generative_ui::CreateUiArtifactRequestV1 request, Owner owner);

[[nodiscard]] boost::asio::awaitable<UiOutcome<std::optional<UiArtifactDataRecord>>>
get_artifact_data(storage::StorageEngine const& engine, std::string artifact_id, std::string binding_id, Owner owner);

// The value is stored as its canonical text; the size is checked before anything is looked up.
[[nodiscard]] boost::asio::awaitable<UiOutcome<UiArtifactDataRecord>>
put_artifact_data(storage::StorageEngine const& engine, storage::WriteActorHandle writer,
                  contracts::generative_ui::PutUiArtifactDataRequestV1 request, Owner owner);

// Loads, applies, writes only while the artifact still stands at the version read, reads back.
[[nodiscard]] boost::asio::awaitable<UiOutcome<UiArtifactV1>>
apply_artifact_patch(storage::StorageEngine const& engine, storage::WriteActorHandle writer,
                     contracts::generative_ui::UiArtifactPatchV1 patch, Owner owner);

} // namespace tarvex::generative_ui
