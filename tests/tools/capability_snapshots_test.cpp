// Capability snapshots against a real database: the checked save, the load that skips damaged
// rows with a warning, and the start-up restore that brings stored capabilities back as
// unavailable.

#include <string>

#include <gtest/gtest.h>

#include "storage/storage_fixture.hpp"
#include "support/capture_log.hpp"
#include "tools/capability_catalog.hpp"
#include "tools/capability_projection.hpp"
#include "tools/capability_snapshots.hpp"

namespace tarvex::tools {
namespace {

using testing::run;

// Exercises the life of a capability snapshot: a descriptor and its projected node are checked and
// saved as one row, loaded back, and merged into a catalogue by the start-up restore. Each
// database call goes through run() on the fixture's runtime. Damaged rows are made with raw SQL,
// because the checked save would refuse them. Later tests hold the catalogue's writes and release
// them together, where order and atomicity matter. The last test submits a write command directly
// to see the table's own constraint at work.
ToolCapabilityDescriptorV1 descriptor(std::string id, std::string version = "v1",
                                      std::string property = "path")
{
    ToolCapabilityDescriptorV1 d;
    d.capability_id = id;
    d.runtime_tool_id = id;
    d.capability_version = std::move(version);
    d.llm_alias = id + "_alias";
    d.title = "Title of " + id;
    d.description = "说明";
    d.source = {ToolSourceCategory::Mcp, "mcp:" + id, std::nullopt};
    d.runtime = {"tool_registry", std::nullopt};
    // The property name is a parameter so that a test can give one id and version a second schema,
    // and with it another hash.
    d.input_schema = {{"type", "object"}, {"properties", {{property, {{"type", "string"}}}}}};
    d.schema_hash = capability_schema_hash(d.input_schema, d.output_schema);
    d.safety.requires_approval = true;
    return d;
}

// Adds to the storage fixture an engine that is opened before each test, checked saves and loads,
// and raw access to the table for inspecting or damaging rows.
class CapabilitySnapshots : public testing::StorageTest {
protected:
    void SetUp() override { engine = open_engine(); }

    Result<void> save(ToolCapabilityDescriptorV1 const& d, ExecutableToolNodeV1 const& n)
    {
        return run(runtime, save_tool_capability_snapshot(*engine, d, n));
    }
    // Pairs the descriptor with its own projection, the only node the save accepts for it.
    Result<void> save(ToolCapabilityDescriptorV1 const& d) { return save(d, project_capability_node(d)); }

    std::vector<LoadedCapabilitySnapshot> load()
    {
        auto loaded = run(runtime, load_tool_capability_snapshots(*engine));
        EXPECT_TRUE(loaded) << (loaded ? "" : format_app_error(loaded.error()));
        // A failed load is recorded as a test failure and then looks like an empty list, so
        // callers should assert the size before they index.
        return loaded.value_or(std::vector<LoadedCapabilitySnapshot>{});
    }

    // The condition becomes part of the SQL text, and "1" selects every row. The fixed sort order
    // is what lets the tests index rows: v1 comes before v2 for the same id.
    std::vector<storage::Row> rows(std::string where = "1")
    {
        auto read = run(runtime, engine->read<std::vector<storage::Row>>([where](storage::Connection& c) {
            return c.query("SELECT * FROM tool_capability_snapshots WHERE " + where +
                           " ORDER BY capability_id, capability_version");
        }));
        EXPECT_TRUE(read);
        return read.value_or(std::vector<storage::Row>{});
    }

    // Bypasses the descriptor and node checks. A failed ASSERT in here leaves only this helper,
    // and the calling test goes on.
    void exec(std::string sql, std::vector<json> params = {})
    {
        auto done = run(runtime, engine->writer().exec_raw_with_params(std::move(sql), std::move(params)));
        ASSERT_TRUE(done) << format_app_error(done.error());
    }

