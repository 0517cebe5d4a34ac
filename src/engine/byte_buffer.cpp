// ByteBuffer: malloc for small blocks, the platform's large blocks above.
#include "engine/byte_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "engine/platform/memory.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#endif
#ifndef VALGRIND_MAKE_MEM_UNDEFINED
#define VALGRIND_MAKE_MEM_UNDEFINED(address, length) ((void)(address), (void)(length))
#endif

namespace velmora {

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
    if (_mapped) free_large_block(_data, _capacity);
    else std::free(_data);
    _data = nullptr;
    _size = _capacity = 0;
    _mapped = _fresh_zero = false;
}

void ByteBuffer::reallocate(std::size_t size) {
    if (size >= kHugeBlockBytes) {
        const std::size_t bytes = large_block_size(size);
        // A large block that grows keeps its bytes; only a fresh one is known to be zero.
        const bool fresh = !_mapped;
        std::uint8_t* data = _mapped ? grow_large_block(_data, _capacity, _size, bytes)
                                     : allocate_large_block(bytes);
        if (_mapped) _data = nullptr;  // its memory lives on in `data`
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
