#pragma once

// Calling a library function whose assembly breaks the system's calling
// convention. On 64-bit Windows xmm6-xmm15 belong to the caller, but ISA-L's
// deflate at levels 1 to 3 (2.30, built for mingw) returns with xmm8-xmm14
// changed: a caller keeping a value there would lose it. The call goes
// through a function of its own that names those registers as changed, so
// that its prologue saves them and its epilogue puts them back. Every ISA-L
// entry point is called this way, since the code it runs depends on the
// processor. Elsewhere it is a plain call.

namespace bumpnorm::platform {

#if defined(_WIN32) && defined(__x86_64__)
template <typename Result, typename... Parameters, typename... Arguments>
__attribute__((noinline)) Result callKeepingVectorRegisters(Result (*function)(Parameters...),
                                                            Arguments... arguments) {
    const Result result = function(arguments...);
    asm volatile("" ::: "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    return result;
}
#else
template <typename Result, typename... Parameters, typename... Arguments>
inline Result callKeepingVectorRegisters(Result (*function)(Parameters...), Arguments... arguments) {
    return function(arguments...);
}
#endif

}  // namespace bumpnorm::platform
