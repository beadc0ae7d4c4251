#pragma once
// A FIFO for the readers of files a user names: a reader that opens it and waits for a writer
// would hold its caller for ever. The tests give it to a reader where a file belongs, or swap it
// with a regular file at a path while the reader reads there again and again, and bound each read:
// a read held past its bound fails the test and is let go.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tarvex::testing {

class HeldReaderFifo {
public:
    explicit HeldReaderFifo(std::filesystem::path fifo) : fifo_(std::move(fifo))
    {
        EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0) << fifo_;
    }
    ~HeldReaderFifo()
    {
        stop_swapping();
        release();
    }
    HeldReaderFifo(HeldReaderFifo const&) = delete;
    HeldReaderFifo& operator=(HeldReaderFifo const&) = delete;

    [[nodiscard]] std::filesystem::path const& path() const { return fifo_; }

    // A writer that closes at once lets a reader blocked in its open go on to an end of file.
    void release() const
    {
        if (int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0)
            ::close(fd);
    }

    // `work`'s answer; each time `bound` passes while it runs, a failure named by `label`, and the
    // reader is let go.
    template <class Work>
    auto bounded(Work work, std::string const& label, std::chrono::seconds bound = std::chrono::seconds(5)) const
    {
        auto answer = std::async(std::launch::async, std::move(work));
        while (answer.wait_for(bound) != std::future_status::ready) {
            ADD_FAILURE() << label << " held its reader";
            release();
        }
        return answer.get();
    }

    // Puts this FIFO (a hard link of it) and a regular file holding `text` at `at` by turns, each
    // by a rename, until stop_swapping().
    void swap_with_file(std::filesystem::path at, std::string text)
    {
        swapper_ = std::thread([this, at = std::move(at), text = std::move(text)] {
            auto const file = at.parent_path() / (at.filename().string() + ".file");
            auto const link = at.parent_path() / (at.filename().string() + ".fifo");
            std::error_code ignored;
            while (!stop_) {
                ::link(fifo_.c_str(), link.c_str());
                std::filesystem::rename(link, at, ignored);
                std::ofstream(file) << text;
                std::filesystem::rename(file, at, ignored);
            }
        });
    }
    void stop_swapping()
    {
        stop_ = true;
        if (swapper_.joinable())
            swapper_.join();
        stop_ = false;
    }

private:
    std::filesystem::path fifo_;
    std::atomic<bool> stop_{false};
    std::thread swapper_;
};

} // namespace tarvex::testing
