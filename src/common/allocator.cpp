// Routes this module's C++ allocations to mimalloc.
//
// The replacements are hidden symbols of the extension module: they serve the
// module's own code and are never seen by the interpreter or other libraries.
#include <mimalloc.h>

#include <cstddef>
#include <new>

#define QDL_HIDDEN __attribute__((visibility("hidden")))

QDL_HIDDEN void* operator new(std::size_t n) { return mi_new(n); }
QDL_HIDDEN void* operator new[](std::size_t n) { return mi_new(n); }
QDL_HIDDEN void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return mi_new_nothrow(n); }
QDL_HIDDEN void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return mi_new_nothrow(n); }
QDL_HIDDEN void* operator new(std::size_t n, std::align_val_t a) { return mi_new_aligned(n, static_cast<std::size_t>(a)); }
QDL_HIDDEN void* operator new[](std::size_t n, std::align_val_t a) { return mi_new_aligned(n, static_cast<std::size_t>(a)); }
QDL_HIDDEN void operator delete(void* p) noexcept { mi_free(p); }
QDL_HIDDEN void operator delete[](void* p) noexcept { mi_free(p); }
QDL_HIDDEN void operator delete(void* p, std::size_t) noexcept { mi_free(p); }
QDL_HIDDEN void operator delete[](void* p, std::size_t) noexcept { mi_free(p); }
QDL_HIDDEN void operator delete(void* p, std::align_val_t) noexcept { mi_free(p); }
QDL_HIDDEN void operator delete[](void* p, std::align_val_t) noexcept { mi_free(p); }
QDL_HIDDEN void operator delete(void* p, std::size_t, std::align_val_t) noexcept { mi_free(p); }
QDL_HIDDEN void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { mi_free(p); }
