#pragma once
// The records of a document conversion: the front-end's request, the engines, and the one
// result record that both engines give and that the OCR program prints as JSON.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"

namespace tarvex::office_runtime {

enum class DocumentEngine { MarkItDown, PaddleOcr };

[[nodiscard]] std::string_view document_engine_name(DocumentEngine engine);

// The vocabulary of `capabilities`, in its fixed order: an OCR result that lists none gets all.
inline constexpr std::array<std::string_view, 26> document_capability_names = {
    "general_ocr",          "multilingual_ocr",      "handwriting_and_rare_text", "document_orientation",
    "document_unwarping",   "text_line_orientation", "layout_analysis",           "markdown_export",
    "json_export",          "table_recognition",     "table_html_export",         "formula_recognition",
    "seal_recognition",     "chart_parsing",         "structure_v3",              "paddle_ocr_vl",
    "document_question_answering", "chat_ocr",       "document_translation",      "docx_export",
    "review_visualization", "offline_model_bundle",  "model_fine_tuning",         "acceleration_backend",
    "browser_ocr",          "serving_integration",
};

// A position in document_capability_names.
struct DocumentCapability {
    std::size_t index = 0;
    [[nodiscard]] std::string_view name() const { return document_capability_names[index]; }
    friend bool operator==(DocumentCapability, DocumentCapability) = default;
};

// The engine's region, four numbers it alone interprets.
using BoundingBox = std::array<double, 4>;

struct DocumentBlock {
    std::string kind;
    std::optional<std::string> text;
    std::optional<double> confidence;
    std::optional<BoundingBox> bbox;
};

struct DocumentTable {
    std::optional<std::string> html;
    std::optional<std::string> markdown;
    std::optional<double> confidence;
    std::optional<BoundingBox> bbox;
};

struct DocumentAsset {
    std::string kind;
    std::string path;
};

struct DocumentConversionResult {
    DocumentEngine engine = DocumentEngine::MarkItDown;
    std::optional<std::string> markdown;
    std::optional<nlohmann::json> json; // never a null value: null reads as none
    std::vector<DocumentBlock> blocks;
    std::vector<DocumentTable> tables;
    std::vector<DocumentAsset> assets;
    std::optional<double> confidence;
    std::vector<DocumentCapability> capabilities;
};

struct DocumentConvertRequest {
    std::string path;
    std::optional<DocumentEngine> force_engine;
};

// One result from the OCR program's standard output: UTF-8 JSON text of one object, nesting at
// most 127 levels in what is read, keys matched exactly, a repeated listed key refused, unlisted
// keys skipped, `engine` required. The failure is the reader's text, quoted whole after
// "输出不是合法 JSON: " in the conversion's failure.
[[nodiscard]] TextResult<DocumentConversionResult> read_document_conversion_result(std::string_view text);

// Every key in its fixed order, absent values as null, empty lists as [], a non-finite number
// as null.
[[nodiscard]] nlohmann::ordered_json to_json(DocumentConversionResult const& result);

} // namespace tarvex::office_runtime

namespace tarvex {

// Readers in core's JsonRead form: the failure is the text that the argument's error quotes.

// A name, or a one-key object naming the engine with a null value; null (none) is read by the
// optional wrapper.
template <>
struct JsonRead<office_runtime::DocumentEngine> {
    static TextResult<office_runtime::DocumentEngine> read(json const& value);
};

// `path` required, `forceEngine` absent or null for none; other keys ignored.
template <>
struct JsonRead<office_runtime::DocumentConvertRequest> {
    static TextResult<office_runtime::DocumentConvertRequest> read(json const& value);
};

} // namespace tarvex
