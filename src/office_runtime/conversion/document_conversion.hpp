#pragma once
// One local document converted: the engine chosen by the request or the file's extension,
// MarkItDown through the "doc-ai" pack, PaddleOCR through TARVEX_PADDLEOCR_CMD or the
// "doc-ai-ocr" pack, the fall-back from MarkItDown to OCR for PDF files, and the acceptance of
// what the OCR program printed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "office_runtime/conversion/document_records.hpp"

namespace tarvex::shell {
class AppHandle;
}
namespace tarvex::project_context {
class LocalProjectPermissionState;
}
namespace tarvex::python_runtime {
struct ComponentOutput;
}

namespace tarvex::office_runtime {

// OCR output past this ends the run and is refused before anything is parsed.
inline constexpr std::size_t max_paddleocr_output_bytes = 2'097'152;
// Of a failed run's standard error only its emptiness counts.
inline constexpr std::size_t max_component_error_bytes = 64 * 1024;

// By the extension without its dot, ASCII lower-cased: images to OCR, office, PDF and web files
// to MarkItDown; invalidInput "暂不支持转换 .x 格式" for the formats not yet converted and
// "不支持的文件格式: .x" for every other (the empty extension included).
[[nodiscard]] Result<DocumentEngine> engine_for_extension(std::string_view extension);

// The last component's extension, read as UTF-8, is cmd or bat in any ASCII case (PDF files are
// told by is_pdf_path of the PDF exporter).
[[nodiscard]] bool is_batch_script(std::filesystem::path const& path);

// "组件未返回错误详情" for no bytes, else "组件执行失败，错误详情已隐藏": the bytes are never shown.
[[nodiscard]] std::string_view summarize_component_failure(std::string_view stderr_bytes);

// Not empty, no root, no drive or share prefix, only plain names and "." between "/" or "\".
[[nodiscard]] bool is_safe_asset_path(std::string_view path);

// A finished OCR run as a result, in this order: a failed run, output over 2 MiB (or stopped
// there), output that is no result, then engine "paddle_ocr", an empty capability list filled
// with all 26, content required, every asset path safe. Every failure is other "PaddleOCR ...".
[[nodiscard]] Result<DocumentConversionResult> parse_paddleocr_output(python_runtime::ComponentOutput output);

// The program and leading arguments a conversion component starts with: the path itself. A
// batch script is still started directly here; on this platform it needs its own interpreter
// line and execute bit.
struct ScriptCommand {
    std::filesystem::path program;
    std::vector<std::string> arguments;
};
[[nodiscard]] ScriptCommand build_script_command(std::filesystem::path const& program);

// The regular file of at most 50 MiB (as for MarkItDown) run through the OCR program: the program that
// TARVEX_PADDLEOCR_CMD names (read on each call, started without a shell with the path as its
// one argument, the core allow-list as its environment, its tree ended past the time limit),
// else the "paddleocr" command of the "doc-ai-ocr" pack. The caller has checked the path.
struct PaddleOcrOptions {
    std::chrono::milliseconds timeout = std::chrono::seconds(120);
};
[[nodiscard]] boost::asio::awaitable<Result<DocumentConversionResult>>
convert_with_paddleocr(std::filesystem::path path, shell::AppHandle& app, PaddleOcrOptions options);
// The same with options at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<Result<DocumentConversionResult>>
convert_with_paddleocr(std::filesystem::path path, shell::AppHandle& app)
{
    return convert_with_paddleocr(std::move(path), app, {});
}

// The front-end's conversion: the path resolved inside an added project (securityViolation
// otherwise), the engine forced or chosen by extension, a PDF that MarkItDown fails on tried
// with OCR unless an engine was forced; when both fail the MarkItDown error stands.
[[nodiscard]] boost::asio::awaitable<Result<DocumentConversionResult>>
convert_document(DocumentConvertRequest request, shell::AppHandle& app,
                 project_context::LocalProjectPermissionState const& projects);

} // namespace tarvex::office_runtime
