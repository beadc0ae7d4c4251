/*
 * Lets tests store, change and inspect user nodes through the real engine with blocking calls. A
 * test builds a manifest, passes it to save, sends later commands through write, and reads the
 * resulting rows as numbers or text. Failures come back as display text, so one comparison checks
 * both success and the exact message.
 */
#pragma once
// A database with the user-node tables and helpers that save, run and read nodes.

#include <gtest/gtest.h>

#include "rule/node_saving.hpp"
#include "rule/node_writes.hpp"
#include "storage/storage_fixture.hpp"

namespace tarvex::testing {

class UserNodeTest : public EngineTest {
protected:
    // Fills the fields a test does not care about with fixed values, so that two manifests differ
    // only in what was passed.
    static rule::UserNodeManifest manifest(std::string id, rule::UserNodeKind kind, std::string source)
    {
        rule::UserNodeManifest node;
        node.id = std::move(id);
        node.name = "n";
        node.version = "0.1.0";
        node.kind = kind;
        node.source = std::move(source);
        node.inputs_schema = nlohmann::json::object();
        node.outputs_schema = nlohmann::json::object();
        node.description = "说明";
        node.generated_by = "m 2026-12-17T00:00:00Z";
        return node;
    }
    static rule::UserNodeManifest script(std::string id, std::string source = "function compute(ctx){return ctx.input}")
    {
        return manifest(std::move(id), rule::UserNodeKind::Script, std::move(source));
    }

    Result<void> save(rule::UserNodeManifest node, bool overwrite = false)
    {
        return run(runtime, rule::save_user_node(*engine, std::move(node), overwrite));
    }
    // Takes a command such as ConfirmUserNode and waits until the engine's writer has answered.
    template <class Write>
    Result<void> write(Write job)
    {
        return run(runtime, engine->writer().submit(std::move(job)));
    }
    // The display text of a failure, "" for success.
    static std::string text_of(Result<void> const& result) { return result ? "" : format_app_error(result.error()); }

    std::int64_t number(std::string sql) { return count(engine, std::move(sql)); }
    // The first column of every row as text, NULL as "NULL".
    std::vector<std::string> column(std::string sql)
    {
        // The given query must name its column x, since the outer SELECT reads it by that name.
        return texts("SELECT coalesce(CAST(x AS TEXT), 'NULL') FROM (" + sql + ")");
    }
    std::string flags(std::string const& id)
    {
        auto found = texts("SELECT confirmed_by_user || ',' || enabled FROM user_nodes WHERE id = '" + id + "'");
        return found.empty() ? "<none>" : found.front();
    }
};

} // namespace tarvex::testing
