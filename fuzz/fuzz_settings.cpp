// libFuzzer target: parsing a settings file.
#include "fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, unsigned long size) {
    velmora::fuzz::settings(data, size);
    return 0;
}
