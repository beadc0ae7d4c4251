#include "agent_runtime/session_entries.hpp"

#include <algorithm>

#include "agent_runtime/run_json.hpp"
#include "agent_runtime/run_tools.hpp"
#include "core/json_value.hpp"
#include "core/text.hpp"

namespace tarvex::agent_runtime {
namespace {

using nlohmann::json;

std::string text_member(json const& entry, std::string_view key)
{
    return string_at(entry, {key}).value_or(std::string());
}

// The entry's preview text before white space is collapsed; none for a message entry that
// carries no message.
std::optional<std::string> raw_preview(json const& entry, std::string_view kind)
{
    if (kind == "label")
        return text_member(entry, "label");
    if (kind == "custom")
        return string_at(entry, {"customType"}).value_or(std::string("Extension state"));
    if (kind == "message") {
        auto const* message = json_at(entry, {"message"});
        if (!message)
            return std::nullopt;
        return extract_content_text(*message);
    }
    if (kind == "compaction" || kind == "branch_summary")
        return text_member(entry, "summary");
    if (kind == "model_change") {
        auto joined = text_member(entry, "provider") + "/" + text_member(entry, "modelId");
        auto first = joined.find_first_not_of('/');
        if (first == std::string::npos)
            return std::string();
        return joined.substr(first, joined.find_last_not_of('/') - first + 1);
    }
    if (kind == "session_info")
        return text_member(entry, "name");
    if (kind == "custom_message") {
        auto const* content = json_at(entry, {"content"});
        if (!content)
            return std::string();
        if (content->is_string())
            return content->get<std::string>();
        std::string text;
        if (content->is_array())
            for (auto const& part : *content)
                if (auto piece = string_at(part, {"text"}))
                    text += *piece;
        return text;
    }
    if (kind == "thinking_level_change") {
        auto level = string_at(entry, {"thinkingLevel"});
        return level ? "Thinking: " + *level : std::string();
    }
    return std::string();
}

Result<std::string> required_text(json const& entry, std::string_view key)
{
    auto text = string_at(entry, {key});
    if (!text || text->empty())
        return std::unexpected(AppError::validation("Pi session entry is missing " + std::string(key)));
    return std::move(*text);
}

json const* array_at(json const& reply, std::string_view key)
{
    auto const* found = json_at(reply, {"data", key});
    return found && found->is_array() ? found : nullptr;
}

// One node of either form without its children.
Result<AgentSessionTreeNode> tree_node_of(json const& node, std::optional<std::string> const& leaf_id)
{
    auto const* entry = json_at(node, {"entry"});
    if (!entry)
        return std::unexpected(AppError::validation("Pi session tree node has no entry"));
    auto view = TRY(entries_to_chat_messages(*entry));
    AgentSessionTreeNode out;
    out.is_current_leaf = leaf_id && *leaf_id == view.entry_id;
    out.label = string_at(node, {"label"});
    out.entry_id = std::move(view.entry_id);
    out.parent_entry_id = std::move(view.parent_entry_id);
    out.kind = std::move(view.kind);
    out.preview = std::move(view.preview);
    out.created_at = std::move(view.created_at);
    return out;
}

// The flat form the runtime host writes: nodes in depth-first order, each naming the position
// of its parent, which comes before it, or null for a root. Built without recursion, because the
// depth is the conversation's length.
Result<std::vector<AgentSessionTreeNode>> flat_session_tree(json const& nodes, std::optional<std::string> const& leaf_id)
{
    std::vector<AgentSessionTreeNode> built;
    std::vector<std::optional<std::size_t>> parents;
    built.reserve(nodes.size());
    parents.reserve(nodes.size());
    for (auto const& node : nodes) {
        built.push_back(TRY(tree_node_of(node, leaf_id)));
        auto const* parent = json_at(node, {"parentIndex"});
        if (!parent || parent->is_null()) {
            parents.emplace_back();
            continue;
        }
        auto const position = parent->is_number_integer() ? parent->get<std::int64_t>() : -1;
        if (position < 0 || static_cast<std::uint64_t>(position) >= parents.size())
            return std::unexpected(AppError::validation("Pi session tree node has no earlier parent"));
        parents.emplace_back(static_cast<std::size_t>(position));
    }
    // From the last node back, each node is complete (its children all come after it) when it
    // moves into its parent; children arrive last first and are put back in order.
    std::vector<AgentSessionTreeNode> roots;
    for (auto index = built.size(); index-- > 0;) {
        auto& node = built[index];
        std::reverse(node.children.begin(), node.children.end());
        auto& siblings = parents[index] ? built[*parents[index]].children : roots;
        siblings.push_back(std::move(node));
    }
    std::reverse(roots.begin(), roots.end());
    return roots;
}

} // namespace

Result<AgentSessionEntryView> entries_to_chat_messages(json const& entry)
{
    AgentSessionEntryView view;
    view.entry_id = TRY(required_text(entry, "id"));
    view.kind = TRY(required_text(entry, "type"));
    view.parent_entry_id = string_at(entry, {"parentId"});
    view.role = string_at(entry, {"message", "role"});
    if (auto raw = raw_preview(entry, view.kind)) {
        auto collapsed = collapse_unicode_whitespace(*raw);
        if (!collapsed.empty())
            view.preview = std::string(utf8_prefix(collapsed, entry_preview_chars));
    }
    view.created_at = text_member(entry, "timestamp");
    return view;
}

Result<AgentSessionTreeNode> build_session_tree(json const& node, std::optional<std::string> const& leaf_id)
{
    auto out = TRY(tree_node_of(node, leaf_id));
    if (auto const* children = json_at(node, {"children"}); children && children->is_array()) {
        out.children.reserve(children->size());
        for (auto const& child : *children)
            out.children.push_back(TRY(build_session_tree(child, leaf_id)));
    }
    return out;
}

Result<std::vector<AgentSessionTreeNode>> session_tree_of_reply(json const& reply)
{
    auto const leaf = string_at(reply, {"data", "leafId"});
    std::vector<AgentSessionTreeNode> tree;
    if (auto const* nodes = array_at(reply, "tree")) {
        if (!nodes->empty() && json_at(nodes->front(), {"parentIndex"}))
            return flat_session_tree(*nodes, leaf);
        tree.reserve(nodes->size());
        for (auto const& node : *nodes)
            tree.push_back(TRY(build_session_tree(node, leaf)));
    }
    return tree;
}

Result<std::vector<AgentSessionEntryView>> session_entries_of_reply(json const& reply)
{
    std::vector<AgentSessionEntryView> views;
    if (auto const* entries = array_at(reply, "entries")) {
        views.reserve(entries->size());
        for (auto const& entry : *entries)
            views.push_back(TRY(entries_to_chat_messages(entry)));
    }
    return views;
}

nlohmann::ordered_json session_entry_view_json(AgentSessionEntryView const& view)
{
    nlohmann::ordered_json out;
    out["entryId"] = view.entry_id;
    out["parentEntryId"] = text_or_null<nlohmann::ordered_json>(view.parent_entry_id);
    out["kind"] = view.kind;
    out["role"] = text_or_null<nlohmann::ordered_json>(view.role);
    out["preview"] = text_or_null<nlohmann::ordered_json>(view.preview);
    out["createdAt"] = view.created_at;
    return out;
}

nlohmann::ordered_json session_tree_node_json(AgentSessionTreeNode const& root)
{
    auto fields = [](AgentSessionTreeNode const& node) {
        nlohmann::ordered_json out;
        out["entryId"] = node.entry_id;
        out["parentEntryId"] = text_or_null<nlohmann::ordered_json>(node.parent_entry_id);
        out["kind"] = node.kind;
        out["label"] = text_or_null<nlohmann::ordered_json>(node.label);
        out["preview"] = text_or_null<nlohmann::ordered_json>(node.preview);
        out["createdAt"] = node.created_at;
        out["isCurrentLeaf"] = node.is_current_leaf;
        out["children"] = nlohmann::ordered_json::array();
        return out;
    };
    // Depth first: a record is complete once its last child is, and then joins its parent's
    // children, the last member it has.
    struct Open {
        AgentSessionTreeNode const* node;
        std::size_t next_child;
        nlohmann::ordered_json out;
    };
    std::vector<Open> open;
    open.push_back({&root, 0, fields(root)});
    for (;;) {
        auto& top = open.back();
        if (top.next_child < top.node->children.size()) {
            auto const& child = top.node->children[top.next_child++];
            open.push_back({&child, 0, fields(child)});
            continue;
        }
        auto done = std::move(top.out);
        open.pop_back();
        if (open.empty())
            return done;
        open.back().out.back().push_back(std::move(done));
    }
}

AgentSessionTreeNode::~AgentSessionTreeNode()
{
    // The descendants are taken apart from a list of our own, each once its children have moved
    // to the list, so that no node's destructor runs inside another's.
    std::vector<AgentSessionTreeNode> pending = std::move(children);
    while (!pending.empty()) {
        auto last = std::move(pending.back());
        pending.pop_back();
        for (auto& child : last.children)
            pending.push_back(std::move(child));
        last.children.clear();
    }
}

std::vector<std::string> provider_capability_names(std::vector<llm::provider::ProviderCapability> const& capabilities)
{
    std::vector<std::string> names;
    names.reserve(capabilities.size());
    for (auto capability : capabilities)
        names.emplace_back(llm::provider::capability_name(capability));
    return names;
}

std::vector<std::string> provider_model_ids(json const& reply, std::string_view pi_provider_id)
{
    std::vector<std::string> ids;
    if (auto const* models = array_at(reply, "models")) {
        for (auto const& model : *models) {
            auto id = string_at(model, {"id"});
            if (id && string_is(model, "provider", pi_provider_id))
                ids.push_back(std::move(*id));
        }
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

} // namespace tarvex::agent_runtime
