// The benchmarks' yardstick: a plain libjpeg-turbo decode + encode.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// The yardstick: a plain libjpeg-turbo decode of a whole JPEG to RGB and an encode of all of
// it at `quality`, with nothing else around it.
std::vector<std::uint8_t> plain_decode_encode(std::span<const std::uint8_t> jpeg, int quality);
