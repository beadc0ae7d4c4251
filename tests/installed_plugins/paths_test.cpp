// The one rule for relative paths that come from a plugin repository, a manifest or a lock.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "installed_plugins/plugin_paths.hpp"

namespace tarvex::installed_plugins {
namespace {

TEST(PluginRelativePath, KeepsPlainPathsAndRefusesTheRest)
{
    struct Case {
        std::string_view text;
        std::optional<std::string_view> cleaned; // none: refused
        std::string_view prefix = {};
    };
    Case const cases[] = {
        {"./a", "a"},
        {"././x", "x"},
        {" a ", "a"},
        {"\u3000a\u3000", "a"},
        {"a\\b", "a\\b"},
        {"a/", "a/"},
        {"a//b/", "a//b/"},
        {"..a/b", "..a/b"},
        {".github/x", ".github/x"},
        {"a/../b", std::nullopt, "插件路径越界: "},
        {"../a", std::nullopt, "插件路径越界: "},
        {".\\a", std::nullopt, "插件路径越界: "},
        {".", std::nullopt, "插件路径越界: "},
        {"/a", std::nullopt, "插件路径越界: "},
        {"C:x", std::nullopt, "插件路径越界: "},
        {"", std::nullopt, "插件路径无效: "},
        {"./", std::nullopt, "插件路径无效: "},
        {"  ", std::nullopt, "插件路径无效: "},
        {"C:\\a", std::nullopt, "插件路径无效: "},
        {"C:/a", std::nullopt, "插件路径无效: "},
        {"\\\\srv\\x", std::nullopt, "插件路径无效: "},
    };
    for (auto const& c : cases) {
        auto cleaned = normalize_plugin_relative_path(c.text);
        if (c.cleaned) {
            ASSERT_TRUE(cleaned) << c.text << ": " << cleaned.error().message();
            EXPECT_EQ(*cleaned, *c.cleaned) << c.text;
        } else {
            ASSERT_FALSE(cleaned) << c.text;
            EXPECT_EQ(cleaned.error().message(), std::string(c.prefix) + std::string(c.text)); // the text as passed in
        }
    }
}

} // namespace
} // namespace tarvex::installed_plugins
