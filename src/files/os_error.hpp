#pragma once
// The short kind of an operating-system error ("permission denied", "entity already exists"), as the
// file messages show it instead of the full error text.

#include <string>

namespace zn::files {

std::string error_kind(int err);

}  // namespace zn::files
