#include "platform/gtk/main_thread.hpp"

#include <glib.h>

namespace tarvex::gtk {

MainThread::MainThread() : state_(std::make_shared<State>()) { state_->thread = std::this_thread::get_id(); }

namespace {

gboolean run_posted(gpointer data)
{
    auto* posted = static_cast<std::function<void()>*>(data);
    (*posted)();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

} // namespace

void MainThread::post(std::function<void()> task) const
{
    if (stopped())
        return;
    auto state = state_;
    auto* boxed = new std::function<void()>([state, task = std::move(task)] {
        if (!state->stopped.load())
            task();
    });
    // An idle source on the default context, not g_main_context_invoke: invoking from the GTK
    // thread itself would run the task at once and break posting order.
    auto* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, boxed, free_posted);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

} // namespace tarvex::gtk
