#include <fstream>

#include "config/settings.hpp"
#include "config/settings_store.hpp"
#include "memory/memory_journey.hpp"
#include "memory/memory_profile.hpp"
#include "memory/memory_settings.hpp"
#include "memory_fixture.hpp"
#include "support/rows.hpp"

namespace tarvex::memory::testing {
namespace {

std::vector<std::string> ids_of(Result<std::vector<MemoryEntry>> const& entries)
{
    std::vector<std::string> ids;
    for (auto const& entry : entries.value_or(std::vector<MemoryEntry>{}))
        ids.push_back(entry.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST_F(MemoryTest, ListFiltersByScopeAndExactValues)
{
    seed({.id = "a", .content = "one"});
    seed({.id = "b", .content = "two", .kind = "user", .status = "deleted"});
    seed({.id = "c", .content = "three", .project = "p"});
    seed({.id = "w", .content = "four", .profile = "work"});
    exec("UPDATE memory_v2_entries SET surface = '' WHERE id = 'c'");
    struct Case {
        std::string name;
        MemoryEntryFilter filter;
        std::vector<std::string> ids;
    };
    std::vector<Case> cases{
        {"nothing set", {}, {"a", "b", "c"}},
        {"blank account", {.account_id = "  "}, {"a", "b", "c"}},
        {"other profile", {.profile_id = "work"}, {"w"}},
        {"empty surface is a condition", {.surface = ""}, {"c"}},
        {"deleted only", {.status = MemoryStatus::Deleted}, {"b"}},
        {"kind", {.kind = MemoryKind::Memory}, {"a", "c"}},
        {"project", {.project_id = "p"}, {"c"}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(ids_of(run(runtime, list_memory_entries(*core, c.filter))), c.ids) << c.name;
    auto missing = run(runtime, get_memory_entry(*core, " a "));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "记忆不存在");
}

TEST_F(MemoryTest, DuplicateProbeClearsOnlySoftDeletedTwins)
{
    seed({.id = "arch", .content = "archived text", .status = "archived"});
    seed({.id = "del", .content = "deleted text", .status = "deleted", .revision = 7});
    std::vector<WriteStatement> statements;
    auto probe = [&](std::string content, std::optional<std::string> exclude) {
        return run(runtime, find_memory_duplicate(*core, statements, "__local__", "default", MemoryKind::Memory,
                                                  memory_content_hash(content), std::move(exclude)));
    };
    EXPECT_EQ(probe(" archived text", std::nullopt).value(), std::optional<std::string>("arch"));
    EXPECT_EQ(probe("archived text", "arch").value(), std::nullopt);
    EXPECT_TRUE(statements.empty());
    EXPECT_EQ(probe("deleted text", std::nullopt).value(), std::nullopt);
    ASSERT_EQ(statements.size(), 2u);
    statements.push_back(WriteStatement{
        "INSERT INTO memory_v2_entries (id, account_id, profile_id, kind, status, content, content_hash) "
        "VALUES ('new', '__local__', 'default', 'memory', 'active', 'deleted text', ?)",
        {memory_content_hash("deleted text")}});
    ASSERT_TRUE(run(runtime, memory_exec_transaction(*core, std::move(statements))));
    EXPECT_EQ(integer("SELECT COUNT(*) FROM memory_v2_entries WHERE id='del'"), 0);
    EXPECT_EQ(integer("SELECT revision FROM memory_v2_tombstones WHERE id='del'"), 8);
}

TEST_F(MemoryTest, TransactionsAreAllOrNothingAndAuditRowsAreCompact)
{
    std::vector<WriteStatement> statements{
        {"INSERT INTO memory_v2_journey (id, profile_id, account_id, event_type, actor) VALUES ('j1', 'p', 'a', 't', 'user')", {}},
        {"INSERT INTO no_such_table VALUES (1)", {}},
        {"INSERT INTO memory_v2_journey (id, profile_id, account_id, event_type, actor) VALUES ('j2', 'p', 'a', 't', 'user')", {}},
    };
    auto failed = run(runtime, memory_exec_transaction(*core, std::move(statements)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AppErrorKind::Storage);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM memory_v2_journey"), 0);
    EXPECT_TRUE(run(runtime, memory_exec_write(*core, "UPDATE memory_v2_entries SET revision = 2 WHERE id = 'none'", {})));

    ASSERT_TRUE(run(runtime, memory_write_audit_log(*core, "memory.v2.test", json{{"pair", {1, 2}}})));
    ASSERT_TRUE(run(runtime, memory_write_audit_log(*core, "memory.v2.test", json{{"pair", {1, 2}}})));
    EXPECT_EQ(text("SELECT detail AS value FROM audit_log LIMIT 1"), R"({"pair":[1,2]})");
    EXPECT_EQ(integer("SELECT COUNT(DISTINCT id) FROM audit_log WHERE length(id) = 36"), 2);
}

TEST_F(MemoryTest, OwnerCheckNormalisesTheCurrentScopeOnly)
{
    MemoryEntry entry{.id = "e", .account_id = "__local__", .profile_id = "default"};
    EXPECT_TRUE(check_memory_owner(entry, std::nullopt, " "));
    EXPECT_FALSE(check_memory_owner(entry, "u-1", std::nullopt));
    entry.account_id.reset();
    auto orphan = check_memory_owner(entry, "__local__", "default");
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().message(), "记忆不属于当前账户或 Profile");
}

TEST_F(MemoryTest, SettingsAndJourneyReads)
{
    auto defaults = run(runtime, load_memory_settings(*engine, " ", std::nullopt));
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->account_id, "__local__");
    EXPECT_EQ(defaults->user_capacity_chars, 1375);
    EXPECT_FALSE(defaults->updated_at);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM memory_v2_settings"), 0);

    MemorySettings saved = *defaults;
    saved.enabled = false;
    saved.memory_capacity_chars = 50;
    exec(upsert_memory_settings(saved).sql, upsert_memory_settings(saved).params);
    saved.memory_capacity_chars = 60;
    exec(upsert_memory_settings(saved).sql, upsert_memory_settings(saved).params);
    auto loaded = run(runtime, load_memory_settings(*engine, std::nullopt, "default"));
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->enabled);
    EXPECT_EQ(loaded->memory_capacity_chars, 60);
    EXPECT_TRUE(loaded->updated_at);
    EXPECT_EQ(memory_settings_json(*loaded).at("enabled"), false);

    exec("INSERT INTO memory_v2_journey (id, profile_id, account_id, entry_id, event_type, actor, metadata, created_at) "
         "VALUES ('old', 'default', '__local__', 'e', 'entry_updated', 'user', 'not json', '2020-01-01 00:00:00'), "
         "('new', 'default', '__local__', NULL, 'batch_committed', 'user', '{\"operations\":1}', '2021-01-01 00:00:00')");
    auto all = run(runtime, list_memory_journey(*engine, {}));
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].id, "new");
    EXPECT_EQ(memory_journey_event_json((*all)[0]).at("entryId"), nullptr);
    EXPECT_EQ((*all)[1].metadata, json::object());
    EXPECT_EQ(run(runtime, list_memory_journey(*engine, {.entry_id = "none"}))->size(), 0u);
}

TEST_F(MemoryTest, SkillStoreSlotAndTextFiles)
{
    EXPECT_EQ(run(runtime, open_profile_skill_store(*core, "__local__", "default")).value(), std::nullopt);
    ASSERT_TRUE(run(runtime, core->set_skill_store(skills::SkillStoreConfig{{"/roots/a"}, directory, nullptr})));
    auto first = run(runtime, open_profile_skill_store(*core, "__local__", "default")).value();
    auto again = run(runtime, open_profile_skill_store(*core, "__local__", "default")).value();
    auto work = run(runtime, open_profile_skill_store(*core, "__local__", "work")).value();
    ASSERT_TRUE(first && work);
    EXPECT_EQ(*first, *again);
    EXPECT_NE(first->skills_dir, work->skills_dir);
    EXPECT_EQ(first->roots.front(), "/roots/a");
    EXPECT_EQ(first->roots.back(), first->skills_dir);
    EXPECT_EQ(first->skills_dir.parent_path().filename().string().size(), 24u);
    EXPECT_EQ(first->review_dir.filename(), "skill-review");

    auto file = directory / "MEMORY.md";
    std::ofstream(file, std::ios::binary) << "\xEF\xBB\xBF记忆";
    EXPECT_EQ(run(runtime, read_text_file_without_bom(*core, file)).value(), "记忆");
    auto missing = run(runtime, read_text_file_without_bom(*core, directory / "none.md"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppErrorKind::Io);
}

TEST(SessionSearchHitTest, DecodesLenientlyOnlyTheScore)
{
    std::vector<std::string> columns{"session_id", "session_title", "message_id", "role", "content",
                                     "created_at", "project_id",    "surface",    "score"};
    auto hit = decode_session_search_hit(tarvex::testing::make_row(
        columns, {std::string("s"), storage::Null{}, std::string("m"), std::string("user"), std::string("hi"),
                  std::string("t"), storage::Null{}, std::string("local"), std::string("bad")}));
    ASSERT_TRUE(hit);
    auto written = session_search_hit_json(*hit);
    EXPECT_EQ(written.dump(), R"({"sessionId":"s","sessionTitle":null,"messageId":"m","role":"user","content":"hi",)"
                              R"("createdAt":"t","projectId":null,"surface":"desktop","source":"local_sqlite_fts5",)"
                              R"("score":null})");
    EXPECT_FALSE(read_json<SessionSearchRequest>(json{{"limit", "5"}}));
    EXPECT_TRUE(read_json<SessionSearchRequest>(json::object()));
}

} // namespace
} // namespace tarvex::memory::testing

