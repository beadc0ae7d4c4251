#include "workflow_designer/workflow_queries.hpp"

#include <functional>

#include "core/json_canonical.hpp"
#include "core/json_read.hpp"
#include "core/json_value.hpp"
#include "storage/storage.hpp"
#include "workflow_designer/workflow_store.hpp"

namespace tarvex::workflow_designer {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using storage::Connection;
using storage::Row;

std::optional<std::string> string_member(json const& object, char const* key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// Object keys in ascending byte order at every depth, as every passed-on document is written:
// the parsed value keeps its members in a map ordered by their bytes, and the copy keeps that order.
ordered_json sorted_value(json const& value) { return ordered_json(value); }

std::string status_or_idle(std::string const& status) { return status.empty() ? "idle" : status; }

// Counts the elements of the top-level `nodes` array as the parsed document would hold them
// (the last `nodes` member wins; a document that does not parse, nests too deep or is not an
// object counts 0) without building the document: the list reads every draft of the store.
class NodeCounter final : public nlohmann::json_sax<json> {
public:
    [[nodiscard]] std::uint32_t count() const { return top_is_object_ && nodes_is_array_ ? count_ : 0; }

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, string_t const&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(false); }
    bool key(string_t& name) override
    {
        pending_nodes_ = depth_ == 1 && name == "nodes";
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override { return false; }

private:
    // A scalar or the start of a container at the current depth.
    void element()
    {
        if (depth_ == 0)
            top_is_object_ = false;
        if (depth_ == 2 && in_nodes_)
            ++count_;
        if (depth_ == 1 && pending_nodes_) {
            nodes_is_array_ = false;
            pending_nodes_ = false;
        }
    }
    bool value()
    {
        element();
        return true;
    }
    bool open(bool array)
    {
        bool top = depth_ == 0;
        bool nodes = depth_ == 1 && pending_nodes_;
        element();
        if (top)
            top_is_object_ = !array;
        if (nodes && array) {
            nodes_is_array_ = true;
            in_nodes_ = true;
            count_ = 0;
        }
        return ++depth_ <= json_depth_limit;
    }
    bool close()
    {
        if (--depth_ == 1)
            in_nodes_ = false;
        return true;
    }

    std::size_t depth_ = 0;
    bool top_is_object_ = false;
    bool pending_nodes_ = false;
    bool in_nodes_ = false;
    bool nodes_is_array_ = false;
    std::uint32_t count_ = 0;
};

} // namespace

std::uint32_t count_draft_nodes(std::optional<std::string> const& draft)
{
    if (!draft)
        return 0;
    NodeCounter counter;
    if (!sax_parse_json_text(*draft, counter))
        return 0;
    return counter.count();
}

namespace {

// The eleven keys that the list item and the detail share, in their order.
ordered_json summary_head(std::string const& id, std::string const& name, std::optional<std::string> const& description,
                          bool is_preset, std::string const& status, std::uint32_t node_count,
                          std::optional<std::string> const& project_name)
{
    ordered_json out;
    out["id"] = id;
    out["name"] = name;
    out["description"] = text_or_null<ordered_json>(description);
    out["isPreset"] = is_preset;
    out["templateStatus"] = status;
    out["nodeCount"] = node_count;
    out["runs"] = 0;
    out["avgDuration"] = nullptr;
    out["lastRun"] = nullptr;
    out["status"] = status_or_idle(status);
    out["projectName"] = text_or_null<ordered_json>(project_name);
    return out;
}

Result<ordered_json> read_list_item(Row const& row)
{
    auto draft = TRY(row.optional_text("draft_document"));
    auto is_preset = TRY(row.integer("is_preset"));
    auto status = TRY(row.text("template_status"));
    auto id = TRY(row.text("id"));
    auto name = TRY(row.text("name"));
    auto description = TRY(row.optional_text("description"));
    auto project_name = TRY(row.optional_text("project_name"));
    return summary_head(id, name, description, is_preset != 0, status, count_draft_nodes(draft), project_name);
}

Result<ordered_json> read_list(Connection& connection)
{
    auto rows = TRY(connection.query(
        "SELECT w.id, w.name, w.description, w.draft_document, w.is_preset, w.status AS template_status, p.name AS "
        "project_name FROM workflows w LEFT JOIN chat_sessions cs ON cs.id = w.created_from_chat_session_id LEFT "
        "JOIN chat_projects p ON p.id = cs.project_id ORDER BY w.is_preset DESC, w.updated_at DESC"));
    auto items = ordered_json::array();
    for (auto const& row : rows)
        items.push_back(TRY(read_list_item(row)));
    return items;
}

ordered_json node_json(WorkflowNodeView const& view)
{
    ordered_json out;
    out["id"] = view.id;
    out["label"] = view.label;
    out["type"] = view.type;
    out["status"] = view.status;
    out["sub"] = text_or_null<ordered_json>(view.sub);
    return out;
}

ordered_json revision_json(WorkflowRevisionSummary const& revision)
{
    ordered_json out;
    out["id"] = revision.id;
    out["versionNumber"] = revision.version_number;
    out["note"] = text_or_null<ordered_json>(revision.note);
    out["sourceChatSessionId"] = text_or_null<ordered_json>(revision.source_chat_session_id);
    out["createdAt"] = revision.created_at;
    out["isCurrentDraft"] = revision.is_current_draft;
    out["isPublished"] = revision.is_published;
    return out;
}

Result<std::optional<ordered_json>> read_detail(Connection& connection, std::string const& workflow_id)
{
    std::vector<json> by_id{workflow_id};
    auto head = TRY(connection.query_row(
        "SELECT id, name, description, draft_document, is_preset, status, current_draft_revision_id, "
        "current_published_revision_id, created_from_chat_session_id FROM workflows WHERE id = ?",
        by_id));
    if (!head)
        return std::nullopt;
    auto draft_text = TRY(head->optional_text("draft_document"));
    std::optional<json> draft;
    if (draft_text)
        draft = read_draft_text(*draft_text);
    if (!draft) {
        auto fallback_name = head->text("name");
        auto fallback_description = head->optional_text("description");
        draft = json{{"name", fallback_name ? *fallback_name : std::string()},
                     {"description", fallback_description && *fallback_description ? json(**fallback_description)
                                                                                      : json(nullptr)},
                     {"nodes", json::array()},
                     {"connections", json::array()},
                     {"settings", json::object()},
                     {"tests", json::array()},
                     {"openQuestions", json::array()}};
    }
    auto nodes = ordered_json::array();
    auto edges = ordered_json::array();
    if (draft->is_object()) {
        if (auto list = draft->find("nodes"); list != draft->end() && list->is_array())
            for (auto const& node : *list)
                if (auto view = workflow_node_view_from_json(node))
                    nodes.push_back(node_json(*view));
        if (auto list = draft->find("connections"); list != draft->end() && list->is_array())
            for (auto const& connection_value : *list)
                if (auto view = workflow_edge_view_from_json(connection_value))
                    edges.push_back(ordered_json{{"from", view->from}, {"to", view->to}});
    }
    auto is_preset = TRY(head->integer("is_preset"));
    auto status = TRY(head->text("status"));
    auto draft_revision = TRY(head->optional_text("current_draft_revision_id"));
    auto published_revision = TRY(head->optional_text("current_published_revision_id"));
    auto revision_rows = TRY(connection.query("SELECT id, version_number, note, source_chat_session_id, created_at "
                                              "FROM workflow_revisions WHERE workflow_id = ? ORDER BY version_number "
                                              "DESC",
                                              by_id));
    auto revisions = ordered_json::array();
    for (auto const& row : revision_rows)
        revisions.push_back(revision_json(TRY(read_workflow_revision_row(row, draft_revision, published_revision))));
    auto linked_row = TRY(connection.query_row(
        "SELECT id FROM chat_sessions WHERE workflow_id = ? ORDER BY updated_at DESC LIMIT 1", by_id));
    std::optional<std::string> linked;
    if (linked_row)
        linked = TRY(linked_row->text("id"));
    else
        linked = TRY(head->optional_text("created_from_chat_session_id"));
    auto id = TRY(head->text("id"));
    auto name = TRY(head->text("name"));
    auto description = TRY(head->optional_text("description"));

    auto out = summary_head(id, name, description, is_preset != 0, status,
                            static_cast<std::uint32_t>(nodes.size()), std::nullopt);
    out["workflowStatus"] = status;
    out["draftRevisionId"] = text_or_null<ordered_json>(draft_revision);
    out["publishedRevisionId"] = text_or_null<ordered_json>(published_revision);
    out["linkedChatSessionId"] = text_or_null<ordered_json>(linked);
    out["draftDocument"] = sorted_value(*draft);
    out["nodes"] = std::move(nodes);
    out["edges"] = std::move(edges);
    out["revisions"] = std::move(revisions);
    return out;
}

} // namespace

std::optional<WorkflowNodeView> workflow_node_view_from_json(json const& node)
{
    if (!node.is_object())
        return std::nullopt;
    auto id = string_member(node, "id");
    if (!id)
        return std::nullopt;
    auto node_type = string_member(node, "node_type");
    WorkflowNodeView view;
    view.id = std::move(*id);
    view.label = string_member(node, "label").value_or(node_type.value_or(""));
    if (node.contains("type"))
        view.type = string_member(node, "type").value_or("deterministic");
    else
        view.type = node_type.value_or("deterministic");
    auto approval = node.find("requires_approval");
    view.status = approval != node.end() && approval->is_boolean() && approval->get<bool>() ? "paused" : "idle";
    view.sub = string_member(node, "sub");
    return view;
}

std::optional<WorkflowEdgeView> workflow_edge_view_from_json(json const& connection)
{
    if (!connection.is_object())
        return std::nullopt;
    auto from = string_member(connection, "from");
    auto to = string_member(connection, "to");
    if (!from || !to)
        return std::nullopt;
    return WorkflowEdgeView{std::move(*from), std::move(*to)};
}

Result<WorkflowRevisionSummary> read_workflow_revision_row(Row const& row,
                                                           std::optional<std::string> const& draft_revision_id,
                                                           std::optional<std::string> const& published_revision_id)
{
    WorkflowRevisionSummary summary;
    summary.id = TRY(row.text("id"));
    summary.version_number = TRY(row.integer("version_number"));
    summary.note = TRY(row.optional_text("note"));
    summary.source_chat_session_id = TRY(row.optional_text("source_chat_session_id"));
    summary.created_at = TRY(row.text("created_at"));
    summary.is_current_draft = draft_revision_id && *draft_revision_id == summary.id;
    summary.is_published = published_revision_id && *published_revision_id == summary.id;
    return summary;
}

boost::asio::awaitable<WorkflowResult<ordered_json>> list_workflows(storage::StorageEngine const& storage)
{
    auto read = co_await storage.read<ordered_json>(&read_list);
    if (!read)
        co_return std::unexpected(database_error_into_string(read.error()));
    co_return std::move(*read);
}

boost::asio::awaitable<WorkflowResult<ordered_json>> get_workflow_detail(storage::StorageEngine const& storage,
                                                                         std::string workflow_id)
{
    std::function<Result<std::optional<ordered_json>>(Connection&)> query = [workflow_id](Connection& connection) {
        return read_detail(connection, workflow_id);
    };
    auto read = co_await storage.read<std::optional<ordered_json>>(std::move(query));
    if (!read)
        co_return std::unexpected(database_error_into_string(read.error()));
    if (!*read)
        co_return std::unexpected(workflow_not_found_text(workflow_id));
    co_return std::move(**read);
}

} // namespace tarvex::workflow_designer
