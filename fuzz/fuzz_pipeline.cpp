// libFuzzer target: one file's whole road, decode to saved output.
#include "fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, unsigned long size) {
    velmora::fuzz::pipeline(data, size);
    return 0;
}
