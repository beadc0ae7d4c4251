#pragma once
// What the settings store and its token protocol share: the record in memory, the save gate that
// orders the changes of it and of its row, and the row's write. The settings store's sources
// only: other areas reach the settings through SettingsStore.

#include <shared_mutex>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/settings.hpp"
#include "core/async_mutex.hpp"
#include "core/result.hpp"
#include "storage/storage.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::config {

inline constexpr std::string_view config_target = "tarvex::config";

struct SettingsCell {
    SettingsCell(Runtime& runtime_ref, storage::WriteActorHandle writer_handle, AppSettings initial);

    // A copy of the record, under the read lock.
    [[nodiscard]] AppSettings read() const;
    // Writes the row "__app__" as `row_copy` says; its tokens were cleared before.
    [[nodiscard]] boost::asio::awaitable<Result<void>> write_row(AppSettings const& row_copy) const;

    Runtime& runtime;
    storage::WriteActorHandle writer;
    // Saves one at a time; the token protocol's state and its writes of the row too.
    AsyncMutex save_gate;
    // settings, for a copy or a swap only.
    mutable std::shared_mutex settings_mutex;
    AppSettings settings;
};

} // namespace tarvex::config
