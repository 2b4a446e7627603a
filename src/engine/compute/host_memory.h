// A CPU allocator for the tensor library that keeps large freed blocks for reuse.
//
// A forward pass allocates and frees many large temporaries (a 5120-patch
// vision layer makes tens of 20-90 MB tensors). The C library returns blocks
// that large to the system on free and maps fresh pages on the next request,
// and on virtual machines each first touch of a fresh page costs a trip to the
// host (here about 10 ms per megabyte, slower than the arithmetic). This
// allocator keeps freed blocks of 1 MiB and more in a bounded cache (the least
// recently freed go back to the system first), hands them out again by size
// class, and asks the kernel to populate fresh blocks in one call instead of
// page by page. Smaller blocks go to the default allocator.
//
// Thread-safe. Tensors allocated before installation keep their own deleter,
// so installing at any time is safe.
#pragma once

#include <cstddef>

namespace kovi {

// Makes the cache the tensor library's CPU allocator. Only the first call acts.
void install_host_memory_cache();

// Returns every cached free block to the system.
void release_host_memory_cache();

// Gives freed memory back to the system: the cached blocks and the C library's
// free heap. Called once a load is done, when its buffers (file reads, converted
// copies, unpacked weights) are freed but would otherwise stay resident.
void trim_host_memory();

// Bytes of free blocks the cache holds at most.
inline constexpr std::size_t kHostMemoryCacheLimit = std::size_t(1) << 30;

}  // namespace kovi
