#pragma once
// The machine key: the Ed25519 key whose public half is this machine's endpoint id, kept as its raw
// 32-byte seed in `machine.key` in the state folder.

#include <filesystem>

#include "crypto/ed25519.hpp"

namespace zn::net {

// Reads `machine.key` in util::state_dir(), creating it when it does not exist.
crypto::SigningKey load_machine_key();

// The same for any key file of that form. A file that exists is only ever read: one that is not 32
// bytes long gives util::corrupt_key_error, any read failure other than "no such file" is returned.
// A new file is written under a temporary name with mode 0600 and linked into place without replacing
// anything; when another process created the file meanwhile, its key is read and returned.
crypto::SigningKey load_or_create_key(const std::filesystem::path& path);

// The same for a key file that only one process ever creates (its holder keeps a lock): a file that
// exists but cannot be read is not read again, a new key is created without replacing it, so the error
// is the create's ("cannot create {path}: File exists"). Wrong length: util::corrupt_key_error.
crypto::SigningKey load_or_create_unshared_key(const std::filesystem::path& path);

}  // namespace zn::net
