#include "rt/error.hpp"

#include <cstring>
#include <system_error>

namespace zn {

Error::Error(std::string message, std::string code) : chain_{std::move(message)}, code_(std::move(code)) {
  what_ = short_form();
}

Error::Error(std::string message, std::vector<std::string> causes, std::string code)
    : chain_{std::move(message)}, code_(std::move(code)) {
  for (auto& c : causes) chain_.push_back(std::move(c));
  what_ = short_form();
}

Error Error::context(std::string message) const { return Error(std::move(message), chain_, code_); }

std::string Error::short_form() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

namespace {
// Further lines of a multi-line cause are indented to sit under its first line.
std::string indent_rest(const std::string& text, size_t indent) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
  return out;
}
}  // namespace

std::string Error::long_form() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain_.size() == 2) {
    out += "\n    " + indent_rest(chain_[1], 4);
    return out;
  }
  for (size_t i = 1; i < chain_.size(); ++i) {
    std::string index = std::to_string(i - 1);
    out += '\n';
    out.append(index.size() < 5 ? 5 - index.size() : 0, ' ');
    out += index + ": " + indent_rest(chain_[i], 7);
  }
  return out;
}

namespace {
// GNU's strerror_r returns the text, which may or may not live in buf; POSIX's (macOS's) fills buf and
// returns 0.
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerror_text(int rc, const char* buf) { return rc == 0 ? buf : "unknown error"; }
}  // namespace

std::string errno_text(int err) {
  char buf[256];
  return strerror_text(strerror_r(err, buf, sizeof buf), buf);
}

std::string error_text(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->short_form();
  return e.what();
}

std::string current_error_text() { return Error::from_current_exception().short_form(); }

std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return error_text(x);
  } catch (...) {
    return "unknown error";
  }
}

Error Error::from_errno(int err) { return Error(errno_text(err)); }

Error Error::from_errno(int err, std::string context) { return Error(errno_text(err)).context(std::move(context)); }

Error Error::from_current_exception() {
  try {
    throw;
  } catch (const Error& e) {
    return e;
  } catch (const std::system_error& e) {
    // The text of the code's own category: another library's numbers (asio's end of file is 2 in its
    // category) are no system error numbers.
    const std::error_category& category = e.code().category();
    if (category == std::system_category() || category == std::generic_category())
      return Error(errno_text(e.code().value()));
    return Error(e.code().message());
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown error");
  }
}

}  // namespace zn
