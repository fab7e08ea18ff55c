// Non-owning views of contiguous memory. Unlike std::span a view can be shortened in place, which
// is how output buffers report how much of them was filled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace chip {

template <typename T>
class Span {
  public:
    constexpr Span() = default;
    constexpr Span(T* data, size_t size) : mData(size == 0 ? nullptr : data), mSize(size) {}
    template <size_t N>
    constexpr Span(T (&array)[N]) : Span(array, N) {}
    // A mutable view converts to a read-only one.
    template <typename U, typename = std::enable_if_t<std::is_same_v<const U, T>>>
    constexpr Span(const Span<U>& other) : Span(other.data(), other.size()) {}

    constexpr T* data() const { return mData; }
    constexpr size_t size() const { return mSize; }
    constexpr bool empty() const { return mSize == 0; }
    constexpr T* begin() const { return mData; }
    constexpr T* end() const { return mData + mSize; }
    constexpr T& operator[](size_t i) const { return mData[i]; }

    // Shortening only; a larger size is a caller bug and leaves the view unchanged.
    constexpr void reduce_size(size_t size) {
        if (size <= mSize) {
            mSize = size;
            if (size == 0)
                mData = nullptr;
        }
    }
    constexpr Span SubSpan(size_t offset, size_t length) const {
        if (offset > mSize || length > mSize - offset)
            return Span();
        return Span(mData + offset, length);
    }
    constexpr Span SubSpan(size_t offset) const {
        return offset > mSize ? Span() : Span(mData + offset, mSize - offset);
    }

    template <typename U>
    bool data_equal(const Span<U>& other) const {
        return mSize == other.size() &&
               (mSize == 0 || memcmp(mData, other.data(), mSize * sizeof(T)) == 0);
    }

  private:
    T* mData = nullptr;
    size_t mSize = 0;
};

using ByteSpan = Span<const uint8_t>;
using MutableByteSpan = Span<uint8_t>;
using CharSpan = Span<const char>;
using MutableCharSpan = Span<char>;

// Text without its terminator.
inline CharSpan CharSpanFromCString(const char* text) {
    return text == nullptr ? CharSpan() : CharSpan(text, strlen(text));
}

// Copies the view into the buffer and shortens the buffer to it; BUFFER_TOO_SMALL leaves it.
template <typename T>
bool CopySpanToMutableSpan(Span<const T> from, Span<T>& to) {
    if (from.size() > to.size())
        return false;
    if (!from.empty())
        memmove(to.data(), from.data(), from.size() * sizeof(T));
    to.reduce_size(from.size());
    return true;
}

}  // namespace chip
