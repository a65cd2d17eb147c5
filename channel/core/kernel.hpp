#pragma once
// The kernel every vector path takes: the instruction sets the decoders use, chosen once from
// what the processor has (cpu_features.hpp) and what the host asked for, and read by every path
// (entry texts, column runs, and any path written later).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "cpu_features.hpp"

namespace tickwire::core {

// From the least to the most: each kernel needs everything the ones before it need.
enum class Kernel : std::uint8_t {
    portable,  // scalar code, any processor
    avx2,      // AVX2 with FMA
    avx512,    // AVX-512 F, BW, CD and VBMI (on every such processor, AVX2 and FMA too)
};
inline constexpr std::array<std::string_view, 3> kKernelNames = {"portable", "avx2", "avx512"};

// The environment variable that narrows the kernel (read by the host glue and the benchmarks).
inline constexpr char kKernelVariable[] = "TICKWIRE_ISA";

inline std::string_view kernel_name(Kernel k) { return kKernelNames[static_cast<std::size_t>(k)]; }

inline std::optional<Kernel> kernel_named(std::string_view name) {
    for (std::size_t i = 0; i < kKernelNames.size(); ++i)
        if (kKernelNames[i] == name) return static_cast<Kernel>(i);
    return std::nullopt;
}

// The most this processor runs.
inline Kernel best_kernel(CpuFeatures const& f = kCpu) {
    if (!f.avx2 || !f.fma) return Kernel::portable;
    return f.avx512 ? Kernel::avx512 : Kernel::avx2;
}

// The kernels this processor runs, portable first.
inline std::vector<Kernel> runnable_kernels() {
    std::vector<Kernel> kernels;
    for (std::size_t k = 0; k <= static_cast<std::size_t>(best_kernel()); ++k) kernels.push_back(static_cast<Kernel>(k));
    return kernels;
}

namespace kernel_detail {
inline Kernel chosen = best_kernel();
}

// The kernel in use: the best this processor runs unless choose_kernel narrowed it.
inline Kernel active_kernel() { return kernel_detail::chosen; }

// Makes `wanted` the kernel in use, or the best this processor runs below it: the choice only
// narrows. Returns the kernel now in use. Called once, before anything is decoded.
inline Kernel choose_kernel(Kernel wanted) {
    kernel_detail::chosen = std::min(wanted, best_kernel());
    return kernel_detail::chosen;
}

}  // namespace tickwire::core
