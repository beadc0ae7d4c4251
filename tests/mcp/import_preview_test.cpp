// The preview service: reading the source, reserved identities, the existing rows it consults,
// the pending table's limit, sweep and expiry, and discard.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "mcp/config_file/mcp_json_writer.hpp"
#include "mcp/import/existing_mcp_config.hpp"
#include "mcp/import/mcp_config_import_service.hpp"
#include "mcp/import/mcp_json_validation.hpp"
#include "storage/storage_fixture.hpp"
#include "support/files.hpp"

namespace tarvex::mcp {
namespace {

using nlohmann::json;
using tarvex::testing::run;
namespace fs = std::filesystem;

// The folder is supplied by the build as a macro and holds the encoded sample files that the
// decoding test reads.
fs::path const fixtures = fs::path(TARVEX_MCP_JSON_FIXTURES);

class ImportPreviewTest : public tarvex::testing::StorageTest {
protected:
    void SetUp() override
    {
        engine = open_engine();
        // The clock callback reads the member on each call, so a test moves time by changing now.
        // No secret store is passed: a preview is prepared without one, even for a server with a
        // literal credential.
        service = std::make_shared<McpConfigImportService>(runtime, engine, nullptr, nullptr, [this] { return now; });
    }

    // Passes through the same entry point for text and files. The origin defaults to Plugin, which
    // accepts literal credentials; a test has to ask for Agent to see them refused.
    McpImportResult<McpConfigImportPreview> prepare(McpConfigImportSource source,
                                                    McpConfigImportOrigin origin = McpConfigImportOrigin::Plugin)
    {
        return run(runtime, prepare_mcp_config_import(*service, {std::move(source), origin}));
    }
    McpImportResult<McpConfigImportPreview> prepare_text(std::string text)
    {
        return prepare({McpConfigImportSource::Kind::Json, std::move(text), std::nullopt, {}});
    }
    // The content is left empty and no base folder is given, because the service reads the file
    // itself and takes the folder from its path.
    McpImportResult<McpConfigImportPreview> prepare_file(fs::path const& path)
    {
        return prepare({McpConfigImportSource::Kind::File, {}, std::nullopt, path.string()});
    }
    // Flattens a result to one word, "ok" or the error kind, so that accepted and refused cases
    // can be compared in the same way.
    static std::string kind(auto const& result) { return result ? std::string("ok") : result.error().kind; }

    // Adds a row directly, without an import, so that a test can choose its source_kind freely.
    // The id also serves as server name and display name.
    void insert_row(std::string const& plugin_id, std::string const& source_kind)
    {
        auto written = run(runtime, engine->writer().exec_raw_with_params(
                                        "INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, transport, "
                                        "approval_policy, risk_level, source_kind) VALUES (?, ?, ?, 'stdio', 'all_ask', "
                                        "'high', ?)",
                                        {plugin_id, plugin_id, plugin_id, source_kind}));
        ASSERT_TRUE(written) << format_app_error(written.error());
    }