    std::shared_ptr<storage::StorageEngine> engine;
};

TEST_F(CapabilitySnapshots, SaveWritesTheRowFromDescriptorAndNode)
{
    auto d = descriptor("files.read");
    // An availability with a reason shows that the column holds only the status, while the reason
    // survives in the JSON columns.
    d.availability = CapabilityAvailabilityV1::needs_review("changed");
    ASSERT_TRUE(save(d));

    auto written = rows();
    ASSERT_EQ(written.size(), 1u);
    auto const& row = written[0];
    EXPECT_EQ(*row.text("schema_hash"), d.schema_hash);
    EXPECT_EQ(*row.text("llm_alias"), "files.read_alias");
    // The tag is the provider id of the descriptor's source, not its category.
    EXPECT_EQ(*row.optional_text("source_tag"), "mcp:files.read");
    EXPECT_EQ(*row.text("availability"), "needs_review");
    EXPECT_EQ(*row.integer("is_current"), 1);
    EXPECT_EQ(*parse_tool_capability_descriptor(*row.text("descriptor_json")), d);
    EXPECT_EQ(*parse_executable_tool_node(*row.text("node_json")), project_capability_node(d));

    auto no_provider = descriptor("builtin.echo");
    no_provider.source = {ToolSourceCategory::Builtin, std::nullopt, std::nullopt};
    ASSERT_TRUE(save(no_provider));
    // A source without a provider id leaves the tag NULL.
    EXPECT_FALSE(*rows("capability_id = 'builtin.echo'").at(0).optional_text("source_tag"));
}

TEST_F(CapabilitySnapshots, SaveRefusesPairsThatDoNotBelongTogether)
{
    auto d = descriptor("files.read");
    // Has the same id and schema as d and differs only in version, so this case tests the identity
    // check.
    auto other_version = project_capability_node(descriptor("files.read", "v0"));
    // Changes the schema but keeps the old hash. The case projects its node from this same
    // descriptor, so node and descriptor agree and only a recomputed hash can reveal the change.
    auto stale_hash = d;
    stale_hash.input_schema["properties"]["path"]["type"] = "integer";
    // Identity and hash both fit here; only the comparison with a fresh projection can tell that
    // the title was changed.
    auto retitled = project_capability_node(d);
    retitled.title = "Another title";

    struct Case {
        char const* name;
        ToolCapabilityDescriptorV1 descriptor;
        ExecutableToolNodeV1 node;
        char const* error;
    };
    Case const cases[] = {
        {"node of another version", d, other_version, "capability descriptor/node identity mismatch"},
        {"schema changed without a new hash", stale_hash, project_capability_node(stale_hash),
         "capability schema hash mismatch"},
        {"node differs from the projection", d, retitled,
         "capability node is not the generated descriptor projection"},
    };
    for (auto const& c : cases) {
        auto saved = save(c.descriptor, c.node);
        ASSERT_FALSE(saved) << c.name;
        EXPECT_EQ(saved.error().kind(), AppErrorKind::Validation) << c.name;
        EXPECT_EQ(saved.error().message(), c.error) << c.name;
    }
    // The checks come before the write, so a refused pair leaves no row behind.
    EXPECT_TRUE(rows().empty());
}

TEST_F(CapabilitySnapshots, SavesOfOneKeyUpdateItsRowAndNewVersionsBecomeCurrent)
{
    auto d = descriptor("files.read");
    ASSERT_TRUE(save(d));
    // Moves both times far into the past, so that the next save's effect on them shows without
    // waiting for the clock.
    exec("UPDATE tool_capability_snapshots SET first_seen_at = '2000-01-01 00:00:00', "
         "last_seen_at = '2000-01-01 00:00:00'");
    // Availability belongs to neither the identity nor the schema hash, so this save lands on the
    // existing row. It moves last_seen_at and keeps first_seen_at.
    d.availability = CapabilityAvailabilityV1::unavailable("provider_disconnected");
    ASSERT_TRUE(save(d));

    auto same_key = rows();
    ASSERT_EQ(same_key.size(), 1u);
    EXPECT_EQ(*same_key[0].text("first_seen_at"), "2000-01-01 00:00:00");
    EXPECT_NE(*same_key[0].text("last_seen_at"), "2000-01-01 00:00:00");
    EXPECT_EQ(*same_key[0].text("availability"), "unavailable");

    // A new version gets a row of its own and takes over the current mark. The v1 row stays in the
    // table, but the load returns only current rows.
    ASSERT_TRUE(save(descriptor("files.read", "v2")));
    auto versions = rows();
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(*versions[0].integer("is_current"), 0); // v1
    EXPECT_EQ(*versions[1].integer("is_current"), 1); // v2
    auto loaded = load();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].descriptor.capability_version, "v2");
}

TEST_F(CapabilitySnapshots, SaveAfterTheWriteActorStoppedFails)
{
    // The pair saved next is a valid one, so the error can only come from the closed writer.
    engine->close();
    auto saved = save(descriptor("files.read"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), AppErrorKind::WriteActorClosed);
}

