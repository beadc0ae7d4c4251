/*
 * Supplies the database cases in this folder with short row builders, so that a case states just
 * the values it depends on. The remaining columns get fixed fillers or are left to the table, and
 * a builder's default arguments describe the plain case: a session without an owner, an assistant
 * message, a pending review item.
 */
#pragma once
// A real database in a temporary folder and the rows the goal cases set up beside their own.

#include <optional>
#include <string>

#include "core/json.hpp"
#include "support/temp_database.hpp"

namespace tarvex::testing {

class GoalDatabaseTest : public DatabaseTest {
protected:
    GoalDatabaseTest() : DatabaseTest("tarvex-goal") {}

    std::int64_t audit_rows(std::string const& action)
    {
        return count("SELECT COUNT(*) FROM audit_log WHERE action = ?", {action});
    }

    // Without an owner a JSON null is bound in place of the id. The owner rules depend on that,
    // since an empty text would be a different owner.
    void session(std::string const& id, std::optional<std::string> owner = std::nullopt)
    {
        exec("INSERT INTO chat_sessions (id, title, owner_user_id) VALUES (?, 't', ?)",
             {id, owner ? nlohmann::json(*owner) : nlohmann::json(nullptr)});
    }
    void message(std::string const& id, std::string const& session_id, std::string const& role = "assistant")
    {
        exec("INSERT INTO chat_messages (id, session_id, role, content) VALUES (?, ?, ?, 'c')", {id, session_id, role});
    }
    // Scope and expiry are not set here, so a case can see what the call under test does to them.
    void user_node(std::string const& id)
    {
        exec("INSERT INTO user_nodes (id, name, kind, source, inputs_schema, outputs_schema, generated_by) "
             "VALUES (?, 'n', 'script', 's', '{}', '{}', 'm')",
             {id});
    }
    void review_item(std::string const& id, std::string const& status = "pending")
    {
        exec("INSERT INTO script_review_queue (id, audit_id, node_id, output_data, status) VALUES (?, 'a', 'n', '{}', ?)",
             {id, status});
    }
};

} // namespace tarvex::testing
