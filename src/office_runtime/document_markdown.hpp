#pragma once
// One document turned into Markdown by MarkItDown, the "markitdown" command of the "doc-ai"
// component pack, run on the dedicated Python runtime.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace tarvex::shell {
class AppHandle;
}
namespace tarvex::python_runtime {
struct ComponentOutput;
}

namespace tarvex::office_runtime {

// Larger inputs are refused before any process starts.
inline constexpr std::uint64_t max_markitdown_input_bytes = 52'428'800;
// Converted text kept before the cut notice; the notice follows a cut text.
inline constexpr std::size_t max_markitdown_output_bytes = 524'288;
inline constexpr std::string_view markitdown_cut_notice = "\n…（文档转换结果较长，已截断）";
// Standard output held of a run; past it the run is ended and what it holds is cut as any text.
// The text is cut far below it.
inline constexpr std::size_t markitdown_output_read_bytes = 16 * 1024 * 1024;

// The input of a conversion: its metadata (links followed) must describe a regular file (io with
// the system's error, else invalidInput "请选择一个普通文件") of at most 50 MiB (invalidInput
// "文件超过 50MB，暂不进入 <stage> 转换").
[[nodiscard]] Result<void> check_conversion_input(std::filesystem::path const& path, std::string_view stage);

// The Markdown of a finished run: other "MarkItDown 转换失败: ..." for a failed run (standard
// error is judged only as empty or not, never shown; a run ended at its bound is read as its
// head), "MarkItDown 输出不是 UTF-8: ..." for output that is not UTF-8, then NULs removed, cut to
// the limit at a character boundary with the notice, trimmed; other "MarkItDown 未提取到文本"
// when nothing is left.
[[nodiscard]] Result<std::string> markdown_from_markitdown_output(python_runtime::ComponentOutput const& output);

// The input is checked as above (stage "Markdown"); then the component runs with the path as its one
// argument under the runner's 120-second limit, and its output is read as above. Runner
// failures come back unchanged. The caller has already checked where the path lies.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> convert_with_markitdown(std::filesystem::path path,
                                                                                 shell::AppHandle& app);

} // namespace tarvex::office_runtime
