#include <cstdio>

int main() {
    std::puts("velmora-trim: not built yet");
    return 0;
}
