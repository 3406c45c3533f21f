// What the fuzz targets share: the libFuzzer entry point each defines, and
// a check that names the broken property and aborts, which both libFuzzer
// and the corpus replay of the test suite report as a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

inline void fuzz_check(bool ok, const char* what)
{
    if (ok) return;
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}

// The input as text: bytes after a NUL are kept in the string but a C
// reader stops at the first one.
inline std::string fuzz_text(const uint8_t* data, size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}
