// Large blocks of memory straight from the operating system, for pixel and file buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora {

// The size a large block of at least `bytes` takes: whole 2 MiB huge pages on Linux, whole
// pages on Windows.
std::size_t large_block_size(std::size_t bytes);

// A zero-filled block of `bytes` (a large_block_size) whose pages are mapped on first touch,
// so the parts never used cost nothing. On Linux it is 2 MiB-aligned and advised for
// transparent huge pages: a page fault then maps 2 MiB instead of 4 KiB (where the kernel
// grants none, 4 KiB pages do). Windows gets plain pages. Throws std::bad_alloc.
std::uint8_t* allocate_large_block(std::size_t bytes);

void free_large_block(std::uint8_t* block, std::size_t bytes);

// A block of `new_bytes` holding the first `keep` bytes of `block` (of `bytes`), which is
// gone afterwards. Linux moves the old pages over (mremap) rather than copying them, so only
// the added part is touched afresh. Throws std::bad_alloc, leaving `block` as it was.
std::uint8_t* grow_large_block(std::uint8_t* block, std::size_t bytes, std::size_t keep,
                               std::size_t new_bytes);

}  // namespace velmora
