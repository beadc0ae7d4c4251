#include "platform/shell/headless_window.hpp"

namespace tarvex::shell {

HeadlessWindow::HeadlessWindow(std::string label, EventListener listener)
    : label_(std::move(label)), listener_(std::move(listener))
{
    state_.title = "Tarvex";
    state_.maximized = true;
    state_.inner_size = {1280, 800};
    state_.outer_size = {1280, 800};
}

WindowState HeadlessWindow::state() const
{
    std::lock_guard lock(mutex_);
    return state_;
}

Result<void> HeadlessWindow::show()
{
    std::lock_guard lock(mutex_);
    state_.visible = true;
    ++show_count_;
    return {};
}

Result<void> HeadlessWindow::hide()
{
    std::lock_guard lock(mutex_);
    state_.visible = false;
    state_.focused = false;
    return {};
}

Result<void> HeadlessWindow::set_focus()
{
    std::lock_guard lock(mutex_);
    state_.focused = state_.visible;
    return {};
}

Result<void> HeadlessWindow::close()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
    state_.visible = false;
    return {};
}

Result<void> HeadlessWindow::minimize()
{
    std::lock_guard lock(mutex_);
    state_.minimized = true;
    return {};
}

Result<void> HeadlessWindow::maximize()
{
    std::lock_guard lock(mutex_);
    state_.maximized = true;
    return {};
}

Result<void> HeadlessWindow::unmaximize()
{
    std::lock_guard lock(mutex_);
    state_.maximized = false;
    return {};
}

Result<void> HeadlessWindow::toggle_maximize()
{
    std::lock_guard lock(mutex_);
    state_.maximized = !state_.maximized;
    return {};
}

Result<void> HeadlessWindow::set_decorations(bool decorated)
{
    std::lock_guard lock(mutex_);
    state_.decorated = decorated;
    return {};
}

Result<void> HeadlessWindow::start_dragging() { return {}; }

Result<void> HeadlessWindow::start_resize_dragging(std::string_view) { return {}; }

void HeadlessWindow::emit(std::string_view event, nlohmann::json const& payload)
{
    if (listener_)
        listener_(event, payload);
}

int HeadlessWindow::show_count() const
{
    std::lock_guard lock(mutex_);
    return show_count_;
}

bool HeadlessWindow::closed() const
{
    std::lock_guard lock(mutex_);
    return closed_;
}

HeadlessWindowHost::HeadlessWindowHost(EventListener listener)
    : main_(std::make_unique<HeadlessWindow>("main", std::move(listener)))
{
}

Window* HeadlessWindowHost::find(std::string_view label) { return label == main_->label() ? main_.get() : nullptr; }

std::vector<Window*> HeadlessWindowHost::windows() { return {main_.get()}; }

std::vector<Monitor> HeadlessWindowHost::monitors() { return {Monitor{"headless", {}, {1920, 1080}, 1.0}}; }

std::optional<Monitor> HeadlessWindowHost::primary_monitor() { return monitors().front(); }

} // namespace tarvex::shell
