// Choosing the pop-up's command: the desktop application's registered "ask" command, else a JavaScript
// for Automation dialog run by osascript with the icon beside the state.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "ask/ask.hpp"
#include "mail/notify.hpp"
#include "util/atomic_file.hpp"

namespace zn::ask {

namespace {

#include "ask/icon.inc"

// Seconds, kept as text because it travels as a program argument; the script turns it back with
// Number(). At 3600 the dialog's own timer closes it 60 seconds before the default pop_up_limit of
// 3660, so it normally ends by itself with an empty answer before show_pop_up has to kill its
// process group. Keep this value below that limit.
constexpr const char* kTimeLimit = "3600";

// run(title, request, question, secs, icon): prints "approve" or "deny", the request and question
// lengths shown, and the note, on four lines; nothing without an answer.
constexpr const char* kDialogScript = R"JS(ObjC.import('Cocoa');
function cut(s, k) { var a = Array.from(s); if (a.length <= k) return s; return a.slice(0, k).join('').replace(/\s+$/, '') + '\u2026'; }
function run(argv) {
  var title = argv[0], request = argv[1], question = argv[2], secs = Number(argv[3]), icon = argv[4];
  var app = $.NSApplication.sharedApplication;
  app.setActivationPolicy($.NSApplicationActivationPolicyAccessory);
  var r = Array.from(request).length, q = Array.from(question).length;
  var label = $.NSTextField.wrappingLabelWithString('');
  function text() { return request.length ? cut(request, r) + '\n\nYour agent asks: ' + cut(question, q) : cut(question, q); }
  function height() { label.stringValue = text(); return label.cell.cellSizeForBounds($.NSMakeRect(0, 0, 330, 10000)).height; }
  var h = height();
  while (h > 320 && r + q > 0) { if (q > 0) q = Math.max(0, q - 20); else r = Math.max(0, r - 20); h = height(); }
  h = Math.max(48, h);
  var panel = $.NSPanel.alloc.initWithContentRectStyleMaskBackingDefer($.NSMakeRect(0, 0, 440, h + 96),
      $.NSWindowStyleMaskTitled | $.NSWindowStyleMaskNonactivatingPanel, $.NSBackingStoreBuffered, false);
  panel.title = title;
  panel.level = 8;
  panel.becomesKeyOnlyIfNeeded = true;
  panel.collectionBehavior = $.NSWindowCollectionBehaviorCanJoinAllSpaces | $.NSWindowCollectionBehaviorFullScreenAuxiliary;
  var view = panel.contentView;
  label.frame = $.NSMakeRect(86, 84, 330, h);
  view.addSubview(label);
  var image = icon.length ? $.NSImage.alloc.initWithContentsOfFile(icon) : null;
  if (image && !image.isNil()) { var iv = $.NSImageView.imageViewWithImage(image); iv.frame = $.NSMakeRect(20, h + 28, 48, 48); view.addSubview(iv); }
  var note = $.NSTextField.alloc.initWithFrame($.NSMakeRect(86, 48, 330, 24));
  note.placeholderString = 'Note (optional)';
  view.addSubview(note);
  var answer = null;
  ObjC.registerSubclass({ name: 'AskTarget', methods: {
    'approve:': { types: ['void', ['id']], implementation: function () { answer = 'approve'; app.stopModal; } },
    'deny:': { types: ['void', ['id']], implementation: function () { answer = 'deny'; app.stopModal; } } } });
  var target = $.AskTarget.alloc.init;
  function button(t, x, key, sel) { var b = $.NSButton.buttonWithTitleTargetAction(t, target, sel); b.frame = $.NSMakeRect(x, 10, 96, 30); b.keyEquivalent = key; view.addSubview(b); }
  button('Deny', 220, '\u001b', 'deny:');
  button('Approve', 320, '\r', 'approve:');
  note.target = target; note.action = 'approve:';
  panel.initialFirstResponder = note;
  panel.center; panel.orderFrontRegardless; panel.makeFirstResponder(note);
  $.NSTimer.scheduledTimerWithTimeIntervalRepeatsBlock(secs, false, function () { app.stopModal; });
  app.runModalForWindow(panel);
  if (answer === null) return '';
  return answer + '\n' + r + '\n' + q + '\n' + note.stringValue.js;
})JS";

// The icon's path, written first when missing or of another size; empty when it cannot be written.
std::string icon_path(const std::filesystem::path& state_dir) {
  const auto path = state_dir / "sorvel.icns";
  struct stat st {};
  // Only the size is compared, so the usual case costs one stat and no read. A missing file, a
  // directory or a shorter or longer file falls through to the write below. st_size is signed,
  // hence the cast before comparing it with the icon's size.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == kPopUpIconSize)
    return path.string();
  try {
    // The write is atomic, so that a dialog loading the icon at the same moment doesn't meet a
    // half-written file.
    util::write_file_atomically(path, pop_up_icon());
  } catch (const std::exception&) {
    // The picture is optional: a failed write must not cost the user the question. The script
    // tests icon.length, and on an empty path it adds no image view.
    return {};
  }
  return path.string();
}

}  // namespace

// The length is given explicitly, so a zero byte inside the icon doesn't end the view early. The
// view refers to the built-in array and copies nothing.
std::string_view pop_up_icon() { return {kPopUpIcon, kPopUpIconSize}; }

// What follows the script text becomes argv of its run(), so the order title, request, question,
// seconds, icon must match the indexes 0 to 4 read there. The texts are separate arguments and not
// pasted into the script, so quotes and line breaks in them need no escaping. An empty icon path
// still fills its place. The last member is empty because no environment variables are added.
PopUpCommand osascript_command(const std::filesystem::path& state_dir, const std::string& osascript,
                               const std::string& title, const std::string& request, const std::string& question) {
  return PopUpCommand{osascript,
                      {"-l", "JavaScript", "-e", kDialogScript, title, request, question, kTimeLimit, icon_path(state_dir)},
                      {}};
}

std::optional<PopUpCommand> choose_pop_up_command(const std::filesystem::path& state_dir, const std::string& osascript,
                                                  const std::string& title, const std::string& request,
                                                  const std::string& question) {
  // A registered command wins, and osascript is then not looked at. It gets the same four values
  // in the same order but no icon path, so the icon file is written only on the way through
  // osascript_command.
  if (auto desk = mail::read_desktop_registration("ask", {title, request, question, kTimeLimit})) return desk;
  // F_OK asks whether the path exists, not whether it can be run.
  if (::access(osascript.c_str(), F_OK) == 0) return osascript_command(state_dir, osascript, title, request, question);
  return std::nullopt;
}

}  // namespace zn::ask
