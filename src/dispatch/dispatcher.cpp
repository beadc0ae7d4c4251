#include "dispatch/dispatcher.hpp"

#include <fmt/format.h>

#include "core/async.hpp"
#include "core/log.hpp"

namespace tarvex::dispatch {

std::string unregistered_state_text(std::string_view key, std::string_view command)
{
    return fmt::format("state not managed for field `{}` on command `{}`: it has not been registered", key, command);
}

Result<CommandTable> CommandTable::build(std::span<std::span<CommandEntry const> const> areas)
{
    CommandTable table;
    for (auto area : areas) {
        for (auto const& entry : area) {
            if (!table.entries_.emplace(entry.name, entry).second)
                return std::unexpected(AppError::internal(fmt::format("command `{}` is registered twice", entry.name)));
        }
    }
    return table;
}

Result<CommandTable> CommandTable::build(std::span<CommandEntry const> entries)
{
    std::span<CommandEntry const> const areas[] = {entries};
    return build(areas);
}

CommandEntry const* CommandTable::find(std::string_view name) const
{
    auto found = entries_.find(name);
    return found == entries_.end() ? nullptr : &found->second;
}

nlohmann::ordered_json failure_answer(CommandError const& error, FailureForm const& form)
{
    struct Visitor {
        FailureForm const& form;
        nlohmann::ordered_json operator()(AppError const& app_error) const
        {
            if (form.kind == FailureForm::Kind::Fault && form.to_fault != nullptr)
                return serialize_client_fault(form.to_fault(app_error, form.operation));
            if (form.kind == FailureForm::Kind::Record && form.to_record != nullptr)
                return form.to_record(app_error);
            return form.to_text != nullptr ? form.to_text(app_error) : format_app_error(app_error);
        }
        nlohmann::ordered_json operator()(ClientFaultV1 const& fault) const { return serialize_client_fault(fault); }
        nlohmann::ordered_json operator()(CommandError::Text const& text) const { return text.value; }
        nlohmann::ordered_json operator()(CommandError::Record const& record) const { return record.value; }
    };
    return std::visit(Visitor{form}, error.value());
}

shell::CallAnswer answer_from_outcome(Outcome const& outcome, FailureForm const& form)
{
    try {
        if (outcome)
            return shell::CallAnswer::success(outcome->dump());
        return shell::CallAnswer{false, failure_answer(outcome.error(), form).dump()};
    } catch (nlohmann::json::exception const& error) {
        return shell::CallAnswer::failure_text(error.what());
    }
}

Dispatcher::Dispatcher(CommandTable table, std::shared_ptr<shell::AppHandle> app)
    : table_(std::move(table)), app_(std::move(app))
{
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

asio::awaitable<void> run_task(std::shared_ptr<TaskCall> task, CommandEntry entry)
{
    auto handler = std::get<TaskHandler>(entry.handler);
    auto outcome = co_await handler(task->context);
    task->call.respond.answer(answer_from_outcome(outcome, entry.failure));
}

} // namespace

bool Dispatcher::dispatch(shell::Call& call)
{
    auto const* entry = table_.find(call.name);
    if (entry == nullptr)
        return false;

    if (auto const* immediate = std::get_if<ImmediateHandler>(&entry->handler)) {
        shell::Call taken = std::move(call);
        CommandContext context(entry->name, taken.args, app_);
        taken.respond.answer(answer_from_outcome((*immediate)(context), entry->failure));
        return true;
    }

    auto task = std::make_shared<TaskCall>(std::move(call), entry->name, app_);
    auto responder = task->call.respond;
    asio::co_spawn(app_->runtime().io(), run_task(std::move(task), *entry),
                   [responder, name = entry->name](std::exception_ptr thrown) {
                       if (!thrown)
                           return;
                       // A handler must not throw; answer rather than leave the page waiting.
                       log::error("tarvex::dispatch", "command task threw", {{"command", name}});
                       responder.answer(shell::CallAnswer::failure_text("internal error"));
                   });
    return true;
}

} // namespace tarvex::dispatch