    std::shared_ptr<storage::StorageEngine> engine;
    std::shared_ptr<McpConfigImportService> service;
    // Stands in for the steady clock of the service. It moves only when a test changes it, so
    // deadlines can be hit to the nanosecond without waiting.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

TEST_F(ImportPreviewTest, PreviewListsEachServerAndStaysPendingUntilDiscarded)
{
    // The expiry shown to the user is in wall-clock time, although the deadline inside runs on the
    // test's fixed steady clock, so the bounds are taken from the real system time.
    auto const before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    // The servers are written out of order to show that the preview sorts them by name: files,
    // old, web. They also cover both spellings of the transport key, and "streamable-http" has to
    // come out as "http".
    auto preview = prepare_text(R"({"mcpServers": {
        "web": {"url": "https://h/mcp", "transport": "streamable-http", "headers": {"Authorization": "${TOKEN}"},
                "autoConnect": false},
        "files": {"command": "uvx", "args": ["--from", "pkg==1"], "disabled": true},
        "old": {"url": "https://h/sse", "type": "sse"}}})");
    ASSERT_TRUE(preview) << preview.error().kind;
    EXPECT_EQ(preview->preview_id.size(), 36u);
    EXPECT_GE(static_cast<std::int64_t>(preview->expires_at_unix_ms), before + 600'000);
    // The lifetime is 600,000 ms, or ten minutes. The extra minute leaves room for a slow run
    // between taking the time and preparing the preview.
    EXPECT_LE(static_cast<std::int64_t>(preview->expires_at_unix_ms), before + 600'000 + 60'000);
    auto const text = to_json(*preview);
    // The text is compared as a whole, so the order of the keys inside each server is checked
    // along with the values. An absent autoConnect counts as true and an absent disabled as false.
    EXPECT_EQ(text["servers"].dump(),
              R"([{"pluginId":"files","serverName":"files","transport":"stdio","missingCredentialNames":[],)"
              R"("replacesExistingPlugin":false,"explicitDependencyOverrides":["--from pkg==1"],"disabled":true,"autoConnect":true},)"
              R"({"pluginId":"old","serverName":"old","transport":"sse","missingCredentialNames":[],)"
              R"("replacesExistingPlugin":false,"explicitDependencyOverrides":[],"disabled":false,"autoConnect":true},)"
              R"({"pluginId":"web","serverName":"web","transport":"http","missingCredentialNames":["TOKEN"],)"
              R"("replacesExistingPlugin":false,"explicitDependencyOverrides":[],"disabled":false,"autoConnect":false}])");
    // Collects the top-level keys in order. There is no "skipped" key here, because no server was
    // left out.
    EXPECT_EQ(std::vector<std::string>({"previewId", "expiresAtUnixMs", "servers"}),
              [&] {
                  std::vector<std::string> keys;
                  for (auto const& [key, value] : text.items())
                      keys.push_back(key);
                  return keys;
              }());
    EXPECT_TRUE(service->pending.contains(preview->preview_id));
    // Discarding answers true once, while the preview is pending. A second call with the same id,
    // or a call with an unknown one, answers false and is not an error.
    EXPECT_TRUE(run(runtime, discard_mcp_config_import(*service, preview->preview_id)));
    EXPECT_FALSE(run(runtime, discard_mcp_config_import(*service, preview->preview_id)));
    EXPECT_FALSE(run(runtime, discard_mcp_config_import(*service, "unknown")));
}

TEST_F(ImportPreviewTest, ReservedIdentitiesByIdAndByExistingRow)
{
    // The match is case-sensitive, and the two prefixes include their hyphen: "bundle-x" is
    // reserved but plain "bundle" is not, and "my-playwright" merely contains the reserved name.
    struct Case {
        std::string_view id;
        bool reserved;
    } const ids[] = {{"playwright", true}, {"bundle-x", true}, {"managed-x", true}, {"Playwright", false},
                     {"bundle", false},    {"managed", false}, {"my-playwright", false}};
    for (auto const& c : ids)
        EXPECT_EQ(is_reserved_managed_identity(c.id), c.reserved) << c.id;

    // None of these ids is reserved by its spelling, so a refusal below can come only from
    // source_kind. "Bundle" with a capital is there to show that this comparison is case-sensitive
    // too.
    insert_row("fromBundle", "bundle");
    insert_row("browser", "managed_browser");
    insert_row("market", "market");
    insert_row("imported", "mcp_json");
    insert_row("capital", "Bundle");
    // The id is pasted into the JSON text as it is, so it must not contain quotes or backslashes.
    auto one = [&](std::string_view id) {
        return prepare_text(R"({"mcpServers": {")" + std::string(id) + R"(": {"command": "node"}}})");
    };
    EXPECT_EQ(kind(one("fromBundle")), "managed_identity_reserved");
    EXPECT_EQ(kind(one("browser")), "managed_identity_reserved");
    EXPECT_EQ(kind(one("managed-x")), "managed_identity_reserved");
    // An ordinary existing row does not block the import; it just sets the flag that warns of a
    // replacement.
    for (std::string_view id : {"market", "imported", "capital"}) {
        auto preview = one(id);
        ASSERT_TRUE(preview) << id;
        EXPECT_TRUE(preview->servers.front().replaces_existing_plugin) << id;
    }
    EXPECT_FALSE(one("Market")->servers.front().replaces_existing_plugin); // exact text equality
    // Four accepted previews are pending by now, of the eight allowed. Clearing them keeps the
    // limit out of the checks that follow.
    service->pending.clear();
    // A reserved server costs itself alone: the others are previewed and it is named beside them.
    auto mixed = prepare_text(R"({"mcpServers": {"a": {"command": "node"}, "playwright": {"command": "node"},
                                                 "browser": {"command": "node"}, "z": {"command": "node"}}})");
    ASSERT_TRUE(mixed) << kind(mixed);
    ASSERT_EQ(mixed->servers.size(), 2u);
    EXPECT_EQ(mixed->servers[0].plugin_id, "a");
    EXPECT_EQ(mixed->servers[1].plugin_id, "z");
    // The skipped servers are sorted by name, so browser precedes playwright although the document
    // has them the other way round. One is refused because of its row and the other because of its
    // id.
    EXPECT_EQ(mixed->skipped, (std::vector<SkippedItem>{{"browser", "managed_identity_reserved"},
                                                        {"playwright", "managed_identity_reserved"}}));
    EXPECT_EQ(to_json(*mixed).at("skipped"),
              nlohmann::ordered_json::parse(R"([{"name":"browser","reason":"managed_identity_reserved"},)"
                                            R"({"name":"playwright","reason":"managed_identity_reserved"}])"));
    // The stored entry has to match what was shown, so the refused servers are missing from it as
    // well.
    EXPECT_EQ(service->pending.at(mixed->preview_id).servers.size(), 2u);
    // With every server refused the document is refused as its first one was, and nothing is stored.
    service->pending.clear();
    // Both servers are refused here, and the error is that of playwright, the first one.
    auto failed = prepare_text(R"({"mcpServers": {"playwright": {"command": "node"}, "z z": {"command": "node"}}})");
    EXPECT_EQ(kind(failed), "managed_identity_reserved");
    EXPECT_EQ(failed.error().stage, "config_validation");
    EXPECT_TRUE(service->pending.empty());
}

