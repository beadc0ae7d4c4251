/*
 * Turns one document into trimmed Markdown text by way of an outside component.
 * convert_with_markitdown ties the steps together: it checks the input first, so that a refused
 * document starts no process, then awaits the run and passes its captured bytes to
 * markdown_from_markitdown_output. That function works on bytes alone and judges failure,
 * encoding, length and emptiness in that order. No state is kept between calls, and the first
 * error ends the conversion.
 */
#include "office_runtime/document_markdown.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/text.hpp"
#include "office_runtime/conversion/document_conversion.hpp"
#include "python_runtime/components.hpp"

namespace tarvex::office_runtime {

namespace {


// The byte index of the first malformed UTF-8 sequence.
std::size_t first_invalid_utf8_index(std::string_view bytes)
{
    // For the bytes 'a', 'b', 0xFF the walk takes two steps and returns 2; well-formed input
    // returns its size.
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto character = utf8_char_at(bytes, at);
        if (!character.valid)
            return at;
        at += character.length;
    }
    return at;
}

} // namespace

Result<std::string> markdown_from_markitdown_output(python_runtime::ComponentOutput const& output)
{
    // A run ended at its bound has no exit of its own: its head is the text, cut below.
    if (!output.success && !output.stdout_over_limit)
        return std::unexpected(
            AppError::other("MarkItDown 转换失败: " + std::string(summarize_component_failure(output.stderr_bytes))));
    std::string_view bytes = output.stdout_bytes;
    // Only the head of a larger output was kept; a character it cut in two is no fault of the
    // component's.
    if (output.stdout_over_limit)
        bytes = bytes.substr(0, utf8_whole_prefix_length(bytes));
    // Tested before the NULs are dropped, so the index in the message counts bytes of the
    // component's own output.
    if (!is_valid_utf8(bytes))
        return std::unexpected(AppError::other("MarkItDown 输出不是 UTF-8: invalid utf-8 sequence from index " +
                                               std::to_string(first_invalid_utf8_index(bytes))));
    // NUL is a complete one-byte character in UTF-8, so removing it cannot damage its neighbours.
    std::string text;
    text.reserve(bytes.size());
    for (char c : bytes)
        if (c != '\0')
            text.push_back(c);
    if (text.size() > max_markitdown_output_bytes) {
        // A character that straddles the limit goes whole.
        text.resize(utf8_whole_prefix_length(std::string_view(text).substr(0, max_markitdown_output_bytes)));
        text += markitdown_cut_notice;
    }
    auto trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty())
        return std::unexpected(AppError::other("MarkItDown 未提取到文本"));
    return std::string(trimmed);
}

Result<void> check_conversion_input(std::filesystem::path const& path, std::string_view stage)
{
    struct stat metadata {};
    if (::stat(path.c_str(), &metadata) != 0)
        return std::unexpected(AppError::io_from_errno(errno));
    if (!S_ISREG(metadata.st_mode))
        return std::unexpected(AppError::invalid_input("请选择一个普通文件"));
    // Exactly 52428800 bytes still pass; the message divides that limit by 1048576 and prints 50.
    if (static_cast<std::uint64_t>(metadata.st_size) > max_markitdown_input_bytes)
        return std::unexpected(AppError::invalid_input("文件超过 " +
                                                       std::to_string(max_markitdown_input_bytes / (1024 * 1024)) +
                                                       "MB，暂不进入 " + std::string(stage) + " 转换"));
    return {};
}

boost::asio::awaitable<Result<std::string>> convert_with_markitdown(std::filesystem::path path, shell::AppHandle& app)
{
    auto checked = check_conversion_input(path, "Markdown");
    if (!checked)
        co_return std::unexpected(std::move(checked).error());
    python_runtime::ComponentRunOptions options;
    // This bound is 32 times the text finally kept, which leaves room for NULs that are removed
    // before the cut.
    options.max_stdout_bytes = markitdown_output_read_bytes;
    options.max_stderr_bytes = max_component_error_bytes;
    auto ran = co_await python_runtime::run_python_component(app, "doc-ai", "doc-ai", "markitdown", path.string(),
                                                             options);
    if (!ran)
        co_return std::unexpected(std::move(ran).error());
    co_return markdown_from_markitdown_output(*ran);
}

} // namespace tarvex::office_runtime
