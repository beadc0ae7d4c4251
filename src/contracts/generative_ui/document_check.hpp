#pragma once
// The checks a read document must pass before it is stored, accepted or served, the document
// hash, and the schema subset check of a UI action's input. Every check stops at its first
// failure, an AppError of kind `validation` with a fixed English text (an id appended after ": "),
// and changes nothing.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/generative_ui/document.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::contracts::generative_ui {

inline constexpr std::size_t max_ui_document_bytes = 512 * 1024;
inline constexpr std::uint64_t max_ui_tree_depth = 12;
inline constexpr std::uint64_t max_ui_tree_nodes = 200;

using UiIdSet = std::set<std::string, std::less<>>;

// ^[A-Za-z0-9][A-Za-z0-9_.:-]{0,127}$ over the whole value; fails with "invalid " + label.
[[nodiscard]] Result<void> validate_ui_identifier(std::string_view value, std::string_view label);

// The tree check of one node and its subtree, pre-order: depth (the root is 1), node count,
// node id rule and uniqueness, the per-kind bounds. `node_count` and `node_ids` are shared by
// the whole walk.
[[nodiscard]] Result<void> validate_ui_document(UiNodeV1 const& node, std::uint64_t depth, std::uint64_t& node_count,
                                                UiIdSet& node_ids);

// Pre-order: approval cards and forms add their actionId to `referenced`; action bars check each
// action's id and capabilityId by the identifier rule and declare the id ("duplicate action id: ").
[[nodiscard]] Result<void> collect_ui_action_ids(UiNodeV1 const& node, UiIdSet& declared,
                                                 std::vector<std::string>& referenced);
// Every collected reference must name a declared action ("unknown action id: ").
[[nodiscard]] Result<void> validate_ui_action_refs(UiNodeV1 const& root);
// Every bindingId of the nine data-bound kinds must be one of `binding_ids` ("unknown binding id: ").
[[nodiscard]] Result<void> validate_ui_binding_refs(UiDocumentV1 const& document, UiIdSet const& binding_ids);

// The whole-document check, in this order: written size (at most 512 KiB), the tree, the
// bindings (id rule, uniqueness, dataRef rule, schema an object), binding references, action
// references.
[[nodiscard]] Result<void> validate_ui_document_payload(UiDocumentV1 const& document);
// The whole-document check, then the SHA-256 of the canonical text as 64 lower-case hex digits.
[[nodiscard]] Result<std::string> validate_and_hash_ui_document(UiDocumentV1 const& document);

// The first node of the subtree in pre-order whose id is `id`, the node itself included.
[[nodiscard]] UiNodeV1 const* find_ui_node(UiNodeV1 const& node, std::string_view id);
[[nodiscard]] UiNodeV1* find_ui_node(UiNodeV1& node, std::string_view id);

// The value against a schema of the supported subset ("type", "enum", "required",
// "additionalProperties": false, "properties", "items"; everything else ignored), failures named
// by `path` extended with ".key" and "[index]".
[[nodiscard]] Result<void> validate_binding_data(nlohmann::json const& schema, nlohmann::json const& value,
                                                 std::string_view path);
// validate_binding_data with the root path "input".
[[nodiscard]] Result<void> validate_action_input(nlohmann::json const& schema, nlohmann::json const& input);

} // namespace tarvex::contracts::generative_ui
