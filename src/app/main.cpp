#include <string>
#include <vector>

#include "app/entry.hpp"
#include "app/gtk_loop.hpp"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv, argv + argc);
    tarvex::app::GtkEventLoop loop;
    return tarvex::app::run_app(args, loop);
}
