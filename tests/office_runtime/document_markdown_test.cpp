// MarkItDown's output made into bounded, clean Markdown, and the checks made before the
// converter is started.

#include <gtest/gtest.h>

#include "office_runtime/document_markdown.hpp"
#include "platform/shell/app_handle.hpp"
#include "python_runtime/components.hpp"
#include "storage/storage_fixture.hpp"
#include "support/files.hpp"

namespace tarvex::office_runtime {
namespace {

namespace fs = std::filesystem;
using python_runtime::ComponentOutput;

// Joins `count` copies of `piece`, so the result has `count` times its bytes; the tests pass
// one-byte pieces, which makes `count` the exact length.
std::string repeated(std::string_view piece, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

TEST(MarkItDownOutput, IsCleanedCutAndTrimmed)
{
    auto const limit = max_markitdown_output_bytes;
    auto const notice = std::string(markitdown_cut_notice);
    // The notice is added after the cut, so a shortened text may be up to 46 bytes longer than the
    // limit; code that sizes a buffer by the limit must allow for them.
    EXPECT_EQ(notice.size(), 46u);
    // A three-byte character that straddles the limit moves the cut back to its first byte.
    auto const straddling = repeated("a", limit - 1) + "中" + "tail";
    // 524,285 letters and 5 NULs make 524,290 bytes of input. The row that uses it expects the
    // letters alone and no notice.
    auto const five_nuls = repeated("a", 524'285) + repeated(std::string(1, '\0'), 5);
    struct Case {
        std::string name;
        ComponentOutput output;
        std::string text;  // when accepted
        std::string error; // other with this message otherwise
    };
    // An empty `error` marks an accepted row. The row of blanks gives its length, 8, because a
    // plain literal would end at its first NUL; the ideographic space supplies three of those
    // bytes. In the last row the bad byte follows "ok ", hence index 3.
    Case const cases[] = {
        {"leading blank lines", {"\n\n  # T\n\nbody\n\n", "", true}, "# T\n\nbody", ""},
        {"ascii over the limit", {repeated("b", 600'000), "", true}, repeated("b", limit) + notice, ""},
        {"character across the limit", {straddling, "", true}, repeated("a", limit - 1) + notice, ""},
        {"nuls removed below the limit", {five_nuls, "", true}, repeated("a", 524'285), ""},
        {"only blanks and nuls", {std::string(" \n\0\t\0\u3000", 8), "", true}, "", "MarkItDown 未提取到文本"},
        {"failed without detail", {"# text", "", false}, "", "MarkItDown 转换失败: 组件未返回错误详情"},
        {"failed with detail", {"", "Traceback: /home/me/secret\n", false}, "",
         "MarkItDown 转换失败: 组件执行失败，错误详情已隐藏"},
        {"not utf-8", {"ok \xff", "", true}, "", "MarkItDown 输出不是 UTF-8: invalid utf-8 sequence from index 3"},
    };
    for (auto const& c : cases) {
        auto text = markdown_from_markitdown_output(c.output);
        if (c.error.empty()) {
            ASSERT_TRUE(text) << c.name << ": " << text.error().message();
            EXPECT_EQ(text->size(), c.text.size()) << c.name;
            // Compared as a bool, since a failing EXPECT_EQ would print both texts, which run to
            // hundreds of thousands of bytes.
            EXPECT_TRUE(*text == c.text) << c.name;
        } else {
            ASSERT_FALSE(text) << c.name;
            EXPECT_EQ(text.error().kind(), AppErrorKind::Other) << c.name;
            EXPECT_EQ(text.error().message(), c.error) << c.name;
        }
    }
}

TEST(MarkItDownInput, IsCheckedBeforeAnythingStarts)
{
    testing::TempDirectory directory;
    Runtime runtime{1, 1};
    // No Python runtime is installed: a check that let the file through would fail with the
    // runner's own message instead.
    shell::AppHandle app(shell::AppServices{.runtime = &runtime, .data_dir = directory.path()});
    auto const file = directory.path() / "big.pdf";
    testing::write_file(file, "");
    struct Case {
        fs::path path;
        std::uintmax_t size;
        AppErrorKind kind;
        std::string message;
    };
    // The last two rows share one file and differ by one byte: the limit itself is accepted and
    // goes on to the runner's message, one byte more is refused.
    Case const cases[] = {
        {directory.path() / "missing.pdf", 0, AppErrorKind::Io, ""},
        {directory.path(), 0, AppErrorKind::InvalidInput, "请选择一个普通文件"},
        {file, max_markitdown_input_bytes + 1, AppErrorKind::InvalidInput, "文件超过 50MB，暂不进入 Markdown 转换"},
        {file, max_markitdown_input_bytes, AppErrorKind::Other, "Tarvex 专用 Python Runtime 未安装，请先在设置里启用运行环境"},
    };
    for (auto const& c : cases) {
        // The size applies to this file alone; `resize_file` throws for a path that is missing or
        // a folder.
        if (c.path == file)
            fs::resize_file(file, c.size);
        auto converted = testing::run(runtime, convert_with_markitdown(c.path, app));
        ASSERT_FALSE(converted) << c.path;
        EXPECT_EQ(converted.error().kind(), c.kind) << c.path;
        // An empty message means that the row fixes the kind of error but not its wording.
        if (!c.message.empty()) {
            EXPECT_EQ(converted.error().message(), c.message) << c.path;
        }
    }
}

} // namespace
} // namespace tarvex::office_runtime
