// Large blocks on Windows: plain pages from VirtualAlloc, zero-filled and mapped on first touch.
// Huge pages would need a privilege users lack, and there is no mremap: a block that grows is
// copied.
#include "engine/platform/memory.h"

#include <windows.h>

#include <cstring>
#include <new>

namespace velmora {
namespace {

std::size_t page_size() {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return info.dwPageSize;
}

}  // namespace

std::size_t large_block_size(std::size_t bytes) {
    const std::size_t unit = page_size();
    return (bytes + unit - 1) / unit * unit;
}

std::uint8_t* allocate_large_block(std::size_t bytes) {
    void* block = ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!block) throw std::bad_alloc();
    return static_cast<std::uint8_t*>(block);
}

void free_large_block(std::uint8_t* block, std::size_t) {
    if (block) ::VirtualFree(block, 0, MEM_RELEASE);
}

std::uint8_t* grow_large_block(std::uint8_t* block, std::size_t bytes, std::size_t keep,
                               std::size_t new_bytes) {
    std::uint8_t* grown = allocate_large_block(new_bytes);
    std::memcpy(grown, block, keep);
    free_large_block(block, bytes);
    return grown;
}

}  // namespace velmora
