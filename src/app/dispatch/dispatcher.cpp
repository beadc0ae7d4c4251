#include "app/dispatch/dispatcher.hpp"

#include <fmt/format.h>

#include "core/async.hpp"

namespace tarvex::app {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_text(std::string_view command, std::string_view key)
{
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key)
{
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string unregistered_state_text(std::string_view key, std::string_view command)
{
    return fmt::format("state not managed for field `{}` on command `{}`: it has not been registered", key, command);
}

std::expected<nlohmann::json const*, nlohmann::ordered_json> CommandContext::lookup(std::string_view key) const
{
    if (std::holds_alternative<shell::RawBytes>(args_))
        return std::unexpected(nlohmann::ordered_json(invalid_args_text(key, command_, bytes_payload_text(command_, key))));
    auto const& object = std::get<nlohmann::json>(args_);
    // Arguments that are JSON but not an object count as an object without keys.
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    if (found == object.end())
        return nullptr;
    return &*found;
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