TEST_F(CapabilitySnapshots, LoadSkipsDamagedRowsWithAWarningNamingTheirKey)
{
    // The ids are in alphabetical order, which is also the order of the loaded snapshots and the
    // warnings. A good row at each end shows that the load goes on after a damaged one.
    for (auto const* id : {"a.good", "b.not_a_descriptor", "c.hash_column", "d.schema_edited", "e.node_title", "f.good"})
        ASSERT_TRUE(save(descriptor(id)));
    // Still valid JSON, but it lacks required members, so the descriptor reader refuses it.
    exec("UPDATE tool_capability_snapshots SET descriptor_json = '{\"capabilityId\":\"b.not_a_descriptor\"}' "
         "WHERE capability_id = 'b.not_a_descriptor'");
    // Both JSON columns stay intact; only the separate hash column no longer agrees with the
    // descriptor.
    exec("UPDATE tool_capability_snapshots SET schema_hash = 'other' WHERE capability_id = 'c.hash_column'");
    // The stored input schema changed but kept its old hash.
    exec("UPDATE tool_capability_snapshots SET descriptor_json = "
         "json_set(descriptor_json, '$.inputSchema.properties.path.type', 'integer'), node_json = "
         "json_set(node_json, '$.inputSchema.properties.path.type', 'integer') WHERE capability_id = 'd.schema_edited'");
    // The descriptor and its hash remain correct, and the node alone departs from its projection.
    exec("UPDATE tool_capability_snapshots SET node_json = json_set(node_json, '$.title', 'Edited') "
         "WHERE capability_id = 'e.node_title'");

    // Has to exist before the load, as the warnings are logged while it runs.
    testing::CaptureLog log;
    auto loaded = load();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].descriptor, descriptor("a.good"));
    EXPECT_EQ(loaded[1].node, project_capability_node(descriptor("f.good")));

    // Text that cannot be read gets one message; a mismatch in hash, identity or projection gets
    // another. Each warning has to carry the row's capability id, or a maintainer could not find
    // the row.
    std::vector<std::pair<std::string, std::string>> warnings;
    for (auto const& event : log.with_target("tarvex::storage"))
        if (event.level == log::Level::Warn)
            warnings.emplace_back(event.message, event.fields.at("capability_id"));
    EXPECT_EQ(warnings, (std::vector<std::pair<std::string, std::string>>{
                            {"跳过损坏的工具能力快照", "b.not_a_descriptor"},
                            {"跳过身份或 schema 不匹配的工具能力快照", "c.hash_column"},
                            {"跳过身份或 schema 不匹配的工具能力快照", "d.schema_edited"},
                            {"跳过身份或 schema 不匹配的工具能力快照", "e.node_title"},
                        }));
    EXPECT_EQ(rows().size(), 6u); // skipped rows stay untouched
}

TEST_F(CapabilitySnapshots, LoadFailsWhenAColumnIsNotText)
{
    ASSERT_TRUE(save(descriptor("a")));
    // A blob keeps its type in a TEXT column, where a number would be stored as text.
    exec("UPDATE tool_capability_snapshots SET capability_version = x'7631'");
    // A column of the wrong type fails the whole load, unlike damaged content, which costs only
    // its own row.
    auto loaded = run(runtime, load_tool_capability_snapshots(*engine));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), AppErrorKind::Storage);
}

TEST_F(CapabilitySnapshots, RestoreOfAnEmptyTableAttachesStorageAndWritesNothing)
{
    CapabilityCatalog catalog;
    auto restored = run(runtime, restore_capability_snapshots(catalog, engine));
    ASSERT_TRUE(restored);
    EXPECT_EQ(*restored, 0u);
    // Storage is attached even when there is nothing to restore; without it the catalogue would
    // not write later snapshots.
    EXPECT_EQ(catalog.storage(), engine);
    EXPECT_TRUE(rows().empty());
}

