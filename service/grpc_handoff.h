// What gRPC orders between an operation started on a call and its reaction,
// told to ThreadSanitizer.
//
// gRPC runs a reaction (OnReadDone, OnWriteDone, OnDone) on its own threads
// only after the operation that leads to it was started (StartRead,
// StartWrite, Finish), and OnDone only after every other reaction returned.
// It hands the call over between those threads through its own atomics and
// mutexes, and the system's gRPC is not built with ThreadSanitizer, so the
// sanitizer sees none of that order and reports the call's own fields as
// raced. `handed_to_grpc(key)` before the operation and `taken_from_grpc(key)`
// at the start of its reaction state that order, and only it: a key stands
// for one kind of operation, so two threads that gRPC does not order stay
// unordered. Without ThreadSanitizer both do nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define ECI_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ECI_THREAD_SANITIZER 1
#endif
#endif

#ifdef ECI_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace eci_server {

// Everything this thread did so far happens before the reaction that takes `key`.
inline void handed_to_grpc([[maybe_unused]] void* key) {
#ifdef ECI_THREAD_SANITIZER
    __tsan_release(key);
#endif
}

// What the threads that handed `key` over did happens before what follows.
inline void taken_from_grpc([[maybe_unused]] void* key) {
#ifdef ECI_THREAD_SANITIZER
    __tsan_acquire(key);
#endif
}

}  // namespace eci_server
