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

// The last `limit` bytes of a stream, in bounded memory and amortised constant time per byte, and the count of
// all its bytes. When bytes were dropped, what is kept starts at a line start if one falls within its first
// `reach` bytes.
class ErrorTail {
public:
    explicit ErrorTail(std::size_t limit, std::size_t reach = 0) : limit_(limit), reach_(reach) {}
    void append(std::string_view bytes) {
        wrote_ += bytes.size();
        if (bytes.size() >= limit_) {
            const char before = bytes.size() > limit_ ? bytes[bytes.size() - limit_ - 1]
                                : data_.empty()         ? '\n'
                                                        : data_.back();
            lineStart_ = before == '\n';
            data_.assign(bytes.substr(bytes.size() - limit_));
            return;
        }
        data_.append(bytes);
        // Trim in batches: up to twice the limit is kept between trims.
        if (data_.size() > 2 * limit_) {
            lineStart_ = data_[data_.size() - limit_ - 1] == '\n';
            data_.erase(0, data_.size() - limit_);
        }
    }
    // How many bytes the stream held since the last take().
    std::size_t wrote() const { return wrote_; }
    // Hands over the kept bytes (at most `limit`) and starts empty.
    std::string take() {
        std::string kept;
        std::size_t from = 0;
        bool lineStart = lineStart_;
        if (data_.size() > limit_) {
            from = data_.size() - limit_;
            lineStart = data_[from - 1] == '\n';
        }
        if (wrote_ > data_.size() - from && !lineStart) {
            // Bytes were dropped in the middle of a line: from the next line start, when it is near.
            const std::size_t newline = std::string_view(data_).substr(from, reach_).find('\n');
            if (newline != std::string_view::npos && from + newline + 1 < data_.size()) from += newline + 1;
        }
        if (from > 0)
            kept = std::string_view(data_).substr(from);
        else
            kept.swap(data_);
        data_.clear();
        wrote_ = 0;
        lineStart_ = false;
        return kept;
    }

private:
    std::size_t limit_;
    std::size_t reach_;
    std::string data_;
    std::size_t wrote_ = 0;   // since the last take()
    bool lineStart_ = false;  // data_ begins where a line began (meaningful once bytes were dropped)
};

}  // namespace wendrel
