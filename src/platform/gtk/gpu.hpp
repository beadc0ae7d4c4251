#pragma once
// Where no GPU can be used, GL is Mesa's software renderer: GTK's GL probe on the window's thread
// as it starts, and WebKit's GL compositing, whose shaders Mesa compiles on the CPU (about two
// seconds of a core after the first screen), then cost the window's start and a core, and draw
// nothing that WebKit's CPU path does not. Such a window is drawn without GL.

#include <filesystem>

namespace tarvex::gtk {

// Whether a GPU device under `dev` can be opened by this user: a DRM render node, or the NVIDIA
// driver's control device (its GL needs no render node).
[[nodiscard]] bool gpu_usable(std::filesystem::path const& dev = "/dev");

// Before GTK starts: where no GPU can be used and GTK's GL mode was not chosen (GDK_GL), turns
// GTK's GL off, and WebKit's hardware acceleration with it: GDK_GL=disable in the environment,
// which WebKit's processes inherit (the program's own children get their listed variables
// only). Returns whether it did.
bool draw_without_gl_where_no_gpu(std::filesystem::path const& dev = "/dev");

} // namespace tarvex::gtk
