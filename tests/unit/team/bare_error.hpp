#pragma once
// The bare message of what `f` throws, or "no error".

#include <functional>
#include <string>

#include "json/reader.hpp"
#include "rt/error.hpp"

namespace zn::team::test {

inline std::string bare_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const json::ParseError& e) {
    return e.bare();
  } catch (const Error& e) {
    return e.message();
  }
  return "no error";
}

}  // namespace zn::team::test
