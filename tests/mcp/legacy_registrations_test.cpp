// The rows of the retired MCP registration ledger keep their launch's fingerprint when migration
// "054" drops the ledger: the MCP area's migration hook, run by the storage on its way up.

#include <algorithm>

#include <gtest/gtest.h>

#include "mcp/lifecycle/legacy_registrations.hpp"
#include "storage/migration_runner.hpp"
#include "storage/storage_fixture.hpp"

namespace tarvex::testing {
namespace {

using json = nlohmann::json;
using storage::Connection;
using storage::Migration;

// Reads the first column of each row as text. A failed query is recorded as a test failure and
// gives an empty list, so the caller's comparison still runs. std::get throws on a value that is
// not text, so queries should select text columns or concatenations.
std::vector<std::string> column(Connection& connection, std::string const& sql)
{
    std::vector<std::string> out;
    auto rows = connection.query(sql);
    EXPECT_TRUE(rows) << (rows ? "" : format_app_error(rows.error()));
    for (auto const& row : rows.value_or(std::vector<storage::Row>{}))
        out.push_back(std::get<std::string>(row.at(0)));
    return out;
}

class LegacyRegistrationsTest : public StorageTest {
protected:
    // Opens the database file directly, without the storage engine, so no migration runs. The file
    // is created if it is not there yet.
    Connection raw()
    {
        auto opened = Connection::open(database(), storage::OpenMode::ReadWriteCreate);
        EXPECT_TRUE(opened);
        return std::move(*opened);
    }
    // The migrations strictly before the given version.
    static std::span<Migration const> before(std::string_view version)
    {
        // The result is a view, not a copy. A version that is not in the list makes the search
        // reach the end, and then every migration is returned.
        auto all = storage::migrations();
        auto end = std::find_if(all.begin(), all.end(), [&](Migration const& m) { return m.version == version; });
        return all.first(static_cast<std::size_t>(end - all.begin()));
    }
};

TEST_F(LegacyRegistrationsTest, LegacyRegistrationsAreRetiredWithTheirFingerprint)
{
    {
        // The inner block ends this connection before the engine opens the same database. SQLite
        // keeps the foreign key setting per connection, so switching it off below does not carry
        // over to the engine.
        auto connection = raw();
        // Stops just short of "054", so the rows can be written in the old layout and the engine's
        // opening has that migration left to run.
        ASSERT_TRUE(storage::run_migrations(connection, before("054")));
        // The fixture has no registration candidates: what matters is that registration_id is set.
        ASSERT_TRUE(connection.execute_script("PRAGMA foreign_keys = OFF"));
        // The number in ?1 lets one bound value fill both the plugin id and the registration id:
        // p1 gives reg-p1. The two rows are otherwise equal.
        for (auto id : {"p1", "p2"}) {
            auto inserted = connection.execute(
                "INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, transport, command, "
                "args_json, env_credential_refs, approval_policy, risk_level, auto_connect, registration_id) "
                "VALUES (?1, 'files', 'Files', 'stdio', NULL, 'not json', '{\"ORG_ID\":\"x\",\"API_HOST\":\"y\"}', "
                "'ask', 'low', 1, 'reg-' || ?1)",
                std::vector<json>{json(id)});
            ASSERT_TRUE(inserted) << format_app_error(inserted.error());
        }
    }
    // Opening runs the remaining migrations, and the hooks passed here let the MCP area take part
    // in them.
    auto engine = storage::StorageEngine::open_in_directory(runtime, directory.path(), mcp::mcp_migration_hooks());
    ASSERT_TRUE(engine) << format_app_error(engine.error());
    auto probe = raw();
    // Repeats the inserted values; command stays unset to match the NULL in the row. The plugin id
    // is not an input, so both rows must get the same fingerprint.
    mcp::LegacyLaunchInputs inputs{.server_name = "files", .transport = "stdio", .args_json = "not json",
                                   .env_credential_refs = R"({"ORG_ID":"x","API_HOST":"y"})",
                                   .non_secret_inputs_json = "{}", .auto_connect = 1};
    auto fingerprint = mcp::legacy_launch_fingerprint(inputs);
    // In SQL, concatenating with NULL gives NULL, so a row left without a source kind or
    // fingerprint cannot pass as text.
    EXPECT_EQ(column(probe, "SELECT source_kind || ':' || launch_fingerprint FROM mcp_plugin_configs ORDER BY 1"),
              std::vector<std::string>(2, "legacy_registration:" + fingerprint));
    // Exactly one event per retired row is expected in the table.
    EXPECT_EQ(column(probe, "SELECT action || '/' || status || '/' || message FROM mcp_plugin_events"),
              std::vector<std::string>(2, "legacy_registration_retired/ok/legacy_registration_retired"));
}

TEST(LegacyFingerprintTest, HashesACanonicalText)
{
    // Arguments that do not parse become an empty list. Of the credential references just the
    // sorted names are kept, so the values 1 and 2 do not appear in the text below.
    mcp::LegacyLaunchInputs inputs{.server_name = "files", .transport = "stdio", .args_json = "not json",
                                   .env_credential_refs = R"({"ORG_ID":1,"API_HOST":2})",
                                   .non_secret_inputs_json = "{}", .auto_connect = 1};
    EXPECT_EQ(mcp::legacy_launch_fingerprint_text(inputs),
              R"({"args":[],"autoConnect":true,"command":null,"credentialNames":["API_HOST","ORG_ID"],)"
              R"("nonSecretInputs":{},"serverName":"files","transport":"stdio","version":1})");

    auto variant = inputs;
    // Differs from the reordered form in spacing and in the order of the nested keys z and b,
    // neither of which may change the fingerprint.
    variant.args_json = R"([ "a", {"z":1, "b":"/é"} ])";
    auto reordered = variant;
    reordered.args_json = R"(["a",{"b":"/é","z":1}])";
    auto other_refs = inputs;
    // An array holds no credential names, so it hashes like an empty object.
    other_refs.env_credential_refs = "[1]";
    auto no_refs = inputs;
    no_refs.env_credential_refs = "{}";
    auto two = inputs;
    // A stored 2 is read as true, the same as 1.
    two.auto_connect = 2;
    EXPECT_EQ(mcp::legacy_launch_fingerprint(variant), mcp::legacy_launch_fingerprint(reordered));
    EXPECT_EQ(mcp::legacy_launch_fingerprint(other_refs), mcp::legacy_launch_fingerprint(no_refs));
    EXPECT_EQ(mcp::legacy_launch_fingerprint(two), mcp::legacy_launch_fingerprint(inputs));
    EXPECT_EQ(mcp::legacy_launch_fingerprint(inputs).size(), 64u);
    // The slash and the accented letter stay unescaped in the canonical text. Writing either as an
    // escape would change the hashed bytes and with them the fingerprint.
    EXPECT_NE(mcp::legacy_launch_fingerprint_text(variant).find(R"("/é")"), std::string::npos);
}

} // namespace
} // namespace tarvex::testing
