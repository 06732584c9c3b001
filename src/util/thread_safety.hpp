#pragma once
// The checked locks (rt/thread_safety.hpp) under the names the program's code uses, and the daemon's
// state mutex as the analysis knows it.

#include "rt/thread_safety.hpp"

namespace zn::util {

using rt::Mutex;
using rt::MutexLock;
using rt::ReadLock;
using rt::SharedMutex;
using rt::WriteLock;

// The daemon's state mutex as the analysis sees it. Whichever daemon state's mutex a thread holds, the
// analysis knows it as this one capability: the store's guarded data and the daemon's maps name it, the
// daemon's guard acquires it, and code that reads other programs' files, lists folders, searches PATH
// or starts processes excludes it (also where that code knows nothing of the daemon). Never defined:
// it exists only in the attributes.
struct CAPABILITY("state mutex") StateCapability {};
extern StateCapability state_mutex;

}  // namespace zn::util