// What the program exports, its import previews in another data folder: every server it holds,
// under the names it gives them, except the ones only the program itself may make, each named.
TEST_F(ImportPreviewTest, AnExportOfTheProgramsServersIsPreviewedWhole)
{
    // The set mixes two names that are reserved, one by its exact spelling and one by its prefix,
    // with two ordinary ones. "files.v2_beta-1" has a dot, an underscore and a hyphen, which must
    // all survive the trip.
    auto configs = read_json<std::vector<McpServerConfig>>(json::parse(R"([
        {"name": "playwright", "auto_connect": true, "transport": {"type": "stdio", "command": "npx", "args": ["@playwright/mcp"]}},
        {"name": "files.v2_beta-1", "auto_connect": true, "env": {"ROOT": "/srv"},
         "transport": {"type": "stdio", "command": "npx", "args": ["-y", "pkg"]}},
        {"name": "remote", "auto_connect": false,
         "transport": {"type": "streamable_http", "url": "https://mcp.example.com/mcp", "auth_token": "tok", "headers": {}}},
        {"name": "bundle-office", "auto_connect": true, "transport": {"type": "stdio", "command": "node", "args": []}}
    ])"));
    ASSERT_TRUE(configs) << configs.error();
    // The exporter's own output is fed to the importer, so a change to the format on either side
    // alone makes this test fail.
    auto const text = write_mcp_config_json(*configs);
    ASSERT_TRUE(text);
    auto preview = prepare_text(*text);
    ASSERT_TRUE(preview) << kind(preview) << "\n" << *text;
    std::vector<std::string> ids;
    for (auto const& server : preview->servers)
        ids.push_back(server.plugin_id);
    // Exactly the two ordinary servers remain, under unchanged names.
    EXPECT_EQ(ids, (std::vector<std::string>{"files.v2_beta-1", "remote"}));
    EXPECT_EQ(preview->skipped, (std::vector<SkippedItem>{{"bundle-office", "managed_identity_reserved"},
                                                          {"playwright", "managed_identity_reserved"}}));
}

