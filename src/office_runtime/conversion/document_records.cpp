#include "office_runtime/conversion/document_records.hpp"

#include <cmath>

#include "core/text.hpp"

namespace tarvex::office_runtime {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
// The readers here fail with their texts, which read_document_conversion_result gives whole.
using Read = TextResult<void>;

// The record object counts as the first level of what is read.
constexpr std::size_t result_depth_limit = 127;

constexpr std::string_view engine_names[] = {"mark_it_down", "paddle_ocr"};

std::string unknown_variant(std::string_view name, std::span<std::string_view const> expected)
{
    std::string listed;
    for (auto accepted : expected) {
        if (!listed.empty())
            listed += expected.size() == 2 ? " or " : ", ";
        listed += "`" + std::string(accepted) + "`";
    }
    return "unknown variant `" + std::string(name) + "`, expected " + (expected.size() == 2 ? "" : "one of ") +
           listed;
}

TextResult<DocumentEngine> engine_named(std::string_view name)
{
    for (std::size_t i = 0; i < std::size(engine_names); ++i)
        if (engine_names[i] == name)
            return static_cast<DocumentEngine>(i);
    return std::unexpected(unknown_variant(name, engine_names));
}

TextResult<double> read_number(json const& value)
{
    if (!value.is_number())
        return std::unexpected(invalid_type_text(value, "f64"));
    return value.get<double>();
}

TextResult<BoundingBox> read_bbox(json const& value)
{
    if (!value.is_array())
        return std::unexpected(invalid_type_text(value, "an array of 4 numbers"));
    if (value.size() != 4)
        return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected an array of 4 numbers");
    BoundingBox box{};
    for (std::size_t i = 0; i < 4; ++i) {
        auto number = read_number(value[i]);
        if (!number)
            return std::unexpected(std::move(number).error());
        box[i] = *number;
    }
    return box;
}

TextResult<DocumentCapability> read_capability(json const& value)
{
    if (!value.is_string())
        return std::unexpected(invalid_type_text(value, "enum DocumentCapability"));
    auto const& name = value.get_ref<std::string const&>();
    for (std::size_t i = 0; i < document_capability_names.size(); ++i)
        if (document_capability_names[i] == name)
            return DocumentCapability{i};
    return std::unexpected(unknown_variant(name, document_capability_names));
}

template <class F>
auto member(F read)
{
    return [read](json const& value, json::json_pointer const&, JsonDocument const&) { return read(value); };
}

// A list member: each element by `read_element`, which gets the element's pointer for its own
// repeated-key check; the first failing element names its position.
template <class T, class F>
auto list_of(F read_element)
{
    return [read_element](json const& value, json::json_pointer const& where,
                          JsonDocument const& document) -> TextResult<std::vector<T>> {
        if (!value.is_array())
            return std::unexpected(invalid_type_text(value, "a sequence"));
        std::vector<T> items;
        items.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto item = read_element(value[i], where / i, document);
            if (!item)
                return std::unexpected(std::move(item).error());
            items.push_back(std::move(*item));
        }
        return items;
    };
}

TextResult<DocumentBlock> read_block(json const& value, json::json_pointer const& where,
                                     JsonDocument const& document)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct DocumentBlock"));
    JsonRecordReader reader(value, where, document, {.record = "DocumentBlock"});
    DocumentBlock block;
    block.kind = reader.required<std::string>("kind", exact_member<std::string>);
    block.text = reader.optional<std::string>("text", exact_member<std::string>);
    block.confidence = reader.optional<double>("confidence", member(read_number));
    block.bbox = reader.optional<BoundingBox>("bbox", member(read_bbox));
    return reader.finish(std::move(block));
}

TextResult<DocumentTable> read_table(json const& value, json::json_pointer const& where,
                                     JsonDocument const& document)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct DocumentTable"));
    JsonRecordReader reader(value, where, document, {.record = "DocumentTable"});
    DocumentTable table;
    table.html = reader.optional<std::string>("html", exact_member<std::string>);
    table.markdown = reader.optional<std::string>("markdown", exact_member<std::string>);
    table.confidence = reader.optional<double>("confidence", member(read_number));
    table.bbox = reader.optional<BoundingBox>("bbox", member(read_bbox));
    return reader.finish(std::move(table));
}

TextResult<DocumentAsset> read_asset(json const& value, json::json_pointer const& where,
                                     JsonDocument const& document)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct DocumentAsset"));
    JsonRecordReader reader(value, where, document, {.record = "DocumentAsset"});
    DocumentAsset asset;
    asset.kind = reader.required<std::string>("kind", exact_member<std::string>);
    asset.path = reader.required<std::string>("path", exact_member<std::string>);
    return reader.finish(std::move(asset));
}

ordered_json number_or_null(std::optional<double> number)
{
    if (!number || !std::isfinite(*number))
        return nullptr;
    return *number;
}

