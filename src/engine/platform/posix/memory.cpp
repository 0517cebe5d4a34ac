// Large blocks on Linux: 2 MiB-aligned anonymous mappings advised for transparent huge pages.
#include "engine/platform/memory.h"

#include <cstring>
#include <new>
#include <sys/mman.h>

namespace velmora {
namespace {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

std::size_t round_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

std::size_t large_block_size(std::size_t bytes) { return round_up(bytes, kHugePageBytes); }

// `bytes` (a multiple of the huge page size) at a 2 MiB boundary: map one huge page more,
// then unmap the unaligned head and the rest of the tail.
std::uint8_t* allocate_large_block(std::size_t bytes) {
    const std::size_t align = kHugePageBytes;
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

void free_large_block(std::uint8_t* block, std::size_t bytes) {
    if (block) ::munmap(block, bytes);
}

std::uint8_t* grow_large_block(std::uint8_t* block, std::size_t bytes, std::size_t keep,
                               std::size_t new_bytes) {
    std::uint8_t* grown = allocate_large_block(new_bytes);
    // The old pages move into the new block (their bytes come along) rather than being
    // dropped: only the added part is faulted in afresh.
    if (::mremap(block, bytes, new_bytes, MREMAP_MAYMOVE | MREMAP_FIXED, grown) == grown)
        return grown;  // the old mapping is gone with the move
    std::memcpy(grown, block, keep);
    free_large_block(block, bytes);
    return grown;
}

}  // namespace velmora
