// User node records: the manifest reader, the field checks, stored timestamps and the node loader.

#include <gtest/gtest.h>

#include "rule/node_validation.hpp"
#include "rule/user_node.hpp"
#include "storage/storage_fixture.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
using rule::UserNodeManifest;
using namespace std::chrono;

json manifest_json()
{
    return json{{"id", "n1"},
                {"name", "n"},
                {"version", "0.1.0"},
                {"kind", "script"},
                {"source", "function compute(ctx){return ctx.input}"},
                {"inputs_schema", json::object()},
                {"outputs_schema", json::object()},
                {"description", "说明"},
                {"generated_by", "m 2026-12-17T00:00:00Z"},
                {"confirmed_by_user", false},
                {"enabled", false},
                {"created_at", "2026-12-17T00:00:00Z"},
                {"updated_at", "2026-12-17T00:00:00+08:00"}};
}

UserNodeManifest valid_manifest()
{
    return *JsonRead<UserNodeManifest>::read(manifest_json());
}

UtcTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s)
{
    return UtcTime(sys_days(year(y) / month(mo) / day(d))) + hours(h) + minutes(mi) + seconds(s);
}

TEST(UserNodeManifestTest, ReaderTakesAllThirteenKeysStrictly)
{
    auto read = JsonRead<UserNodeManifest>::read(manifest_json());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->kind, rule::UserNodeKind::Script);
    EXPECT_EQ(read->updated_at, utc(2026, 12, 16, 16, 0, 0));

    auto with = [](char const* key, json value) {
        auto changed = manifest_json();
        if (value.is_discarded())
            changed.erase(key);
        else
            changed[key] = std::move(value);
        return JsonRead<UserNodeManifest>::read(changed);
    };
    json const removed(json::value_t::discarded);
    struct Case {
        char const* key;
        json value;
        std::string_view error_holds; // empty: accepted
    };
    Case const cases[] = {
        {"created_at", removed, "missing field `created_at`"},
        {"description", nullptr, "description"},
        {"enabled", 1, "enabled"},
        {"kind", "DSL", "unknown variant `DSL`"},
        {"created_at", "2026-12-17 00:00:00", "created_at"},
        {"created_at", "2026-12-17t00:00:00z", ""},
        {"created_at", "2026-12-17 00:00:00.5-02:30", ""},
        {"maturity", "production", ""},
        {"inputs_schema", nullptr, ""}, // any JSON value; the field checks refuse it later
    };
    for (auto const& c : cases) {
        auto read_case = with(c.key, c.value);
        if (c.error_holds.empty()) {
            EXPECT_TRUE(read_case) << c.key << ": " << read_case.error();
            continue;
        }
        ASSERT_FALSE(read_case) << c.key;
        EXPECT_NE(read_case.error().find(c.error_holds), std::string::npos) << read_case.error();
    }
}

TEST(UserNodeManifestTest, FieldChecksRunInOrder)
{
    struct Case {
        std::string_view what;
        void (*change)(UserNodeManifest&);
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        {"valid", [](UserNodeManifest&) {}, std::nullopt},
        {"three-blank id", [](UserNodeManifest& m) { m.id = "   "; }, "id 不能为空"},
        {"tab and newline name", [](UserNodeManifest& m) { m.name = "\t\n"; }, "name 不能为空"},
        {"ideographic-space source", [](UserNodeManifest& m) { m.source = "\u3000"; }, "source 不能为空"},
        {"array inputs", [](UserNodeManifest& m) { m.inputs_schema = json::array(); }, "inputs_schema 必须是 JSON object"},
        {"string inputs", [](UserNodeManifest& m) { m.inputs_schema = "{}"; }, "inputs_schema 必须是 JSON object"},
        {"null outputs", [](UserNodeManifest& m) { m.outputs_schema = nullptr; }, "outputs_schema 必须是 JSON object"},
        {"blank description", [](UserNodeManifest& m) { m.description = " "; }, "description 必须是大白话——给用户确认时展示"},
        {"blank generated_by", [](UserNodeManifest& m) { m.generated_by = ""; }, "generated_by 必须记 LLM 模型名 + 时间戳"},
        {"source of exactly 10 MiB", [](UserNodeManifest& m) { m.source = std::string(10'485'760, 'a'); }, std::nullopt},
        {"one byte more", [](UserNodeManifest& m) { m.source = std::string(10'485'761, 'a'); }, "source 超过 10MB 硬上限"},
        {"four million three-byte characters",
         [](UserNodeManifest& m) {
             m.source.clear();
             for (int i = 0; i < 4'000'000; ++i)
                 m.source += "中";
         },
         "source 超过 10MB 硬上限"},
        {"blank description beside an oversized source",
         [](UserNodeManifest& m) {
             m.description = "";
             m.source = std::string(10'485'761, 'a');
         },
         "description 必须是大白话——给用户确认时展示"},
        {"empty version", [](UserNodeManifest& m) { m.version = ""; }, std::nullopt},
    };
    for (auto const& c : cases) {
        auto manifest = valid_manifest();
        c.change(manifest);
        EXPECT_EQ(rule::validate_user_node_manifest(manifest), c.expected) << c.what;
    }
}

