// Included ahead of every C++ source (CMakeLists.txt, beside ZN_WERROR). libstdc++ 12's std::stable_sort
// calls its own std::get_temporary_buffer, deprecated since C++17, and clang warns about that call in
// every program that sorts stably: the warning is silenced for that one header, nowhere else.
#if __has_include(<bits/stl_tempbuf.h>)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma GCC diagnostic pop
#endif
