#include "contracts/generative_ui/patch.hpp"

#include <algorithm>
#include <limits>

#include "contracts/generative_ui/document_check.hpp"
#include "contracts/generative_ui/record_io.hpp"
#include "core/json_canonical.hpp"

namespace tarvex::contracts::generative_ui {

namespace {
constexpr std::array<std::string_view, 4> status_names{"draft", "ready", "failed", "archived"};
constexpr std::array<std::string_view, 6> operation_names{"replace_document", "replace_node", "remove_node",
                                                          "append_child",     "set_binding",  "remove_binding"};
} // namespace

std::string_view ui_artifact_status_name(UiArtifactStatus status)
{
    return status_names[static_cast<std::size_t>(status)];
}

std::optional<UiArtifactStatus> parse_ui_artifact_status(std::string_view name)
{
    for (std::size_t i = 0; i < status_names.size(); ++i)
        if (status_names[i] == name)
            return static_cast<UiArtifactStatus>(i);
    return std::nullopt;
}

std::string write_ui_artifact(UiArtifactV1 const& artifact)
{
    std::string out = "{";
    auto key = [&](std::string_view name) {
        if (out.size() > 1)
            out.push_back(',');
        out.push_back('"');
        out += name;
        out += "\":";
    };
    auto text = [&](std::string_view name, std::string const& value) {
        key(name);
        append_canonical_string(out, value);
    };
    auto optional_text = [&](std::string_view name, std::optional<std::string> const& value) {
        key(name);
        if (value)
            append_canonical_string(out, *value);
        else
            out += "null";
    };
    text("id", artifact.id);
    optional_text("ownerUserId", artifact.owner_user_id);
    text("sessionId", artifact.session_id);
    optional_text("messageId", artifact.message_id);
    optional_text("executionId", artifact.execution_id);
    optional_text("workflowId", artifact.workflow_id);
    key("schemaVersion");
    out += std::to_string(artifact.schema_version);
    text("title", artifact.title);
    optional_text("summary", artifact.summary);
    key("status");
    append_canonical_string(out, ui_artifact_status_name(artifact.status));
    key("sequence");
    out += std::to_string(artifact.sequence);
    text("documentHash", artifact.document_hash);
    key("document");
    append_ui_document(out, artifact.document);
    text("createdAt", artifact.created_at);
    text("updatedAt", artifact.updated_at);
    out.push_back('}');
    return out;
}

namespace detail {

// The fields of each operation kind. Keys the kind does not know are skipped.
#define TARVEX_UI_OPERATION(R, VARIANT, ...)                                      \
    template <>                                                                  \
    struct Record<R> {                                                           \
        static constexpr std::string_view name = "variant UiPatchOperationV1::" VARIANT; \
        static constexpr bool skips_unknown_keys = true;                         \
        static constexpr std::array fields = std::to_array<Field<R>>({__VA_ARGS__}); \
    };
TARVEX_UI_OPERATION(ReplaceDocumentOp, "ReplaceDocument",
                    read_only<ReplaceDocumentOp, &ReplaceDocumentOp::document>("document", Presence::Required))
TARVEX_UI_OPERATION(ReplaceNodeOp, "ReplaceNode", read_only<ReplaceNodeOp, &ReplaceNodeOp::node_id>("node_id", Presence::Required),
                    read_only<ReplaceNodeOp, &ReplaceNodeOp::node>("node", Presence::Required))
TARVEX_UI_OPERATION(RemoveNodeOp, "RemoveNode", read_only<RemoveNodeOp, &RemoveNodeOp::node_id>("node_id", Presence::Required))
TARVEX_UI_OPERATION(AppendChildOp, "AppendChild", read_only<AppendChildOp, &AppendChildOp::parent_id>("parent_id", Presence::Required),
                    read_only<AppendChildOp, &AppendChildOp::node>("node", Presence::Required))
TARVEX_UI_OPERATION(SetBindingOp, "SetBinding", read_only<SetBindingOp, &SetBindingOp::binding>("binding", Presence::Required))
TARVEX_UI_OPERATION(RemoveBindingOp, "RemoveBinding",
                    read_only<RemoveBindingOp, &RemoveBindingOp::binding_id>("binding_id", Presence::Required))
#undef TARVEX_UI_OPERATION

template <>
struct Record<UiArtifactPatchV1> {
    static constexpr std::string_view name = "UiArtifactPatchV1";
    static constexpr bool skips_unknown_keys = false;
    static constexpr std::array fields = std::to_array<Field<UiArtifactPatchV1>>({
        read_only<UiArtifactPatchV1, &UiArtifactPatchV1::artifact_id>("artifactId", Presence::Required),
        read_only<UiArtifactPatchV1, &UiArtifactPatchV1::base_hash>("baseHash", Presence::Required),
        read_only<UiArtifactPatchV1, &UiArtifactPatchV1::sequence>("sequence", Presence::Required),
        read_only<UiArtifactPatchV1, &UiArtifactPatchV1::operations>("operations", Presence::Required),
    });
};

using OperationReader = bool (*)(ReadContext&, V const&, UiPatchOperationV1&);
template <std::size_t... I>
constexpr std::array<OperationReader, sizeof...(I)> operation_readers(std::index_sequence<I...>)
{
    return {+[](ReadContext& context, V const& value, UiPatchOperationV1& out) {
        return read_record(context, value, out.template emplace<I>());
    }...};
}
constexpr auto operation_reader = operation_readers(std::make_index_sequence<std::variant_size_v<UiPatchOperationV1>>());

// The operation is buffered whole before its "op" is known: the tag is read as it is met, the
// kind's fields afterwards from the buffer. The positional form is the tag followed by the fields.
bool read_operation_tag(ReadContext& context, V const& tag, std::optional<std::size_t>& kind)
{
    if (tag.kind != V::Kind::String)
        return context.invalid_type(tag, "variant identifier");
    auto found = std::find(operation_names.begin(), operation_names.end(), tag.text);
    if (found == operation_names.end())
        return context.fail(unknown_variant_text(tag.text, operation_names));
    kind = static_cast<std::size_t>(found - operation_names.begin());
    return true;
}

bool read_patch_operation(ReadContext& context, V const& value, UiPatchOperationV1& out)
{
    constexpr std::string_view expected = "internally tagged enum UiPatchOperationV1";
    std::optional<std::size_t> kind;
    V fields_after_tag;
    V const* fields = &value;
    if (value.kind == V::Kind::Array) {
        if (value.items.empty())
            return context.fail("invalid length 0, expected " + std::string(expected));
        if (!read_at(context, std::size_t{0}, [&] { return read_operation_tag(context, value.items.front(), kind); }))
            return false;
        fields_after_tag.kind = V::Kind::Array;
        fields_after_tag.items.assign(value.items.begin() + 1, value.items.end());
        fields = &fields_after_tag;
        context.offset_next_positional(1);
    } else if (value.kind == V::Kind::Object) {
        for (auto const& [key, inner] : value.members) {
            if (key != "op")
                continue;
            bool const ok = read_at(context, std::string_view(key), [&] {
                if (kind)
                    return context.fail("duplicate field `op`");
                return read_operation_tag(context, inner, kind);
            });
            if (!ok)
                return false;
        }
        if (!kind)
            return context.fail("missing field `op`");
    } else {
        return context.invalid_type(value, expected);
    }
    auto const outer_source = context.swap_source(UiReadSource::Buffered);
    bool const ok = operation_reader[*kind](context, *fields, out);
    (void)context.swap_source(outer_source);
    return ok;
}

} // namespace detail

namespace {

UiReadResult<UiArtifactPatchV1> read_patch_tree(UiReadValue const& value, UiReadSource source)
{
    return detail::read_top<UiArtifactPatchV1>(value, source, detail::read_element<UiArtifactPatchV1>);
}

std::unexpected<AppError> refuse(std::string text)
{
    return std::unexpected(AppError::validation(std::move(text)));
}

} // namespace

UiReadResult<UiArtifactPatchV1> read_ui_artifact_patch_text(std::string_view text)
{
    auto tree = parse_ui_read_tree(text);
    if (!tree)
        return std::unexpected(std::move(tree).error());
    return read_patch_tree(*tree, UiReadSource::Text);
}

UiReadResult<UiArtifactPatchV1> read_ui_artifact_patch(nlohmann::json const& value)
{
    auto tree = make_ui_read_tree(value);
    if (!tree)
        return std::unexpected(std::move(tree).error());
    return read_patch_tree(*tree, UiReadSource::Parsed);
}

UiReadResult<UiPatchOperationV1> read_ui_patch_operation(nlohmann::json const& value)
{
    auto tree = make_ui_read_tree(value);
    if (!tree)
        return std::unexpected(std::move(tree).error());
    return detail::read_top<UiPatchOperationV1>(*tree, UiReadSource::Parsed, detail::read_patch_operation);
}

bool replace_ui_node(UiNodeV1& node, std::string_view id, UiNodeV1 const& replacement)
{
    for (auto& child : node.children) {
        if (child.id == id) {
            child = replacement;
            return true;
        }
        if (replace_ui_node(child, id, replacement))
            return true;
    }
    return false;
}

bool remove_ui_node(UiNodeV1& node, std::string_view id)
{
    auto direct = std::find_if(node.children.begin(), node.children.end(),
                               [&](UiNodeV1 const& child) { return child.id == id; });
    if (direct != node.children.end()) {
        node.children.erase(direct);
        return true;
    }
    for (auto& child : node.children)
        if (remove_ui_node(child, id))
            return true;
    return false;
}

std::optional<UiActionV1> clone_ui_action(std::optional<UiActionV1> const& action)
{
    return action;
}

namespace {

struct Applier {
    UiDocumentV1& document;

