#pragma once
// How a failed command reports its error: to a person, to a script or agent, or as JSON.

#include <nlohmann/json.hpp>

#include "rt/error.hpp"

namespace zn::render {

// JSON switch set: the compact {"error": ...} document on standard output, status 1. Clear, at a
// terminal outside an agent: returns (the caller hands the error up to main, which prints the long
// form). Otherwise: "Error: " and the long form, made safe, on standard error, status 1.
void exit_on_error(bool json, const Error& error);

// {"error": code word or short form}.
nlohmann::ordered_json error_json(const Error& error);

// True when standard input and standard error are terminals and NO_PROMPT is not set.
bool can_prompt();

// Flushes standard output and standard error and ends the process at once with `status`, from any
// thread (no static destructors, no waiting for other tasks).
[[noreturn]] void exit_now(int status);

}  // namespace zn::render
