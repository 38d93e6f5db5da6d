// Hot loops compiled a second time for wider vectors, the variant picked by
// the processor when the program starts (x86-64 only; elsewhere the plain
// build). Only for loops in which every vector lane does exactly the scalar
// operations in the scalar order (nothing reassociated, no fused
// multiply-add: the build forbids contraction), so that results never depend
// on the variant that runs.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define ORVEX_X86_CLONES 1
#define ORVEX_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ORVEX_X86_CLONES 0
#define ORVEX_AVX2_CLONES
#endif
