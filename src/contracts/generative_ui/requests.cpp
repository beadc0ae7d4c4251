/*
 * Turns JSON into request records in two stages: the input first becomes a read tree, then
 * `detail::read_top` fills the target struct from that tree by way of the struct's `Record` table.
 * The two artifact requests start from an already parsed value and share `read_parsed`, while the
 * composer's output starts from raw text. A failure to build the tree is returned before any table
 * is consulted. The specializations must stay above the functions that instantiate `read_record`
 * for their types.
 */
#include "contracts/generative_ui/requests.hpp"

#include "contracts/generative_ui/record_io.hpp"

namespace tarvex::contracts::generative_ui {

namespace detail {

template <>
struct Enum<UiArtifactStatus> {
    static constexpr std::array names = std::to_array<std::string_view>({"draft", "ready", "failed", "archived"});
};

template <>
struct Record<CreateUiArtifactRequestV1> {
    using R = CreateUiArtifactRequestV1;
    static constexpr std::string_view name = "CreateUiArtifactRequestV1";
    static constexpr bool skips_unknown_keys = false;
    // `status` is required, so the struct's default of Ready never stands in for an omitted key.
    static constexpr std::array fields = std::to_array<Field<R>>({
        read_only<R, &R::session_id>("sessionId", Presence::Required),
        read_only<R, &R::message_id>("messageId", Presence::Optional),
        read_only<R, &R::execution_id>("executionId", Presence::Optional),
        read_only<R, &R::workflow_id>("workflowId", Presence::Optional),
        read_only<R, &R::title>("title", Presence::Required),
        read_only<R, &R::summary>("summary", Presence::Optional),
        read_only<R, &R::status>("status", Presence::Required),
        read_only<R, &R::document>("document", Presence::Required),
    });
};

// The value is taken whole, null included: it is data, not an absent member.
bool read_any_value(ReadContext&, V const& value, PutUiArtifactDataRequestV1& out)
{
    out.value = ui_read_tree_to_json(value);
    return true;
}

template <>
struct Record<PutUiArtifactDataRequestV1> {
    using R = PutUiArtifactDataRequestV1;
    static constexpr std::string_view name = "PutUiArtifactDataRequestV1";
    static constexpr bool skips_unknown_keys = false;
    // `value` needs its own reader because null must be stored: `"value": null` is a complete
    // request, while leaving the key out is not.
    static constexpr std::array fields = std::to_array<Field<R>>({
        read_only<R, &R::artifact_id>("artifactId", Presence::Required),
        read_only<R, &R::binding_id>("bindingId", Presence::Required),
        Field<R>{"value", Presence::Required, &read_any_value, nullptr, nullptr},
    });
};

// A document or null; the document reader itself refuses null.
bool read_optional_document(ReadContext& context, V const& value, UiComposerOutputV1& out)
{
    if (value.kind == V::Kind::Null) {
        out.document.reset();
        return true;
    }
    // The document is built in place, so after a failed read the optional still holds a partly
    // filled one; `out` means something only when this returns true.
    return read_document_record(context, value, out.document.emplace());
}

template <>
struct Record<UiComposerOutputV1> {
    using R = UiComposerOutputV1;
    static constexpr std::string_view name = "UiComposerOutputV1";
    static constexpr bool skips_unknown_keys = false;
    static constexpr std::array fields = std::to_array<Field<R>>({
        read_only<R, &R::eligible>("eligible", Presence::Required),
        read_only<R, &R::title>("title", Presence::Required),
        read_only<R, &R::summary>("summary", Presence::Optional),
        Field<R>{"document", Presence::Optional, &read_optional_document, nullptr, nullptr},
    });
};

} // namespace detail

namespace {

template <class T>
UiReadResult<T> read_parsed(nlohmann::json const& value)
{
    auto tree = make_ui_read_tree(value);
    if (!tree)
        return std::unexpected(std::move(tree).error());
    return detail::read_top<T>(*tree, UiReadSource::Parsed, detail::read_record<T>);
}

} // namespace

UiReadResult<CreateUiArtifactRequestV1> read_create_ui_artifact_request(nlohmann::json const& value)
{
    return read_parsed<CreateUiArtifactRequestV1>(value);
}

UiReadResult<PutUiArtifactDataRequestV1> read_put_ui_artifact_data_request(nlohmann::json const& value)
{
    return read_parsed<PutUiArtifactDataRequestV1>(value);
}

UiReadResult<UiComposerOutputV1> read_ui_composer_output_text(std::string_view text)
{
    // Malformed text ends here; well-formed JSON of the wrong shape gets through and is refused by
    // `read_top`.
    auto tree = parse_ui_read_tree(text);
    if (!tree)
        return std::unexpected(std::move(tree).error());
    return detail::read_top<UiComposerOutputV1>(*tree, UiReadSource::Text, detail::read_record<UiComposerOutputV1>);
}

} // namespace tarvex::contracts::generative_ui
