// libFuzzer target: decode arbitrary bytes by content.
#include "fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, unsigned long size) {
    velmora::fuzz::decode(data, size);
    return 0;
}