TEST(UserNodeManifestTest, ChecksByKindScanScriptsAndParseRules)
{
    auto manifest = valid_manifest();
    manifest.source = "function compute(){ return eval('1') } // a syntax error is fine: }{";
    auto checked = rule::validate_user_node_by_kind(manifest);
    ASSERT_FALSE(checked);
    EXPECT_EQ(format_app_error(checked.error()), R"(安全沙箱违规: 脚本含禁用标识符: ["eval"])");

    manifest.source = "function compute( {";
    EXPECT_TRUE(rule::validate_user_node_by_kind(manifest)); // scanned, never compiled

    manifest.kind = rule::UserNodeKind::Dsl;
    checked = rule::validate_user_node_by_kind(manifest);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(format_app_error(checked.error()).starts_with("非法输入: DSL 解析失败: ")) << format_app_error(checked.error());

    manifest.source = "[[rules]]\nid='r'\nname='r'\nmatch_conditions={conditions=[]}\naction_payload={}";
    EXPECT_TRUE(rule::validate_user_node_by_kind(manifest));
    manifest.name = " ";
    checked = rule::validate_user_node_by_kind(manifest);
    ASSERT_FALSE(checked);
    EXPECT_EQ(format_app_error(checked.error()), "非法输入: name 不能为空");
}

TEST(UserNodeManifestTest, StoredTimestampsReadAsUtcOrNow)
{
    struct Case {
        std::string_view text;
        std::optional<UtcTime> expected; // none: the current time
    };
    Case const cases[] = {
        {"2026-05-23 03:00:00", utc(2026, 5, 23, 3, 0, 0)},
        {"2026-05-23T03:00:00+08:00", utc(2026, 5, 22, 19, 0, 0)},
        {"2026-05-23t03:00:00.250Z", utc(2026, 5, 23, 3, 0, 0) + milliseconds(250)},
        {"2026-05-23 03:00:00-01:30", utc(2026, 5, 23, 4, 30, 0)},
        {"2026-05-23 03:00:00.5", std::nullopt},
        {"yesterday", std::nullopt},
        {"2026-02-30 03:00:00", std::nullopt},
    };
    for (auto const& c : cases) {
        auto const before = time_point_cast<nanoseconds>(system_clock::now());
        auto const read = rule::parse_node_timestamp(c.text);
        auto const after = time_point_cast<nanoseconds>(system_clock::now());
        if (c.expected)
            EXPECT_EQ(read, *c.expected) << c.text;
        else
            EXPECT_TRUE(read >= before && read <= after) << c.text;
    }
}

class UserNodeLoadTest : public EngineTest {
protected:
    Result<void> insert(std::string id, std::string kind, std::string inputs = "{}", json description = "d",
                        std::int64_t confirmed = 0, std::string created = "2026-05-23 03:00:00")
    {
        return exec("INSERT INTO user_nodes (id, name, version, kind, source, inputs_schema, outputs_schema, "
                    "description, generated_by, confirmed_by_user, enabled, created_at, updated_at) "
                    "VALUES (?, 'n', '1.0', ?, 's', ?, '{\"a\":1}', ?, 'm', ?, 1, ?, 'junk')",
                    {id, kind, inputs, description, confirmed, created});
    }
    rule::LoadedUserNode load(std::string id) { return run(runtime, rule::load_user_node(*engine, std::move(id))); }
};

TEST_F(UserNodeLoadTest, ReadsRowsAndRefusesWhatDoesNotFit)
{
    ASSERT_TRUE(insert("ok", "dsl", "{}", nullptr, 2));
    ASSERT_TRUE(insert("upper", "DSL"));
    ASSERT_TRUE(insert("title", "Script"));
    ASSERT_TRUE(insert("bad schema", "script", "{not json"));

    auto loaded = load("ok");
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_TRUE(*loaded);
    auto const& node = **loaded;
    EXPECT_EQ(node.kind, rule::UserNodeKind::Dsl);
    EXPECT_EQ(node.description, ""); // NULL
    EXPECT_TRUE(node.confirmed_by_user); // 2 reads as true
    EXPECT_TRUE(node.enabled);
    EXPECT_EQ(node.outputs_schema, json({{"a", 1}}));
    EXPECT_EQ(node.created_at, utc(2026, 5, 23, 3, 0, 0));

    for (auto [id, error] : {std::pair{"upper", "未知节点类型: DSL"}, std::pair{"title", "未知节点类型: Script"}}) {
        auto refused = load(id);
        ASSERT_FALSE(refused) << id;
        EXPECT_EQ(refused.error().message(), error);
    }
    auto bad = load("bad schema");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), AppErrorKind::Serialization);
    EXPECT_FALSE(bad.error().message().empty());
    auto missing = load("OK"); // matched exactly
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

} // namespace
} // namespace tarvex::testing
