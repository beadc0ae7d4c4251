// Skill folders as discovery and the skill commands see them: the front matter as every reader
// takes it, staging folders left out, and the roots of a search when bases are missing.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skill_fixture.hpp"
#include "support/held_reader.hpp"
#include "support/linear_cost.hpp"
#include "core/text.hpp"
#include "skills/procedural/skill_md.hpp"
#include "skills/skill_dirs.hpp"
#include "skills/skill_front_matter.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex::skills {
namespace {

namespace fs = std::filesystem;

std::string from_hex(std::string_view hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string utf16le_with_mark(std::u16string_view text)
{
    std::string out = "\xFF\xFE";
    for (char16_t unit : text) {
        out.push_back(static_cast<char>(unit & 0xFF));
        out.push_back(static_cast<char>(unit >> 8));
    }
    return out;
}

class SkillDirs : public testing::SkillFolderTest {
protected:
    std::optional<DiscoveredSkill> parse(std::string const& folder, std::string_view bytes)
    {
        write(directory / folder / "SKILL.md", bytes);
        return parse_skill_front_matter(directory / folder);
    }
};

struct FrontMatterCase {
    char const* label;
    std::string bytes;
    std::optional<std::pair<std::string, std::string>> expected; // name, description
};

TEST_F(SkillDirs, FrontMatterAsEveryReaderTakesIt)
{
    std::vector<FrontMatterCase> const cases = {
        {"plain", "---\nname: Alpha\ndescription: Does a\n---\nBody\n", {{"Alpha", "Does a"}}},
        {"blank line before the fence", "\n---\nname: Alpha\n---\nBody\n", {{"folder", ""}}},
        {"empty block is no block", "---\n---\nBody\n", {{"folder", ""}}},
        {"no closing fence", "---\nname: Alpha\nBody\n", {{"folder", ""}}},
        {"double quotes dropped", "---\nname: \"Quoted\"\n---\nBody", {{"Quoted", ""}}},
        {"two apostrophes are empty", "---\nname: ''\n---\nBody", {{"folder", ""}}},
        {"further colon kept", "---\ndescription: a: b\n---\nBody", {{"folder", "a: b"}}},
        {"capital key ignored", "---\nName: Alpha\n---\nBody", {{"folder", ""}}},
        {"later line wins", "---\nname: One\nname: Two\n---\nBody", {{"Two", ""}}},
        {"text after the closing dashes starts the body", "---\nname: A\n---x\n", {{"A", ""}}},
        {"CRLF", "---\r\nname: Alpha\r\ndescription: D\r\n---\r\nBody\r\n", {{"Alpha", "D"}}},
        {"UTF-8 mark", "\xEF\xBB\xBF---\nname: Alpha\n---\nBody", {{"Alpha", ""}}},
        {"a run of marks", "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF---\nname: Alpha\n---\nBody", {{"Alpha", ""}}},
        {"mixed CRLF and LF", "---\r\nname: Alpha\ndescription: D\r\n---\nBody\r\n", {{"Alpha", "D"}}},
        {"a lone CR ends no line", "---\rname: Alpha\r---\rBody", {{"folder", ""}}},
        {"CR CR LF", "---\r\nname: Alpha\r\r\n---\r\nBody", {{"Alpha", ""}}},
        {"UTF-16LE mark", utf16le_with_mark(u"---\r\nname: 数据\r\n---\r\nBody"), {{"数据", ""}}},
        {"GBK without a mark", from_hex("2d2d2d0a6e616d653a20cafdbeddb7d6cef6d6facad60a6465736372697074696f6e3a20d3c3d3dad5fbc0edcffacadbcafdbeddb2a2c9fab3c9c3bfd6dcb1a8b8e6b5c4bcbcc4dccbb5c3f70a2d2d2d0a232320cab9d3c3cbb5c3f70ac7ebb0b4d5d5d2d4cfc2b2bdd6e8b4a6c0edd3c3bba7c9cfb4abb5c4b1edb8f1cafdbedda3acb2a2cae4b3f6bde1c2dba1a3cfc8bcecb2e9cafdbeddcac7b7f1cdead5fba3acd4d9bcc6cbe3c3bfd6dcb5c4cffacadbd7dcb6eea1a30a"),
         {{"数据分析助手", "用于整理销售数据并生成每周报告的技能说明"}}},
        // Valid UTF-8 that a charset detector takes for a legacy code page stays as written.
        {"accented UTF-8", "---\nname: Café helper 2\n---\nBody\n", {{"Café helper 2", ""}}},
        {"blank body", "---\nname: Alpha\n---\n \n\t\n", std::nullopt},
        {"empty file", "", std::nullopt},
    };
    for (auto const& c : cases) {
        auto parsed = parse("folder", c.bytes);
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.label;
        if (parsed) {
            EXPECT_EQ(parsed->name, c.expected->first) << c.label;
            EXPECT_EQ(parsed->description, c.expected->second) << c.label;
            EXPECT_EQ(parsed->path, directory / "folder") << c.label;
        }
    }
}

// Public skills write their front matter as YAML: nested mappings and lists, and values over
// several lines. Both readers take the skill's own name and description as YAML reads them; the
// table's rows that keep the flat reading say why, and front_matter_yaml_test.py holds the other
// rows to PyYAML's reading.
TEST_F(SkillDirs, FrontMatterReadsAsYamlReadsIt)
{
    auto const table = nlohmann::json::parse(tarvex::testing::read_file(std::filesystem::path(TARVEX_FRONT_MATTER_CASES)));
    ASSERT_GT(table.size(), 0u);
    for (auto const& row : table) {
        auto const expected = [&](char const* key, std::string fallback) {
            return row.at(key).is_null() ? fallback : row.at(key).get<std::string>();
        };
        auto const opening = row.value("opening", std::string("---"));
        for (std::string_view const line_end : {"\n", "\r\n"}) {
            auto const text = replace_every(opening + "\n" + row.at("front").get<std::string>() + "---\nBody\n", "\n",
                                            line_end);
            SCOPED_TRACE(row.at("why").get<std::string>() + ": " + ::testing::PrintToString(text));
            auto discovered = parse("folder", text);
            ASSERT_TRUE(discovered);
            EXPECT_EQ(discovered->name, expected("name", "folder"));
            EXPECT_EQ(discovered->description, expected("description", ""));
            auto const stored = parse_skill_md(text, "folder");
            EXPECT_EQ(stored.name, expected("name", "folder"));
            EXPECT_EQ(stored.description, expected("description", ""));
            EXPECT_EQ(stored.body, "Body");
        }
    }
}

// A SKILL.md costs its length, whatever it holds: a run of byte order marks, CR LF endings, a
// long value over many lines, aliases of a long value, merges or a flow mapping.
TEST_F(SkillDirs, FrontMatterCostsTheFilesLength)
{
    auto const marks = [](std::size_t bytes) {
        std::string text;
        while (text.size() < bytes)
            text += "\xEF\xBB\xBF";
        return text + "---\nname: Alpha\n---\nBody\n";
    };
    auto const crlf = [](std::size_t bytes) {
        std::string text = "---\r\nname: Alpha\r\n---\r\n";
        while (text.size() < bytes)
            text += "A line of the body.\r\n";
        return text;
    };
    auto const block = [](std::size_t bytes) {
        std::string text = "---\nname: Alpha\ndescription: >\n";
        while (text.size() < bytes)
            text += "  a folded line: of the description\n\n";
        return text + "---\nBody\n";
    };
    auto const plain = [](std::size_t bytes) {
        std::string text = "---\nname: Alpha\ndescription: Use when\n";
        while (text.size() < bytes)
            text += "  a line: of the description # and a comment\n\n";
        return text + "---\nBody\n";
    };
    auto const quoted = [](std::size_t bytes) {
        std::string text = "---\nname: Alpha\ndescription: \"Use when\n";
        while (text.size() < bytes)
            text += "  a line \\u00e9 of the description \\\n\n";
        return text + "  \"\n---\nBody\n";
    };
    // Half the file one anchored text, half aliases of it; then merges, and a flow mapping.
    auto const aliases = [](std::size_t bytes) {
        std::string text = "---\nname: Alpha\ndescription: &d " + std::string(bytes / 2, 'd') + "\n";
        while (text.size() < bytes)
            text += "description: *d\n";
        return text + "---\nBody\n";
    };
    auto const merges = [](std::size_t bytes) {
        std::string text = "---\nname: Alpha\nbase: &b\n  k: v\n";
        while (text.size() < bytes)
            text += "<<: *b\n";
        return text + "---\nBody\n";
    };
    auto const flow = [](std::size_t bytes) {
        std::string text = "---\n{name: Alpha";
        while (text.size() < bytes)
            text += ",\n  tags: [a, \"b, c\", {d: e}], note: a plain\n    value";
        return text + "}\n---\nBody\n";
    };
    for (auto const& [label, make] : {std::pair{"marks", +marks}, std::pair{"CR LF", +crlf}, std::pair{"a block scalar", +block},
                                      std::pair{"a plain scalar", +plain}, std::pair{"a quoted scalar", +quoted},
                                      std::pair{"aliases", +aliases}, std::pair{"merges", +merges},
                                      std::pair{"a flow mapping", +flow}}) {
        SCOPED_TRACE(label);
        auto const folder_of = [&](std::size_t bytes) {
            auto folder = directory / std::to_string(bytes);
            write(folder / "SKILL.md", make(bytes));
            return folder;
        };
        auto const parsed = parse_skill_front_matter(folder_of(100'000));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->name, "Alpha");
        EXPECT_LT(test::cost_ratio(100'000, folder_of,
                                   [](std::filesystem::path const& folder) { (void)parse_skill_front_matter(folder); }),
                  test::linear_ratio_bound);
    }
    // The sizes that took seconds: 2 MiB of marks, and a 10 MB file of CR LF lines.
    write(directory / "marks" / "SKILL.md", marks(2 << 20));
    write(directory / "crlf" / "SKILL.md", crlf(10'000'000));
    for (char const* folder : {"marks", "crlf"})
        EXPECT_LT(test::seconds_of([&] { EXPECT_TRUE(parse_skill_front_matter(directory / folder)); }),
                  test::time_net_seconds(3.0))
            << folder;
}

// Names that the writer must escape come back unchanged through discovery and the store alike.
TEST_F(SkillDirs, QuotedValuesReadBackEqual)
{
    std::vector<std::string> const names = {
        "ends with a quote\"", "back\\slash\\", "tab\there", "line\nbreak\r", std::string("nul\0x", 5),
        "zero\u200Bwidth", "e\u0301 combining", "'apostrophes'", "\"\"", "plain 中文 text", "\\u{41}",
    };
    for (auto const& name : names) {
        auto const quoted = quote_front_matter_value(name);
        auto const text = "---\nname: " + quoted + "\ndescription: " + quoted + "\n---\nBody\n";
        auto parsed = parse("folder", text);
        ASSERT_TRUE(parsed) << quoted;
        EXPECT_EQ(parsed->name, name) << quoted;
        EXPECT_EQ(parsed->description, name) << quoted;
        auto stored = parse_skill_md(text, "folder");
        EXPECT_EQ(stored.name, name) << quoted;
        EXPECT_EQ(stored.description, name) << quoted;
    }
    EXPECT_EQ(quote_front_matter_value("a\u200Bb\u0007c'"), "\"a\\u{200b}b\\u{7}c'\"");
    EXPECT_EQ(quote_front_matter_value("a \"b\" \\"), "\"a \\\"b\\\" \\\\\"");
}

TEST_F(SkillDirs, DiscoveryLeavesOutStagingFoldersAndLetsLaterRootsWin)
{
    write(directory / "one" / "shared" / "SKILL.md", "---\nname: Same\ndescription: first\n---\nBody");
    write(directory / "one" / ".installing-x-123" / "SKILL.md", "---\nname: Staged\n---\nBody");
    write(directory / "one" / "notes.txt", "not a skill");
    write(directory / "two" / "copy" / "SKILL.md", "---\nname: Same\ndescription: second\n---\nBody");
    write(directory / "two" / "Zed" / "SKILL.md", "Body only");
    // A folder of skills stays one when a SKILL.md is left in it (a skill unpacked flat).
    write(directory / "two" / "SKILL.md", "---\nname: Stray\n---\nBody");
    auto const found = list_installed_skill_summaries({directory / "one", directory / "missing", directory / "two"});
    EXPECT_EQ(found, (std::vector<SkillInfo>{{"Same", "second"}, {"Zed", ""}}));

    // A root that is a skill's file (a plugin's skill folder is given so) is that one skill, and
    // takes the name from the roots before it.
    write(directory / "three" / "SKILL.md", "---\nname: Same\ndescription: third\n---\nBody");
    write(directory / "three" / "scripts" / "SKILL.md", "---\nname: Inner\n---\nBody");
    auto const with_one =
        list_installed_skill_summaries({directory / "one", directory / "two", directory / "three" / "SKILL.md"});
    EXPECT_EQ(with_one, (std::vector<SkillInfo>{{"Same", "third"}, {"Zed", ""}}));
}

// Of copies recorded within one millisecond, the one an import numbered later is later.
TEST(SkillCopyOrder, EqualTimesGoByTheNumberAnImportGives)
{
    std::pair<char const*, char const*> const earlier_later[] = {
        {"report", "report-1"}, {"report-1", "report-2"}, {"report-9", "report-10"},
        {"report-99", "report-100"}, {"a", "b"}, {"report-x", "report-y"},
    };
    for (auto const& [earlier, later] : earlier_later) {
        SkillCopyWritten const a{5, earlier};
        SkillCopyWritten const b{5, later};
        EXPECT_TRUE(written_before(a, b)) << earlier << " before " << later;
        EXPECT_FALSE(written_before(b, a)) << earlier << " before " << later;
        // The recorded time comes first.
        EXPECT_TRUE(written_before(SkillCopyWritten{4, later}, a)) << later;
    }
}

// A SKILL.md that is no regular file (a FIFO without a writer, a link to an endless device, a
// folder, a link to nothing) or that is larger than any skill may be is passed over at once:
// discovery, the import and the binding's snapshot all read through this one reader.
TEST_F(SkillDirs, DiscoveryPassesOverASkillFileThatIsNoBoundedRegularFile)
{
    write(directory / "good" / "SKILL.md", "---\nname: Good\n---\nBody\n");
    fs::create_directories(directory / "fifo");
    tarvex::testing::HeldReaderFifo fifo(directory / "fifo" / "SKILL.md");
    fs::create_directories(directory / "zero");
    fs::create_symlink("/dev/zero", directory / "zero" / "SKILL.md");
    fs::create_directories(directory / "folder" / "SKILL.md");
    fs::create_directories(directory / "dangling");
    fs::create_symlink(directory / "nowhere", directory / "dangling" / "SKILL.md");
    write(directory / "sparse" / "SKILL.md", "---\nname: Huge\n---\nBody\n");
    fs::resize_file(directory / "sparse" / "SKILL.md", std::uintmax_t{2} << 30);

    auto const skills = fifo.bounded([this] { return discover_installed_skills({directory}); }, "discovery");
    ASSERT_EQ(skills.size(), 1u);
    EXPECT_EQ(skills.front().name, "Good");
}

TEST_F(SkillDirs, RequireNamesTheFolderWithTheFullWidthColon)
{
    write(directory / "blank" / "SKILL.md", "---\nname: A\n---\n   \n");
    auto refused = require_skill_front_matter(directory / "blank");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "技能目录必须包含非空 SKILL.md：" + (directory / "blank").string());
    EXPECT_FALSE(require_skill_front_matter(directory / "absent"));
}

TEST_F(SkillDirs, SearchRootsDropMissingBasesAndProfilesAppendTheirFolder)
{
    auto const res = directory / "res";
    fs::create_directories(res / "resources" / "office-skills");
    auto const home = directory / "home";
    auto const data = directory / "data";
    EXPECT_EQ(skills_root_dirs(std::nullopt, std::nullopt, std::nullopt), std::vector<fs::path>{});
    EXPECT_EQ(skills_root_dirs(res, std::nullopt, std::nullopt),
              std::vector<fs::path>{res / "resources" / "office-skills"});
    EXPECT_EQ(skills_root_dirs(std::nullopt, home, data),
              (std::vector<fs::path>{home / ".tarvex" / "skills", data / "skills"}));

    EXPECT_EQ(short_sha256_hex("__local__"), "0cb73d4875ea31713fc45f40");
    EXPECT_EQ(short_sha256_hex("default"), "37a8eec1ce19687d132fe290");
    SkillStoreConfig config{{data / "skills"}, data, nullptr};
    auto paths = profile_skill_store_paths(config, "__local__", "default");
    auto const profile = data / "memory-profiles" / "0cb73d4875ea31713fc45f40" / "37a8eec1ce19687d132fe290";
    EXPECT_EQ(paths.roots, (std::vector<fs::path>{data / "skills", profile / "skills"}));
    EXPECT_EQ(paths.review_dir, profile / "skill-review");
}

TEST_F(SkillDirs, OfficeSkillsPresentNeedsAllFourSkillFiles)
{
    auto const office = directory / "office";
    EXPECT_FALSE(office_skills_present_in(std::nullopt));
    for (auto name : office_skill_names)
        write(office / name / "SKILL.md", "Body");
    EXPECT_TRUE(office_skills_present_in(office));
    fs::remove(office / "pptx" / "SKILL.md");
    fs::create_directories(office / "pptx" / "SKILL.md"); // a folder of that name is no file
    EXPECT_FALSE(office_skills_present_in(office));
}

} // namespace
} // namespace tarvex::skills
