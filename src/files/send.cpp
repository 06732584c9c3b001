/*
 * Reads the files named for a message and returns them as attachments that have passed
 * check_attachments. Each path is joined to the base and, when a scope is given, resolved and
 * tested against the session folder, hidden parts, switched-off folders and protected folders
 * before it is opened. The open file must be a regular one, within the size limit, without zero
 * bytes and valid UTF-8. The first refusal is thrown, and the files read so far are dropped with
 * it.
 */
#include "files/send.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "config/folders.hpp"
#include "rt/error.hpp"
#include "text/unicode.hpp"

namespace zn::files {

namespace fs = std::filesystem;

namespace {

// canonical follows links and needs the path to exist, so a missing file gives nullopt just as an
// unreadable folder does.
std::optional<fs::path> resolve(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

// Component-by-component containment (so /a/bc is not inside /a/b).
bool is_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

bool in_protected(const fs::path& resolved, const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    if (is_within(resolved, folder)) return true;
    // The folder may be named through a link: compare with its resolved form too.
    if (auto real = resolve(folder); real && is_within(resolved, *real)) return true;
  }
  return false;
}

std::string off_message(const std::string& shown) {
  return fmt::format("{} is in a folder your user turned zephanor-network off for; files aren't sent from there",
                     shown);
}

}  // namespace

std::vector<Attachment> read_files_to_send(const std::vector<std::string>& paths, const fs::path& base,
                                           const std::optional<FileScope>& scope,
                                           const std::optional<config::Config>& config) {
  // check_attachments tests the count again; doing it here refuses a long list before any file is
  // read.
  if (paths.size() > kMaxFiles)
    throw Error(fmt::format("{} files; a message carries at most {}", paths.size(), kMaxFiles));
  std::vector<Attachment> list;
  // Containment is judged on resolved paths on both sides.
  const fs::path root = scope ? resolve(scope->root).value_or(scope->root) : fs::path();
  for (const auto& shown : paths) {
    // An absolute path replaces base in this join, so staying inside the session folder rests on
    // the scope checks below.
    fs::path in_use = base / shown;
    if (scope) {
      auto resolved = resolve(in_use);
      if (!resolved) throw Error(fmt::format("can't read {}", shown));
      if (!is_within(*resolved, root))
        throw Error(fmt::format("{} is outside this session's folder ({}); send_message sends files from there only",
                                shown, root.string()));
      // Only parts below the root are tested, so a session in "/home/ana/.work" can still send
      // "src/a.md". Containment has been checked by now, so no part is "..", which would also
      // start with a dot.
      for (const auto& part : resolved->lexically_relative(root)) {
        if (part.string().starts_with("."))
          throw Error(fmt::format(
              "{} is a hidden file or in a hidden folder, which often hold secrets; send_message doesn't send those",
              shown));
      }
      if (config::folder_is_off(scope->config, resolved->string())) throw Error(off_message(shown));
      if (in_protected(*resolved, scope->protected_folders))
        throw Error(fmt::format(
            "{} is where credentials or zephanor-network's own state are kept; send_message doesn't send those",
            shown));
      // The path that was tested is the one opened, and its last part names the attachment: for a
      // link, that is the target's name.
      in_use = *resolved;
    }
    if (config) {
      // This check runs with or without a scope. A path that can't be resolved passes on to the
      // open below, which reports the reason.
      if (auto resolved = resolve(in_use); resolved && config::folder_is_off(*config, resolved->string()))
        throw Error(off_message(shown));
    }

    struct stat st {};
    if (::stat(in_use.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw Error(fmt::format("{} is not a file", shown));
    // Non-blocking, so a pipe swapped in after the check cannot hang us; the fstat below refuses it.
    int fd = ::open(in_use.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw Error(fmt::format("can't read {}: {}", shown, errno_text(errno)));
    // Closes the descriptor on each way out of this turn of the loop, the throws included.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw Error(fmt::format("{} is not a file", shown));

    std::string content;
    // One byte over the limit is enough to tell: a file of exactly 262,144 bytes leaves the last
    // byte unused and passes, while a larger one fills the buffer and is refused without reading
    // the rest.
    content.resize(kMaxFileBytes + 1);
    std::size_t got = 0;
    // read may return less than asked, so the loop runs until the buffer is full or a zero marks
    // the end of the file.
    while (got < content.size()) {
      ssize_t n = ::read(fd, content.data() + got, content.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Error(fmt::format("can't read {}: {}", shown, errno_text(errno)));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    content.resize(got);
    if (content.size() > kMaxFileBytes)
      throw Error(fmt::format("{} is over {} KB; a file can be at most {} KB (send a link for bigger ones)", shown,
                              kMaxFileBytes / 1024, kMaxFileBytes / 1024));
    // Needs its own test because a zero byte is valid UTF-8; other control characters are left to
    // check_attachments.
    if (content.find('\0') != std::string::npos)
      throw Error(fmt::format("{} looks like a binary file: {}", shown, kTextOnlyNote));
    if (!text::is_valid_utf8(content))
      throw Error(fmt::format("{} isn't UTF-8 text: {}", shown, kTextOnlyNote));

    std::string name;
    fs::path last = in_use.filename();
    if (last.empty() || last == "." || last == "..")
      name = shown;
    else
      name = text::to_valid_utf8(last.string());
    list.push_back(Attachment{std::move(name), std::move(content), std::nullopt});
  }
  return check_attachments(std::move(list));
}

}  // namespace zn::files
