#pragma once
// Names the calling thread, so that `top -H`, a debugger and a profile tell our threads from the
// libraries' (a thread otherwise inherits the name of whichever thread started it).
#include <pthread.h>

namespace veldrin {

// At most 15 characters are kept on Linux.
inline void NameThisThread(const char* name) {
#if defined(__APPLE__)
  pthread_setname_np(name);
#else
  pthread_setname_np(pthread_self(), name);
#endif
}

}  // namespace veldrin
