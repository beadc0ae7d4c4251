#pragma once
// The UI artifact store beneath the artifact commands: the owner rule, the row reader that
// re-checks every stored document, the two loaders and the guarded writes. It keeps no state of
// its own; reads run on the read pool, writes on the write actor.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "contracts/generative_ui/patch.hpp"
#include "contracts/ui_artifact_writes.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::config {
class SettingsStore;
}
namespace tarvex::storage {
class StorageEngine;
class WriteActorHandle;
class Row;
} // namespace tarvex::storage

namespace tarvex::generative_ui {

using contracts::generative_ui::UiArtifactV1;
using Owner = std::optional<std::string>;

// Bound data the most a data row may hold, measured on its canonical text.
inline constexpr std::size_t max_ui_binding_data_bytes = 1024 * 1024;

struct UiArtifactDataRecord {
    std::string id; // the binding's dataRef
    std::string artifact_id;
    std::string binding_id;
    nlohmann::json data;
    std::string data_hash;
    std::string updated_at;
};

// The signed-in user id from a fresh settings snapshot; a blank one counts as nobody.
[[nodiscard]] Owner current_owner(config::SettingsStore const& settings);

// Status, document parse, whole-document check and hash comparison, then the other columns.
[[nodiscard]] Result<UiArtifactV1> read_ui_artifact_row(storage::Row const& row);

// None when no artifact of that id belongs to the owner.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<UiArtifactV1>>>
load_ui_artifact(storage::StorageEngine const& engine, std::string artifact_id, Owner owner);

// The artifact's rows of one session, newest version first. A row that fails the reader is
// skipped with a warning, so one damaged artifact does not hide the others.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<UiArtifactV1>>>
list_ui_artifacts(storage::StorageEngine const& engine, std::string session_id, Owner owner);

// The data row of the binding under its current dataRef, the owner checked on the artifact.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<UiArtifactDataRecord>>>
load_ui_artifact_data(storage::StorageEngine const& engine, std::string artifact_id, std::string binding_id,
                      std::string data_ref, Owner owner);

// Data rows are keyed per artifact: model-written dataRefs repeat across artifacts.
[[nodiscard]] std::string ui_data_row_id(std::string_view artifact_id, std::string_view data_ref);

enum class UiArtifactWrite : std::uint8_t {
    InsertOrUpdate, // a new artifact (or the next version of one)
    UpdateOnly,     // the next version of an existing artifact; never re-inserts a deleted one
};

// Sends the write and checks that it changed a row. When it did not, the same job tells why:
// "UI artifact not found", "UI artifact owner mismatch" or "UI artifact sequence conflict"
// (all `validation`).
[[nodiscard]] boost::asio::awaitable<Result<void>> store_ui_artifact(storage::WriteActorHandle const& writer,
                                                                     contracts::UpsertUiArtifact row,
                                                                     UiArtifactWrite mode);

// One audit_log row; its detail is stored as compact text.
[[nodiscard]] boost::asio::awaitable<Result<void>> write_ui_audit(storage::WriteActorHandle const& writer,
                                                                  std::string action, nlohmann::json detail);

// The upsert request that stores `artifact` as it stands.
[[nodiscard]] contracts::UpsertUiArtifact ui_artifact_row(UiArtifactV1 const& artifact);

} // namespace tarvex::generative_ui
