/*
 * Checks, names and stores the files that travel with a message. check_attachments enforces the
 * count, size and control-character limits and gives each file a cleaned name that is unique
 * within the message; save_to_inbox writes a list into a new private folder, and kept_attachments
 * joins names to such a folder again. Names are cleaned by clean_file_name, which leans on
 * unique_file_name for the length limits. save_to_inbox does not clean: it refuses a name that is
 * not a single path component.
 */
#include "files/attachment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "files/os_error.hpp"
#include "rt/error.hpp"
#include "text/unicode.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace zn::files {

namespace {

// A match is dropped from the name, not replaced, so two names that differ only in such characters
// come out equal and are then told apart by a number in check_attachments.
bool is_invisible(char32_t c) {
  return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF ||
         c == 0xFFA0 || (c >= 0xE0000 && c <= 0xE007F);
}

// A match becomes an underscore, so "a/b" turns into "a_b" and no separator is left to lead into
// another folder.
bool is_unsafe_in_name(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return false;
  }
}

// Byte offsets of each scalar's start in `s`, plus s.size() at the end.
std::vector<std::size_t> scalar_starts(std::string_view s) {
  // For "aé", three bytes long, this gives 0, 1, 3: the size less one is the scalar count, and
  // entry n is the byte length of the first n scalars.
  std::vector<std::size_t> starts;
  std::size_t pos = 0;
  while (pos < s.size()) {
    starts.push_back(pos);
    text::next_scalar(s, pos);
  }
  starts.push_back(s.size());
  return starts;
}

// Windows device names, which some file systems and tools still treat specially.
bool is_reserved_stem(std::string_view name) {
  // Only the part before the first dot counts, so "nul.tar.gz" is reserved as well.
  std::string stem = text::ascii_lower(name.substr(0, name.find('.')));
  for (auto& ch : stem) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (std::string_view word : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (stem == word) return true;
  if (stem.starts_with("COM") || stem.starts_with("LPT")) {
    std::string_view rest = std::string_view(stem).substr(3);
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
    // The superscript digits take two bytes each in UTF-8, so the one-byte test above can't catch
    // them.
    if (rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3") return true;
  }
  return false;
}

void remove_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);  // best effort: the save's own error is what matters
}

void mark_quarantined([[maybe_unused]] const std::filesystem::path& file) {
#if defined(__APPLE__)
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  std::string value = fmt::format("0081;{:x};zephanor-network;", secs < 0 ? 0 : secs);
  // Only a marker for the desktop; a file system without extended attributes is fine.
  ::setxattr(file.c_str(), "com.apple.quarantine", value.data(), value.size(), 0, 0);
#endif
}