TEST_F(CapabilitySnapshots, RestoreBringsBackMissingCapabilitiesAsUnavailable)
{
    ASSERT_TRUE(save(descriptor("gone")));
    ASSERT_TRUE(save(descriptor("present")));

    // "present" registered again in this run, with another schema; "early" only now.
    CapabilityCatalog catalog;
    // Uses the property "file" where the saved row has "path", so the hashes differ although id
    // and version are the same.
    auto present = descriptor("present", "v1", "file");
    catalog.register_tool_capability(present);
    catalog.register_tool_capability(descriptor("early"));
    // Without storage the call still succeeds, so registration can go ahead before the database is
    // ready.
    ASSERT_TRUE(run(runtime, catalog.persist_tool_capability_snapshot(descriptor("early"),
                                                                      project_capability_node(descriptor("early")))));
    EXPECT_TRUE(rows("capability_id = 'early'").empty()); // no storage attached yet

    auto restored = run(runtime, restore_capability_snapshots(catalog, engine));
    ASSERT_TRUE(restored) << format_app_error(restored.error());
    // Counts only "gone": "present" and "early" are already in the catalogue and are not brought
    // back from storage.
    EXPECT_EQ(*restored, 1u);

    auto gone = catalog.get_tool_capability("gone");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->availability, CapabilityAvailabilityV1::unavailable("runtime_not_registered_after_restart"));
    // What was registered in this run wins over the stored snapshot, which has the older schema.
    EXPECT_EQ(catalog.get_tool_capability("present"), project_capability_node(present));

    auto gone_rows = rows("capability_id = 'gone'");
    ASSERT_EQ(gone_rows.size(), 1u);
    EXPECT_EQ(*gone_rows[0].text("availability"), "unavailable");
    // The new availability must reach the column and both JSON texts. A node that differed from
    // its descriptor would be skipped as damaged at the next load.
    for (auto const* column : {"descriptor_json", "node_json"}) {
        auto availability = json::parse(*gone_rows[0].text(column)).at("availability");
        EXPECT_EQ(availability, json::parse(R"({"status":"unavailable","reason":"runtime_not_registered_after_restart"})"));
    }
    // The capability registered in this run is saved as it stands now: a new current row.
    auto present_rows = rows("capability_id = 'present' AND is_current = 1");
    ASSERT_EQ(present_rows.size(), 1u);
    EXPECT_EQ(*present_rows[0].text("schema_hash"), present.schema_hash);
    // The restore also saves what was registered before storage was attached, so the earlier call
    // that wrote nothing is made good.
    EXPECT_EQ(rows("capability_id = 'early'").size(), 1u);

    // From now on the catalogue persists by itself.
    auto later = descriptor("later");
    // Registering returns the node, which is passed straight on to the save as the matching
    // projection.
    ASSERT_TRUE(run(runtime, catalog.persist_tool_capability_snapshot(later, catalog.register_tool_capability(later))));
    EXPECT_EQ(rows("capability_id = 'later'").size(), 1u);

    // A second start sees all four current rows, "gone" still unavailable.
    auto reloaded = load();
    // The four are "early", "gone", "later" and "present", so index 1 is "gone". The older row of
    // "present" is no longer current and is not loaded.
    ASSERT_EQ(reloaded.size(), 4u);
    EXPECT_EQ(reloaded[1].descriptor.availability.kind, CapabilityAvailabilityKind::Unavailable);
}

TEST_F(CapabilitySnapshots, RestoreStopsAtAFailedLoadLeavingTheCatalogueAlone)
{
    ASSERT_TRUE(save(descriptor("a")));
    exec("UPDATE tool_capability_snapshots SET capability_version = x'7631'");
    CapabilityCatalog catalog;
    auto restored = run(runtime, restore_capability_snapshots(catalog, engine));
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().kind(), AppErrorKind::Storage);
    // Attaching happens only after a successful load. A failed restore leaves neither storage nor
    // a part of the capabilities in the catalogue.
    EXPECT_FALSE(catalog.storage());
    EXPECT_FALSE(catalog.get_tool_capability("a"));
}

