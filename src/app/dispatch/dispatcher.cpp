#include "app/dispatch/dispatcher.hpp"

#include <fmt/format.h>

#include "core/async.hpp"

namespace tarvex::app {

std::string unregistered_state_text(std::string_view key, std::string_view command)
{
    return fmt::format("state not managed for field `{}` on command `{}`: it has not been registered", key, command);
}

shell::CallAnswer answer_from_outcome(CommandOutcome const& outcome)
{
    try {
        if (outcome)
            return shell::CallAnswer::success(outcome->dump());
        return shell::CallAnswer{false, outcome.error().dump()};
    } catch (nlohmann::json::exception const& error) {
        return shell::CallAnswer::failure_text(error.what());
    }
}

Dispatcher::Dispatcher(std::span<CommandEntry const> table, std::shared_ptr<shell::AppHandle> app)
    : app_(std::move(app))
{
    for (auto const& entry : table)
        table_.emplace(entry.name, entry);
}

namespace {

// One task owns its call: the arguments live as long as the handler runs.
struct TaskCall {
    shell::Call call;
    CommandContext context;

    TaskCall(shell::Call&& moved, std::string_view name, std::shared_ptr<shell::AppHandle> app)
        : call(std::move(moved)), context(name, call.args, std::move(app))
    {
    }
};

asio::awaitable<void> run_task(std::shared_ptr<TaskCall> task, TaskHandler handler)
{
    auto outcome = co_await handler(task->context);
    task->call.respond.answer(answer_from_outcome(outcome));
}

} // namespace

bool Dispatcher::dispatch(shell::Call& call)
{
    auto found = table_.find(call.name);
    if (found == table_.end())
        return false;
    auto const& entry = found->second;

    if (auto const* immediate = std::get_if<ImmediateHandler>(&entry.handler)) {
        shell::Call taken = std::move(call);
        CommandContext context(entry.name, taken.args, app_);
        taken.respond.answer(answer_from_outcome((*immediate)(context)));
        return true;
    }

    auto handler = std::get<TaskHandler>(entry.handler);
    auto task = std::make_shared<TaskCall>(std::move(call), entry.name, app_);
    auto responder = task->call.respond;
    asio::co_spawn(app_->runtime().io(), run_task(std::move(task), handler),
                   [responder, name = entry.name](std::exception_ptr thrown) {
                       if (!thrown)
                           return;
                       // A handler must not throw; answer rather than leave the page waiting.
                       log::error("tarvex::app::dispatch", "command task threw", {{"command", name}});
                       responder.answer(shell::CallAnswer::failure_text("internal error"));
                   });
    return true;
}

} // namespace tarvex::app
