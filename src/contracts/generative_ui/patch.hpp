#pragma once
// A stored UI artifact and the patches that change its document. The engine is pure: it takes
// the stored record and a patch and gives a complete new record or the first failure, never a
// half-patched document; writing the result (only where the stored sequence is still the one
// before) is the store's business.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contracts/generative_ui/document.hpp"
#include "contracts/generative_ui/document_format.hpp"
#include "contracts/generative_ui/read_tree.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::contracts::generative_ui {

enum class UiArtifactStatus : std::uint8_t { Draft, Ready, Failed, Archived };
[[nodiscard]] std::string_view ui_artifact_status_name(UiArtifactStatus status);
[[nodiscard]] std::optional<UiArtifactStatus> parse_ui_artifact_status(std::string_view name);

// One stored artifact with its document read; a loaded record carries the hash of its own
// document.
struct UiArtifactV1 {
    std::string id;
    std::optional<std::string> owner_user_id;
    std::string session_id;
    std::optional<std::string> message_id;
    std::optional<std::string> execution_id;
    std::optional<std::string> workflow_id;
    std::uint16_t schema_version = 1;
    std::string title;
    std::optional<std::string> summary;
    UiArtifactStatus status = UiArtifactStatus::Ready;
    std::uint64_t sequence = 0;
    std::string document_hash;
    UiDocumentV1 document;
    std::string created_at;
    std::string updated_at;
    bool operator==(UiArtifactV1 const&) const = default;
};

// The record as the front-end receives it: every key, in declared order, absent values as null,
// the document in its canonical form.
[[nodiscard]] std::string write_ui_artifact(UiArtifactV1 const& artifact);

struct ReplaceDocumentOp {
    UiDocumentV1 document;
    bool operator==(ReplaceDocumentOp const&) const = default;
};
struct ReplaceNodeOp {
    std::string node_id;
    UiNodeV1 node;
    bool operator==(ReplaceNodeOp const&) const = default;
};
struct RemoveNodeOp {
    std::string node_id;
    bool operator==(RemoveNodeOp const&) const = default;
};
struct AppendChildOp {
    std::string parent_id;
    UiNodeV1 node;
    bool operator==(AppendChildOp const&) const = default;
};
struct SetBindingOp {
    DataBindingV1 binding;
    bool operator==(SetBindingOp const&) const = default;
};
struct RemoveBindingOp {
    std::string binding_id;
    bool operator==(RemoveBindingOp const&) const = default;
};
// Selected by "op": replace_document, replace_node, remove_node, append_child, set_binding,
// remove_binding (this order).
using UiPatchOperationV1 =
    std::variant<ReplaceDocumentOp, ReplaceNodeOp, RemoveNodeOp, AppendChildOp, SetBindingOp, RemoveBindingOp>;

struct UiArtifactPatchV1 {
    std::string artifact_id;
    std::string base_hash;
    std::uint64_t sequence = 0; // the sequence the artifact is to take
    std::vector<UiPatchOperationV1> operations;
    bool operator==(UiArtifactPatchV1 const&) const = default;
};

// All four keys required, repeats and other keys refused (or the positional form). Each
// operation is read as buffered input: "op" required, the kind's fields required, other keys
// skipped.
[[nodiscard]] UiReadResult<UiArtifactPatchV1> read_ui_artifact_patch_text(std::string_view text);
[[nodiscard]] UiReadResult<UiArtifactPatchV1> read_ui_artifact_patch(nlohmann::json const& value);
[[nodiscard]] UiReadResult<UiPatchOperationV1> read_ui_patch_operation(nlohmann::json const& value);

inline constexpr std::size_t max_ui_patch_operations = 100;

// Checks artifact id, base hash, sequence (the stored one plus one, saturating; never above the
// largest signed 64-bit value, which the store could not hold) and operation count, applies the
// operations in order to a copy, then validates and hashes the copy's document.
[[nodiscard]] Result<UiArtifactV1> apply_ui_patch(UiArtifactV1 const& stored, UiArtifactPatchV1 const& patch);

// Replaces the first descendant (pre-order, `node` itself not compared) whose id is `id`.
bool replace_ui_node(UiNodeV1& node, std::string_view id, UiNodeV1 const& replacement);
// Removes the first direct child whose id is `id`, else searches each child's subtree in order.
bool remove_ui_node(UiNodeV1& node, std::string_view id);

[[nodiscard]] std::optional<UiActionV1> clone_ui_action(std::optional<UiActionV1> const& action);

} // namespace tarvex::contracts::generative_ui