TEST_F(ImportPreviewTest, EightPendingPreviewsAtMostAndExpiredOnesAreSwept)
{
    std::string const text = R"({"mcpServers": {"s": {"command": "node"}}})";
    std::vector<std::string> ids;
    // Time moves one second per round, so the eight deadlines are a second apart and the previews
    // can expire one by one.
    for (int i = 0; i < 8; ++i) {
        auto preview = prepare_text(text);
        ASSERT_TRUE(preview);
        ids.push_back(preview->preview_id);
        now += std::chrono::seconds(1);
    }
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 8u);
    // The ninth is refused and not swapped for the oldest one, and the table still holds eight.
    EXPECT_EQ(kind(prepare_text(text)), "too_many_pending_previews");
    EXPECT_EQ(service->pending.size(), 8u);
    // Discarding frees a slot at once, without waiting for an expiry. The next prepare fills it
    // again, so the table is full for the deadline checks below.
    EXPECT_TRUE(run(runtime, discard_mcp_config_import(*service, ids[7])));
    EXPECT_TRUE(prepare_text(text));
    // The first preview expires exactly at its deadline, and the next prepare sweeps it.
    now = service->pending.at(ids[0]).expires_at - std::chrono::nanoseconds(1);
    EXPECT_EQ(kind(prepare_text(text)), "too_many_pending_previews");
    // One nanosecond earlier the entry still counted against the limit. At the deadline itself it
    // is expired, so the prepare sweeps it and has room: seven left plus the new one.
    now += std::chrono::nanoseconds(1);
    EXPECT_TRUE(prepare_text(text));
    EXPECT_FALSE(service->pending.contains(ids[0]));
    // An expired entry that no prepare swept is still discarded.
    now += std::chrono::seconds(3);
    // The deadline of ids[1] is one second after that of ids[0], so three seconds later it has
    // passed. Discard looks for the id without checking the time.
    EXPECT_TRUE(run(runtime, discard_mcp_config_import(*service, ids[1])));
}

TEST_F(ImportPreviewTest, SourcesThatAreRefusedBeforeValidation)
{
    auto const dir = directory.path();
    fs::create_directories(dir / "folder");
    // Opening a FIFO for reading normally blocks until a writer turns up, and none does here, so a
    // plain blocking open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    // A symlink may be created before, or without, its target. The first link points at nothing
    // and the next two point at each other, so none of them resolves to a file.
    fs::create_symlink(dir / "missing.json", dir / "dangling.json");
    fs::create_symlink(dir / "loop-b.json", dir / "loop-a.json");
    fs::create_symlink(dir / "loop-a.json", dir / "loop-b.json");
    std::string const small = R"({"mcpServers": {"s": {"command": "node"}}})";
    // Trailing spaces keep the JSON valid, so size alone decides. This file is one byte over the
    // limit and refused; the next is exactly at the limit and accepted.
    tarvex::testing::write_file(dir / "too-large.json", small + std::string(max_mcp_json_bytes + 1 - small.size(), ' '));
    tarvex::testing::write_file(dir / "exact.json", small + std::string(max_mcp_json_bytes - small.size(), ' '));
    // The table covers paths, file types, sizes and base folders. "C:/dir/.mcp.json" counts as
    // relative because a POSIX absolute path starts with a slash. A base of "rel/dir" is refused
    // even though no server needs it, while a missing base is refused only once a relative cwd
    // depends on it.
    struct Case {
        McpConfigImportSource source;
        std::string_view kind;
    } const cases[] = {
        {{McpConfigImportSource::Kind::File, {}, {}, "mcp.json"}, "relative_config_path"},
        {{McpConfigImportSource::Kind::File, {}, {}, "C:/dir/.mcp.json"}, "relative_config_path"},
        {{McpConfigImportSource::Kind::File, {}, {}, (dir / "fifo.json").string()}, "config_file_unreadable"},
        {{McpConfigImportSource::Kind::File, {}, {}, "/dev/zero"}, "config_file_unreadable"},
        {{McpConfigImportSource::Kind::File, {}, {}, (dir / "folder").string()}, "config_file_unreadable"},
        {{McpConfigImportSource::Kind::File, {}, {}, (dir / "dangling.json").string()}, "config_file_unreadable"},
        {{McpConfigImportSource::Kind::File, {}, {}, (dir / "loop-a.json").string()}, "config_file_unreadable"},
        {{McpConfigImportSource::Kind::File, {}, {}, (dir / "absent.json").string()}, "config_file_unreadable"},
        {{McpConfigImportSource::Kind::File, {}, {}, (dir / "too-large.json").string()}, "config_too_large"},
        {{McpConfigImportSource::Kind::File, {}, {}, (dir / "exact.json").string()}, "ok"},
        {{McpConfigImportSource::Kind::Json, small + std::string(max_mcp_json_bytes + 1 - small.size(), ' '), {}, {}},
         "config_too_large"},
        {{McpConfigImportSource::Kind::Json, small, std::string(), {}}, "relative_base_dir"},
        {{McpConfigImportSource::Kind::Json, small, std::string("rel/dir"), {}}, "relative_base_dir"},
        {{McpConfigImportSource::Kind::Json, R"({"mcpServers": {"s": {"command": "node", "cwd": "t"}}})", {}, {}},
         "relative_cwd_without_base"},
        {{McpConfigImportSource::Kind::Json, R"({"mcpServers": {"s": {"command": "node", "env": {"A": "x"}}}})", {}, {}},
         "ok"},
    };
    for (auto const& c : cases) {
        auto prepared = prepare(c.source);
        // The content is cut to 80 characters because the oversized case would otherwise print the
        // whole document on a mismatch.
        EXPECT_EQ(kind(prepared), c.kind) << c.source.path << c.source.mcp_json.substr(0, 80);
        if (!prepared) {
            // All refusals in the table share one code and are not retryable; they differ by kind.
            EXPECT_EQ(prepared.error().code, DesktopErrorCode::Mcp6004);
            EXPECT_FALSE(prepared.error().retryable);
        }
        service->pending.clear();
    }
    // The same document was accepted in the table above with the Plugin origin, so it is the Agent
    // origin that turns the literal value into an error.
    auto agent = prepare({McpConfigImportSource::Kind::Json,
                          R"({"mcpServers": {"s": {"command": "node", "env": {"A": "x"}}}})", {}, {}},
                         McpConfigImportOrigin::Agent);
    EXPECT_EQ(kind(agent), "agent_literal_credential_rejected");
}