    Result<void> operator()(ReplaceDocumentOp const& op) const
    {
        document = op.document;
        return {};
    }
    Result<void> operator()(ReplaceNodeOp const& op) const
    {
        if (document.root.id == op.node_id) {
            document.root = op.node;
            return {};
        }
        if (!replace_ui_node(document.root, op.node_id, op.node))
            return refuse("node not found: " + op.node_id);
        return {};
    }
    Result<void> operator()(RemoveNodeOp const& op) const
    {
        if (document.root.id == op.node_id)
            return refuse("cannot remove root node");
        if (!remove_ui_node(document.root, op.node_id))
            return refuse("node not found: " + op.node_id);
        return {};
    }
    Result<void> operator()(AppendChildOp const& op) const
    {
        UiNodeV1* parent = document.root.id == op.parent_id ? &document.root : nullptr;
        for (auto& child : document.root.children) {
            if (parent)
                break;
            parent = find_ui_node(child, op.parent_id);
        }
        if (!parent)
            return refuse("node not found: " + op.parent_id);
        parent->children.push_back(op.node);
        return {};
    }
    Result<void> operator()(SetBindingOp const& op) const
    {
        auto same = std::find_if(document.bindings.begin(), document.bindings.end(),
                                 [&](DataBindingV1 const& binding) { return binding.id == op.binding.id; });
        if (same != document.bindings.end())
            *same = op.binding;
        else
            document.bindings.push_back(op.binding);
        return {};
    }
    Result<void> operator()(RemoveBindingOp const& op) const
    {
        if (std::erase_if(document.bindings, [&](DataBindingV1 const& b) { return b.id == op.binding_id; }) == 0)
            return refuse("binding not found: " + op.binding_id);
        return {};
    }
};

} // namespace

Result<UiArtifactV1> apply_ui_patch(UiArtifactV1 const& stored, UiArtifactPatchV1 const& patch)
{
    if (patch.artifact_id != stored.id)
        return refuse("patch artifact id mismatch");
    if (patch.base_hash != stored.document_hash)
        return refuse("stale UI patch base hash");
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    auto const expected = stored.sequence == top ? top : stored.sequence + 1;
    // The store holds sequences as signed 64-bit integers: a larger one could never be written.
    if (patch.sequence != expected ||
        patch.sequence > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return refuse("UI patch sequence must advance by one");
    if (patch.operations.empty() || patch.operations.size() > max_ui_patch_operations)
        return refuse("UI patch must contain 1 to 100 operations");

    UiArtifactV1 patched = stored;
    for (auto const& operation : patch.operations)
        TRY(std::visit(Applier{patched.document}, operation));
    patched.document_hash = TRY(validate_and_hash_ui_document(patched.document));
    patched.sequence = patch.sequence;
    return patched;
}

} // namespace tarvex::contracts::generative_ui
