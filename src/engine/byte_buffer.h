// Raw memory for pixels and file bytes: not zero-filled unless asked, kept when it shrinks,
// large blocks aligned for transparent huge pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora {

// A byte array with one owner. Unlike std::vector it does not zero what a writer is about to
// overwrite, and it keeps its memory when it shrinks, so a buffer handed from one file to the
// next is touched fresh only when it has to grow.
//
// Blocks of kHugeBlockBytes and more come straight from the operating system as the platform's
// large blocks: on Linux 2 MiB-aligned and advised for transparent huge pages, so a page fault
// maps 2 MiB instead of 4 KiB (where the kernel grants none, nothing else changes).
class ByteBuffer {
public:
    using value_type = std::uint8_t;
    using iterator = std::uint8_t*;
    using const_iterator = const std::uint8_t*;

    static constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
    static constexpr std::size_t kHugeBlockBytes = std::size_t{4} << 20;

    ByteBuffer() = default;
    // `size` bytes whose values are unspecified.
    explicit ByteBuffer(std::size_t size) { resize_uninitialised(size); }
    explicit ByteBuffer(std::span<const std::uint8_t> bytes);
    ByteBuffer(const ByteBuffer& other) : ByteBuffer(std::span<const std::uint8_t>(other)) {}
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(const ByteBuffer& other);
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ~ByteBuffer() { release(); }

    std::size_t size() const { return _size; }
    std::size_t capacity() const { return _capacity; }
    bool empty() const { return _size == 0; }
    std::uint8_t* data() { return _data; }
    const std::uint8_t* data() const { return _data; }
    iterator begin() { return _data; }
    iterator end() { return _data + _size; }
    const_iterator begin() const { return _data; }
    const_iterator end() const { return _data + _size; }
    std::uint8_t& operator[](std::size_t i) { return _data[i]; }
    const std::uint8_t& operator[](std::size_t i) const { return _data[i]; }
    operator std::span<const std::uint8_t>() const { return {_data, _size}; }

    // Sets the size to `size`; every byte's value is unspecified afterwards (the caller
    // writes them all). Memory is replaced only when the capacity is too small.
    void resize_uninitialised(std::size_t size);
    // Sets the size to `size` with every byte zero. Memory fresh from the kernel is zero
    // already and is not written again, so untouched pages stay unmapped.
    void resize_zeroed(std::size_t size);
    // Grows to `size` keeping the current bytes (those past the old size are unspecified).
    void grow_keeping(std::size_t size);
    // Shortens to `size` (no more than size()), keeping the memory for later growth.
    void shrink(std::size_t size);
    // Returns the memory.
    void release();

    std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

    friend bool operator==(const ByteBuffer& a, const ByteBuffer& b) { return equal(a, b); }
    friend bool operator==(const ByteBuffer& a, const std::vector<std::uint8_t>& b) {
        return equal(a, b);
    }

private:
    static bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
    // New memory of at least `size` bytes. The old block's bytes are lost, except from a
    // mapped block growing into a mapped one, which keeps them (its pages move over).
    void reallocate(std::size_t size);

    std::uint8_t* _data = nullptr;
    std::size_t _size = 0;
    std::size_t _capacity = 0;
    bool _mapped = false;       // a large block of the platform (else malloc)
    bool _fresh_zero = false;   // mapped and never handed out for writing since
};

}  // namespace velmora