TEST_F(ImportPreviewTest, FilesAreDecodedAndGiveTheirFolderAsBase)
{
    auto const dir = directory.path() / "work";
    fs::create_directories(dir);
    // The file is copied under the name .mcp.json into a folder made for this test, so the
    // expected cwd can be worked out: the relative "tools" must become that folder plus "tools".
    fs::copy_file(fixtures / "utf16le_bom.mcp.json", dir / ".mcp.json");
    ASSERT_TRUE(prepare_file(dir / ".mcp.json"));
    // The single pending entry is the one just prepared, so begin() finds it. These references
    // point into the table and must not be used after the clear below.
    auto const& utf16 = service->pending.begin()->second.servers.front();
    auto const& stdio = std::get<ValidatedStdioTransport>(utf16.transport);
    EXPECT_EQ(stdio.args, (std::vector<std::string>{"服务器文件目录", "中文参数说明"}));
    EXPECT_EQ(stdio.cwd, (dir / "tools").string());
    service->pending.clear();

    // This file is recognised by its content, as neither a name nor an argument tells the service
    // its encoding. The last argument shows that the text was converted properly.
    auto gbk = prepare_file(fixtures / "gbk.mcp.json");
    ASSERT_TRUE(gbk) << gbk.error().kind;
    auto const& gbk_args = std::get<ValidatedStdioTransport>(service->pending.begin()->second.servers.front().transport).args;
    EXPECT_EQ(gbk_args.back(), "服务器文件目录");
    // A byte order mark is accepted in front of UTF-16 but not in front of UTF-8, where it makes
    // the document invalid JSON.
    EXPECT_EQ(kind(prepare_file(fixtures / "utf8_bom.mcp.json")), "invalid_json");
}

