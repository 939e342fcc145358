// A warning about something that may keep failing (the crash reports, the
// status file): said at the first failure, then not again until it has worked
// in between, so that a full disk gives one line, not one per restart.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace wendrel {

class RepeatedWarning {
public:
    using Receiver = std::function<void(const std::string&)>;

    // `receiver` gets each warning said; none: nothing is said.
    explicit RepeatedWarning(Receiver receiver) : receiver_(std::move(receiver)) {}

    // Says `warning`, unless a failure was said since the last success.
    void failed(const std::string& warning) {
        if (said_) return;
        said_ = true;
        say(warning);
    }
    // It works again: the next failure is said.
    void succeeded() { said_ = false; }
    // Says `warning` whatever came before. A receiver that throws is ignored: a warning never stops supervision.
    void say(const std::string& warning) const noexcept {
        try {
            if (receiver_) receiver_(warning);
        } catch (...) {
        }
    }

private:
    Receiver receiver_;
    bool said_ = false;
};

}  // namespace wendrel
