#pragma once
// Captures structured events for assertions; installed for the life of the object.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace tarvex::testing {

struct CapturedEvent {
    log::Level level;
    std::string target;
    std::string message;
    std::map<std::string, std::string> fields; // every value as text
};

class CaptureLog {
public:
    CaptureLog();
    ~CaptureLog();
    CaptureLog(CaptureLog const&) = delete;
    CaptureLog& operator=(CaptureLog const&) = delete;

    [[nodiscard]] std::vector<CapturedEvent> events() const;
    [[nodiscard]] std::vector<CapturedEvent> with_target(std::string const& target) const;

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

} // namespace tarvex::testing
