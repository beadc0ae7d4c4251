#include "installed_plugins/plugin_resources.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tarvex::installed_plugins {
namespace {

namespace fs = std::filesystem;
using enum PluginResourceKind;
using Paths = std::vector<std::string>;

TEST(ResourceGlob, MatchesTheWholeCandidate)
{
    struct Case {
        char const* pattern;
        char const* candidate;
        bool matches;
    };
    Case const cases[] = {
        {"ext/*.ts", "ext/a.ts", true},
        {"ext/*.ts", "ext/sub/a.ts", false}, // "*" stops at "/"
        {"ext/**.ts", "ext/a.ts", true},
        {"ext/**.ts", "ext/sub/deep/a.ts", true},
        {"ext/**", "ext/", true}, // "**" may be empty
        {"ext/?.ts", "ext/a.ts", true},
        {"ext/?.ts", "ext/ab.ts", false},
        {"a?b", "a/b", false}, // "?" is never "/"
        {"skills/*/SKILL.md", "skills/a/SKILL.md", true},
        {"skills/*/SKILL.md", "skills/a/skill.md", false}, // case-sensitive
        {"skills/*/SKILL.md", "skills/SKILL.md", false},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"a*", "a", true},
        {"*a", "bba", true},
        {"*a*b", "xaxxb", true},
        {"*a*b", "xa/xb", false},
        {"**/x", "a/b/x", true},
        {"**/x", "x", false}, // the "/" is literal
        {"***", "a/b", true},
        {"a*b*c*d", "aXbXcXdX", false},
        {"prefix*", "prefi", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(match_resource_glob(c.pattern, c.candidate), c.matches) << c.pattern << " / " << c.candidate;
}

TEST(ResourceEntry, NormalisedOrRefusedWithTheRuleText)
{
    struct Case {
        char const* entry;
        std::string result; // the normalised entry, or the failure text
        bool ok;
    };
    Case const cases[] = {
        {" ././skills/a ", "skills/a", true},
        {"skills\\a", "skills/a", true},
        {"skills/", "skills/", true}, // the trailing "/" stays
        {"./skills/*/SKILL.md", "skills/*/SKILL.md", true},
        {"**/SKILL.md", "**/SKILL.md", true},
        {"", "插件资源路径不能为空", false},
        {"  ./ ", "插件资源路径不能为空", false},
        {"./!x", "资源覆盖表达式不能作为运行路径", false},
        {"-x", "资源覆盖表达式不能作为运行路径", false},
        {"../x", "插件路径越界: ../x", false},
        {"a/../b", "插件路径越界: a/../b", false},
        {"/etc/passwd", "插件路径越界: /etc/passwd", false},
        {"../*", "插件路径越界: ..", false}, // the fixed part, as it is checked first
        // A glob is checked whole, not only before its first star.
        {"skills/*/../../x", "插件路径越界: skills/*/../../x", false},
        {"skills\\*\\..\\..\\x", "插件路径越界: skills/*/../../x", false},
        {"*/../x", "插件路径越界: */../x", false},
        {"skills/./*", "插件路径越界: skills/./*", false},
        {"skills/*/.", "插件路径越界: skills/*/.", false},
    };
    for (auto const& c : cases) {
        auto normalized = normalize_resource_entry(c.entry);
        ASSERT_EQ(normalized.has_value(), c.ok) << c.entry;
        EXPECT_EQ(c.ok ? *normalized : normalized.error().message(), c.result) << c.entry;
    }
}

class Resources : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::temp_directory_path() / ("tarvex-resources-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    static PluginInstallLock lock_of(Paths const& files, std::vector<PluginComponent> components = {})
    {
        PluginInstallLock lock;
        lock.plugin_id = "p";
        lock.name = "p";
        lock.enabled = true;
        for (auto const& path : files)
            lock.files.push_back({path, std::string(64, '0'), 1});
        lock.components = std::move(components);
        return lock;
    }
    void package(std::string const& text) { testing::write_file(folder_ / "package.json", text); }
    Result<Paths> resolve(PluginInstallLock const& lock, PluginResourceKind kind) const
    {
        return resolve_plugin_resources(folder_, lock, kind);
    }

    fs::path folder_;
};

TEST_F(Resources, NotDeclaredFallsBackToTheFolderAndEnabledComponents)
{
    Paths const files = {"skills/review/SKILL.md", "README.md", "themes/dark.json", "commands/run.md"};
    std::vector<PluginComponent> const components = {{PluginComponentKind::Skill, "./skills/review", 1, false},
                                                     {PluginComponentKind::Command, "commands", 1, false},
                                                     {PluginComponentKind::Theme, "./themes/", 1, false}};
    std::string const deep = std::string(70, '[') + std::string(70, ']');
    std::string const huge = R"({"pi":{"skills":["README.md"]},"pad":")" + std::string(max_package_manifest_bytes, 'x') + "\"}";
    struct Case {
        char const* name;
        std::optional<std::string> package;
    };
    Case const cases[] = {
        {"no file", std::nullopt},
        {"invalid JSON", "{\"pi\":"},
        {"not an object", "[1]"},
        {"pi not an object", R"({"pi":["skills/review"]})"},
        {"member not an array", R"({"pi":{"skills":"skills/review","prompts":{},"themes":null}})"},
        {"nested too deep", R"({"pi":{"skills":["x"]},"deep":)" + deep + "}"},
        {"larger than the limit", huge},
    };
    for (auto const& c : cases) {
        fs::remove(folder_ / "package.json");
        if (c.package)
            package(*c.package);
        auto lock = lock_of(files, components);
        EXPECT_EQ(resolve(lock, Skill), (Paths{"skills", "skills/review"})) << c.name;
        EXPECT_EQ(resolve(lock, Prompt), (Paths{"commands"})) << c.name;
        // "./themes/" keeps its slash and so covers nothing; the conventional folder stands.
        EXPECT_EQ(resolve(lock, Theme), (Paths{"themes"})) << c.name;
        EXPECT_EQ(resolve(lock, Extension), Paths{}) << c.name;
    }

    // "pi" without "themes": the themes fall back exactly as without "pi".
    package(R"({"pi":{"skills":["skills/review"]}})");
    EXPECT_EQ(resolve(lock_of(files, components), Theme), (Paths{"themes"}));
}

TEST_F(Resources, SwitchedOffComponentsOfferNothing)
{
    auto lock = lock_of({"skills/review/SKILL.md", "skills/other/SKILL.md", "README.md"},
                        {{PluginComponentKind::Skill, "./skills/review", 1, true}});
    lock.component_states[component_state_key(PluginComponentKind::Skill, "./skills/review")] = false;
    EXPECT_EQ(resolve(lock, Skill), (Paths{"skills"}));

    // The projection leaves a switched-off component's files out, so neither the folder nor a
    // glob may name them: the run would be handed paths that are not there.
    lock.files.erase(lock.files.begin() + 1);
    EXPECT_EQ(resolve(lock, Skill), Paths{});
    package(R"({"pi":{"skills":["skills/*/SKILL.md"]}})");
    EXPECT_EQ(resolve(lock, Skill), Paths{});
    lock.component_states.clear();
    EXPECT_EQ(resolve(lock, Skill), (Paths{"skills/review/SKILL.md"}));
}

TEST_F(Resources, DeclaredEntries)
{
    Paths const skills = {"skills/a/SKILL.md", "skills/b/SKILL.md", "skills/b/notes.md", "SKILL.md", "docs/x.md"};
    Paths const extensions = {"ext/a.ts", "ext/x.ts", "ext/sub/y.js", "ext/readme.md", "ext\\win.ts", "top.js"};
    struct Case {
        char const* name;
        std::string list; // the JSON array
        PluginResourceKind kind;
        std::expected<Paths, std::string> expected;
    };
    using Err = std::unexpected<std::string>;
    std::vector<Case> const cases = {
        {"plain path", R"(["skills/a"])", Skill, Paths{"skills/a"}},
        {"path of no listed file", R"(["skills/c", "skill"])", Skill, Paths{}},
        {"trailing slash covers nothing", R"(["skills/a/"])", Skill, Paths{}},
        {"file itself", R"(["./skills/a/SKILL.md"])", Skill, Paths{"skills/a/SKILL.md"}},
        {"glob gives the files", R"(["./skills/*/SKILL.md"])", Skill, Paths{"skills/a/SKILL.md", "skills/b/SKILL.md"}},
        {"glob with ?", R"(["ext/?.ts"])", Extension, Paths{"ext/a.ts", "ext/x.ts"}},
        {"glob with **", R"(["ext/**.?s"])", Extension, Paths{"ext/a.ts", "ext/sub/y.js", "ext/win.ts", "ext/x.ts"}},
        {"backslashes in entry and lock", R"(["ext\\win.ts"])", Extension, Paths{"ext/win.ts"}},
        {"repeats and order", R"(["skills/b", "skills/a", "skills/b", "./skills/a"])", Skill,
         Paths{"skills/a", "skills/b"}},
        {"other types ignored", R"([1, null, {"a":1}, "skills/a"])", Skill, Paths{"skills/a"}},
        {"override gives parent folders", R"(["skills", "!skills/b"])", Skill, Paths{"skills/a"}},
        {"top-level skill has no parent", R"(["SKILL.md", "!none"])", Skill,
         Err("Skill 路径缺少父目录: SKILL.md")},
        {"! then + restores", R"(["ext/**", "!ext/x.ts", "+ext/x.ts"])", Extension,
         Paths{"ext/a.ts", "ext/sub/y.js", "ext/win.ts", "ext/x.ts"}},
        {"- wins wherever it stands", R"(["-ext/x.ts", "ext/**", "!ext/x.ts", "+ext/x.ts"])", Extension,
         Paths{"ext/a.ts", "ext/sub/y.js", "ext/win.ts"}},
        {"+ restores only what was included", R"(["ext/a.ts", "+top.js"])", Extension, Paths{"ext/a.ts"}},
        {"! covers a folder", R"(["ext/**", " !./ext/sub"])", Extension, Paths{"ext/a.ts", "ext/win.ts", "ext/x.ts"}},
        {"spaces only", R"(["skills/a", "   ", 7])", Skill, Err("插件资源路径不能为空")},
        {"override as run path", R"(["./!skills"])", Skill, Err("资源覆盖表达式不能作为运行路径")},
        {"climbing entry fails the kind", R"(["skills/a", "../x"])", Skill, Err("插件路径越界: ../x")},
        {"climbing glob", R"(["skills/*/../../x"])", Skill, Err("插件路径越界: skills/*/../../x")},
        {"absolute entry", R"(["/etc"])", Skill, Err("插件路径越界: /etc")},
    };
    for (auto const& c : cases) {
        package(R"({"pi":{")" + std::string(plugin_resource_folder(c.kind)) + R"(":)" + c.list + "}}");
        auto resolved = resolve(lock_of(c.kind == Skill ? skills : extensions), c.kind);
        std::expected<Paths, std::string> const text =
            resolved ? std::expected<Paths, std::string>(*resolved) : Err(resolved.error().message());
        EXPECT_EQ(text, c.expected) << c.name;
    }
}

TEST_F(Resources, CandidatesByKindKeepTheirLetters)
{
    auto lock = lock_of({"Skills/Review/SKILL.MD", "x/Theme.JSON", "x/a.TS", "x/b.Md", "x/c.mjs"});
    package(R"({"pi":{"skills":["**"],"extensions":["**"],"prompts":["**"],"themes":["**"]}})");
    EXPECT_EQ(resolve(lock, Skill), (Paths{"Skills/Review/SKILL.MD"}));
    EXPECT_EQ(resolve(lock, Extension), (Paths{"x/a.TS"}));
    EXPECT_EQ(resolve(lock, Prompt), (Paths{"Skills/Review/SKILL.MD", "x/b.Md"}));
    EXPECT_EQ(resolve(lock, Theme), (Paths{"x/Theme.JSON"}));
}

} // namespace
} // namespace tarvex::installed_plugins
