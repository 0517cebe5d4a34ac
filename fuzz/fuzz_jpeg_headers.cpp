// libFuzzer target: the JPEG marker walk of the lossless crop.
#include "fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, unsigned long size) {
    velmora::fuzz::jpeg_headers(data, size);
    return 0;
}
