#include "cli/run.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <new>

namespace Cli {

namespace {

int fail(const char* message) {
    std::cout.flush();
    std::fflush(stdout);
    std::cerr << message << std::endl;
    return 2;
}

}  // namespace

int run(const std::function<void()>& work) {
    try {
        work();
        return 0;
    } catch (const std::bad_alloc&) {
        return fail("[main()] - Error: [Memory error] - Description: [Out of memory]");
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

}  // namespace Cli
