// Small pure pieces of the relaunch loop, kept apart so that they can be
// tested alone: the pacing of starts, and the bounded tail of error output.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace wendrel {

// Pauses that double after each use, from `first` up to `cap`, until reset.
// A first pause of 0 stays 0.
class DoublingPacer {
public:
    DoublingPacer(std::chrono::milliseconds first, std::chrono::milliseconds cap)
        : first_(first), cap_(cap < first ? first : cap), next_(first) {}
    // The pause to make now; the next one is twice as long, up to the cap.
    std::chrono::milliseconds next() {
        std::chrono::milliseconds pause = next_;
        next_ = pause > cap_ / 2 ? cap_ : pause * 2;
        return pause;
    }
    void reset() { next_ = first_; }

private:
    std::chrono::milliseconds first_, cap_, next_;
};

// The last `limit` bytes of a stream, in bounded memory and amortised constant time per byte.
class ErrorTail {
public:
    explicit ErrorTail(std::size_t limit) : limit_(limit) {}
    void append(std::string_view bytes) {
        if (bytes.size() >= limit_) {
            data_.assign(bytes.substr(bytes.size() - limit_));
            return;
        }
        data_.append(bytes);
        // Trim in batches: up to twice the limit is kept between trims.
        if (data_.size() > 2 * limit_) data_.erase(0, data_.size() - limit_);
    }
    // Hands over the kept bytes (at most `limit`) and starts empty.
    std::string take() {
        std::string kept;
        if (data_.size() > limit_)
            kept.assign(data_, data_.size() - limit_, std::string::npos);
        else
            kept.swap(data_);
        data_.clear();
        return kept;
    }

private:
    std::size_t limit_;
    std::string data_;
};

}  // namespace wendrel
