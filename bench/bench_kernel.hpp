#pragma once
// The benchmarks take the kernel the module would (core/kernel.hpp): the best this processor
// runs, narrowed by TICKWIRE_ISA, and say which one they time.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/kernel.hpp"

inline tickwire::core::Kernel choose_bench_kernel() {
    using namespace tickwire::core;
    char const* const text = std::getenv(kKernelVariable);
    Kernel const used = choose_kernel(kernel_named(text != nullptr ? text : "").value_or(best_kernel()));
    std::printf("kernel: %s\n", std::string(kernel_name(used)).c_str());
    return used;
}
