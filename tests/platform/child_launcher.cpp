// A program that starts a child through the child frame, prints what the tests need and waits to
// be killed: the tests kill it and watch its children die with it.
//   child_launcher                 starts /bin/sleep and prints the sleeper's pid
//   child_launcher SCRIPT          starts `/bin/sh -c SCRIPT` under the keeper beside us, sharing
//                                  our standard output: the script prints what it started
//   child_launcher KEEPER SCRIPT   the same under the keeper named
//   child_launcher --own-scratch SCRIPT
//                                  the same with a scratch folder of the child's own
//   child_launcher --own-scratch-then-end SCRIPT
//                                  the same, but prints the script's first line itself, then drops
//                                  the child's handle and ends at once

#include <unistd.h>

#include <iostream>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/child_process.hpp"

int main(int argc, char** argv)
{
    boost::asio::io_context io;
    tarvex::child::ChildSpec child_spec;
    std::string_view const mode = argc == 3 ? argv[1] : "";
    bool const then_end = mode == "--own-scratch-then-end";
    if (argc >= 2) {
        child_spec.program = "/bin/sh";
        child_spec.arguments = {"-c", argv[argc - 1]};
        child_spec.environment = {"PATH=/usr/bin:/bin"};
        child_spec.standard_output = then_end ? tarvex::child::StreamMode::Pipe : tarvex::child::StreamMode::Inherit;
        if (mode == "--own-scratch" || then_end)
            child_spec.scratch = tarvex::child::Scratch::OwnFolder;
        else if (argc == 3)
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
    if (then_end) {
        auto line = boost::asio::co_spawn(io, (*started)->read_line(tarvex::child::OutputStream::Standard),
                                          boost::asio::use_future);
        io.run();
        auto read = line.get();
        if (!read || !*read)
            return 1;
        std::cout << **read << std::endl;
        return 0; // the handle drops here, with the child still running
    }
    ::pause();
    return 0;
}