// Start-up holds the snapshot writes of its registrations and writes them in one job.
TEST_F(CapabilitySnapshots, HeldSnapshotsAreWrittenTogetherInTheirOrderAtTheRelease)
{
    ASSERT_TRUE(save(descriptor("gone")));
    CapabilityCatalog catalog;
    // Comes before the restore, so that the restore's own update of "gone" is held back as well.
    catalog.hold_snapshot_writes();
    auto restored = run(runtime, restore_capability_snapshots(catalog, engine));
    ASSERT_TRUE(restored) << format_app_error(restored.error());

    auto persist = [&](ToolCapabilityDescriptorV1 const& d) {
        return run(runtime, catalog.persist_tool_capability_snapshot(d, catalog.register_tool_capability(d)));
    };
    ASSERT_TRUE(persist(descriptor("a")));
    ASSERT_TRUE(persist(descriptor("b")));
    // Saves "a" a second time with a new version. The order of the held writes decides which
    // version ends up current.
    ASSERT_TRUE(persist(descriptor("a", "v2", "file")));
    // The checks still answer at once.
    auto wrong = descriptor("c");
    // The hash does not fit the schema, so the call fails now and adds nothing to the held writes;
    // "c" has no row after the release either.
    wrong.schema_hash = "0";
    EXPECT_FALSE(run(runtime, catalog.persist_tool_capability_snapshot(wrong, project_capability_node(descriptor("c")))));

    // Until the release the table keeps its earlier state: no new rows, and "gone" still stored as
    // available.
    EXPECT_TRUE(rows("capability_id <> 'gone'").empty());
    EXPECT_EQ(*rows("capability_id = 'gone'")[0].text("availability"), "available");

    auto released = run(runtime, catalog.release_snapshot_writes());
    ASSERT_TRUE(released) << format_app_error(released.error());
    EXPECT_EQ(*rows("capability_id = 'gone'")[0].text("availability"), "unavailable");
    EXPECT_EQ(rows("capability_id = 'b'").size(), 1u);
    auto a_rows = rows("capability_id = 'a' AND is_current = 1");
    // Written in the order held, v2 comes after v1 and takes the current mark from it.
    ASSERT_EQ(a_rows.size(), 1u);
    EXPECT_EQ(*a_rows[0].text("capability_version"), "v2");
    EXPECT_TRUE(rows("capability_id = 'c'").empty());

    // Afterwards each save writes at once again.
    ASSERT_TRUE(persist(descriptor("later")));
    EXPECT_EQ(rows("capability_id = 'later'").size(), 1u);
}

TEST_F(CapabilitySnapshots, ReleasedSnapshotsAreOneTransaction)
{
    // Makes the database refuse one insert although its descriptor and node pass every check, so
    // the failure arises only while the held writes are carried out.
    exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON tool_capability_snapshots "
         "WHEN NEW.capability_id = 'boom' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    CapabilityCatalog catalog;
    catalog.attach_storage(engine);
    catalog.hold_snapshot_writes();
    for (auto const* id : {"a", "boom", "b"}) {
        auto d = descriptor(id);
        // Succeeds for "boom" too: while writes are held, a good result means checked and held,
        // not written.
        ASSERT_TRUE(run(runtime, catalog.persist_tool_capability_snapshot(d, catalog.register_tool_capability(d))));
    }
    EXPECT_FALSE(run(runtime, catalog.release_snapshot_writes()));
    // "a" comes before the refused row and would have been written on its own; its absence shows
    // that the whole batch was rolled back.
    EXPECT_TRUE(rows().empty());

    // A failed release stops holding; what it held is dropped.
    auto d = descriptor("after");
    ASSERT_TRUE(run(runtime, catalog.persist_tool_capability_snapshot(d, catalog.register_tool_capability(d))));
    // Just the new row: saves write at once again, and the dropped ones do not come back with it.
    EXPECT_EQ(rows().size(), 1u);
    // A release with nothing held succeeds, so calling it again does no harm.
    EXPECT_TRUE(run(runtime, catalog.release_snapshot_writes()));
}

// Gives the write command straight to the writer, past the descriptor and node checks, so that the
// table's constraint is what answers.
class SnapshotWriteTest : public testing::EngineTest {};

TEST_F(SnapshotWriteTest, ConstraintViolationsAreRefusedWithTheDatabaseError)
{
    // The availability is no status the table allows. The empty JSON objects get this far because
    // nothing on this path parses them.
    auto bad_check = run(runtime, engine->writer().submit(SaveToolCapabilitySnapshot{
                                      .capability_id = "c", .capability_version = "1", .schema_hash = "h",
                                      .llm_alias = "c", .availability = "sometimes", .descriptor_json = "{}",
                                      .node_json = "{}"}));
    ASSERT_FALSE(bad_check);
    // An extended SQLite code: the base code 19 for a constraint plus 1 * 256 for the CHECK kind
    // gives 275. It shows that the error keeps the exact cause and not just the general class.
    EXPECT_EQ(app_error_sqlite_code(bad_check.error()), 275); // SQLITE_CONSTRAINT_CHECK
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM tool_capability_snapshots"), 0);
}

} // namespace
} // namespace tarvex::tools
