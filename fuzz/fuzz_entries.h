// Entry points of the fuzz targets, callable from libFuzzer and from the tests.
#pragma once

#include <cstddef>
#include <cstdint>

// One entry per fuzz target. Each takes arbitrary bytes and must return without crashing,
// leaking or hanging; failures the engine reports (exceptions) are fine.
namespace velmora::fuzz {

void decode(const std::uint8_t* data, std::size_t size);
void pipeline(const std::uint8_t* data, std::size_t size);
void jpeg_headers(const std::uint8_t* data, std::size_t size);
void settings(const std::uint8_t* data, std::size_t size);

}  // namespace velmora::fuzz
