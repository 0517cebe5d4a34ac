// libFuzzer target: an image of every layout PNG holds through the PNG writer and back.
#include "fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, unsigned long size) {
    velmora::fuzz::png_writer(data, size);
    return 0;
}
