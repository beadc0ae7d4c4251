#include "contracts/generative_ui/document_check.hpp"

#include "contracts/generative_ui/document_format.hpp"
#include "core/crypto.hpp"
#include "core/json_read.hpp"

namespace tarvex::contracts::generative_ui {
namespace {

bool identifier_start(char ch)
{
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
}

bool identifier_rest(char ch)
{
    return identifier_start(ch) || ch == '_' || ch == '.' || ch == ':' || ch == '-';
}

std::unexpected<AppError> refuse(std::string text)
{
    return std::unexpected(AppError::validation(std::move(text)));
}

Result<void> check_bounds(UiComponentV1 const& component)
{
    switch (component_kind(component)) {
    case UiComponentKind::Grid: {
        auto const columns = std::get<GridProps>(component).columns;
        if (columns < 1 || columns > 12)
            return refuse("grid columns must be between 1 and 12");
        break;
    }
    case UiComponentKind::Tabs: {
        auto const& tabs = std::get<TabsProps>(component);
        if (tabs.labels.empty() || tabs.default_index >= tabs.labels.size())
            return refuse("tabs require labels and a valid default index");
        break;
    }
    case UiComponentKind::Chart: {
        auto const series = std::get<ChartProps>(component).series.size();
        if (series < 1 || series > 8)
            return refuse("chart requires 1 to 8 series");
        break;
    }
    case UiComponentKind::Table: {
        auto const& table = std::get<TableProps>(component);
        if (table.columns.empty() || table.columns.size() > 30 || table.page_size < 1 || table.page_size > 200)
            return refuse("table columns or page size are out of bounds");
        break;
    }
    case UiComponentKind::Progress:
        if (std::get<ProgressProps>(component).value > 100)
            return refuse("progress value exceeds 100");
        break;
    case UiComponentKind::ActionBar:
        if (std::get<ActionBarProps>(component).actions.size() > 12)
            return refuse("action bar exceeds 12 actions");
        break;
    default: break;
    }
    return {};
}

template <class Node>
Node* find_in(Node& node, std::string_view id)
{
    if (node.id == id)
        return &node;
    for (auto& child : node.children)
        if (auto* found = find_in(child, id))
            return found;
    return nullptr;
}

Result<void> check_binding_refs(UiNodeV1 const& node, UiIdSet const& binding_ids)
{
    if (auto reference = node_binding_reference(node); reference && !binding_ids.contains(*reference))
        return refuse("unknown binding id: " + std::string(*reference));
    for (auto const& child : node.children)
        TRY(check_binding_refs(child, binding_ids));
    return {};
}

Result<std::string> check_payload(UiDocumentV1 const& document)
{
    auto text = write_ui_document(document);
    if (text.size() > max_ui_document_bytes)
        return refuse("UI document exceeds 512 KiB");
    std::uint64_t node_count = 0;
    UiIdSet node_ids;
    TRY(validate_ui_document(document.root, 1, node_count, node_ids));
    UiIdSet binding_ids;
    for (auto const& binding : document.bindings) {
        TRY(validate_ui_identifier(binding.id, "binding id"));
        if (!binding_ids.insert(binding.id).second)
            return refuse("duplicate binding id: " + binding.id);
        TRY(validate_ui_identifier(binding.data_ref, "artifact data ref"));
        if (binding.schema && !binding.schema->is_object())
            return refuse("binding schema must be a JSON object");
    }
    TRY(validate_ui_binding_refs(document, binding_ids));
    TRY(validate_ui_action_refs(document.root));
    return text;
}


bool has_type(nlohmann::json const& value, std::string_view type)
{
    if (type == "null")
        return value.is_null();
    if (type == "boolean")
        return value.is_boolean();
    if (type == "integer")
        return value.is_number_integer();
    if (type == "number")
        return value.is_number();
    if (type == "string")
        return value.is_string();
    if (type == "array")
        return value.is_array();
    if (type == "object")
        return value.is_object();
    return false; // "any", "float" and every other name match nothing
}

} // namespace

Result<void> validate_ui_identifier(std::string_view value, std::string_view label)
{
    bool valid = !value.empty() && value.size() <= 128 && identifier_start(value.front());
    for (std::size_t i = 1; valid && i < value.size(); ++i)
        valid = identifier_rest(value[i]);
    if (!valid)
        return refuse("invalid " + std::string(label));
    return {};
}

Result<void> validate_ui_document(UiNodeV1 const& node, std::uint64_t depth, std::uint64_t& node_count,
                                  UiIdSet& node_ids)
{
    // Depth before counting: a node below the last level fails on depth and is not counted.
    if (depth > max_ui_tree_depth)
        return refuse("UI tree exceeds 12 levels");
    if (++node_count > max_ui_tree_nodes)
        return refuse("UI tree exceeds 200 nodes");
    TRY(validate_ui_identifier(node.id, "node id"));
    if (!node_ids.insert(node.id).second)
        return refuse("duplicate node id: " + node.id);
    TRY(check_bounds(node.component));
    for (auto const& child : node.children)
        TRY(validate_ui_document(child, depth + 1, node_count, node_ids));
    return {};
}

Result<void> collect_ui_action_ids(UiNodeV1 const& node, UiIdSet& declared, std::vector<std::string>& referenced)
{
    switch (component_kind(node.component)) {
    case UiComponentKind::ApprovalCard: referenced.push_back(std::get<ApprovalCardProps>(node.component).action_id); break;
    case UiComponentKind::Form: referenced.push_back(std::get<FormProps>(node.component).action_id); break;
    case UiComponentKind::ActionBar:
        for (auto const& action : std::get<ActionBarProps>(node.component).actions) {
            TRY(validate_ui_identifier(action.id, "action id"));
            TRY(validate_ui_identifier(action.capability_id, "capability id"));
            if (!declared.insert(action.id).second)
                return refuse("duplicate action id: " + action.id);
        }
        break;
    default: break;
    }
    for (auto const& child : node.children)
        TRY(collect_ui_action_ids(child, declared, referenced));
    return {};
}

Result<void> validate_ui_action_refs(UiNodeV1 const& root)
{
    UiIdSet declared;
    std::vector<std::string> referenced;
    TRY(collect_ui_action_ids(root, declared, referenced));
    for (auto const& reference : referenced)
        if (!declared.contains(reference))
            return refuse("unknown action id: " + reference);
    return {};
}

Result<void> validate_ui_binding_refs(UiDocumentV1 const& document, UiIdSet const& binding_ids)
{
    return check_binding_refs(document.root, binding_ids);
}

Result<void> validate_ui_document_payload(UiDocumentV1 const& document)
{
    TRY(check_payload(document));
    return {};
}

Result<std::string> validate_and_hash_ui_document(UiDocumentV1 const& document)
{
    // The checked text is the canonical one, so it is hashed as it is rather than written twice.
    auto text = TRY(check_payload(document));
    return hex_lower(sha256(text));
}

UiNodeV1 const* find_ui_node(UiNodeV1 const& node, std::string_view id)
{
    return find_in(node, id);
}

UiNodeV1* find_ui_node(UiNodeV1& node, std::string_view id)
{
    return find_in(node, id);
}

namespace {

// The path of the value being checked, kept as a chain on the stack and written out only for a
// failure, so that a conforming input costs no text.
struct SchemaPath {
    SchemaPath const* parent;
    std::string_view key; // the root's text, or a member's key
    std::size_t index;
    bool is_index;