namespace tarvex::memory::testing {
namespace {

TEST_F(MemoryTest, AccountAndActiveProfileOfTheCommands)
{
    struct Case {
        std::optional<std::string> user_id;
        std::string account;
    };
    for (auto const& c : std::vector<Case>{{std::nullopt, "__local__"}, {"  ", "__local__"}, {" u-1 ", " u-1 "}}) {
        config::AppSettings settings;
        settings.user_id = c.user_id;
        config::SettingsStore store(runtime, engine->writer(), nullptr, settings);
        EXPECT_EQ(current_memory_account_id(store), c.account);
    }

    exec("INSERT INTO memory_v2_profiles (account_id, profile_id, name, created_at) VALUES "
         "('__local__', 'default', 'Mine', '2020-01-01 00:00:00')");
    EXPECT_EQ(run(runtime, resolve_active_memory_profile(*engine, "__local__")).value(), "default");
    EXPECT_EQ(text("SELECT name || created_at AS value FROM memory_v2_profiles"), "Mine2020-01-01 00:00:00");
    EXPECT_EQ(integer("SELECT COUNT(*) FROM memory_v2_active_profiles"), 1);

    exec("INSERT INTO memory_v2_profiles (account_id, profile_id, name) VALUES ('u-1', 'work', 'Work')");
    exec("INSERT INTO memory_v2_active_profiles (account_id, profile_id) VALUES ('u-1', 'work')");
    EXPECT_EQ(run(runtime, resolve_active_memory_profile(*engine, "u-1")).value(), "work");
    EXPECT_EQ(integer("SELECT COUNT(*) FROM memory_v2_profiles"), 2);
}

} // namespace
} // namespace tarvex::memory::testing