TEST_F(ImportPreviewTest, ExistingRowsAreReadVerbatim)
{
    insert_row("p", "market");
    // SQLite lets these columns hold blobs, negative counts and malformed JSON, so the loader can
    // meet them. The checks below tell which values are kept, which are replaced and which read as
    // absent.
    auto update = run(runtime, engine->writer().exec_raw_with_params(
                                   "UPDATE mcp_plugin_configs SET tool_count = -3, auto_connect = 5, command = NULL, "
                                   "permissions_json = 'not json', env_credential_refs = '{\"A\":\"x\",\"A\":\"y\"}', "
                                   "source_kind = X'00', launch_fingerprint = X'01', status = 'Enabled' "
                                   "WHERE plugin_id = 'p'",
                                   {}));
    ASSERT_TRUE(update);
    auto loaded = run(runtime, load_existing_mcp_configs(engine, "p"));
    ASSERT_TRUE(loaded && *loaded);
    auto const& row = **loaded;
    // A negative count does not fit the unsigned field and becomes 0, whereas auto_connect is
    // signed and keeps its 5.
    EXPECT_EQ(row.tool_count, 0u);
    EXPECT_EQ(row.auto_connect, 5);
    EXPECT_FALSE(row.command);
    EXPECT_EQ(row.permissions_json, "not json");
    // With a duplicate key the last value wins, so A maps to "y".
    EXPECT_EQ(row.env_credential_ref_map, (std::unordered_map<std::string, std::string>{{"A", "y"}}));
    // A blob in source_kind falls back to this default, while a blob in launch_fingerprint simply
    // reads as no value.
    EXPECT_EQ(row.source_kind, "legacy_registration");
    EXPECT_FALSE(row.launch_fingerprint);
    // The status was set to 'Enabled' with a capital, which does not count as enabled. Having no
    // row at all does not count either.
    EXPECT_FALSE(mcp_config_row_is_enabled(*loaded));
    EXPECT_FALSE(mcp_config_row_is_enabled(std::nullopt));

    // An array, a value that is not a string, plain text and trailing characters each give an
    // empty map, with no partial result and no error. The raw text is still kept, so nothing is
    // lost when the row is written back.
    for (std::string_view refs : {"[]", "{\"A\": 1}", "nope", "{} x"}) {
        ASSERT_TRUE(run(runtime, engine->writer().exec_raw_with_params(
                                     "UPDATE mcp_plugin_configs SET env_credential_refs = ?", {std::string(refs)})));
        auto reread = run(runtime, load_existing_mcp_configs(engine, "p"));
        ASSERT_TRUE(reread && *reread);
        EXPECT_TRUE((*reread)->env_credential_ref_map.empty()) << refs;
        EXPECT_EQ((*reread)->env_credential_refs, refs);
    }
    // A plugin without a row is a success holding an empty optional, and the id must match in
    // case.
    auto other_case = run(runtime, load_existing_mcp_configs(engine, "P"));
    ASSERT_TRUE(other_case);
    EXPECT_FALSE(*other_case);

    // For display_name there is no fallback: a blob there makes the whole load fail, unlike the
    // two columns above.
    ASSERT_TRUE(run(runtime, engine->writer().exec_raw_with_params(
                                 "UPDATE mcp_plugin_configs SET display_name = X'41'", {})));
    auto blob = run(runtime, load_existing_mcp_configs(engine, "p"));
    ASSERT_FALSE(blob);
    EXPECT_EQ(blob.error().kind, "storage_write");
    EXPECT_EQ(blob.error().code, DesktopErrorCode::Storage4103);
}

TEST(McpConfigPrepareImportRequestReading, ObjectAndPositionalForms)
{
    // The unknown members x and y are ignored at both levels, so additional keys do not make a
    // request invalid.
    auto object = read_json<McpConfigPrepareImportRequest>(
        json::parse(R"({"source": {"kind": "file", "path": "/a/.mcp.json", "x": 1}, "origin": "agent", "y": 2})"));
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(object->source.kind, McpConfigImportSource::Kind::File);
    EXPECT_EQ(object->origin, McpConfigImportOrigin::Agent);
    // The array form gives source and origin by position. A null baseDir means the same as leaving
    // it out.
    auto positional = read_json<McpConfigPrepareImportRequest>(
        json::parse(R"([{"kind": "json", "mcpJson": "{}", "baseDir": null}, "plugin"])"));
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_FALSE(positional->source.base_dir);
    // In turn these have an unknown kind, a missing mcpJson, an unknown origin, no origin, and an
    // array that is one element short. Origin thus has no default, in either form.
    for (std::string_view bad : {R"({"source": {"kind": "url"}, "origin": "agent"})",
                                 R"({"source": {"kind": "json"}, "origin": "agent"})",
                                 R"({"source": {"kind": "json", "mcpJson": "{}"}, "origin": "user"})",
                                 R"({"source": {"kind": "json", "mcpJson": "{}"}})",
                                 R"([{"kind": "json", "mcpJson": "{}"}])"})
        EXPECT_FALSE(read_json<McpConfigPrepareImportRequest>(json::parse(bad))) << bad;
}

} // namespace
} // namespace tarvex::mcp