    [[nodiscard]] std::string text() const
    {
        std::string out = parent ? parent->text() : std::string();
        if (is_index)
            return out + "[" + std::to_string(index) + "]";
        return parent ? out + "." + std::string(key) : std::string(key);
    }
};

Result<void> check_schema(nlohmann::json const& schema, nlohmann::json const& value, SchemaPath const& path)
{
    if (!schema.is_object())
        return {};
    auto const keyword = [&](char const* name) -> nlohmann::json const* {
        auto found = schema.find(name);
        return found == schema.end() ? nullptr : &*found;
    };
    if (auto const* type = keyword("type"); type && type->is_string() &&
                                            !has_type(value, type->get_ref<std::string const&>()))
        return refuse(path.text() + " type mismatch");
    if (auto const* allowed = keyword("enum"); allowed && allowed->is_array()) {
        bool found = false;
        for (auto const& candidate : *allowed)
            if ((found = json_same_value(candidate, value)))
                break;
        if (!found)
            return refuse(path.text() + " is not an allowed value");
    }
    auto const* properties = keyword("properties");
    if (properties && !properties->is_object())
        properties = nullptr;
    if (value.is_object()) {
        if (auto const* required = keyword("required"); required && required->is_array())
            for (auto const& name : *required)
                if (name.is_string() && !value.contains(name.get_ref<std::string const&>()))
                    return refuse(path.text() + "." + name.get<std::string>() + " is required");
        if (auto const* additional = keyword("additionalProperties");
            additional && additional->is_boolean() && !additional->get<bool>() && properties)
            for (auto const& [key, member] : value.items())
                if (!properties->contains(key))
                    return refuse(path.text() + "." + key + " is not allowed");
        if (properties)
            for (auto const& [key, property_schema] : properties->items())
                if (auto member = value.find(key); member != value.end())
                    TRY(check_schema(property_schema, *member, SchemaPath{&path, key, 0, false}));
    }
    if (value.is_array())
        if (auto const* items = keyword("items"))
            for (std::size_t i = 0; i < value.size(); ++i)
                TRY(check_schema(*items, value[i], SchemaPath{&path, {}, i, true}));
    return {};
}

} // namespace

Result<void> validate_binding_data(nlohmann::json const& schema, nlohmann::json const& value, std::string_view path)
{
    return check_schema(schema, value, SchemaPath{nullptr, path, 0, false});
}

Result<void> validate_action_input(nlohmann::json const& schema, nlohmann::json const& input)
{
    return validate_binding_data(schema, input, "input");
}

} // namespace tarvex::contracts::generative_ui
