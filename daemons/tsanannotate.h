#pragma once
// Happens-before edges that ThreadSanitizer cannot see by itself: where a hand
// over between threads rests on synchronisation inside a library that was not
// built with it (Qt's futex based QThread::wait(), for example), the releasing
// thread calls tsanRelease(address) last and the acquiring thread calls
// tsanAcquire(address) first, on the same address. Both do nothing in builds
// without ThreadSanitizer.

#if defined(__SANITIZE_THREAD__)
#define KESTRO_TSAN_ANNOTATIONS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTRO_TSAN_ANNOTATIONS 1
#endif
#endif

#ifdef KESTRO_TSAN_ANNOTATIONS
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace zor {
namespace kestro {
namespace daemons {

inline void tsanRelease(const void* address)
{
#ifdef KESTRO_TSAN_ANNOTATIONS
    __tsan_release(const_cast<void*>(address));
#else
    (void)address;
#endif
}

inline void tsanAcquire(const void* address)
{
#ifdef KESTRO_TSAN_ANNOTATIONS
    __tsan_acquire(const_cast<void*>(address));
#else
    (void)address;
#endif
}

} // namespace daemons
} // namespace kestro
} // namespace zor
