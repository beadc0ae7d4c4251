// A program that starts /bin/sleep through the child frame, prints the sleeper's pid, and waits
// to be killed: the tests kill it and watch the sleeper die with it.

#include <unistd.h>

#include <iostream>

#include <boost/asio/io_context.hpp>

#include "platform/child_process.hpp"

int main()
{
    boost::asio::io_context io;
    tarvex::child::ChildSpec child_spec;
    child_spec.program = "/bin/sleep";
    child_spec.arguments = {"100"};
    auto started = tarvex::platform::start_child(io.get_executor(), child_spec);
    if (!started)
        return 1;
    std::cout << (*started)->pid() << std::endl;
    ::pause();
    return 0;
}
