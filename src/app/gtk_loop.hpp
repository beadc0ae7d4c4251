#pragma once
// The program's event loop: the GTK window with its web view.

#include "app/entry.hpp"

namespace tarvex::app {

class GtkEventLoop final : public EventLoop {
public:
    Result<int> run(Runtime& runtime, GeneratedContext const& context, LoopCallbacks callbacks) override;
};

} // namespace tarvex::app
