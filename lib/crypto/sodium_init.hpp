#pragma once

namespace zn::crypto {
// Initialises libsodium once; throws zn::Error when it cannot.
void ensure_sodium();
}  // namespace zn::crypto
