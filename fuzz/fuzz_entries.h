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
// An image of a layout PNG holds (a file's bytes, decoded, or else a description: see
// fuzz_entries.cpp) through the PNG writer and back: throws std::logic_error when what is
// read back differs from what was written.
void png_writer(const std::uint8_t* data, std::size_t size);

}  // namespace velmora::fuzz