ordered_json bbox_json(std::optional<BoundingBox> const& box)
{
    if (!box)
        return nullptr;
    ordered_json numbers = ordered_json::array();
    for (double number : *box)
        numbers.push_back(number_or_null(number));
    return numbers;
}

template <class T>
ordered_json text_or_null(std::optional<T> const& text)
{
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

} // namespace

std::string_view document_engine_name(DocumentEngine engine) { return engine_names[static_cast<std::size_t>(engine)]; }

TextResult<DocumentConversionResult> read_document_conversion_result(std::string_view text)
{
    if (!is_valid_utf8(text))
        return std::unexpected(std::string("invalid UTF-8 text"));
    auto parsed = parse_json_document(text, {.max_depth = result_depth_limit});
    if (!parsed)
        return std::unexpected(std::move(parsed).error().message);
    auto const& root = parsed->root;
    if (!root.is_object())
        return std::unexpected(invalid_type_text(root, "struct DocumentConversionResult"));
    JsonRecordReader reader(root, json::json_pointer(), *parsed, {.record = "DocumentConversionResult"});
    DocumentConversionResult result;
    result.engine = reader.required<DocumentEngine>("engine", json_member_reader<DocumentEngine>());
    result.markdown = reader.optional<std::string>("markdown", exact_member<std::string>);
    result.json = reader.optional<json>("json", exact_member<json>);
    result.blocks = reader.defaulted<std::vector<DocumentBlock>>("blocks", list_of<DocumentBlock>(read_block));
    result.tables = reader.defaulted<std::vector<DocumentTable>>("tables", list_of<DocumentTable>(read_table));
    result.assets = reader.defaulted<std::vector<DocumentAsset>>("assets", list_of<DocumentAsset>(read_asset));
    result.confidence = reader.optional<double>("confidence", member(read_number));
    result.capabilities = reader.defaulted<std::vector<DocumentCapability>>(
        "capabilities", list_of<DocumentCapability>(member(read_capability)));
    return reader.finish(std::move(result));
}

ordered_json to_json(DocumentConversionResult const& result)
{
    ordered_json blocks = ordered_json::array();
    for (auto const& block : result.blocks)
        blocks.push_back({{"kind", block.kind},
                          {"text", text_or_null(block.text)},
                          {"confidence", number_or_null(block.confidence)},
                          {"bbox", bbox_json(block.bbox)}});
    ordered_json tables = ordered_json::array();
    for (auto const& table : result.tables)
        tables.push_back({{"html", text_or_null(table.html)},
                          {"markdown", text_or_null(table.markdown)},
                          {"confidence", number_or_null(table.confidence)},
                          {"bbox", bbox_json(table.bbox)}});
    ordered_json assets = ordered_json::array();
    for (auto const& asset : result.assets)
        assets.push_back({{"kind", asset.kind}, {"path", asset.path}});
    ordered_json capabilities = ordered_json::array();
    for (auto capability : result.capabilities)
        capabilities.push_back(capability.name());
    ordered_json out = ordered_json::object();
    out["engine"] = document_engine_name(result.engine);
    out["markdown"] = text_or_null(result.markdown);
    // The engine's own value goes through as it came.
    out["json"] = result.json ? ordered_json(*result.json) : ordered_json(nullptr);
    out["blocks"] = std::move(blocks);
    out["tables"] = std::move(tables);
    out["assets"] = std::move(assets);
    out["confidence"] = number_or_null(result.confidence);
    out["capabilities"] = std::move(capabilities);
    return out;
}

} // namespace tarvex::office_runtime

namespace tarvex {

TextResult<office_runtime::DocumentEngine>
JsonRead<office_runtime::DocumentEngine>::read(json const& value)
{
    if (value.is_string())
        return office_runtime::engine_named(value.get_ref<std::string const&>());
    if (value.is_object()) {
        if (value.size() != 1)
            return std::unexpected(std::string("invalid value: map, expected map with a single key"));
        auto const member = value.begin();
        auto engine = office_runtime::engine_named(member.key());
        if (!engine)
            return engine;
        if (!member.value().is_null())
            return std::unexpected(invalid_type_text(member.value(), "unit variant"));
        return engine;
    }
    return std::unexpected(invalid_type_text(value, "string or map"));
}

TextResult<office_runtime::DocumentConvertRequest>
JsonRead<office_runtime::DocumentConvertRequest>::read(json const& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct DocumentConvertRequest"));
    JsonRecordReader reader(value, {.record = "DocumentConvertRequest"});
    office_runtime::DocumentConvertRequest request;
    request.path = reader.required<std::string>("path", path_text_member());
    request.force_engine = reader.optional<office_runtime::DocumentEngine>(
        "forceEngine", json_member_reader<office_runtime::DocumentEngine>());
    return reader.finish(std::move(request));
}

} // namespace tarvex
