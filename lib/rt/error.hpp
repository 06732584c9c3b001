#pragma once
// The program's one error type: a short lower-case message, the chain of causes behind it (outermost
// first, innermost last) and an optional code word ("name_taken", ...). Thrown as an exception.

#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zn {

class Error : public std::exception {
 public:
  explicit Error(std::string message, std::string code = {});
  // An error with `causes` behind `message` (outermost cause first).
  Error(std::string message, std::vector<std::string> causes, std::string code = {});

  // A new error whose message is `message` and whose causes are this error's chain.
  Error context(std::string message) const;

  const std::string& message() const { return chain_.front(); }
  // message() followed by every cause, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  const std::string& code() const { return code_; }
  void set_code(std::string code) { code_ = std::move(code); }

  // One line: the message and each cause joined by ": ".
  std::string short_form() const;
  // The message; with causes, an empty line, "Caused by:" and one line per cause.
  std::string long_form() const;

  const char* what() const noexcept override { return what_.c_str(); }

  // The operating system's error text for an errno value ("No such file or directory").
  static Error from_errno(int err);
  static Error from_errno(int err, std::string context);
  // Any exception as an Error (an Error unchanged; others by their what()).
  static Error from_current_exception();

 private:
  std::vector<std::string> chain_;
  std::string code_;
  std::string what_;
};

// The text of an errno value, as the system gives it.
std::string errno_text(int err);

// The one-line text of any exception: an Error's short form, any other's what().
std::string error_text(const std::exception& e);
std::string error_text(const std::exception_ptr& e);
// The one-line text of the exception being handled (inside a catch block).
std::string current_error_text();

// Runs f(); an exception escaping it is rethrown as an Error with `message` in front.
template <typename F>
auto with_context(std::string_view message, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    throw Error::from_current_exception().context(std::string(message));
  }
}

}  // namespace zn
