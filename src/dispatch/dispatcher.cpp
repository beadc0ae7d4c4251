#include "dispatch/dispatcher.hpp"

#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "core/async.hpp"
#include "core/freed_memory.hpp"
#include "core/json_write.hpp"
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
    // Written without recursion: an answer may nest a level per element of what it shows (a
    // long conversation's session tree). Stored text that is not UTF-8 costs its own bytes only,
    // and a value that still cannot be written answers as the entry's failure, never with the
    // JSON library's text.
    try {
        if (outcome)
            return shell::CallAnswer::success(write_json_text(*outcome));
        return shell::CallAnswer{false, write_json_text(failure_answer(outcome.error(), form))};
    } catch (nlohmann::json::exception const& error) {
        log::error("tarvex::dispatch", "an answer could not be written", {{"error", error.what()}});
    }
    CommandError const unwritable(AppError::internal("the answer could not be written"));
    return shell::CallAnswer{false, write_json_text(failure_answer(unwritable, form))};
}

// The task commands still running, each on a strand of its own, where its cancellation is
// emitted.
struct Dispatcher::InFlight {
    struct Task {
        explicit Task(asio::io_context& io) : strand(asio::make_strand(io)) {}
        asio::strand<asio::io_context::executor_type> strand;
        asio::cancellation_signal cancel; // emitted on `strand` only
    };
    std::mutex mutex;
    std::condition_variable left;
    std::list<std::shared_ptr<Task>> tasks;
    bool cut = false;
};

Dispatcher::Dispatcher(CommandTable table, std::shared_ptr<shell::AppHandle> app)
    : table_(std::move(table)), app_(std::move(app)), in_flight_(std::make_shared<InFlight>())
{
}

void Dispatcher::cut_tasks()
{
    std::lock_guard lock(in_flight_->mutex);
    in_flight_->cut = true;
    for (auto const& task : in_flight_->tasks)
        asio::post(task->strand, [task] { task->cancel.emit(asio::cancellation_type::terminal); });
}

bool Dispatcher::end_tasks_at_exit(std::chrono::milliseconds bound)
{
    std::unique_lock lock(in_flight_->mutex);
    if (in_flight_->left.wait_for(lock, bound, [this] { return in_flight_->tasks.empty(); }))
        return true;
    log::warn("tarvex::dispatch", "退出时仍有命令未结束", {{"commands", in_flight_->tasks.size()}});
    // Kept to the process end: the services end with the process, not inside the runtime's
    // teardown. The list stays reachable, so a leak check does not count what is kept on purpose.
    static auto* const kept = new std::vector<std::shared_ptr<shell::AppHandle>>();
    static std::mutex kept_mutex;
    std::lock_guard keep(kept_mutex);
    kept->push_back(app_);
    return false;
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

// Answers with what the handler gave; the value and its text are freed here, once the text went to
// the page (the page's copy is its host's).
void answer_and_free(shell::Responder const& respond, Outcome outcome, FailureForm const& form)
{
    auto answer = answer_from_outcome(outcome, form);
    {
        auto const freed = std::move(outcome);
    }
    respond.answer(std::move(answer));
}

// A command's memory goes back once its answer is written: its arguments, its value and the
// value's text are freed by then, away from the jobs that built them.
asio::awaitable<void> run_task(std::shared_ptr<TaskCall> task, CommandEntry entry)
{
    WorkMemory const work;
    auto handler = std::get<TaskHandler>(entry.handler);
    auto outcome = co_await handler(task->context);
    answer_and_free(task->call.respond, std::move(outcome), entry.failure);
    task->call.args = {};
    work.ended();
}

} // namespace

bool Dispatcher::dispatch(shell::Call& call)
{
    auto const* entry = table_.find(call.name);
    if (entry == nullptr)
        return false;

    if (auto const* immediate = std::get_if<ImmediateHandler>(&entry->handler)) {
        WorkMemory const work;
        {
            shell::Call taken = std::move(call);
            CommandContext context(entry->name, taken.args, app_);
            answer_and_free(taken.respond, (*immediate)(context), entry->failure);
        }
        work.ended();
        return true;
    }

    auto task = std::make_shared<TaskCall>(std::move(call), entry->name, app_);
    auto responder = task->call.respond;
    auto running = std::make_shared<InFlight::Task>(app_->runtime().io());
    std::lock_guard lock(in_flight_->mutex);
    auto listed = in_flight_->tasks.insert(in_flight_->tasks.end(), running);
    // Holds its task, and so the signal bound to it, until the task has ended.
    auto ended = [in_flight = in_flight_, running, listed, responder, name = entry->name](std::exception_ptr thrown) {
        std::lock_guard lock(in_flight->mutex);
        if (thrown && in_flight->cut) {
            responder.answer(shell::CallAnswer::failure_text("the program is ending"));
        } else if (thrown) {
            // A handler must not throw; answer rather than leave the page waiting.
            log::error("tarvex::dispatch", "command task threw", {{"command", name}});
            responder.answer(shell::CallAnswer::failure_text("internal error"));
        }
        in_flight->tasks.erase(listed);
        in_flight->left.notify_all();
    };
    // The task starts on its strand, posted before any cut can be: a cut emitted before the
    // signal's slot was connected would be lost, and the command would run on past the exit.
    asio::post(running->strand, [running, task = std::move(task), entry = *entry, ended = std::move(ended)]() mutable {
        asio::co_spawn(running->strand, run_task(std::move(task), std::move(entry)),
                       asio::bind_cancellation_slot(running->cancel.slot(), std::move(ended)));
    });
    if (in_flight_->cut)
        asio::post(running->strand, [running] { running->cancel.emit(asio::cancellation_type::terminal); });
    return true;
}

} // namespace tarvex::dispatch
