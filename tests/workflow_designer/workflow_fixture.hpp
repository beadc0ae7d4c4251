#pragma once
// A real database in a temporary folder, with the designer's rows and results as the cases
// read them.

#include <optional>
#include <string>
#include <type_traits>

#include "core/json.hpp"
#include "support/temp_database.hpp"
#include "workflow_designer/workflow_store.hpp"

namespace tarvex::testing {

class WorkflowTest : public DatabaseTest {
protected:
    WorkflowTest() : DatabaseTest("tarvex-workflow") {}

    // A session row with just the columns a case needs.
    void add_session(std::string const& id, std::optional<std::string> owner, std::string status = "active",
                     std::string adapter = "tarvex")
    {
        exec("INSERT INTO chat_sessions (id, owner_user_id, status, adapter_kind) VALUES (?, ?, ?, ?)",
             {id, owner ? nlohmann::json(*owner) : nlohmann::json(nullptr), status, adapter});
    }

    template <class T>
    T ok(workflow_designer::WorkflowResult<T> result)
    {
        EXPECT_TRUE(result) << (result ? "" : result.error());
        if constexpr (!std::is_void_v<T>)
            return result ? std::move(*result) : T{};
    }
};

} // namespace tarvex::testing
