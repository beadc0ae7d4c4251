#pragma once
// The runtime session as the front-end sees it: each runtime entry as an entry view, the
// runtime's tree as tree nodes with the current leaf marked, and the model ids of one provider
// picked from the runtime's model registry. Pure conversions of the runtime's answers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "llm/provider/catalog.hpp"

namespace tarvex::agent_runtime {

// A preview holds at most this many Unicode scalar values.
inline constexpr std::size_t entry_preview_chars = 240;

struct AgentSessionEntryView {
    std::string entry_id;
    std::optional<std::string> parent_entry_id;
    std::string kind;
    std::optional<std::string> role;
    std::optional<std::string> preview;
    std::string created_at; // empty when the runtime gives none

    bool operator==(AgentSessionEntryView const&) const = default;
};

// The tree of a linear conversation nests one level per entry, so the flat form is built into it,
// and it is written and destroyed, with stacks of our own rather than the call stack (the nested
// form is bounded by the frame reader); it is moved, never copied.
struct AgentSessionTreeNode {
    std::string entry_id;
    std::optional<std::string> parent_entry_id;
    std::string kind;
    std::optional<std::string> label;
    std::optional<std::string> preview;
    std::string created_at;
    bool is_current_leaf = false;
    std::vector<AgentSessionTreeNode> children;

    AgentSessionTreeNode() = default;
    AgentSessionTreeNode(AgentSessionTreeNode&&) noexcept = default;
    AgentSessionTreeNode& operator=(AgentSessionTreeNode&&) noexcept = default;
    AgentSessionTreeNode(AgentSessionTreeNode const&) = delete;
    AgentSessionTreeNode& operator=(AgentSessionTreeNode const&) = delete;
    ~AgentSessionTreeNode();
};

// One runtime entry; validation "Pi session entry is missing id" (or "type") when either is not
// a non-empty string. A malformed optional member only empties the field it feeds.
[[nodiscard]] Result<AgentSessionEntryView> entries_to_chat_messages(nlohmann::json const& entry);

// One runtime tree node with its children; validation "Pi session tree node has no entry" for a
// node without "entry" at any depth. The runtime's reply reaches here through the frame decoder,
// whose nesting limit bounds the recursion.
[[nodiscard]] Result<AgentSessionTreeNode> build_session_tree(nlohmann::json const& node,
                                                              std::optional<std::string> const& leaf_id);

// The tree of a "get_tree" answer: "/data/tree" (none or not an array: empty) with the leaf at
// "/data/leafId" when that is a string; the first failing node fails the whole tree. The runtime
// host writes the tree flat (its first node has "parentIndex"): nodes in depth-first order, each
// with the position of its parent, which comes before it, or null for a root; validation "Pi
// session tree node has no earlier parent" otherwise. Without "parentIndex" the tree is nested.
[[nodiscard]] Result<std::vector<AgentSessionTreeNode>> session_tree_of_reply(nlohmann::json const& reply);
// The entries of a "get_entries" answer: "/data/entries" (none or not an array: empty).
[[nodiscard]] Result<std::vector<AgentSessionEntryView>> session_entries_of_reply(nlohmann::json const& reply);

[[nodiscard]] nlohmann::ordered_json session_entry_view_json(AgentSessionEntryView const& view);
[[nodiscard]] nlohmann::ordered_json session_tree_node_json(AgentSessionTreeNode const& node);

// The catalogue's capability names, in the catalogue's order.
[[nodiscard]] std::vector<std::string>
provider_capability_names(std::vector<llm::provider::ProviderCapability> const& capabilities);

// The "id" of every element of "/data/models" whose "provider" is exactly `pi_provider_id`,
// sorted in byte order without repeats; anything malformed is skipped.
[[nodiscard]] std::vector<std::string> provider_model_ids(nlohmann::json const& reply, std::string_view pi_provider_id);

} // namespace tarvex::agent_runtime
