#pragma once
// The window layer's test double: one window "main", hidden at creation, whose state changes
// as the real one would, and whose page events go to a callback (tarvex-invoke prints them).

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/json.hpp"
#include "platform/shell/window.hpp"

namespace tarvex::shell {

using EventListener = std::function<void(std::string_view event, nlohmann::json const& payload)>;

class HeadlessWindow final : public Window {
public:
    HeadlessWindow(std::string label, EventListener listener);

    std::string const& label() const override { return label_; }
    WindowState state() const override;
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> set_focus() override;
    Result<void> close() override;
    Result<void> minimize() override;
    Result<void> maximize() override;
    Result<void> unmaximize() override;
    Result<void> toggle_maximize() override;
    Result<void> set_decorations(bool decorated) override;
    Result<void> start_dragging() override;
    Result<void> start_resize_dragging(std::string_view direction) override;
    void emit(std::string_view event, nlohmann::json const& payload) override;

    // Counts of show and focus requests, for tests of who showed the window.
    [[nodiscard]] int show_count() const;
    [[nodiscard]] bool closed() const;

private:
    std::string label_;
    EventListener listener_;
    mutable std::mutex mutex_;
    WindowState state_;
    int show_count_ = 0;
    bool closed_ = false;
};

class HeadlessWindowHost final : public WindowHost {
public:
    // Creates the window "main" as the configuration does: maximized and hidden.
    explicit HeadlessWindowHost(EventListener listener = {});

    Window* find(std::string_view label) override;
    std::vector<Window*> windows() override;
    std::vector<Monitor> monitors() override;
    std::optional<Monitor> primary_monitor() override;
    PhysicalPosition cursor_position() override { return {}; }

    [[nodiscard]] HeadlessWindow& main_window() { return *main_; }

private:
    std::unique_ptr<HeadlessWindow> main_;
};

} // namespace tarvex::shell
