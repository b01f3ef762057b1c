// A plain driver for AFL++'s assembler instrumentation (afl-g++), whose
// runtime has no persistent mode: one input per process, from the file named
// by the first argument (AFL++'s @@) or from standard input. The fork server
// starts before main, so each input runs in a fresh copy of the process.
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    LLVMFuzzerInitialize(&argc, &argv);
    std::FILE* in = argc > 1 ? std::fopen(argv[1], "rb") : stdin;
    if (in == nullptr) return 2;
    std::vector<std::uint8_t> data;
    std::uint8_t buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) data.insert(data.end(), buffer, buffer + n);
    if (in != stdin) std::fclose(in);
    return LLVMFuzzerTestOneInput(data.data(), data.size());
}
