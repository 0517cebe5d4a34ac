// ByteBuffer: malloc for small blocks, 2 MiB-aligned mappings advised for huge pages above.
#include "engine/byte_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <utility>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#endif
#ifndef VALGRIND_MAKE_MEM_UNDEFINED
#define VALGRIND_MAKE_MEM_UNDEFINED(address, length) ((void)(address), (void)(length))
#endif

namespace velmora {
namespace {

std::size_t round_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

// `bytes` (a multiple of the huge page size) at a 2 MiB boundary: map one huge page more,
// then unmap the unaligned head and the rest of the tail.
std::uint8_t* map_aligned(std::size_t bytes) {
    const std::size_t align = ByteBuffer::kHugePageBytes;
    void* raw = ::mmap(nullptr, bytes + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = round_up(start, align);
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::size_t tail = start + bytes + align - (aligned + bytes);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    auto* data = reinterpret_cast<std::uint8_t*>(aligned);
    // Only advice: a kernel without transparent huge pages refuses it, and 4 KiB pages do.
    (void)::madvise(data, bytes, MADV_HUGEPAGE);
    return data;
}

}  // namespace

ByteBuffer::ByteBuffer(std::span<const std::uint8_t> bytes) {
    resize_uninitialised(bytes.size());
    if (!bytes.empty()) std::memcpy(_data, bytes.data(), bytes.size());
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : _data(std::exchange(other._data, nullptr)), _size(std::exchange(other._size, 0)),
      _capacity(std::exchange(other._capacity, 0)), _mapped(std::exchange(other._mapped, false)),
      _fresh_zero(std::exchange(other._fresh_zero, false)) {}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
    if (this == &other) return *this;
    resize_uninitialised(other._size);
    if (_size > 0) std::memcpy(_data, other._data, _size);
    return *this;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this == &other) return *this;
    release();
    _data = std::exchange(other._data, nullptr);
    _size = std::exchange(other._size, 0);
    _capacity = std::exchange(other._capacity, 0);
    _mapped = std::exchange(other._mapped, false);
    _fresh_zero = std::exchange(other._fresh_zero, false);
    return *this;
}

void ByteBuffer::release() {
    if (_mapped && _data) ::munmap(_data, _capacity);
    else std::free(_data);
    _data = nullptr;
    _size = _capacity = 0;
    _mapped = _fresh_zero = false;
}

void ByteBuffer::reallocate(std::size_t size) {
    if (size >= kHugeBlockBytes) {
        const std::size_t bytes = round_up(size, kHugePageBytes);
        std::uint8_t* data = map_aligned(bytes);
        bool fresh = true;
        // A mapped block that grows moves its pages into the new one (the old bytes come
        // along) rather than being dropped: only the added part is faulted in afresh.
        if (_mapped) {
            fresh = false;
            if (::mremap(_data, _capacity, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, data) == data)
                _data = nullptr;  // its pages live on at `data`
            else
                std::memcpy(data, _data, _size);
        }
        release();
        _data = data;
        _capacity = bytes;
        _mapped = true;
        _fresh_zero = fresh;
        return;
    }
    release();
    _data = static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(size, 1)));
    if (!_data) throw std::bad_alloc();
    _capacity = size;
}

void ByteBuffer::resize_uninitialised(std::size_t size) {
    if (size > _capacity) reallocate(size);
    _size = size;
    _fresh_zero = false;
    // Reused memory still holds the last file's bytes; memcheck is told they mean nothing,
    // so a writer that leaves a byte out is caught under Valgrind.
    VALGRIND_MAKE_MEM_UNDEFINED(_data, _size);
}

void ByteBuffer::resize_zeroed(std::size_t size) {
    if (size > _capacity) reallocate(size);
    _size = size;
    if (!_fresh_zero && size > 0) std::memset(_data, 0, size);
    _fresh_zero = false;
}

void ByteBuffer::grow_keeping(std::size_t size) {
    if (size <= _capacity) {
        _size = std::max(_size, size);
        _fresh_zero = false;
        return;
    }
    if (_mapped) {  // mapped stays mapped, and reallocate keeps its bytes
        reallocate(size);
        _size = size;
        return;
    }
    ByteBuffer larger(size);
    if (_size > 0) std::memcpy(larger._data, _data, _size);
    larger._size = std::max(_size, size);
    *this = std::move(larger);
}

void ByteBuffer::shrink(std::size_t size) { _size = std::min(_size, size); }

bool ByteBuffer::equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace velmora
