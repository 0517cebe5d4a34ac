// Writes the arguments it was given, after the first, into the file the first names: one a
// line, as lower-case hex of their UTF-8 bytes, so that spaces, quotes, backslashes and empty
// arguments all show exactly. Exits with the number of arguments written. The Windows tests
// run it as a child to see what the command line turned back into.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 255;
    std::FILE* out = _wfopen(argv[1], L"wb");
    if (!out) return 254;
    for (int i = 2; i < argc; ++i) {
        const int length = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string utf8(static_cast<std::size_t>(length), '\0');
        WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, utf8.data(), length, nullptr, nullptr);
        utf8.pop_back();  // the terminating NUL
        for (unsigned char c : utf8) std::fprintf(out, "%02x", c);
        std::fputc('\n', out);
    }
    std::fclose(out);
    return argc - 2;
}
