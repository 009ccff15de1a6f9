// Kernels built twice, for the baseline instruction set and for AVX2, with
// the AVX2 copy chosen at run time on processors that have it.
//
// The package is built for the baseline x86-64 processor, whose vector loops
// are two doubles wide and whose two-operand instructions spend a copy on
// most steps of a dependent chain.  A long-series kernel run through
// run_isa() gets a second copy built for AVX2 (four doubles per vector,
// three-operand forms), used where the processor has it.  FMA is deliberately
// not enabled: fusing a multiply and an add rounds once where the reference
// arithmetic rounds twice, and results must stay bit-identical on every
// processor.
#pragma once

#if defined(__GNUC__)
// Everything the function calls is inlined into it, so the whole of the work
// is built for the function's instruction set.
#define TALVEX_FLATTEN __attribute__((flatten, noinline))
#else
#define TALVEX_FLATTEN
#endif

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TALVEX_HAVE_AVX2_CLONES 1
#else
#define TALVEX_HAVE_AVX2_CLONES 0
#endif

namespace talvex::core {

// Whether this processor runs the AVX2 copies.
inline bool cpu_has_avx2() {
#if TALVEX_HAVE_AVX2_CLONES
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}

namespace isa_detail {
#if TALVEX_HAVE_AVX2_CLONES
template <typename Work>
__attribute__((target("avx2"), flatten, noinline)) void run_avx2(Work &work) {
    work();
}
#endif
template <typename Work>
TALVEX_FLATTEN void run_base(Work &work) {
    work();
}
}  // namespace isa_detail

// Runs work() -- a lambda doing nothing but arithmetic over memory -- built
// for AVX2 where the processor has it, else for the baseline.
template <typename Work>
inline void run_isa(Work &&work) {
#if TALVEX_HAVE_AVX2_CLONES
    if (cpu_has_avx2()) {
        isa_detail::run_avx2(work);
        return;
    }
#endif
    isa_detail::run_base(work);
}

}  // namespace talvex::core
