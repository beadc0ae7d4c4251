#pragma once
// The designer's two read-only views: the list of workflows and one workflow in detail. They
// read the pool only, keep nothing between calls and report run statistics as constants, since
// the store keeps no run history.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "workflow_designer/workflow_store.hpp"

namespace tarvex::storage {
class Row;
}

namespace tarvex::workflow_designer {

struct WorkflowNodeView {
    std::string id;
    std::string label;
    std::string type;
    std::string status;
    std::optional<std::string> sub;
};

struct WorkflowEdgeView {
    std::string from;
    std::string to;
};

struct WorkflowRevisionSummary {
    std::string id;
    std::int64_t version_number = 0;
    std::optional<std::string> note;
    std::optional<std::string> source_chat_session_id;
    std::string created_at;
    bool is_current_draft = false;
    bool is_published = false;
};

// A node without a string id, or that is not an object, is skipped.
[[nodiscard]] std::optional<WorkflowNodeView> workflow_node_view_from_json(nlohmann::json const& node);
// A connection whose ends are not both strings is skipped.
[[nodiscard]] std::optional<WorkflowEdgeView> workflow_edge_view_from_json(nlohmann::json const& connection);
[[nodiscard]] Result<WorkflowRevisionSummary>
read_workflow_revision_row(storage::Row const& row, std::optional<std::string> const& draft_revision_id,
                           std::optional<std::string> const& published_revision_id);

// The length of the draft's top-level `nodes` array; 0 for no draft, a text that is not JSON, a
// value that is not an object or a `nodes` member that is not an array.
[[nodiscard]] std::uint32_t count_draft_nodes(std::optional<std::string> const& draft);

// Presets first, then the most recently changed; each item's nodeCount counts the draft's
// `nodes` array as stored.
[[nodiscard]] boost::asio::awaitable<WorkflowResult<nlohmann::ordered_json>>
list_workflows(storage::StorageEngine const& storage);
// An unknown id fails with "未找到 workflow: " and the id, as the other commands do.
[[nodiscard]] boost::asio::awaitable<WorkflowResult<nlohmann::ordered_json>>
get_workflow_detail(storage::StorageEngine const& storage, std::string workflow_id);

} // namespace tarvex::workflow_designer
