/*
 * Runs each registered test whose name contains the first argument and exits 0 only if a test ran
 * and no expectation failed.
 */
#include <cstdio>
#include <cstring>

#include "harness.hpp"

int main(int argc, char** argv) {
    const char* filter = argc > 1 ? argv[1] : "";
    int run = 0;
    for (const auto& c : harness::registry()) {
        // An empty filter is found in any name, so without an argument nothing is skipped.
        if (std::strstr(c.name, filter) == nullptr) continue;
        int before = harness::failures();
        c.fn();
        ++run;
        std::printf("%s %s\n", harness::failures() == before ? "ok  " : "FAIL", c.name);
    }
    std::printf("%d tests, %d failed expectations\n", run, harness::failures());
    return run == 0 || harness::failures() != 0 ? 1 : 0;
}
