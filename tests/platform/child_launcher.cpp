// A program that starts a child through the child frame, prints what the tests need and waits to
// be killed: the tests kill it and watch its children die with it.
//   child_launcher                 starts /bin/sleep and prints the sleeper's pid
//   child_launcher SCRIPT          starts `/bin/sh -c SCRIPT` under the keeper beside us, sharing
//                                  our standard output: the script prints what it started
//   child_launcher KEEPER SCRIPT   the same under the keeper named

#include <unistd.h>

#include <iostream>

#include <boost/asio/io_context.hpp>

#include "platform/child_process.hpp"

int main(int argc, char** argv)
{
    boost::asio::io_context io;
    tarvex::child::ChildSpec child_spec;
    if (argc >= 2) {
        child_spec.program = "/bin/sh";
        child_spec.arguments = {"-c", argv[argc - 1]};
        child_spec.environment = {"PATH=/usr/bin:/bin"};
        child_spec.standard_output = tarvex::child::StreamMode::Inherit;
        if (argc == 3)
            child_spec.keeper = argv[1];
    } else {
        child_spec.program = "/bin/sleep";
        child_spec.arguments = {"100"};
    }
    auto started = tarvex::platform::start_child(io.get_executor(), child_spec);
    if (!started)
        return 1;
    if (argc < 2)
        std::cout << (*started)->pid() << std::endl;
    ::pause();
    return 0;
}
