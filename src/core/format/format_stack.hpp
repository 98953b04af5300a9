// The explicit stack of the format check: the first kInline records in place,
// the rest in chunks of kChunk taken as the stack first grows into them and
// kept until it is destroyed. Nothing is ever moved, so the memory at any
// time is what the deepest nesting so far needed, plus at most one chunk; a
// vector's doubling would make that up to three times as much.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

namespace merovant::format {

template <typename T, std::size_t kInline, std::size_t kChunk>
class ChunkStack {
public:
    std::size_t size() const noexcept { return size_; }
    T& back() noexcept { return at(size_ - 1); }
    void pop() noexcept { --size_; }

    // May throw std::bad_alloc; the stack is then as it was.
    void push(const T& value) {
        if (size_ >= kInline && (size_ - kInline) / kChunk == chunks_.size())
            chunks_.push_back(std::make_unique<T[]>(kChunk));
        at(size_) = value;
        ++size_;
    }

private:
    T& at(std::size_t i) noexcept {
        if (i < kInline) return inline_[i];
        i -= kInline;
        return chunks_[i / kChunk][i % kChunk];
    }

    std::array<T, kInline> inline_{};
    std::vector<std::unique_ptr<T[]>> chunks_;
    std::size_t size_ = 0;
};

}  // namespace merovant::format