// A single plain component: anything else could leave the message's folder.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// Works on bytes: in UTF-8 every byte of a multi-byte scalar is 0x80 or above, so the ASCII test
// can't hit inside one.
bool has_forbidden_control(std::string_view content) {
  for (std::size_t i = 0; i < content.size(); ++i) {
    auto b = static_cast<unsigned char>(content[i]);
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < content.size()) {
      auto next = static_cast<unsigned char>(content[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string unique_file_name(std::string_view name, std::string_view suffix) {
  std::string_view stem = name;
  std::string_view ext;
  // A dot at the very start is no extension, so ".env" is all stem. An ending of more than 16
  // scalars, dot included, also stays in the stem, where it can be cut. "notes.txt" with "-2"
  // gives "notes-2.txt".
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    std::string_view candidate = name.substr(dot);
    if (text::scalar_count(candidate) <= 16) {
      stem = name.substr(0, dot);
      ext = candidate;
    }
  }
  const std::size_t fixed_chars = text::scalar_count(suffix) + text::scalar_count(ext);
  const std::size_t fixed_bytes = suffix.size() + ext.size();
  auto starts = scalar_starts(stem);
  std::size_t chars = starts.size() - 1;
  // Both limits must hold. Eighty three-byte scalars plus ".txt" are 84 characters but 244 bytes,
  // so the stem is cut to 65 scalars, 199 bytes in all. Stepping by whole scalars keeps the cut
  // from splitting one.
  auto fits = [&](std::size_t n_chars) {
    return n_chars + fixed_chars <= kMaxNameChars && starts[n_chars] + fixed_bytes <= kMaxNameBytes;
  };
  if (fits(chars)) return fmt::format("{}{}{}", stem, suffix, ext);
  while (chars > 0 && !fits(chars)) --chars;
  if (!fits(chars)) return fmt::format("{}{}", suffix, ext);
  // The cut can land right after a dot or space, which would then sit before the suffix, as in
  // "a.-2.txt".
  std::string_view cut = stem.substr(0, starts[chars]);
  while (!cut.empty() && (cut.back() == '.' || cut.back() == ' ')) cut.remove_suffix(1);
  return fmt::format("{}{}{}", cut, suffix, ext);
}

// The order matters: characters are dropped or replaced first, so dots parted by an invisible one
// meet before runs are collapsed, and the reserved-name test follows trimming and cutting, which
// can uncover such a word. "../a/b.txt" goes to ".._a_b.txt", then "._a_b.txt", then "_a_b.txt".
std::string clean_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c = text::next_scalar(name, pos);
    if (is_invisible(c)) continue;
    if (is_unsafe_in_name(c)) {
      out.push_back('_');
      continue;
    }
    text::append_utf8(out, c);
  }
  // "..." and longer runs all come down to one dot.
  for (auto at = out.find(".."); at != std::string::npos; at = out.find("..")) {
    // Each pass turns pairs into single dots, so five dots become three, two, then one; the text
    // shrinks every time, which ends the loop.
    std::string next;
    for (std::size_t i = 0; i < out.size();) {
      if (out.compare(i, 2, "..") == 0) {
        next.push_back('.');
        i += 2;
      } else {
        next.push_back(out[i++]);
      }
    }
    out = std::move(next);
  }
  // Trim: leading dots, dashes and white space; trailing dots and white space.
  std::string_view v = out;
  while (!v.empty()) {
    std::size_t pos = 0;
    char32_t c = text::next_scalar(v, pos);
    if (c == U'.' || c == U'-' || c == U' ' || text::is_white_space(c))
      v.remove_prefix(pos);
    else
      break;
  }
  while (!v.empty()) {
    auto starts = scalar_starts(v);
    // The list ends with the total size, so the last scalar starts one entry earlier; v is not
    // empty here, so that entry exists.
    std::size_t last = starts[starts.size() - 2];
    std::size_t pos = last;
    char32_t c = text::next_scalar(v, pos);
    if (c == U'.' || text::is_white_space(c))
      v = v.substr(0, last);
    else
      break;
  }
  std::string fitted = util::neutralize_tags(unique_file_name(v, ""));
  if (is_reserved_stem(fitted)) fitted = unique_file_name("_" + fitted, "");
  // A name of nothing but dots or invisible characters is trimmed away completely and ends here.
  if (fitted.empty()) return "file";
  return fitted;
}

std::vector<Attachment> check_attachments(std::vector<Attachment> files) {
  if (files.size() > kMaxFiles)
    throw Error(fmt::format("{} files; a message carries at most {}", files.size(), kMaxFiles));
  std::set<std::string> taken;
  std::size_t total = 0;
  std::vector<Attachment> out;
  out.reserve(files.size());
  for (auto& file : files) {
    // The size in the message is rounded up, so 262,145 bytes reads as 257 KB and not as the
    // allowed 256.
    if (file.content.size() > kMaxFileBytes)
      throw Error(fmt::format("{} is {} KB; a file can be at most {} KB (send a link for bigger ones)",
                              file.name, (file.content.size() + 1023) / 1024, kMaxFileBytes / 1024));
    if (has_forbidden_control(file.content))
      throw Error(fmt::format("{} has control characters, so it looks like a binary file: {}", file.name,
                              kTextOnlyNote));
    total += file.content.size();
    if (total > kMaxTotalBytes)
      throw Error(fmt::format(
          "the files come to more than {} KB; a message carries at most {} KB of files (send a link for "
          "more)",
          kMaxTotalBytes / 1024, kMaxTotalBytes / 1024));
    std::string base = clean_file_name(file.name);
    // Names are compared in lower case, because some file systems treat "A.txt" and "a.txt" as one
    // file; the second becomes "a-2.txt". Each try starts from base, so numbers don't pile up.
    std::string name = base;
    for (int n = 2; taken.contains(text::to_lower(name)); ++n)
      name = unique_file_name(base, fmt::format("-{}", n));
    taken.insert(text::to_lower(name));
    out.push_back(Attachment{std::move(name), std::move(file.content), std::nullopt});
  }
  return out;
}

std::vector<Attachment> save_to_inbox(const std::filesystem::path& folder,
                                      const std::vector<Attachment>& files) {
  const std::filesystem::path inbox = folder.parent_path();
  {
    // The inbox folder and any missing parents, each private.
    std::filesystem::path built;
    for (const auto& part : inbox) {
      built /= part;
      if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
        throw Error(fmt::format("can't create the inbox folder: {}", error_kind(errno)));
    }
    // An inbox that was already there keeps its old mode through the loop above, so the mode is
    // set again here.
    if (::chmod(inbox.c_str(), 0700) != 0)
      throw Error(fmt::format("can't secure the inbox folder: {}", error_kind(errno)));
  }
  // Not recursive, and it must be new: a fresh folder per message.
  if (::mkdir(folder.c_str(), 0700) != 0)
    throw Error(fmt::format("can't create a folder for the files: {}", error_kind(errno)));

  std::vector<Attachment> saved;
  saved.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Attachment& file = files[i];
    // Tries to remove the folder with whatever was written before the failure. The code comes in
    // by value, since the clean-up calls can change errno.
    auto fail = [&](int err) -> Error {
      remove_folder(folder);
      return Error(fmt::format("can't save file {} of the message: {}", i + 1, error_kind(err)));
    };
    if (!is_plain_name(file.name)) throw fail(EINVAL);
    std::string name = file.name;
    int fd = -1;
    // The first try uses the name as given, later ones "-2" to "-100". Only a name already present
    // leads to another try; any other error ends the loop with errno still describing it.
    for (int n = 1; n <= 100; ++n) {
      if (n > 1) name = unique_file_name(file.name, fmt::format("-{}", n));
      const std::filesystem::path target = folder / name;
      // O_EXCL makes an existing file an error, so nothing is overwritten, and O_NOFOLLOW refuses
      // a link as the last component.
      fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) throw fail(errno);
    if (!util::write_all(fd, file.content)) {
      // Kept before close, which may set errno itself.
      int err = errno;
      ::close(fd);
      throw fail(err);
    }
    // Some file systems report a failed write only at close, so its result counts as part of the
    // save.
    if (::close(fd) != 0) throw fail(errno);
    mark_quarantined(folder / name);
    // The name may carry a number the sent one lacked, so later lookups need this returned name.
    saved.push_back(Attachment{std::move(name), {}, std::nullopt});
  }
  return saved;
}

// Expects names as save_to_inbox returned them; a path is built whether or not the file is still
// there.
std::vector<Attachment> kept_attachments(const std::filesystem::path& folder,
                                         const std::vector<Attachment>& kept) {
  std::vector<Attachment> out;
  out.reserve(kept.size());
  for (const auto& k : kept) out.push_back(Attachment{k.name, {}, (folder / k.name).string()});
  return out;
}

}  // namespace zn::files
