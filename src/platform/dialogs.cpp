/*
 * Answers dialog requests with no display, so a caller gets a result at once instead of waiting
 * for a user. Messages are logged, echoed to stderr and recorded; file requests take the oldest
 * answer queued for their kind, and an empty queue reads as a cancel. The queues and the record
 * sit in one State behind one mutex, so answers can be queued on one thread and taken on another.
 */
#include "platform/dialogs.hpp"

#include <deque>
#include <iostream>
#include <mutex>

#include "core/log.hpp"

namespace tarvex::platform {

// Held by shared_ptr, so a copied HeadlessDialogs shares these queues and messages with its
// source.
struct HeadlessDialogs::State {
    std::mutex mutex;
    // An entry can itself be empty, which places a cancel in the sequence: after queueing a.txt
    // and then nullopt, the first save gives a.txt and the second a cancel.
    std::deque<std::optional<std::filesystem::path>> save_answers;
    std::deque<std::optional<std::vector<std::filesystem::path>>> open_answers;
    std::vector<MessageDialog> messages;
};

std::shared_ptr<HeadlessDialogs::State> HeadlessDialogs::make_state() { return std::make_shared<State>(); }

std::size_t HeadlessDialogs::message(MessageDialog const& dialog)
{
    log::info("tarvex::platform::dialogs", "message dialog (headless)",
              {{"title", dialog.title}, {"dialog_message", dialog.message}});
    // Without a display the user still learns why the program ends.
    std::cerr << dialog.title << '\n' << dialog.message << '\n';
    // Released on return, so the base class's message_async calls done with the mutex free, and
    // done may use this object again.
    std::lock_guard lock(state_->mutex);
    state_->messages.push_back(dialog);
    return 0;
}

std::optional<std::vector<std::filesystem::path>> HeadlessDialogs::open(FileDialog const& dialog)
{
    log::info("tarvex::platform::dialogs", "open dialog (headless)", {{"title", dialog.title}});
    std::lock_guard lock(state_->mutex);
    if (state_->open_answers.empty())
        return std::nullopt;
    auto answer = std::move(state_->open_answers.front());
    state_->open_answers.pop_front();
    return answer;
}

std::optional<std::filesystem::path> HeadlessDialogs::save(FileDialog const& dialog)
{
    log::info("tarvex::platform::dialogs", "save dialog (headless)", {{"title", dialog.title}});
    std::lock_guard lock(state_->mutex);
    if (state_->save_answers.empty())
        return std::nullopt;
    auto answer = std::move(state_->save_answers.front());
    state_->save_answers.pop_front();
    return answer;
}

void HeadlessDialogs::queue_save_answer(std::optional<std::filesystem::path> answer)
{
    std::lock_guard lock(state_->mutex);
    state_->save_answers.push_back(std::move(answer));
}

void HeadlessDialogs::queue_open_answer(std::optional<std::vector<std::filesystem::path>> answer)
{
    std::lock_guard lock(state_->mutex);
    state_->open_answers.push_back(std::move(answer));
}

std::vector<MessageDialog> HeadlessDialogs::shown_messages() const
{
    std::lock_guard lock(state_->mutex);
    // The copy is made before the lock is released.
    return state_->messages;
}

} // namespace tarvex::platform
