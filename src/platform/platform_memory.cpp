#include "platform/platform_memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc systems

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace palix::platform_memory {

void keep_freed_memory() {
#if defined(__GLIBC__)
  // Setting either value also turns off glibc's own adjustment of both.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}

}  // namespace palix::platform_memory
