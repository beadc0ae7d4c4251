// What belongs to a workflow, made while the workflow is deleted: each create either comes before
// the delete (which then unlinks or removes it) or is refused, so nothing points at a workflow
// that is gone, whatever order the writes took.

#include <future>

#include "workflow_designer/workflow_fixture.hpp"
#include "workflow_designer/workflow_sessions.hpp"
#include "workflow_designer/workflow_store.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
namespace wd = workflow_designer;
namespace asio = boost::asio;

// The creates of rows that belong to a workflow.
enum class Create { ChatSession, RunSession, LinkedDraft, Revision };

class WorkflowOwnerRaceTest : public DatabaseTest {
protected:
    // More blocking threads than the default, so that the reads of a burst run side by side.
    WorkflowOwnerRaceTest() : DatabaseTest("tarvex-workflow-race", 4, 8)
    {
        exec("INSERT INTO chat_projects (id, name, root_path, status) VALUES ('p', 'P', '/home/me/p', 'active')");
        for (int n = 0; n < creates_per_burst; ++n)
            exec("INSERT INTO chat_sessions (id, status) VALUES (?, 'active')", {"s" + std::to_string(n)});
    }

    // The n-th create of a burst: each has an owner of its own, so none finds another's session.
    asio::awaitable<wd::WorkflowResult<void>> create(Create what, std::string id, int n)
    {
        auto owner = std::optional<std::string>("u" + std::to_string(n));
        switch (what) {
        case Create::ChatSession: {
            std::optional<std::string> title;
            auto made = co_await wd::get_or_create_workflow_chat_session(*engine, lock, id, title, owner);
            if (!made)
                co_return std::unexpected(made.error());
            co_return wd::WorkflowResult<void>{};
        }
        case Create::RunSession: {
            std::string project = "p";
            std::string name = "W";
            auto made = co_await wd::open_workflow_run_session(*engine, lock, id, project, name, owner);
            if (!made)
                co_return std::unexpected(made.error());
            co_return wd::WorkflowResult<void>{};
        }
        case Create::LinkedDraft: {
            json document{{"name", "W"}};
            std::optional<std::string> session = "s" + std::to_string(n);
            std::optional<std::string> nobody;
            auto saved = co_await wd::save_workflow_draft(*engine, id, document, session, nobody);
            co_return saved;
        }
        case Create::Revision: {
            std::optional<std::string> note;
            std::optional<std::string> source;
            auto made = co_await wd::create_workflow_revision(*engine, id, note, source);
            if (!made)
                co_return std::unexpected(made.error());
            co_return wd::WorkflowResult<void>{};
        }
        }
        co_return std::unexpected(std::string("unknown create"));
    }

    // One delete of a new workflow among creates of what belongs to it. The writer is held until
    // all of them are under way, so that their checks and the delete's overlap.
    void burst(Create what, std::string const& id)
    {
        exec("INSERT INTO workflows (id, name, current_draft_revision_id) VALUES (?, 'W', ?)", {id, id + ":v1"});
        std::promise<void> release;
        std::function<Result<void>(storage::Connection&)> hold = [gate = release.get_future().share()](
                                                                     storage::Connection&) {
            gate.wait();
            return Result<void>{};
        };
        // The handle outlives the spawned job, which runs after this statement and reads it.
        auto const writer = engine->writer();
        auto held = asio::co_spawn(runtime.io(), writer.run_job<void>(storage::JobTransaction::None, hold),
                                   asio::use_future);
        auto deleted = asio::co_spawn(runtime.io(), wd::delete_workflow(*engine, id), asio::use_future);
        std::vector<std::future<wd::WorkflowResult<void>>> creates;
        for (int n = 0; n < creates_per_burst; ++n)
            creates.push_back(asio::co_spawn(runtime.io(), create(what, id, n), asio::use_future));
        release.set_value();
        EXPECT_TRUE(held.get());
        auto gone = deleted.get();
        EXPECT_TRUE(gone) << (gone ? "" : gone.error());
        for (auto& made : creates) {
            auto answer = made.get();
            if (!answer) {
                EXPECT_EQ(answer.error(), "未找到 workflow: " + id);
            }
        }
    }

    static constexpr int creates_per_burst = 16;
    static constexpr int bursts = 12;
    wd::WorkflowSessionLock lock{runtime};
};

TEST_F(WorkflowOwnerRaceTest, NothingMadeBesideADeleteKeepsTheDeletedWorkflow)
{
    struct Member {
        Create create;
        std::string_view name;
        std::string_view belonging; // the rows that point at the workflow
    };
    Member const members[] = {
        {Create::ChatSession, "the workflow's chat session", "SELECT COUNT(*) FROM chat_sessions WHERE workflow_id = ?"},
        {Create::RunSession, "the run's session in a project", "SELECT COUNT(*) FROM chat_sessions WHERE workflow_id = ?"},
        {Create::LinkedDraft, "a draft's linked session", "SELECT COUNT(*) FROM chat_sessions WHERE workflow_id = ?"},
        {Create::Revision, "a revision", "SELECT COUNT(*) FROM workflow_revisions WHERE workflow_id = ?"},
    };
    int round = 0;
    for (auto const& member : members) {
        SCOPED_TRACE(std::string(member.name));
        for (int b = 0; b < bursts; ++b) {
            auto const id = "w" + std::to_string(round++);
            burst(member.create, id);
            EXPECT_EQ(count("SELECT COUNT(*) FROM workflows WHERE id = ?", {id}), 0);
            EXPECT_EQ(count(std::string(member.belonging), {id}), 0) << "burst " << b;
        }
    }
    // The sessions made before a delete are kept, unlinked from the workflow that is gone.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_sessions WHERE workflow_id IS NOT NULL OR revision_id IS NOT NULL"), 0);
}

} // namespace
} // namespace tarvex::testing
