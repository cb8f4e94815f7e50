/*
 * Calls the work and maps its outcome to an exit status; an exception not derived from
 * std::exception passes through to the caller.
 */
#include "cli/run.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <new>

namespace Cli {

namespace {

int fail(const char* message, Progress* progress) {
    if (progress != nullptr) progress->stop();
    std::cout.flush();
    std::fflush(stdout);
    std::cerr << message << std::endl;
    return 2;
}

}  // namespace

int run(const std::function<void()>& work, Progress* progress) {
    try {
        work();
        if (progress != nullptr) progress->stop();
        return 0;
    } catch (const std::bad_alloc&) {
        // Caught ahead of its base std::exception, to give a fixed message that needs no
        // composing.
        return fail("[main()] - Error: [Memory error] - Description: [Out of memory]", progress);
    } catch (const std::exception& error) {
        return fail(error.what(), progress);
    }
}

}  // namespace Cli
