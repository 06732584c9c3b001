#pragma once
// Functions of a shared library the program does not load at start (x86-64 Linux): each is a stub of
// the program's own, one indirect jump through its slot. A slot first holds the stub's binder entry,
// which calls zn_lazy_bind with the library's loader in %r11; zn_lazy_bind keeps the caller's argument
// registers while the loader `dlopen`s the library and fills every slot, then the entry jumps on
// through the slot, filled by then. Once loaded, a stub lands directly in the library. Stubs and slots
// are hidden: the libraries loaded later must not bind their own calls to them.
//
// A user lists its functions in an X-macro of two arguments, `LIST(X, p)` expanding to `X(p, name)` for
// each, writes `ZN_LAZY_DEFINE(prefix, LIST)` at namespace scope, and defines
// `extern "C" void zn_<prefix>_load_from_stub() noexcept`, which fills every slot of
// `zn_<prefix>_symbols` or ends the process.

namespace zn::lazyload {

// A function's name in its library and the slot its stub jumps through.
struct Symbol {
  const char* name;
  void** slot;
};

}  // namespace zn::lazyload

#define ZN_LAZY_STUB(prefix, name)                                     \
  ".globl " #name "\n"                                                 \
  ".hidden " #name "\n"                                                \
  ".type " #name ", @function\n"                                       \
  ".p2align 4\n" #name ":\n"                                           \
  "  jmp *zn_" #prefix "_slot_" #name "(%rip)\n"                       \
  "zn_" #prefix "_bind_" #name ":\n"                                   \
  "  mov zn_" #prefix "_load_from_stub@GOTPCREL(%rip), %r11\n"         \
  "  call zn_lazy_bind\n"                                              \
  "  jmp *zn_" #prefix "_slot_" #name "(%rip)\n"                       \
  ".size " #name ", . - " #name "\n"

#define ZN_LAZY_SLOT(prefix, name)                                     \
  ".globl zn_" #prefix "_slot_" #name "\n"                             \
  ".hidden zn_" #prefix "_slot_" #name "\n"                            \
  ".p2align 3\n"                                                       \
  "zn_" #prefix "_slot_" #name ":\n"                                   \
  "  .quad zn_" #prefix "_bind_" #name "\n"

#define ZN_LAZY_SLOT_DECL(prefix, name) extern "C" void* zn_##prefix##_slot_##name;
#define ZN_LAZY_SYMBOL(prefix, name) {#name, &zn_##prefix##_slot_##name},

// The stubs and slots of every function of LIST, the loader's declaration and the table of symbols.
#define ZN_LAZY_DEFINE(prefix, LIST)                                        \
  extern "C" void zn_##prefix##_load_from_stub() noexcept;                  \
  asm(".pushsection .text\n" LIST(ZN_LAZY_STUB, prefix) ".popsection\n"     \
      ".pushsection .data\n" LIST(ZN_LAZY_SLOT, prefix) ".popsection\n");   \
  LIST(ZN_LAZY_SLOT_DECL, prefix)                                           \
  namespace {                                                               \
  const ::zn::lazyload::Symbol zn_##prefix##_symbols[] = {LIST(ZN_LAZY_SYMBOL, prefix)}; \
  }
